#pragma once
// The ruler under the waveform windows: ticks and labels of the local wall-clock time of the
// time line, and the handle by which the operator drags the time line sideways. It reaches
// 50 pixels beyond both strips, so its column r shows the instant of display column r - 125.
#include <vector>

#include "platform/FileTime.h"
#include "viewer/timeline/ChildWindow.h"

namespace viewer {

inline constexpr const char* kRulerClass = "RulerClass";
inline constexpr const char* kRulerName = "Ruler";
inline constexpr int kRulerColumns = 850;
inline constexpr int kRulerLabelX = -18;  // a label's left edge against its tick
inline constexpr int kRulerLabelY = 8;
inline constexpr int kRulerLabelChars = 9;
inline constexpr int kTallTick = 10;
inline constexpr int kMiddleTick = 5;
inline constexpr int kShortTick = 3;

// One tick of the ruler; the label is empty for ticks without one.
struct RulerTick {
  int x = 0;
  int height = 0;
  char label[kRulerLabelChars] = {};
};

// The ticks of the ruler's 850 columns for a span, from the local time of column 0.
std::vector<RulerTick> RulerTicks(int spanMinutes, const platform::SYSTEMTIME& columnZero);

class RulerWindow final : public ChildWindow {
 public:
  explicit RulerWindow(QWidget* parent);

 protected:
  void PaintClient(QPainter& dc, const QRect& update) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace viewer
