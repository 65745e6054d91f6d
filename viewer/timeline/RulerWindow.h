#pragma once
// The ruler under the waveform windows: ticks and labels of the local wall-clock time of the
// time line, and the handle by which the operator drags the time line sideways. It reaches
// 50 pixels beyond both strips, so its column r shows the instant of display column r - 125.
#include <climits>
#include <cstdint>
#include <QFontMetrics>
#include <QRect>
#include <QString>
#include <optional>
#include <vector>

#include "platform/FileTime.h"
#include "viewer/timeline/ChildWindow.h"
#include "viewer/timeline/ViewerState.h"

namespace viewer {

inline constexpr const char* kRulerClass = "RulerClass";
inline constexpr const char* kRulerName = "Ruler";
inline constexpr int kRulerColumns = 850;
// Ruler column 0 lies this many columns left of display column 0.
inline constexpr int kRulerToDisplay = 125;
inline constexpr int kRulerLabelX = -18;  // a label's left edge against its tick
inline constexpr int kRulerLabelY = 8;
inline constexpr int kRulerLabelChars = 9;
inline constexpr int kTallTick = 10;
inline constexpr int kMiddleTick = 5;
inline constexpr int kShortTick = 3;

// The columns of the ruler that the window shows (the rest lies beyond the waveform area).
inline constexpr int kRulerFirstShownColumn = 50;
inline constexpr int kRulerEndShownColumn = 800;
inline constexpr int kRulerDateChars = 16;

// One tick of the ruler; the label is empty for ticks without one. A tick at local midnight
// also carries the date, which is drawn in place of its time.
struct RulerTick {
  int x = 0;
  int height = 0;
  char label[kRulerLabelChars] = {};
  char date[kRulerDateChars] = {};
};

// The ticks of the ruler's 850 columns for a span, from the local time of column 0.
std::vector<RulerTick> RulerTicks(int spanMinutes, const platform::SYSTEMTIME& columnZero);

// The ticks from each column's own local time: tenths since 1970-01-01 00:00 local, at the
// column's start; none for a column where nothing is recorded (it gets no tick). A tick stands
// in the first column that reaches its instant.
std::vector<RulerTick> RulerTicksOfColumns(int spanMinutes,
                                           const std::vector<std::optional<int64_t>>& localTenths);

class LoggerChannel;
// Each ruler column's local time in tenths since 1970-01-01 00:00 local, through the channel's
// time mapping; none where the minute has no file or no stamp (the ruler skips it), except from
// the live edge on, where the time goes on from the end of the last recorded minute.
std::vector<std::optional<int64_t>> RulerColumnTimes(const LoggerChannel& channel);

// A break in the recording between two neighbouring minutes of the ring: the recorder did not
// record for `gap` (100-ns units; negative when the clock was set back). Drawn at column x,
// the first column of the minute after it.
inline constexpr QRgb kRulerBreakColour = qRgb(200, 100, 0);
inline constexpr int kRulerBreakWidth = 2;
struct RulerBreak {
  int x = 0;
  int64_t gap = 0;
  bool clockStep = false;  // no break: the clock stepped by `gap` while the recording ran on
};
std::vector<RulerBreak> RulerBreaks(const LoggerChannel& channel);

// Where a label of the given width goes so that it lies whole in the shown columns: at its
// tick's x - 18, pushed inwards at the two ends; kNoRulerLabel for the label of a tick outside
// the shown columns that would show in part.
inline constexpr int kNoRulerLabel = INT_MIN;
int RulerLabelLeft(int tickX, int labelWidth);

// A label the ruler would show, with the places it may stand in, best first, each with its
// own text (a gap's length may go left or right of its bar, and shorter where the long text
// has no room).
struct RulerLabelPlace {
  QRect box;
  QString text;
};
struct RulerLabelChoice {
  std::vector<RulerLabelPlace> places;
};
// Columns kept free between two labels.
inline constexpr int kRulerLabelSpacing = 6;
// Gives each label, in the order given, the first of its places that keeps kRulerLabelSpacing
// columns clear of every label placed before it and does not cover an obstacle (a gap's bar);
// a label with no such place is left out (-1). So no two labels ever overlap, whatever the
// span and however close the gaps lie. The index of the place each label got, label for label.
std::vector<int> PlaceRulerLabels(const std::vector<RulerLabelChoice>& choices,
                                  const std::vector<QRect>& obstacles = {});

// What the ruler draws for the channel's view: its ticks, the gaps' bars, and the labels of
// the times and of the gaps where they have room (PlaceRulerLabels).
struct RulerLayout {
  std::vector<RulerTick> ticks;
  std::vector<int> bars;
  std::vector<RulerLabelPlace> timeLabels;  // times and dates
  std::vector<RulerLabelPlace> gapLabels;
};
RulerLayout LayOutRuler(const LoggerChannel& channel, const QFontMetrics& metrics, int height);

class RulerWindow final : public ChildWindow {
 public:
  RulerWindow(QWidget* parent, ViewerState& state);

 protected:
  void PaintClient(QPainter& dc, const QRect& update) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  ViewerState& state_;
};

}  // namespace viewer
