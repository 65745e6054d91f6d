#pragma once
// What the viewer's model, time line and audio code ask of the windows. The Qt viewer
// implements it on its widgets; tests implement it with a recorder of calls. Every call but
// Post() is made on the GUI thread.
#include <functional>
#include <string>

namespace viewer {

// The program-wide window handles that the model moves, scrolls and invalidates.
enum class Wnd {
  Main,
  Container,            // "LoggerWaveform"
  Display,              // "WaveformDisplayWindow", 600 wide
  Preview,              // "WaveformPreviewWindow", right of the display
  Postview,             // "WaveformPostviewWindow", left of the display
  Ruler,                // "Ruler"
  StartCursor,          // "StartPosition", child of the display
  CurrentCursor,        // "CurrentPosition", child of the display
  PostviewStartCursor,  // "PostviewStartPosition", child of the postview strip
  DateTime,             // "DateTime"
  Readout,              // "SelectionReadout", the band under the buttons
};

enum class ButtonClass {
  Channel,
  Recorder,
  Transport,
  Pause,
  Span,
  SaveToClipboard,
  SaveToFile,
  Timecall,
};

enum class PointerShape { Arrow, Hand };
enum class MessageIcon { Error, Information };

class ViewerHost {
 public:
  virtual ~ViewerHost() = default;

  // Runs fn on the GUI thread later (a posted message). Safe from any thread.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs work off the GUI thread, then done on the GUI thread (posted). This default runs both
  // at once, in order, on the caller's thread.
  virtual void RunInBackground(std::function<void()> work, std::function<void()> done) {
    work();
    done();
  }

  // Buttons, by control id.
  [[nodiscard]] virtual bool CreateButton(ButtonClass cls, const char* caption, int controlId, int x, int y,
                            int width, int height) = 0;
  virtual void DestroyButton(int controlId) = 0;
  virtual void EnableControl(int controlId, bool enable) = 0;
  virtual bool IsControlEnabled(int controlId) const = 0;
  virtual void InvalidateControl(int controlId) = 0;
  // A left-button press and release sent straight to the button (clicks even a disabled one).
  virtual void SendButtonClick(int controlId) = 0;
  // The same, posted: the click happens when the GUI thread next handles its messages.
  virtual void PostButtonClick(int controlId) = 0;

  // Windows.
  virtual void Invalidate(Wnd w, bool erase) = 0;
  // Columns left .. right - 1 over the window's full height.
  virtual void InvalidateColumns(Wnd w, int left, int right, bool erase) = 0;
  // The date box and the readout band are drawn again where what they show has changed since
  // they were last drawn (each window remembers what it showed): the 25 ms refresh's call, so
  // that an idle viewer paints nothing.
  virtual void RefreshTexts() = 0;
  // Cursor windows: x, y 0, width 1, height as before.
  virtual void MoveCursor(Wnd cursor, int x, bool repaint) = 0;
  virtual void ShowWindow(Wnd w, bool show) = 0;
  virtual bool IsWindowVisible(Wnd w) const = 0;
  // Scrolls the whole client area and its children sideways by dx pixels.
  virtual void ScrollHorizontally(Wnd w, int dx) = 0;
  virtual int WindowHeight(Wnd w) const = 0;

  // Timers of the main window (100 every 25 ms, 555 every second).
  virtual void StartTimer(int id, int periodMs) = 0;
  virtual void StopTimer(int id) = 0;

  virtual void CaptureMouse(Wnd w) = 0;
  virtual void ReleaseMouse() = 0;
  virtual void SetPointerShape(PointerShape shape) = 0;

  // A message box owned by the main window (ownerless when ownerless is set).
  virtual void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon,
                           bool ownerless = false) = 0;
  // Says what just happened in the band under the buttons ("Copied 30 s to the clipboard") for
  // a few seconds, longer for an error; the band then reads out the selection again.
  virtual void ShowNotice(const std::string& /*text*/, bool /*error*/) {}
};

}  // namespace viewer
