#pragma once
// The viewer's owner-drawn buttons. Every button is a "GenericButtonClass" window that owns one
// GenericButton object: press, move and release are common to all of them; the look is one
// virtual Paint per subclass (a raised or sunken bevel, a flat face or a lamp that glows with
// some interface state, and a glyph or a caption).
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <QEvent>
#include <memory>
#include <string>

#include "archive/ArchiveLayout.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/model/ViewerHost.h"
#include "viewer/timeline/ChildWindow.h"
#include "viewer/timeline/DrawingObjects.h"
#include "viewer/timeline/ViewerState.h"

class QPainter;

namespace viewer {

inline constexpr const char* kGenericButtonClass = "GenericButtonClass";

// The click notification (WM_COMMAND, BN_CLICKED) a button sends, not posts, to its owner.
class CommandEvent : public QEvent {
 public:
  CommandEvent(int controlId, QWidget* control)
      : QEvent(EventType()), controlId(controlId), control(control) {}
  static QEvent::Type EventType();

  const int controlId;  // low 16 bits of the button's control id
  QWidget* const control;
};

class GenericButton {
 public:
  // state: the interface state the looks show and the fonts they draw with, outliving the
  // button.
  GenericButton(QWidget* owner, int controlId, const ViewerState& state)
      : owner(owner), controlId(controlId), ui(state.ui), drawing(state.drawing) {}
  virtual ~GenericButton() = default;
  GenericButton(const GenericButton&) = delete;
  GenericButton& operator=(const GenericButton&) = delete;

  virtual void Paint(QPainter& dc) = 0;

  // The three steps of the window procedure.
  void MouseDown();
  void MouseMove(bool pointerInside);
  void MouseUp();

  // The button's own window: the child of owner with id controlId.
  QWidget* Window() const;
  // The down look: pressed with the pointer inside.
  bool Down() const { return pressed && inside; }

  QWidget* owner;
  int controlId;
  const InterfaceState& ui;
  const DrawingObjects* drawing;  // null: no caption is drawn
  bool pressed = false;
  bool inside = false;
};

class ChannelButton final : public GenericButton {
 public:
  using GenericButton::GenericButton;
  void Paint(QPainter& dc) override;
};
// The lamp shows whether the recorder runs, by the rule every front end shares
// (export/ArchiveStatus.h). Asking the service can take up to the query's timeout, so it is
// never asked while painting: a thread of the button asks once a second and has the button
// repainted when the answer changes.
class RecorderButton final : public GenericButton {
 public:
  // The service of the logger shown (state.loggerNumber) is asked in the state's archive root
  // (a copy: the watcher thread reads it).
  RecorderButton(QWidget* owner, int controlId, const ViewerState& state)
      : GenericButton(owner, controlId, state), root_(state.root), logger_(&state.loggerNumber) {}
  ~RecorderButton() override;
  void Paint(QPainter& dc) override;
  // The last answer: true when the recorder runs.
  bool ServiceRunning() const { return running_.load(); }

 private:
  void StartWatching(QWidget* window);

  const std::string root_;
  const std::atomic<int>* logger_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread watcher_;
};
class TransportButton final : public GenericButton {
 public:
  using GenericButton::GenericButton;
  void Paint(QPainter& dc) override;
};
class PauseButton final : public GenericButton {
 public:
  using GenericButton::GenericButton;
  void Paint(QPainter& dc) override;
};
class SpanButton final : public GenericButton {
 public:
  using GenericButton::GenericButton;
  void Paint(QPainter& dc) override;
};
class SaveToClipboardButton final : public GenericButton {
 public:
  using GenericButton::GenericButton;
  void Paint(QPainter& dc) override;
};
class SaveToFileButton final : public GenericButton {
 public:
  using GenericButton::GenericButton;
  void Paint(QPainter& dc) override;
};
class TimecallButton final : public GenericButton {
 public:
  using GenericButton::GenericButton;
  void Paint(QPainter& dc) override;
};

std::unique_ptr<GenericButton> MakeButton(ButtonClass cls, QWidget* owner, int controlId,
                                          const ViewerState& state);

// The "GenericButtonClass" window: black class background, no focus, no keyboard.
class GenericButtonWindow final : public ChildWindow {
 public:
  // Adopts the button object (it may be null: such a window paints and clicks nothing).
  GenericButtonWindow(QWidget* owner, const DrawingObjects* drawing, const char* caption,
                      int controlId, std::unique_ptr<GenericButton> button);

  GenericButton* Button() const { return button_.get(); }

  // A left-button press and release sent by the program itself: the down step needs no
  // pointer position, so this clicks the button wherever the pointer is, even when the
  // window is disabled.
  void SendPressAndRelease();

 protected:
  void PaintClient(QPainter& dc, const QRect& update) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::unique_ptr<GenericButton> button_;
};

// Creates, places and shows a button window with a new object of the class named.
GenericButtonWindow* CreateButtonWindow(const ViewerState& state, QWidget* owner, ButtonClass cls,
                                        const char* caption,
                                        int controlId, int x, int y, int width, int height);

// The lamp's glow at (x, y) around (cx, cy): 255 at the centre, falling off towards the edges.
int LampLevel(int x, int y, int cx, int cy);

// The cell bitmaps of the glyphs and the diskette ('#' = set cell; for the diskette 'K' black,
// 'M' grey 96, 'L' grey 200), row by row; exposed for the tests.
struct GlyphBitmap {
  int size;
  const char* const* rows;
};
GlyphBitmap GlyphOf(int controlId);  // size 0 for a button without a glyph
GlyphBitmap DiskettePicture();
inline constexpr QRgb kDisabledGlyphColour = qRgb(96, 96, 96);

}  // namespace viewer
