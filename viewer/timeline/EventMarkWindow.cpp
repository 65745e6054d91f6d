#include "viewer/timeline/EventMarkWindow.h"

#include <QPainter>

#include "viewer/timeline/LoggerChannel.h"

namespace viewer {
namespace {

QRgb ColourOf(archive::EventKind kind) {
  switch (kind) {
    case archive::EventKind::kStuckStart: return kStuckMarkColour;
    case archive::EventKind::kClipping: return kClippingMarkColour;
    case archive::EventKind::kLoudnessHighStart: return kLoudnessHighMarkColour;
    case archive::EventKind::kLoudnessLowStart: return kLoudnessLowMarkColour;
    default: return kDeadAirMarkColour;
  }
}

}  // namespace

void PaintEventMarks(const LoggerChannel* channel, QPainter& dc, const QRect& client,
                     const QRect& update, int o, bool wash, int barTop) {
  // Without an open channel no peak is shown, so no mark either.
  if (!channel || channel->selectedChannel == 0 || channel->eventMarks.Stretches().empty()) return;
  const int s = channel->ui.SpanMinutes > 0 ? channel->ui.SpanMinutes : 1;
  const RingValue base = channel->view.currentPos.minus(int64_t{channel->view.currentX - o} * s);
  for (const MarkRun& run : channel->eventMarks.Runs(base, s, update.left(), update.right() + 1)) {
    const QColor colour(ColourOf(run.kind));
    const int width = run.right - run.left;
    if (wash) {
      QColor tint = colour;
      tint.setAlpha(kMarkWashAlpha);
      dc.fillRect(run.left, client.top(), width, client.height(), tint);
    }
    dc.fillRect(run.left, barTop, width, kMarkBarRows, colour);
  }
}

}  // namespace viewer
