/*
 * Draws the viewer's push buttons and turns mouse input into clicks. The window passes press, move
 * and release to its button object, which tracks them in the pressed and inside flags; a release
 * inside sends a CommandEvent to the owner before it returns. A paint builds the picture in a
 * pixel canvas, lamp or plain face first, then bevel, then glyph, and copies it to the screen;
 * captions follow through the painter, as the copy would cover them. Lamps are chosen from the
 * interface state at paint time, while the recorder button runs a thread that probes the recorder
 * and requests a repaint when the answer changes.
 */
#include "viewer/ui/Buttons.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include "archive/ArchiveLayout.h"
#include "export/ArchiveStatus.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/DrawingObjects.h"

namespace viewer {
namespace {

// Bevel shades.
constexpr QRgb kBevelGrey = qRgb(80, 80, 80);
constexpr QRgb kBevelLight = qRgb(220, 220, 220);
constexpr QRgb kBevelBlack = qRgb(0, 0, 0);

// Lamp areas (inclusive) and centres in the up and the down look.
struct LampPlace {
  QRect area;
  QPoint upCentre;
  QPoint downCentre;
};
// The down centre lies one pixel right of and below the up centre, so the bright spot moves with
// the caption when the button is pressed.
constexpr LampPlace kWideLamp{QRect(QPoint(1, 1), QPoint(78, 28)), QPoint(40, 15), QPoint(41, 16)};
constexpr LampPlace kTransportLamp{QRect(QPoint(1, 1), QPoint(28, 28)), QPoint(15, 15),
                                   QPoint(16, 16)};
// Covers rows and columns 0 to 29, edges included, so the bevel has to be drawn after the lamp.
// Both looks share one centre: the light stays put when pressed.
constexpr LampPlace kSquareLamp{QRect(QPoint(0, 0), QPoint(29, 29)), QPoint(15, 15),
                                QPoint(15, 15)};

// Where the glyphs' top-left cells land (plus the down look's offset).
constexpr QPoint kSmallGlyphAt(10, 9);
constexpr QPoint kClipboardGlyphAt(6, 6);
constexpr QPoint kClockGlyphAt(7, 7);
constexpr QPoint kDisketteAt(6, 7);
constexpr int kSmallGlyphSize = 10;
constexpr int kLargeGlyphSize = 16;

// Diskette shades and their disabled look (v / 4 + 100).
constexpr int kDisketteBlack = 0;
constexpr int kDisketteGrey = 96;
constexpr int kDisketteLight = 200;
// Squeezes the shades into a narrow band of pale greys: 0 becomes 100, 96 becomes 124 and 200
// becomes 150, so the picture stays recognisable but loses contrast.
constexpr int DisabledGrey(int v) { return v / 4 + 100; }

constexpr int kMaxCaption = 255;
constexpr int kCaptionMargin = 6;  // pixels left free beside a caption, both sides together

// Glyph reads size characters from each of size rows without looking for a string's end, so every
// row must be exactly as long as the array is high. A '#' is painted; any other character leaves
// the canvas as it is.
const char* const kStopGlyph[kSmallGlyphSize] = {
    "##########", "##########", "##......##", "##......##", "##......##",
    "##......##", "##......##", "##......##", "##########", "##########",
};
const char* const kPlayGlyph[kSmallGlyphSize] = {
    "#.........", "###.......", "#####.....", "#######...", "#########.",
    "#########.", "#######...", "#####.....", "###.......", "#.........",
};
const char* const kMoveLeftGlyph[kSmallGlyphSize] = {
    "........##", "......####", "....###.##", "..###...##", "###.....##",
    "###.....##", "..###...##", "....###.##", "......####", "........##",
};
const char* const kMoveRightGlyph[kSmallGlyphSize] = {
    "##........", "####......", "##.###....", "##...###..", "##.....###",
    "##.....###", "##...###..", "##.###....", "####......", "##........",
};
const char* const kPauseGlyph[kSmallGlyphSize] = {
    "###....###", "###....###", "###....###", "###....###", "###....###",
    "###....###", "###....###", "###....###", "###....###", "###....###",
};
const char* const kClipboardGlyph[kLargeGlyphSize] = {
    "......####......", "..############..", "..#...####...#..", "..#..........#..",
    "..#..........#..", "..#....#.....#..", "..#....##....#..", "##########...#..",
    "###########..#..", "##########...#..", "..#....##....#..", "..#....#.....#..",
    "..#..........#..", "..#..........#..", "..#..........#..", "..############..",
};
const char* const kClockGlyph[kLargeGlyphSize] = {
    ".....######.....", "...##......##...", "..#..........#..", ".#..........#.#.",
    ".#.........#..#.", "#.........#....#", "#........#.....#", "#......##......#",
    "#......###.....#", "#.........#....#", "#..........#...#", ".#............#.",
    ".#............#.", "..#..........#..", "...##......##...", ".....######.....",
};
// Three shades instead of one colour: M is the grey, L the light one, and K has no case of its own
// in Picture and falls to the black default.
const char* const kDiskette[kLargeGlyphSize] = {
    "MMKKKKKKKKKKKKMM", "MMKLLLLLLLLLLKMM", "MMKLLLLLLLLLLKMM", "MMKLLLLLLLLLLKMM",
    "MMKLLLLLLLLLLKMM", "MMKLLLLLLLLLLKMM", "MMKKKKKKKKKKKKMM", "MMMMMMMMMMMMMMMM",
    "MMMMMMMMMMMMMMMM", "MMKKKKKKKKKKKKMM", "MMKKKKKKKLLKKKMM", "MMKKKKKKKLLKKKMM",
    "MMKKKKKKKLLKKKMM", "MMKKKKKKKLLKKKMM", "MMKKKKKKKKKKKKMM", "MMKKKKKKKKKKKKMM",
};

// The pixels of one paint: face, lamp, bevel and glyph are set pixel by pixel here and drawn
// in one go; captions are drawn over it with the painter.
class Canvas {
 public:
  // A new QImage holds undefined pixels, so it is filled before anything is set. The 32-bit format
  // also matches the QRgb access in Set.
  explicit Canvas(const QSize& size) : image_(size, QImage::Format_RGB32) {
    image_.fill(QColor(Qt::black));  // the class background
  }

