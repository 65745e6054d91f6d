/*
 * Paints one line of text in a band: a notice while one is set, otherwise the readout built afresh
 * from the channel. Setting a notice and its expiry only change state and invalidate; the paint
 * picks the text. Readout changes are found by comparing keys, which spares needless repaints.
 */
#include "viewer/timeline/ReadoutWindow.h"

#include <QFontMetrics>
#include <QPainter>

#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/SelectionReadout.h"
#include "viewer/timeline/DrawingObjects.h"

namespace viewer {
namespace {

constexpr int kTextX = 4;

}  // namespace

ReadoutWindow::ReadoutWindow(QWidget* parent, const ViewerState& state)
    : ChildWindow(parent, state.drawing, kReadoutClass, kReadoutName, 0,
                  ClassBackground::Background, false),
      state_(state),
      noticeTimer_(new QTimer(this)) {
  noticeTimer_->setSingleShot(true);
  connect(noticeTimer_, &QTimer::timeout, this, [this] {
    notice_.clear();
    InvalidateClient(true);
  });
}

void ReadoutWindow::ShowNotice(const QString& text, bool error) {
  notice_ = text;
  noticeIsError_ = error;
  // Starting a running timer restarts it, so a later notice gets its full time.
  noticeTimer_->start(error ? kErrorNoticeMs : kNoticeMs);
  InvalidateClient(true);
}

void ReadoutWindow::InvalidateIfChanged() {
  if (!state_.channel) return;
  const ReadoutKey key = ReadoutKeyOf(*state_.channel);
  if (key == shownKey_) return;
  shownKey_ = key;
  InvalidateClient(true);
}

void ReadoutWindow::PaintClient(QPainter& dc, const QRect&) {
  if (!Drawing()) return;
  const QRect client = ClientRect();
  dc.fillRect(client, Drawing()->BackgroundBrush);
  const LoggerChannel* channel = state_.channel;
  if (!notice_.isEmpty()) {
    shown_ = notice_;
  } else {
    shown_ = channel ? QString::fromStdString(SelectionReadoutText(*channel)) : QString();
  }
  if (shown_.isEmpty()) return;
  dc.setFont(Drawing()->ButtonFont);
  // The error flag outlives the notice text, so it counts only while a notice is set.
  const bool error = !notice_.isEmpty() && noticeIsError_;
  dc.setPen(QColor(error ? kErrorNoticeColour : kReadoutTextColour));
  const QFontMetrics metrics(Drawing()->ButtonFont);
  // A long path is cut in its middle, so its start and its file name both show.
  const QString text =
      metrics.elidedText(shown_, Qt::ElideMiddle, client.width() - 2 * kTextX);
  // The point is the text's baseline: client height 20, font height 14 and ascent 11 give y = 3 +
  // 11 = 14.
  dc.drawText(QPoint(kTextX, (client.height() - metrics.height()) / 2 + metrics.ascent()), text);
}

}  // namespace viewer
