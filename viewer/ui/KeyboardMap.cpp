/*
 * Binds the main window's keys to the commands of its buttons. InstallKeyboard makes one shortcut
 * per entry of KeyBindings, and each shortcut calls PerformKeyAction, which mostly goes through
 * Press so that a disabled button also silences its key. Nudging and marking have no button of
 * their own and borrow the enabled state of Stop instead. KeyboardHelp formats a separate table of
 * texts.
 */
#include "viewer/ui/KeyboardMap.h"

#include <QShortcut>
#include <QWidget>

#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/model/ViewerHost.h"
#include "viewer/timeline/ViewerState.h"
#include "viewer/ui/Commands.h"

namespace viewer {
namespace {

constexpr int kTenthsPerSecond = 10;

struct KeyHelp {
  const char* keys;
  const char* what;
};
// Kept by hand apart from KeyBindings: a key added or changed there shows in the help only when
// this table is changed too. One row may stand for several bindings, as "1 2 3 4" does for four.
constexpr KeyHelp kHelp[] = {
    {"Space", "play / pause"},
    {"Escape", "stop"},
    {"Left / Right", "step a span backward / forward"},
    {"1 2 3 4", "span one minute / ten minutes / one hour / one day"},
    {"Shift+Left / Right", "start position one second earlier / later"},
    {"Ctrl+Left / Right", "start position a tenth earlier / later"},
    {"Ctrl+C", "copy the selection to the clipboard"},
    {"Ctrl+S", "save the selection to a file"},
    {"Ctrl+G", "go to a date and time"},
    {"I / O", "selection starts / ends at the play head (stopped: the start position)"},
    {"P", "Player on / off"},
    {"T", "timecalls on / off"},
};

// Without a host each control counts as disabled, so the keys that ask here do nothing.
bool Enabled(const ViewerState& state, int controlId) {
  return state.host != nullptr && state.host->IsControlEnabled(controlId);
}

// A button's command, only while the button is enabled.
void Press(ViewerState& state, int controlId) {
  if (Enabled(state, controlId)) OnCommand(state, controlId);
}

// Moves the start position by a signed number of tenths of a second: -10 is one second earlier, 1
// a tenth later.
void Nudge(ViewerState& state, int tenths) {
  // The start position exists while a channel is open, which is when Stop is enabled.
  LoggerChannel* channel = state.channel;
  if (channel == nullptr || !Enabled(state, kStopId)) return;
  channel->NudgeStartPosition(tenths);
  channel->RefreshView();
}

void PlayPause(ViewerState& state) {
  // Paused: Pause again lets the audio go on. Playing: Pause. Stopped: Play.
  const bool playing = state.channel != nullptr && state.channel->playback().playing;
  // Both states lead to the Pause button, which toggles. Paused is tested by itself, so a paused
  // channel is resumed whatever its playing flag says, and is not sent Play.
  if (state.ui.Paused || playing) {
    Press(state, kPauseId);
  } else {
    Press(state, kPlayId);
  }
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. Ctrl+Shift with an arrow is bound to the same tenth step as Ctrl alone, so holding both
// modifiers gives the finer step.
const std::vector<KeyBinding>& KeyBindings() {
  static const std::vector<KeyBinding> bindings = {
      {QKeySequence(Qt::Key_Space), KeyAction::PlayPause},
      {QKeySequence(Qt::Key_Escape), KeyAction::Stop},
      {QKeySequence(Qt::Key_Left), KeyAction::StepBackward},
      {QKeySequence(Qt::Key_Right), KeyAction::StepForward},
      {QKeySequence(Qt::Key_1), KeyAction::SpanMinute},
      {QKeySequence(Qt::Key_2), KeyAction::SpanTenMinutes},
      {QKeySequence(Qt::Key_3), KeyAction::SpanHour},
      {QKeySequence(Qt::Key_4), KeyAction::SpanDay},
      {QKeySequence(Qt::SHIFT | Qt::Key_Left), KeyAction::SecondEarlier},
      {QKeySequence(Qt::SHIFT | Qt::Key_Right), KeyAction::SecondLater},
      {QKeySequence(Qt::CTRL | Qt::Key_Left), KeyAction::TenthEarlier},
      {QKeySequence(Qt::CTRL | Qt::Key_Right), KeyAction::TenthLater},
      {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Left), KeyAction::TenthEarlier},
      {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Right), KeyAction::TenthLater},
      {QKeySequence(Qt::CTRL | Qt::Key_C), KeyAction::CopyToClipboard},
      {QKeySequence(Qt::CTRL | Qt::Key_S), KeyAction::SaveToFile},
      {QKeySequence(Qt::CTRL | Qt::Key_G), KeyAction::GoTo},
      {QKeySequence(Qt::Key_I), KeyAction::MarkIn},
      {QKeySequence(Qt::Key_O), KeyAction::MarkOut},
      {QKeySequence(Qt::Key_P), KeyAction::Player},
      {QKeySequence(Qt::Key_T), KeyAction::Timecall},
  };
  return bindings;
}

void PerformKeyAction(ViewerState& state, KeyAction action) {
  switch (action) {
    case KeyAction::PlayPause:
      PlayPause(state);
      break;
    case KeyAction::Stop:
      Press(state, kStopId);
      break;
    case KeyAction::StepBackward:
      Press(state, kMoveLeftId);
      break;
    case KeyAction::StepForward:
      Press(state, kMoveRightId);
      break;
    case KeyAction::SpanMinute:
      Press(state, kMinuteSpanId);
      break;
    case KeyAction::SpanTenMinutes:
      Press(state, kTenMinuteSpanId);
      break;
    case KeyAction::SpanHour:
      Press(state, kHourSpanId);
      break;
    case KeyAction::SpanDay:
      Press(state, kDaySpanId);
      break;
    case KeyAction::SecondEarlier:
      Nudge(state, -kTenthsPerSecond);
      break;
    case KeyAction::SecondLater:
      Nudge(state, kTenthsPerSecond);
      break;
    case KeyAction::TenthEarlier:
      Nudge(state, -1);
      break;
    case KeyAction::TenthLater:
      Nudge(state, 1);
      break;
    case KeyAction::CopyToClipboard:
      Press(state, kSaveToClipboardId);
      break;
    case KeyAction::SaveToFile:
      Press(state, kSaveToFileId);
      break;
    case KeyAction::GoTo:
      // Sent without the enable test: the main window's button table has no button with this id,
      // and the Qt host answers "disabled" for an id it cannot find, so Press would drop the key.
      OnCommand(state, kGoToId);
      break;
    case KeyAction::MarkIn:
    case KeyAction::MarkOut:
      // The selection exists while a channel is open, which is when Stop is enabled.
      if (state.channel != nullptr && Enabled(state, kStopId)) {
        // True marks the start of the selection, false its end.
        state.channel->MarkSelection(action == KeyAction::MarkIn);
      }
      break;
    case KeyAction::Player:
      Press(state, kPlayerButtonId);
      break;
    case KeyAction::Timecall:
      Press(state, kTimecallId);
      break;
  }
}

std::string KeyboardHelp() {
  std::string text;
  for (const KeyHelp& h : kHelp) {
    // The break goes before each row but the first, so the text has no empty last line. A tab
    // parts the keys from their meaning.
    if (!text.empty()) text += '\n';
    text += h.keys;
    text += '\t';
    text += h.what;
  }
  return text;
}

// The handlers keep a reference to state, so it must outlive mainWindow, which owns the shortcuts
// as their parent. A second call on the same window would make each key ambiguous, and Qt then
// does not emit activated.
void InstallKeyboard(QWidget* mainWindow, ViewerState& state) {
  for (const KeyBinding& b : KeyBindings()) {
    auto* shortcut = new QShortcut(b.key, mainWindow);
    shortcut->setContext(Qt::WindowShortcut);
    // The two ranges below rely on the order of KeyAction: StepBackward and StepForward are 2 and
    // 3, SecondEarlier to TenthLater are 8 to 11. An action inserted inside either range would
    // start repeating while its key is held.
    const KeyAction action = b.action;
    // Held arrows keep stepping; a held Space, copy or save acts once.
    shortcut->setAutoRepeat(
        (action >= KeyAction::StepBackward && action <= KeyAction::StepForward) ||
        (action >= KeyAction::SecondEarlier && action <= KeyAction::TenthLater));
    QObject::connect(shortcut, &QShortcut::activated, mainWindow,
                     [&state, action] { PerformKeyAction(state, action); });
  }
}

}  // namespace viewer