  int Width() const { return image_.width(); }
  int Height() const { return image_.height(); }

  void Set(int x, int y, QRgb colour) {
    // Clipping here lets the lamp, bevel and glyph code use fixed coordinates whatever size the
    // window has; pixels outside are dropped rather than written past a scan line.
    if (x < 0 || y < 0 || x >= image_.width() || y >= image_.height()) return;
    reinterpret_cast<QRgb*>(image_.scanLine(y))[x] = colour;
  }
  void Row(int y, int fromX, int toX, QRgb colour) {  // toX exclusive
    for (int x = fromX; x < toX; ++x) Set(x, y, colour);
  }
  void Column(int x, int fromY, int toY, QRgb colour) {  // toY exclusive
    for (int y = fromY; y < toY; ++y) Set(x, y, colour);
  }

  void Face() { image_.fill(QColor(kRulerColour)); }

  // colourOf turns a brightness level into a pixel colour, so each button supplies only its tint.
  // The area's last row and column are included, hence the <= in both loops.
  template <typename ColourOf>
  void Lamp(const LampPlace& place, bool down, ColourOf colourOf) {
    const QPoint c = down ? place.downCentre : place.upCentre;
    for (int y = place.area.top(); y <= place.area.bottom(); ++y) {
      for (int x = place.area.left(); x <= place.area.right(); ++x) {
        Set(x, y, colourOf(LampLevel(x, y, c.x(), c.y())));
      }
    }
  }

  // Overwrites the outer two pixel lines at the right and bottom when up, and at the left and top
  // when down, so it must come after the lamp or face.
  void Bevel(bool down) {
    const int w = Width();
    const int h = Height();
    if (!down) {
      Row(0, 0, w - 1, kBevelLight);
      Column(0, 0, h - 1, kBevelLight);
      Row(h - 1, 0, w, kBevelBlack);
      Column(w - 1, 0, h, kBevelBlack);
      Row(h - 2, 1, w - 1, kBevelGrey);
      // Starts at row 0 and so replaces the light pixel at x = w - 2; later strokes win where
      // lines cross, which makes their order part of the look.
      Column(w - 2, 0, h - 2, kBevelGrey);
    } else {
      Row(0, 0, w, kBevelBlack);
      Column(0, 0, h, kBevelBlack);
      Row(1, 1, w, kBevelGrey);
      Column(1, 2, h, kBevelGrey);
      Row(h - 1, 1, w, kBevelGrey);
      Column(w - 1, 1, h, kBevelGrey);
    }
  }

