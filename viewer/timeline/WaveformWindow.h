#pragma once
// The waveform area: a container with the display in the middle (600 columns, one peak block),
// a 75-column strip on each side that continues the time line (preview on the right, postview
// on the left) and the ruler below. The three waveform windows are painted by one routine,
// PaintWaveformStrip, which differs between them only in a column offset and a fill brush.
// They keep no state: everything is derived at paint time from the viewer's channel and its
// peak cache, and the paint never reads a file.
#include "viewer/timeline/ChildWindow.h"
#include "viewer/timeline/ViewerState.h"

class QBrush;

namespace viewer {

class CursorWindow;
class LoggerChannel;
class RulerWindow;
class StartCursorWindow;

inline constexpr const char* kWaveformClass = "WaveformClass";
inline constexpr const char* kWaveformDisplayClass = "WaveformDisplayClass";
inline constexpr const char* kWaveformPreviewClass = "WaveformPreviewClass";
inline constexpr const char* kWaveformPostviewClass = "WaveformPostviewClass";
inline constexpr const char* kWaveformContainerName = "LoggerWaveform";
inline constexpr const char* kDisplayName = "WaveformDisplayWindow";
inline constexpr const char* kPreviewName = "WaveformPreviewWindow";
inline constexpr const char* kPostviewName = "WaveformPostviewWindow";

// Column offsets of the strips against the display.
inline constexpr int kDisplayOffset = 0;
inline constexpr int kPreviewOffset = 600;
inline constexpr int kPostviewOffset = -75;
inline constexpr int kRulerHeight = 20;
inline constexpr int kRulerOverhang = 50;  // the ruler reaches this far beyond both strips

inline constexpr QRgb kNoDataColour = qRgb(200, 100, 0);

// Draws columns update.left() .. update.right() of one waveform window with column offset o:
// the selection's background in fill, the no-data mark outside the recorded range, and one
// min-max line per peak entry inside it, all from the state's channel and drawing objects.
// Nothing without a channel.
void PaintWaveformStrip(const ViewerState& state, QPainter& dc, const QRect& client,
                        const QRect& update, int o, const QBrush& fill);

class WaveformDisplay final : public ChildWindow {
 public:
  WaveformDisplay(QWidget* parent, ViewerState& state);
  StartCursorWindow* StartCursor() const { return startCursor_; }
  CursorWindow* CurrentCursor() const { return currentCursor_; }

  // Makes the two cursor windows once the display has its size.
  void CreateCursors();

 protected:
  void PaintClient(QPainter& dc, const QRect& update) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  ViewerState& state_;
  StartCursorWindow* startCursor_ = nullptr;
  CursorWindow* currentCursor_ = nullptr;
};

class WaveformPreview final : public ChildWindow {
 public:
  WaveformPreview(QWidget* parent, ViewerState& state);

 protected:
  void PaintClient(QPainter& dc, const QRect& update) override;

 private:
  ViewerState& state_;
};

class WaveformPostview final : public ChildWindow {
 public:
  WaveformPostview(QWidget* parent, ViewerState& state);
  StartCursorWindow* StartCursor() const { return startCursor_; }
  void CreateCursor();

 protected:
  void PaintClient(QPainter& dc, const QRect& update) override;

 private:
  ViewerState& state_;
  StartCursorWindow* startCursor_ = nullptr;
};

class WaveformContainer final : public ChildWindow {
 public:
  // Placed by its creator; builds its four children for the given client size at once.
  WaveformContainer(QWidget* parent, ViewerState& state, int x, int y, int width, int height);

  WaveformDisplay* Display() const { return display_; }
  WaveformPreview* Preview() const { return preview_; }
  WaveformPostview* Postview() const { return postview_; }
  RulerWindow* Ruler() const { return ruler_; }

 protected:
  void PaintClient(QPainter&, const QRect&) override {}

 private:
  WaveformDisplay* display_ = nullptr;
  WaveformPreview* preview_ = nullptr;
  WaveformPostview* postview_ = nullptr;
  RulerWindow* ruler_ = nullptr;
};

}  // namespace viewer
