/*
 * Paints one line of text built afresh from the current channel on each paint, so a change shows
 * only after a repaint.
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
      state_(state) {}

void ReadoutWindow::PaintClient(QPainter& dc, const QRect&) {
  if (!Drawing()) return;
  const QRect client = ClientRect();
  // Filled before the empty-text return, so a closed channel leaves a blank band.
  dc.fillRect(client, Drawing()->BackgroundBrush);
  const LoggerChannel* channel = state_.channel;
  shown_ = channel ? QString::fromStdString(SelectionReadoutText(*channel)) : QString();
  if (shown_.isEmpty()) return;
  dc.setFont(Drawing()->ButtonFont);
  dc.setPen(QColor(kReadoutTextColour));
  const QFontMetrics metrics(Drawing()->ButtonFont);
  // The point is the text's baseline: client height 20, font height 14 and ascent 11 give y = 3 +
  // 11 = 14.
  dc.drawText(QPoint(kTextX, (client.height() - metrics.height()) / 2 + metrics.ascent()), shown_);
}

}  // namespace viewer
