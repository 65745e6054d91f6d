#pragma once
// The main window's message handling beyond its creation: the command table, the two timers
// and the wave-out completion, and the export dialogs they open.
class QWidget;

namespace viewer {

struct ViewerState;

// WM_COMMAND with BN_CLICKED from a button or the menu: the command table (ids 726..755, 40002).
void OnCommand(ViewerState& state, int controlId);
// WM_TIMER 100 (the 25 ms refresh) and 555 (the one-second live-position poll).
void OnTimer(ViewerState& state, int timerId);

// The export dialogs ("SAVE_PROGRESS", modal to the main window), over the state's channel.
void RunClipboardExport(const ViewerState& state, QWidget* owner);
void RunWaveFileExport(const ViewerState& state, QWidget* owner, const char* fileName);
void RunWmaFileExport(const ViewerState& state, QWidget* owner, const char* fileName);
// The "SaveToFile" command: the save-file dialog with its filters, then the WAV or WMA export.
void SaveSelectionToFile(const ViewerState& state, QWidget* owner);

}  // namespace viewer
