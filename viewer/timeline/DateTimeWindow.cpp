#include "viewer/timeline/DateTimeWindow.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include "export/MinuteWalk.h"
#include "platform/BoundedFormat.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/DrawingObjects.h"

namespace viewer {
namespace {

// Fixed, whatever the locale.
constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Opaque text: drawn on a box of the background colour as wide as the text and a line high.
void OpaqueText(QPainter& dc, const QFontMetrics& metrics, int x, int y, const char* text) {
  const QString s = QString::fromUtf8(text);
  dc.fillRect(QRect(x, y, metrics.horizontalAdvance(s), metrics.height()),
              QColor(kBackgroundColour));
  dc.drawText(QPoint(x, y + metrics.ascent()), s);
}

}  // namespace

DateTimeTexts FormatDateTime(int64_t fileTime) {
  const platform::SYSTEMTIME t = clip::ToLocalTime(static_cast<platform::FILETIME>(fileTime));
  DateTimeTexts texts;
  texts.dayOfWeek = t.dayOfWeek;
  const int day = t.dayOfWeek >= 0 && t.dayOfWeek < 7 ? t.dayOfWeek : 0;
  // (void): every text fits its buffer; were one longer, the cut text would be shown.
  (void)platform::FormatNarrow(texts.dayName, kDateTimeTextChars, "%s", kDayNames[day]);
  // A short date longer than the box's 26 characters is cut to them.
  (void)platform::FormatNarrow(texts.date, kDateTimeTextChars, "%s",
                               platform::ShortDate(t).c_str());
  (void)platform::FormatNarrow(texts.time, kDateTimeTextChars, "%2.2d:%2.2d:%2.2d.%d", t.hour,
                               t.minute, t.second, t.milliseconds / 100);
  return texts;
}

DateTimeWindow::DateTimeWindow(QWidget* parent, ViewerState& state)
    : ChildWindow(parent, state.drawing, kDateTimeClass, kDateTimeName, kDateTimeId,
                  ClassBackground::Background, true),
      state_(state) {}

void DateTimeWindow::InvalidateIfChanged() {
  // The box draws over itself without erase, so a repaint of the same tenth would look the same.
  const LoggerChannel* channel = state_.channel;
  const int64_t tenth = !channel || channel->selectedChannel == 0
                            ? INT64_MIN
                            : channel->ShownTime() / kUnitsPerTenth;
  if (tenth == shownTenth_) return;
  shownTenth_ = tenth;
  InvalidateClient(false);
}

void DateTimeWindow::PaintClient(QPainter& dc, const QRect&) {
  LoggerChannel* channel = state_.channel;
  if (!channel || !Drawing()) return;
  const QRect client = ClientRect();
  if (channel->selectedChannel == 0) {
    dc.fillRect(client, Drawing()->BackgroundBrush);
    return;
  }
  const int64_t shown = channel->ShownTime();
  if (shown <= 0) {
    // Nothing recorded yet, so no time is known: a blank box rather than a date in 1601. The
    // first time shown later clears the box as a new day does.
    dc.fillRect(client, Drawing()->BackgroundBrush);
    shownWeekday_ = -1;
    return;
  }
  const DateTimeTexts texts = FormatDateTime(shown);
  if (texts.dayOfWeek != shownWeekday_) {
    // A new day: what is left of a longer date of the day before goes.
    dc.fillRect(client, Drawing()->BackgroundBrush);
    shownWeekday_ = texts.dayOfWeek;
  }
  dc.setFont(Drawing()->DateTimeFont);
  dc.setPen(QColor(kDateTimeTextColour));
  const QFontMetrics metrics(Drawing()->DateTimeFont);
  OpaqueText(dc, metrics, kDayNameX, kDateTimeTextY, texts.dayName);
  OpaqueText(dc, metrics, kDateX, kDateTimeTextY, texts.date);
  OpaqueText(dc, metrics, kTimeX, kDateTimeTextY, texts.time);
}

void DateTimeWindow::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && doubleClick_) doubleClick_();
}

}  // namespace viewer
