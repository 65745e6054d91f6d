#pragma once
// The main window's message handling beyond its creation: the command table, the two timers
// and the wave-out completion, and the export dialogs they open.
class QWidget;

namespace viewer {

class ViewerHost;

// The Qt viewer's host and main window (set by the main window at creation, null before).
ViewerHost* TheHost();
void SetTheHost(ViewerHost* host);
QWidget* TheMainWindow();
void SetTheMainWindow(QWidget* mainWindow);

// WM_COMMAND with BN_CLICKED from a button or the menu: the command table (ids 726..755, 40002).
void OnCommand(int controlId);
// WM_TIMER 100 (the 25 ms refresh) and 555 (the one-second live-position poll).
void OnTimer(int timerId);

// The export dialogs ("SAVE_PROGRESS", modal to the main window).
void RunClipboardExport(QWidget* owner);
void RunWaveFileExport(QWidget* owner, const char* fileName);
void RunWmaFileExport(QWidget* owner, const char* fileName);
// The "SaveToFile" command: the save-file dialog with its filters, then the WAV or WMA export.
void SaveSelectionToFile(QWidget* owner);

}  // namespace viewer
