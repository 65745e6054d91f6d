#include "viewer/timeline/RulerWindow.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "export/MinuteWalk.h"
#include "platform/BoundedFormat.h"
#include "platform/FileTime.h"
#include "viewer/timeline/MomentText.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/EventMarkWindow.h"
#include "viewer/timeline/DrawingObjects.h"

namespace viewer {
namespace {

int Hours(int64_t s) { return static_cast<int>((s / 3600) % 24); }
int Minutes(int64_t s) { return static_cast<int>((s / 60) % 60); }
int Seconds(int64_t s) { return static_cast<int>(s % 60); }

RulerTick Tick(int x, int height) {
  RulerTick t;
  t.x = x;
  t.height = height;
  return t;
}

constexpr int64_t kTenthsPerDay = int64_t{86'400} * 10;
constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// "Fri 18 Dec" for a day counted from 1970-01-01 (a Thursday).
void FormatDate(int64_t days, char* out) {
  const int64_t z = days + 719'468;
  const int64_t era = FloorDiv(z, 146'097);
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  // (void): every text fits its buffer; were one longer, the cut text would be shown.
  (void)platform::FormatNarrow(out, kRulerDateChars, "%s %d %s", kDayNames[weekday], day,
                               kMonthNames[month - 1]);
}

// The span's tick rule over column values v (the column's local time in units of its own
// length): every `tickEvery` a tick, every `labelEvery` a tall tick with a label, every
// `middleEvery` (0: none) a middle one.
struct SpanRule {
  int64_t tickEvery;
  int64_t labelEvery;
  int64_t middleEvery;
};

bool RuleOf(int spanMinutes, SpanRule* rule) {
  switch (spanMinutes) {
    case 1:  // a column is a tenth; a tick every second, a label every 10 seconds
      *rule = {10, 100, 50};
      return true;
    case 10:  // a column is a second; a tick every 10 seconds, a label every minute
      *rule = {10, 60, 30};
      return true;
    case 60:  // a column is 6 seconds; a tick every minute, a label every 10 minutes
      *rule = {10, 100, 50};
      return true;
    case 1440:  // a column is 144 seconds; a tick every hour, a label every 4 hours
      *rule = {25, 100, 0};
      return true;
    default:
      return false;
  }
}

RulerTick TickOf(int spanMinutes, const SpanRule& rule, int x, int64_t v) {
  RulerTick tick = Tick(x, kShortTick);
  const int64_t s = v * spanMinutes / 10;  // seconds since the local epoch
  if (v % rule.labelEvery == 0) {
    tick.height = kTallTick;
    const int64_t daySeconds = ((s % 86'400) + 86'400) % 86'400;
    switch (spanMinutes) {
      case 1:
      case 10:
        (void)platform::FormatNarrow(tick.label, kRulerLabelChars, "%d:%2.2d:%2.2d",
                                     Hours(daySeconds), Minutes(daySeconds), Seconds(daySeconds));
        break;
      case 60:
        (void)platform::FormatNarrow(tick.label, kRulerLabelChars, "%d:%2.2d:00", Hours(daySeconds),
                                     Minutes(daySeconds));
        break;
      default:
        (void)platform::FormatNarrow(tick.label, kRulerLabelChars, "%d:00:00", Hours(daySeconds));
        break;
    }
    if (daySeconds == 0) FormatDate(FloorDiv(s, 86'400), tick.date);
  } else if (rule.middleEvery != 0 && v % rule.middleEvery == 0) {
    tick.height = kMiddleTick;
  }
  return tick;
}

// Local time minus UTC at an instant, in seconds, by the zone rules of that date.
int64_t LocalOffsetSeconds(platform::FILETIME ft) {
  const platform::SYSTEMTIME l = platform::FileTimeToLocalTime(ft);
  const int64_t local = platform::DaysFromCivil(l.year, l.month, l.day) * 86'400 +
                        int64_t{l.hour} * 3600 + int64_t{l.minute} * 60 + l.second;
  return local - platform::UnixSecondsFromFileTime(ft);
}

int SignedX(const QMouseEvent* event) {
  return static_cast<int16_t>(event->position().toPoint().x());
}

}  // namespace

std::vector<RulerTick> RulerTicksOfColumns(int spanMinutes,
                                           const std::vector<std::optional<int64_t>>& localTenths) {
  std::vector<RulerTick> ticks;
  SpanRule rule;
  if (!RuleOf(spanMinutes, &rule)) return ticks;
  std::optional<int64_t> previous;
  for (int x = 0; x < static_cast<int>(localTenths.size()); ++x) {
    if (!localTenths[x]) {
      previous.reset();
      continue;
    }
    const int64_t v = FloorDiv(*localTenths[x], spanMinutes);
    // The last tick instant this column reaches; it is ticked here when the column before did
    // not reach it already (a fresh start after nothing recorded ticks only an exact hit).
    const int64_t m = FloorDiv(v, rule.tickEvery) * rule.tickEvery;
    const bool contiguous = previous && v > *previous && v - *previous <= rule.tickEvery;
    if (contiguous ? m > *previous : m == v) ticks.push_back(TickOf(spanMinutes, rule, x, m));
    previous = v;
  }
  return ticks;
}

std::vector<RulerTick> RulerTicks(int spanMinutes, const platform::SYSTEMTIME& t) {
  // The local day of column 0 and its time of day, then one column length per column.
  const int64_t day = platform::DaysFromCivil(t.year, t.month, t.day);
  const int64_t first = day * kTenthsPerDay +
                        (int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second) * 10 +
                        t.milliseconds / 100;
  std::vector<std::optional<int64_t>> columns(kRulerColumns);
  for (int x = 0; x < kRulerColumns; ++x) columns[x] = first + int64_t{x} * spanMinutes;
  return RulerTicksOfColumns(spanMinutes, columns);
}

std::vector<std::optional<int64_t>> RulerColumnTimes(const LoggerChannel& channel) {
  std::vector<std::optional<int64_t>> columns(kRulerColumns);
  const int span = channel.ui.SpanMinutes;
  const RingValue first = channel.view().PositionOfColumn(-kRulerToDisplay, span);
  int32_t zoneMinute = -1;  // the minute whose zone offset is known
  int64_t zoneOffset = 0;   // local minus UTC, in tenths
  // From the live edge on the ruler goes on at the clock's pace from the end of the last
  // minute recorded, so a young recording's empty time after it still reads as time.
  const RingValue liveEdge = channel.times().LiveEdgePosition();
  const std::optional<int64_t> lastTenth = channel.times().TimeOfPosition(liveEdge.minus(1));
  const int64_t reach = int64_t{kRulerColumns} * span;
  for (int x = 0; x < kRulerColumns; ++x) {
    const RingValue p = first.plus(int64_t{x} * span);
    const int32_t minute = p.value / kTenthsPerMinute;
    std::optional<int64_t> t;
    const int64_t afterLive = RingValue::Normalise(int64_t{p.value} - liveEdge.value, p.modulus);
    if (channel.times().MinuteRecorded(minute)) {
      t = channel.times().TimeOfPosition(p);
    } else if (lastTenth && afterLive < reach) {
      t = *lastTenth + (afterLive + 1) * kUnitsPerTenth;
    }
    if (!t) continue;
    // Zone rules change on whole minutes at the finest: one look-up per minute of the ring.
    if (minute != zoneMinute) {
      zoneOffset = LocalOffsetSeconds(static_cast<platform::FILETIME>(*t)) * 10;
      zoneMinute = minute;
    }
    columns[x] = FloorDiv(*t - static_cast<int64_t>(platform::kEpochDifferenceSeconds) *
                                   static_cast<int64_t>(platform::kUnitsPerSecond),
                          kUnitsPerTenth) +
                 zoneOffset;
  }
  return columns;
}

std::vector<RulerBreak> RulerBreaks(const LoggerChannel& channel) {
  const int s = channel.ui.SpanMinutes;
  const RingValue first = channel.view().PositionOfColumn(-kRulerToDisplay, s);
  const int64_t width = int64_t{kRulerColumns} * s;
  std::vector<RulerBreak> breaks;
  for (const clip::Stretch& stretch : channel.timeline->Stretches()) {
    if (stretch.kind != clip::Stretch::Kind::kOutage) continue;
    // Tenths from the ruler's first column to the first tenth of the minute after the outage.
    const int64_t off = RingValue::Normalise(
        int64_t{stretch.firstMinute} * kTenthsPerMinute - first.value, first.modulus);
    if (off >= width) continue;
    const int x = static_cast<int>((off + s - 1) / s);
    if (x >= kRulerColumns) continue;
    breaks.push_back({x, static_cast<int64_t>(stretch.end) - static_cast<int64_t>(stretch.start),
                      stretch.clockStep});
  }
  return breaks;
}

std::vector<int> PlaceRulerLabels(const std::vector<RulerLabelChoice>& choices,
                                  const std::vector<QRect>& obstacles) {
  std::vector<int> chosen;
  std::vector<QRect> placed;
  for (const RulerLabelChoice& choice : choices) {
    int got = -1;
    for (size_t i = 0; i < choice.places.size() && got < 0; ++i) {
      const QRect& box = choice.places[i].box;
      const bool clear =
          std::none_of(placed.begin(), placed.end(),
                       [&](const QRect& p) {
                         return p.left() - kRulerLabelSpacing <= box.right() &&
                                box.left() - kRulerLabelSpacing <= p.right();
                       }) &&
          std::none_of(obstacles.begin(), obstacles.end(), [&](const QRect& o) {
            return o.left() <= box.right() && box.left() <= o.right();
          });
      if (clear) {
        got = static_cast<int>(i);
        placed.push_back(box);
      }
    }
    chosen.push_back(got);
  }
  return chosen;
}

int RulerLabelLeft(int tickX, int labelWidth) {
  int left = tickX + kRulerLabelX;
  if (tickX < kRulerFirstShownColumn || tickX >= kRulerEndShownColumn) {
    // The tick is not shown: its label is drawn only where none of it shows either.
    const bool cut = left < kRulerEndShownColumn && left + labelWidth > kRulerFirstShownColumn;
    return cut ? kNoRulerLabel : left;
  }
  if (left < kRulerFirstShownColumn) left = kRulerFirstShownColumn;
  if (left + labelWidth > kRulerEndShownColumn) left = kRulerEndShownColumn - labelWidth;
  return left;
}

RulerWindow::RulerWindow(QWidget* parent, ViewerState& state)
    : ChildWindow(parent, state.drawing, kRulerClass, kRulerName, kRulerId, ClassBackground::Ruler,
                  false),
      state_(state) {}

RulerLayout LayOutRuler(const LoggerChannel& channel, const QFontMetrics& metrics,
                        int height) {
  RulerLayout layout;
  // Outages: a bar over the ruler's height, and the gap's length beside it (left of the bar,
  // where the times before the gap stand, else right of it; "35 s" alone where "gap 35 s" has
  // no room). The labels are placed in the order of what matters most: gaps of ten columns or
  // more (longest first), the dates, the times, then the shorter gaps in the room left. No label
  // is ever drawn over another, nor over a bar.
  const int labelHeight = height - kRulerLabelY;
  std::vector<RulerBreak> breaks = RulerBreaks(channel);
  std::stable_sort(breaks.begin(), breaks.end(), [](const RulerBreak& a, const RulerBreak& b) {
    return std::abs(a.gap) > std::abs(b.gap);
  });
  const int64_t longGap = int64_t{10} * channel.ui.SpanMinutes * kUnitsPerTenth;
  std::vector<RulerLabelChoice> choices;
  std::vector<RulerLabelChoice> shortGaps;
  for (const RulerBreak& b : breaks) {
    layout.bars.push_back(b.x);
    if (b.x < kRulerFirstShownColumn || b.x >= kRulerEndShownColumn) continue;
    const QString full = QString::fromStdString(GapText(b.gap, b.clockStep));
    const QString brief =
        full.startsWith(QLatin1String("gap ")) ? full.mid(4) : full;
    RulerLabelChoice choice;
    for (const QString& text : {full, brief}) {
      const int width = metrics.horizontalAdvance(text) + 4;
      const QRect left(b.x - kRulerBreakWidth - width, kRulerLabelY, width, labelHeight);
      const QRect right(b.x + kRulerBreakWidth, kRulerLabelY, width, labelHeight);
      for (const QRect& box : {left, right}) {
        if (box.left() >= kRulerFirstShownColumn && box.right() < kRulerEndShownColumn) {
          choice.places.push_back({box, text});
        }
      }
    }
    (std::abs(b.gap) >= longGap ? choices : shortGaps).push_back(std::move(choice));
  }
  const size_t longGapCount = choices.size();

  std::vector<RulerLabelChoice> timeChoices;
  layout.ticks = RulerTicksOfColumns(channel.ui.SpanMinutes, RulerColumnTimes(channel));
  for (const RulerTick& tick : layout.ticks) {
    const char* text = tick.date[0] ? tick.date : tick.label;
    if (!text[0]) continue;
    const QString label = QString::fromLatin1(text);
    const int width = metrics.horizontalAdvance(label);
    const int left = RulerLabelLeft(tick.x, width);
    if (left == kNoRulerLabel) continue;
    RulerLabelChoice choice;
    choice.places.push_back({QRect(left, kRulerLabelY, width, labelHeight), label});
    // Right of its tick, where a gap's bar stands on the tick (the first time after a gap).
    if (tick.x + 2 >= left && tick.x + 2 + width <= kRulerEndShownColumn) {
      choice.places.push_back({QRect(tick.x + 2, kRulerLabelY, width, labelHeight), label});
    }
    // The dates before the times.
    (tick.date[0] ? choices : timeChoices).push_back(std::move(choice));
  }
  choices.insert(choices.end(), timeChoices.begin(), timeChoices.end());
  const size_t shortGapsFrom = choices.size();
  choices.insert(choices.end(), shortGaps.begin(), shortGaps.end());

  std::vector<QRect> barBoxes;
  for (int x : layout.bars) barBoxes.emplace_back(x - kRulerBreakWidth / 2, 0, kRulerBreakWidth, 1);
  const std::vector<int> chosen = PlaceRulerLabels(choices, barBoxes);
  for (size_t i = 0; i < choices.size(); ++i) {
    if (chosen[i] < 0) continue;
    const bool gap = i < longGapCount || i >= shortGapsFrom;
    (gap ? layout.gapLabels : layout.timeLabels).push_back(choices[i].places[chosen[i]]);
  }
  return layout;
}

void RulerWindow::PaintClient(QPainter& dc, const QRect&) {
  const LoggerChannel* channel = state_.channel;
  if (!channel || channel->selectedChannel == 0 || !Drawing()) return;

  // The whole ruler whatever the update rectangle (the painter clips it).
  const QColor white = Drawing()->RulerPen.color();
  dc.setFont(Drawing()->RulerFont);
  dc.setPen(white);
  dc.setBackgroundMode(Qt::TransparentMode);
  const QFontMetrics metrics(Drawing()->RulerFont);
  const int ascent = metrics.ascent();
  const QRect client = ClientRect();

  const RulerLayout layout = LayOutRuler(*channel, metrics, client.height());
  for (const RulerTick& tick : layout.ticks) {
    dc.fillRect(tick.x, 0, 1, tick.height, white);  // (x, 0) to (x, h), end excluded
  }
  for (const RulerLabelPlace& t : layout.timeLabels) {
    dc.drawText(QPoint(t.box.left(), kRulerLabelY + ascent), t.text);
  }
  const QColor breakColour(kRulerBreakColour);
  for (int x : layout.bars) {
    dc.fillRect(x - kRulerBreakWidth / 2, 0, kRulerBreakWidth, client.height(), breakColour);
  }
  dc.setPen(breakColour.lighter(160));
  for (const RulerLabelPlace& g : layout.gapLabels) {
    dc.drawText(QPoint(g.box.left() + 2, kRulerLabelY + ascent), g.text);
  }

  // Dead air and the like along the ruler's foot, in display columns.
  PaintEventMarks(channel, dc, client, client, -kRulerToDisplay, false, client.height() - kMarkBarRows);
}

void RulerWindow::mousePressEvent(QMouseEvent* event) {
  // Qt's implicit grab is the ruler's capture: moves and the release come here while the
  // button is held, with negative x left of the ruler.
  if (event->button() != Qt::LeftButton) return;
  if (LoggerChannel* channel = state_.channel) channel->RulerPress(SignedX(event));
}

void RulerWindow::mouseMoveEvent(QMouseEvent* event) {
  if (LoggerChannel* channel = state_.channel) channel->RulerMove(SignedX(event));
}

void RulerWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (LoggerChannel* channel = state_.channel) channel->RulerRelease(SignedX(event));
}

}  // namespace viewer