  void Glyph(const GlyphBitmap& glyph, QPoint at, QRgb colour) {
    for (int r = 0; r < glyph.size; ++r) {
      for (int c = 0; c < glyph.size; ++c) {
        if (glyph.rows[r][c] == '#') Set(at.x() + c, at.y() + r, colour);
      }
    }
  }

  // Unlike Glyph, this writes every cell, so the picture hides the face beneath it. The disabled
  // look changes the shades themselves, as there is no single glyph colour to swap.
  void Picture(const GlyphBitmap& picture, QPoint at, bool enabled) {
    for (int r = 0; r < picture.size; ++r) {
      for (int c = 0; c < picture.size; ++c) {
        int v = kDisketteBlack;
        switch (picture.rows[r][c]) {
          case 'M':
            v = kDisketteGrey;
            break;
          case 'L':
            v = kDisketteLight;
            break;
          default:
            break;
        }
        if (!enabled) v = DisabledGrey(v);
        Set(at.x() + c, at.y() + r, qRgb(v, v, v));
      }
    }
  }

  void DrawOn(QPainter& dc) const { dc.drawImage(0, 0, image_); }

 private:
  QImage image_;
};

// The low 8 bits of a lamp component.
constexpr int Low8(int v) { return v & 0xFF; }

// The down look shifts glyphs and captions by this one pixel, both to the right and downwards.
int Offset(const GenericButton& b) { return b.Down() ? 1 : 0; }

QRgb GlyphColour(const QWidget* window) {
  return window->isEnabled() ? qRgb(0, 0, 0) : kDisabledGlyphColour;
}

// The caption: the window's text in black, centred (one pixel higher for the span buttons).
// fit: a caption wider than its button (a channel button's logger name) ends in an ellipsis
// inside it.
void Caption(QPainter& dc, const QWidget* window, const QFont& font, int offset, int yAdjust,
             bool fit = false) {
  dc.setFont(font);
  const QFontMetrics metrics(font);
  // The window's object name serves as its caption, cut to 255 characters before it is measured.
  QString text = window->objectName().left(kMaxCaption);
  // On a window 80 pixels wide the text may take 74; a longer one is shortened to fit, and
  // centring then leaves at least 3 pixels on each side.
  if (fit && metrics.horizontalAdvance(text) > window->width() - kCaptionMargin) {
    text = metrics.elidedText(text, Qt::ElideRight, window->width() - kCaptionMargin);
  }
  const int x = (window->width() - metrics.horizontalAdvance(text)) / 2 + offset;
  const int y = (window->height() - metrics.height()) / 2 + offset + yAdjust;
  dc.setPen(QColor(Qt::black));
  dc.setBackgroundMode(Qt::TransparentMode);
  // drawText takes the baseline, while y is the top of the text line, so the ascent is added.
  dc.drawText(QPoint(x, y + metrics.ascent()), text);
}

}  // namespace

// The number is registered with Qt on the first call and kept in a static, so senders and
// receivers compare against the same value for the whole run.
QEvent::Type CommandEvent::EventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

// Brightness falls off with the square of the distance, and faster vertically (56) than
// horizontally (400). At the centre 16 * 16 - 1 gives 255. At the wide lamp's corner (1, 1) in the
// up look, dx = -39 and dy = -14 give 12.1975 * 12.5 = 152.47, cut to 152, so the level is 151.
int LampLevel(int x, int y, int cx, int cy) {
  const float dx = static_cast<float>(x - cx);
  const float dy = static_cast<float>(y - cy);
  const double level = (16.0 - dy * dy / 56) * (16.0 - dx * dx / 400);
  return static_cast<int>(level) - 1;
}

GlyphBitmap GlyphOf(int controlId) {
  switch (controlId) {
    case kStopId:
      return {kSmallGlyphSize, kStopGlyph};
    case kPlayId:
      return {kSmallGlyphSize, kPlayGlyph};
    case kMoveLeftId:
      return {kSmallGlyphSize, kMoveLeftGlyph};
    case kMoveRightId:
      return {kSmallGlyphSize, kMoveRightGlyph};
    case kPauseId:
      return {kSmallGlyphSize, kPauseGlyph};
    case kSaveToClipboardId:
      return {kLargeGlyphSize, kClipboardGlyph};
    case kTimecallId:
      return {kLargeGlyphSize, kClockGlyph};
    default:
      // Size 0 keeps Glyph's loops from running, so the null rows are not read.
      return {0, nullptr};
  }
}

GlyphBitmap DiskettePicture() { return {kLargeGlyphSize, kDiskette}; }

// ---- The common steps -----------------------------------------------------------------------

QWidget* GenericButton::Window() const { return ChildWindow::FindControl(owner, controlId); }

void GenericButton::MouseDown() {
  // A second press while the button is held changes nothing, so one press leads to at most one
  // click.
  if (pressed) return;
  pressed = true;
  inside = true;
  if (QWidget* w = Window()) w->update();
}

void GenericButton::MouseMove(bool pointerInside) {
  if (!pressed) return;
  // Repaints only when the pointer crosses the button's edge, not on every move while it is held.
  if (inside == pointerInside) return;
  inside = pointerInside;
  if (QWidget* w = Window()) w->update();
}

void GenericButton::MouseUp() {
  if (!pressed) return;
  // Both flags are cleared before the command is sent, so the button is already at rest if the
  // command runs an event loop or presses it again. A release outside needs no repaint: the move
  // that left the button asked for one.
  pressed = false;
  if (!inside) return;  // released outside: no click
  inside = false;
  QWidget* w = Window();
  if (w) w->update();
  // Sent, not posted: the command runs before the release returns. Nothing of this object is
  // touched afterwards, as the command may destroy the button.
  CommandEvent click(controlId & 0xFFFF, w);
  if (owner) QCoreApplication::sendEvent(owner, &click);
}

// ---- The looks ------------------------------------------------------------------------------

void ChannelButton::Paint(QPainter& dc) {
  QWidget* w = Window();
  if (!w || !drawing) return;
  Canvas canvas(w->size());
  // The lit look is decided afresh at each paint, so a change of the selected channel shows only
  // once both the old and the new button are repainted.
  if (controlId == ui.SelectedChannelId) {
    canvas.Lamp(kWideLamp, Down(), [](int l) { return qRgb(Low8(l), Low8(l), Low8(l / 4)); });
  } else {
    canvas.Face();
  }
  canvas.Bevel(Down());
  canvas.DrawOn(dc);
  Caption(dc, w, drawing->ButtonFont, Offset(*this), 0, true);
}

RecorderButton::~RecorderButton() {
  // The thread uses this object's members, so it is joined here, before they are destroyed. The
  // thread exists only after a first paint; the join may have to wait for a probe in progress.
  if (watcher_.joinable()) {
    watcher_.request_stop();
    wake_.notify_all();
    watcher_.join();
  }
}

// Runs the probe on its own thread so that the GUI thread does not wait for it. The logger number
// is loaded again in each round, so a switch to another logger is picked up by the next probe.
void RecorderButton::StartWatching(QWidget* window) {
  // The window outlives the thread: the button, and with it the thread, goes first.
  watcher_ = std::jthread([this, window](std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      // The mutex is released during the probe and taken again for the wait, which needs it held.
      lock.unlock();
      const bool running = clip::ProbeRecorder(root_, static_cast<uint32_t>(logger_->load())).runs;
      lock.lock();
      // exchange stores the new answer and returns the previous one, so a repaint is queued only
      // on a change: false then true queues one, true then true none.
      if (running != running_.exchange(running)) {
        // Repainted on the GUI thread; a call still queued when the window goes is dropped.
        QMetaObject::invokeMethod(window, [window] { window->update(); }, Qt::QueuedConnection);
      }
      // The predicate is constantly false, so the wait ends only after a second or on a stop
      // request; a notification alone does not cut it short.
      wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
  });
}

void RecorderButton::Paint(QPainter& dc) {
  QWidget* w = Window();
  if (!w || !drawing) return;
  // Started by the first paint, when the window is known to exist; joinable() keeps later paints
  // from starting a second thread.
  if (!watcher_.joinable()) StartWatching(w);
  Canvas canvas(w->size());
  if (ServiceRunning()) {
    canvas.Lamp(kWideLamp, Down(), [](int l) { return qRgb(0, Low8(l), 0); });
  } else {
    canvas.Lamp(kWideLamp, Down(), [](int l) { return qRgb(Low8(l), 0, 0); });
  }
  canvas.Bevel(Down());
  canvas.DrawOn(dc);
  Caption(dc, w, drawing->ButtonFont, Offset(*this), 0);
}

void TransportButton::Paint(QPainter& dc) {
  QWidget* w = Window();
  if (!w) return;
  Canvas canvas(w->size());
  // A disabled button shows the plain face even if it is the active one.
  if (w->isEnabled() && controlId == ui.ActiveTransportId) {
    if (controlId == kStopId) {
      canvas.Lamp(kTransportLamp, Down(),
                  [](int l) { return qRgb(Low8(l), Low8(l / 3), Low8(l / 3)); });
    } else if (controlId == kPlayId) {
      canvas.Lamp(kTransportLamp, Down(), [](int l) { return qRgb(0, Low8(l), 0); });
    }
  } else {
    canvas.Face();
  }
  canvas.Bevel(Down());
  const int o = Offset(*this);
  // The offset is added to the glyph's corner, so the glyph follows the bevel when the button goes
  // down.
  canvas.Glyph(GlyphOf(controlId), kSmallGlyphAt + QPoint(o, o), GlyphColour(w));
  canvas.DrawOn(dc);
}

void PauseButton::Paint(QPainter& dc) {
  QWidget* w = Window();
  if (!w) return;
  Canvas canvas(w->size());
  if (w->isEnabled() && ui.Paused) {
    canvas.Lamp(kSquareLamp, Down(), [](int l) { return qRgb(Low8(l), Low8(l), 0); });
  } else {
    canvas.Face();
  }
  canvas.Bevel(Down());
  const int o = Offset(*this);
  canvas.Glyph(GlyphOf(kPauseId), kSmallGlyphAt + QPoint(o, o), GlyphColour(w));
  canvas.DrawOn(dc);
}

void SpanButton::Paint(QPainter& dc) {
  QWidget* w = Window();
  if (!w || !drawing) return;
  Canvas canvas(w->size());
  if (controlId == ui.SpanButtonId) {
    canvas.Lamp(kSquareLamp, Down(), [](int l) { return qRgb(0, Low8(l), 0); });
  } else {
    canvas.Face();
  }
  canvas.Bevel(Down());
  canvas.DrawOn(dc);
  Caption(dc, w, drawing->SpanFont, Offset(*this), -1);
}

void SaveToClipboardButton::Paint(QPainter& dc) {
  QWidget* w = Window();
  if (!w) return;
  Canvas canvas(w->size());
  canvas.Face();
  canvas.Bevel(Down());
  const int o = Offset(*this);
  canvas.Glyph(GlyphOf(kSaveToClipboardId), kClipboardGlyphAt + QPoint(o, o), GlyphColour(w));
  canvas.DrawOn(dc);
}

void SaveToFileButton::Paint(QPainter& dc) {
  QWidget* w = Window();
  if (!w) return;
  Canvas canvas(w->size());
  canvas.Face();
  canvas.Bevel(Down());
  const int o = Offset(*this);
  canvas.Picture(DiskettePicture(), kDisketteAt + QPoint(o, o), w->isEnabled());
  canvas.DrawOn(dc);
}

void TimecallButton::Paint(QPainter& dc) {
  QWidget* w = Window();
  if (!w) return;
  Canvas canvas(w->size());
  // The lamp depends on the flag alone; a disabled window shows in the glyph's colour.
  if (ui.TimecallsOn) {
    canvas.Lamp(kSquareLamp, Down(), [](int l) { return qRgb(Low8(l), Low8(l / 2), 0); });
  } else {
    canvas.Face();
  }
  canvas.Bevel(Down());
  const int o = Offset(*this);
  canvas.Glyph(GlyphOf(kTimecallId), kClockGlyphAt + QPoint(o, o), GlyphColour(w));
  canvas.DrawOn(dc);
}

// The result is null for a value that matches no case; the window's handlers test for that and
// then do nothing.
std::unique_ptr<GenericButton> MakeButton(ButtonClass cls, QWidget* owner, int controlId,
                                          const ViewerState& state) {
  switch (cls) {
    case ButtonClass::Channel:
      return std::make_unique<ChannelButton>(owner, controlId, state);
    case ButtonClass::Recorder:
      return std::make_unique<RecorderButton>(owner, controlId, state);
    case ButtonClass::Transport:
      return std::make_unique<TransportButton>(owner, controlId, state);
    case ButtonClass::Pause:
      return std::make_unique<PauseButton>(owner, controlId, state);
    case ButtonClass::Span:
      return std::make_unique<SpanButton>(owner, controlId, state);
    case ButtonClass::SaveToClipboard:
      return std::make_unique<SaveToClipboardButton>(owner, controlId, state);
    case ButtonClass::SaveToFile:
      return std::make_unique<SaveToFileButton>(owner, controlId, state);
    case ButtonClass::Timecall:
      return std::make_unique<TimecallButton>(owner, controlId, state);
  }
  return nullptr;
}

// ---- The window -----------------------------------------------------------------------------

GenericButtonWindow::GenericButtonWindow(QWidget* owner, const DrawingObjects* drawing,
                                         const char* caption, int controlId,
                                         std::unique_ptr<GenericButton> button)
    : ChildWindow(owner, drawing, kGenericButtonClass, caption, controlId, ClassBackground::Black,
                  false),
      button_(std::move(button)) {}

// A click without the mouse: MouseDown sets inside, so MouseUp counts as a release on the button.
// The down look is not painted in between, as update() only schedules a repaint. If the mouse
// already holds the button, its present inside flag decides.
void GenericButtonWindow::SendPressAndRelease() {
  if (!button_) return;
  button_->MouseDown();
  button_->MouseUp();  // may destroy this window (nothing is touched after it)
}

void GenericButtonWindow::PaintClient(QPainter& dc, const QRect&) {
  if (button_) button_->Paint(dc);
}

void GenericButtonWindow::mousePressEvent(QMouseEvent* event) {
  // Qt's implicit grab keeps the moves and the release coming to this window while the
  // button is held, wherever the pointer goes.
  if (event->button() != Qt::LeftButton) return;
  if (button_) button_->MouseDown();
}

void GenericButtonWindow::mouseMoveEvent(QMouseEvent* event) {
  if (!button_) return;
  const QPoint p = event->position().toPoint();
  // Positions are relative to this window and turn negative to its left or above it, so the 16-bit
  // value has to be signed.
  const int x = static_cast<int16_t>(p.x());
  const int y = static_cast<int16_t>(p.y());
  button_->MouseMove(ClientRect().contains(x, y));
}

void GenericButtonWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (button_) button_->MouseUp();
}

void GenericButtonWindow::changeEvent(QEvent* event) {
  // Glyph colour, diskette shades and some lamps depend on isEnabled(), so the picture must be
  // redrawn when it changes.
  if (event->type() == QEvent::EnabledChange) update();
  ChildWindow::changeEvent(event);
}

GenericButtonWindow* CreateButtonWindow(const ViewerState& state, QWidget* owner, ButtonClass cls,
                                        const char* caption, int controlId, int x, int y,
                                        int width, int height) {
  // The button gets the owner and the id rather than the window, which does not exist yet at that
  // point; it looks the window up by them when needed.
  auto* window = new GenericButtonWindow(owner, state.drawing, caption, controlId,
                                         MakeButton(cls, owner, controlId, state));
  window->Place(x, y, width, height);
  window->show();
  return window;
}

}  // namespace viewer
