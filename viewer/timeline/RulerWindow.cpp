#include "viewer/timeline/RulerWindow.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <cstdint>

#include "export/MinuteWalk.h"
#include "platform/BoundedFormat.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/model/LoggerChannel.h"
#include "viewer/ui/DrawingObjects.h"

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

int SignedX(const QMouseEvent* event) {
  return static_cast<int16_t>(event->position().toPoint().x());
}

}  // namespace

std::vector<RulerTick> RulerTicks(int spanMinutes, const platform::SYSTEMTIME& t) {
  // The running second count is not wrapped at midnight; only the labels' hours wrap.
  int64_t s = int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second;
  std::vector<RulerTick> ticks;
  switch (spanMinutes) {
    case 1: {  // a column is a tenth; a tick every second, a label every 10 seconds
      int u = t.milliseconds / 100;
      for (int x = 0; x < kRulerColumns; ++x) {
        if (u == 0) {
          if (s % 10 == 0) {
            RulerTick tick = Tick(x, kTallTick);
            platform::FormatNarrow(tick.label, kRulerLabelChars, "%d:%2.2d:%2.2d", Hours(s),
                                   Minutes(s), Seconds(s));
            ticks.push_back(tick);
          } else {
            ticks.push_back(Tick(x, s % 10 == 5 ? kMiddleTick : kShortTick));
          }
        }
        if (++u == 10) {
          u = 0;
          ++s;
        }
      }
      break;
    }
    case 10:  // a column is a second; a tick every 10 seconds, a label every minute
      for (int x = 0; x < kRulerColumns; ++x, ++s) {
        if (s % 10 != 0) continue;
        if (s % 60 == 0) {
          RulerTick tick = Tick(x, kTallTick);
          platform::FormatNarrow(tick.label, kRulerLabelChars, "%d:%2.2d:%2.2d", Hours(s),
                                 Minutes(s), Seconds(s));
          ticks.push_back(tick);
        } else {
          ticks.push_back(Tick(x, s % 60 == 30 ? kMiddleTick : kShortTick));
        }
      }
      break;
    case 60: {  // a column is 6 seconds; a tick every minute, a label every 10 minutes
      int64_t u = s / 6;
      for (int x = 0; x < kRulerColumns; ++x, ++u, s += 6) {
        if (u % 10 != 0) continue;
        const int64_t tens = (u / 10) % 10;
        if (tens == 0) {
          RulerTick tick = Tick(x, kTallTick);
          platform::FormatNarrow(tick.label, kRulerLabelChars, "%d:%2.2d:00", Hours(s),
                                 Minutes(s));
          ticks.push_back(tick);
        } else {
          ticks.push_back(Tick(x, tens == 5 ? kMiddleTick : kShortTick));
        }
      }
      break;
    }
    case 1440: {  // a column is 144 seconds; a tick every hour, a label every 4 hours
      int64_t u = s / 144;
      for (int x = 0; x < kRulerColumns; ++x, ++u, s += 144) {
        if (u % 25 != 0) continue;
        if ((u / 25) % 4 == 0) {
          RulerTick tick = Tick(x, kTallTick);
          platform::FormatNarrow(tick.label, kRulerLabelChars, "%d:00:00", Hours(s));
          ticks.push_back(tick);
        } else {
          ticks.push_back(Tick(x, kShortTick));
        }
      }
      break;
    }
    default:
      break;
  }
  return ticks;
}

RulerWindow::RulerWindow(QWidget* parent)
    : ChildWindow(parent, kRulerClass, kRulerName, kRulerId, ClassBackground::Ruler, false) {}

void RulerWindow::PaintClient(QPainter& dc, const QRect&) {
  const LoggerChannel* channel = TheChannel;
  if (!channel || channel->selectedChannel == 0 || !TheDrawingObjects) return;
  const platform::SYSTEMTIME t = clip::ToLocalTime(channel->RulerOriginTime());

  // The whole ruler whatever the update rectangle (the painter clips it).
  const QColor white = TheDrawingObjects->RulerPen.color();
  dc.setFont(TheDrawingObjects->RulerFont);
  dc.setPen(white);
  dc.setBackgroundMode(Qt::TransparentMode);
  const int ascent = QFontMetrics(TheDrawingObjects->RulerFont).ascent();
  for (const RulerTick& tick : RulerTicks(SpanMinutes, t)) {
    dc.fillRect(tick.x, 0, 1, tick.height, white);  // (x, 0) to (x, h), end excluded
    if (tick.label[0]) {
      dc.drawText(QPoint(tick.x + kRulerLabelX, kRulerLabelY + ascent),
                  QString::fromLatin1(tick.label));
    }
  }
}

void RulerWindow::mousePressEvent(QMouseEvent* event) {
  // Qt's implicit grab is the ruler's capture: moves and the release come here while the
  // button is held, with negative x left of the ruler.
  if (event->button() != Qt::LeftButton) return;
  if (TheChannel) TheChannel->RulerPress(SignedX(event));
}

void RulerWindow::mouseMoveEvent(QMouseEvent* event) {
  if (TheChannel) TheChannel->RulerMove(SignedX(event));
}

void RulerWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (TheChannel) TheChannel->RulerRelease(SignedX(event));
}

}  // namespace viewer
