#pragma once
// The viewer's main window ("TidewellClass", titled "Velmora 2"): a fixed-size window with the
// "About" command in its menu bar, its row of buttons with their tooltips, the waveform area and
// the date/time box; and QtViewerHost, which carries out on these widgets what the model, the
// time line and the audio code ask of the windows.
//
// The window is 800 x 440 pixels as the window system sees it (what a window manager frames and
// what xdotool reports). The menu bar lies at its top, and the children are placed in the area
// below it by the coordinates of the window layout, as they are in a client area below a menu.
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "viewer/model/ViewerHost.h"
#include "viewer/timeline/ChildWindow.h"
#include "viewer/timeline/ViewerState.h"

class QTimer;

namespace viewer {

class DateTimeWindow;
class ReadoutWindow;
class WaveformContainer;

inline constexpr const char* kMainWindowClass = "TidewellClass";
inline constexpr const char* kMainWindowTitle = "Velmora 2";
inline constexpr const char* kAboutMenuText = "About";
inline constexpr int kMainWindowWidth = 800;
inline constexpr int kMainWindowHeight = 440;
inline constexpr int kMainWindowY = 20;
inline constexpr const char* kIconResource = ":/velmora2.svg";

// Environment variable for unattended runs (the start-up test): when it holds a number of
// milliseconds, every message box closes itself after that long and writes its caption and
// text to standard error first.
inline constexpr const char* kMessageTimeoutVariable = "VELMORA2_MESSAGE_TIMEOUT_MS";

// x of the main window: centred on a desktop whose right edge is given, halving truncating
// toward zero (negative on a desktop narrower than the window).
int MainWindowX(int desktopRight);

// The main window's client area: the buttons' owner, which turns their clicks into commands.
class MainClientArea final : public ChildWindow {
 public:
  MainClientArea(QWidget* parent, ViewerState& state);

 protected:
  void PaintClient(QPainter&, const QRect&) override {}
  bool event(QEvent* event) override;

 private:
  ViewerState& state_;
};

class MainWindow final : public QMainWindow {
 public:
  // Builds the children, the tooltips and the initial enable states (the window's creation),
  // and becomes the state's main window.
  explicit MainWindow(ViewerState& state);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  MainClientArea* Client() const { return client_; }
  WaveformContainer* Waveform() const { return waveform_; }
  DateTimeWindow* DateTime() const { return dateTime_; }
  ReadoutWindow* Readout() const { return readout_; }

  // Places the window on the primary screen (x centred, y 20) and shows it.
  void PlaceAndShow();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  ViewerState& state_;
  MainClientArea* client_ = nullptr;
  WaveformContainer* waveform_ = nullptr;
  DateTimeWindow* dateTime_ = nullptr;
  ReadoutWindow* readout_ = nullptr;
};

// A message box with the given texts; owner null for one without owner.
void ShowMessageBox(QWidget* owner, const std::string& text, const std::string& caption,
                    MessageIcon icon);

class QtViewerHost final : public ViewerHost {
 public:
  // The timers run the state's timer handling.
  explicit QtViewerHost(ViewerState& state);
  ~QtViewerHost() override;
  QtViewerHost(const QtViewerHost&) = delete;
  QtViewerHost& operator=(const QtViewerHost&) = delete;

  void SetMainWindow(MainWindow* window) { window_ = window; }
  MainWindow* Window() const { return window_; }

  void Post(std::function<void()> fn) override;
  // On a thread of its own; the host waits for its threads when it goes.
  void RunInBackground(std::function<void()> work, std::function<void()> done) override;
  bool CreateButton(ButtonClass cls, const char* caption, int controlId, int x, int y, int width,
                    int height) override;
  void DestroyButton(int controlId) override;
  void EnableControl(int controlId, bool enable) override;
  bool IsControlEnabled(int controlId) const override;
  void InvalidateControl(int controlId) override;
  void SendButtonClick(int controlId) override;
  void PostButtonClick(int controlId) override;
  void Invalidate(Wnd w, bool erase) override;
  void InvalidateColumns(Wnd w, int left, int right, bool erase) override;
  void RefreshTexts() override;
  void MoveCursor(Wnd cursor, int x, bool repaint) override;
  void ShowWindow(Wnd w, bool show) override;
  bool IsWindowVisible(Wnd w) const override;
  void ScrollHorizontally(Wnd w, int dx) override;
  int WindowHeight(Wnd w) const override;
  void StartTimer(int id, int periodMs) override;
  void StopTimer(int id) override;
  void CaptureMouse(Wnd w) override;
  void ReleaseMouse() override;
  void SetPointerShape(PointerShape shape) override;
  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon,
                   bool ownerless) override;
  void ShowNotice(const std::string& text, bool error) override;

  // The widget of a window handle, null when it does not exist (any more).
  ChildWindow* WindowOf(Wnd w) const;
  QWidget* Control(int controlId) const;

 private:
  ViewerState& state_;
  QPointer<MainWindow> window_;
  // Lives on the GUI thread for the host's whole life, which outlasts the main window, so that
  // posts from loader threads always have a receiver. postLock_ guards it against the host's
  // end: a post that comes while the host goes is dropped, never queued to a receiver that is
  // being deleted.
  std::mutex postLock_;
  std::unique_ptr<QObject> poster_;
  std::map<int, std::unique_ptr<QTimer>> timers_;
  std::vector<std::thread> workers_;  // RunInBackground's, GUI thread only
  bool handShown_ = false;
};

}  // namespace viewer
