#pragma once
// The viewer's keys. Each key does what its button does, under the same enable rule: a key
// whose button is disabled does nothing. The About box lists them from the same table.
#include <QKeySequence>
#include <string>
#include <vector>

class QWidget;

namespace viewer {

struct ViewerState;

enum class KeyAction {
  PlayPause,
  Stop,
  StepBackward,
  StepForward,
  SpanMinute,
  SpanTenMinutes,
  SpanHour,
  SpanDay,
  SecondEarlier,
  SecondLater,
  TenthEarlier,
  TenthLater,
  CopyToClipboard,
  SaveToFile,
  GoTo,
  MarkIn,
  MarkOut,
  Player,
  Timecall,
};

struct KeyBinding {
  QKeySequence key;
  KeyAction action;
};

const std::vector<KeyBinding>& KeyBindings();

// Does what the key stands for, when its button is enabled.
void PerformKeyAction(ViewerState& state, KeyAction action);

// The keys as the About box lists them, one per line.
std::string KeyboardHelp();

// Shortcuts for every binding on the main window.
void InstallKeyboard(QWidget* mainWindow, ViewerState& state);

}  // namespace viewer
