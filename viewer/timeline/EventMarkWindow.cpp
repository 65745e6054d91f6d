#include "viewer/timeline/EventMarkWindow.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

#include "platform/BoundedFormat.h"
#include "viewer/timeline/MomentText.h"

#include "viewer/timeline/LoggerChannel.h"

namespace viewer {
namespace {

QRgb ColourOf(archive::EventKind kind) {
  switch (kind) {
    case archive::EventKind::kStuckStart: return kStuckMarkColour;
    case archive::EventKind::kClipping: return kClippingMarkColour;
    case archive::EventKind::kLoudnessHighStart: return kLoudnessHighMarkColour;
    case archive::EventKind::kLoudnessLowStart: return kLoudnessLowMarkColour;
    case archive::EventKind::kMismatchStart:
    case archive::EventKind::kRepeat: return kMismatchMarkColour;
    default: return kDeadAirMarkColour;
  }
}

const char* NameOf(archive::EventKind kind) {
  switch (kind) {
    case archive::EventKind::kStuckStart: return "stuck level";
    case archive::EventKind::kClipping: return "clipping";
    case archive::EventKind::kLoudnessHighStart: return "loudness high";
    case archive::EventKind::kLoudnessLowStart: return "loudness low";
    case archive::EventKind::kMismatchStart: return "different on air";
    case archive::EventKind::kRepeat: return "repeat";
    default: return "dead air";
  }
}

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Columns of the labels' room on each side of the text.
constexpr int kLabelMargin = 4;

}  // namespace

std::vector<StretchLabel> StretchLabels(const LoggerChannel& channel, int o, int width) {
  std::vector<StretchLabel> labels;
  if (channel.selectedChannel == 0) return labels;
  const int s = channel.ui.SpanMinutes > 0 ? channel.ui.SpanMinutes : 1;
  const RingValue base = channel.view().PositionOfColumn(o, s);
  const int64_t span = int64_t{width} * s;  // tenths the window shows

  for (const MarkStretch& m : channel.eventMarks().Stretches()) {
    const int64_t d = RingValue(m.first, base.modulus).signedDistance(base);
    const int64_t left = FloorDiv(d, s);
    const int64_t right = FloorDiv(d + m.tenths - 1, s) + 1;
    if (right <= 0 || left >= width) continue;
    char text[64];
    (void)platform::FormatNarrow(text, sizeof text, "%s %d.%d s%s", NameOf(m.kind),
                                 static_cast<int>(m.tenths / 10), static_cast<int>(m.tenths % 10),
                                 m.open ? " \xE2\x80\xA6" : "");
    labels.push_back({static_cast<int>(left), static_cast<int>(right), text, ColourOf(m.kind), false});
  }

  // Minutes without a file inside the recording, whole runs of them.
  const int ring = channel.ringMinutes;
  const RingValue oldest = channel.times().OldestRecordedPosition();
  const int64_t recorded =
      RingValue::Normalise(int64_t{channel.times().LiveEdgePosition().value} - oldest.value,
                           oldest.modulus) /
      kTenthsPerMinute;  // minutes from the oldest on
  // Minutes after the oldest of the first and the last minute the window touches.
  const int64_t firstMinute =
      RingValue::Normalise(int64_t{base.value} - oldest.value, oldest.modulus) / kTenthsPerMinute;
  const int64_t lastMinute = firstMinute + (span + kTenthsPerMinute - 1) / kTenthsPerMinute;
  // The runs are the room between the recorded stretches of the time line (minutes after the
  // oldest, [from, to)), worked out from its stretches rather than minute by minute: a run may
  // be weeks long, and this is done on every paint of the display.
  auto label = [&](int64_t from, int64_t to) {
    if (to <= from || to <= firstMinute || from > lastMinute) return;
    // Columns of the run: tenths from the window's column 0.
    const int64_t at = oldest.plus(from * kTenthsPerMinute).signedDistance(base);
    const int64_t left = FloorDiv(at, s);
    const int64_t right = FloorDiv(at + (to - from) * kTenthsPerMinute - 1, s) + 1;
    labels.push_back({static_cast<int>(left), static_cast<int>(right),
                      "missing " + ShortLengthText((to - from) * kTenthsPerMinute),
                      kMissingLabelColour, true});
  };
  const int oldestMinute = oldest.value / kTenthsPerMinute;
  int64_t next = 0;  // the first minute after the oldest not yet accounted for
  for (const clip::Stretch& r : channel.timeline->Stretches()) {
    if (r.kind != clip::Stretch::Kind::kRecorded || r.minutes <= 0) continue;
    const int64_t from = RingValue::Normalise(int64_t{r.firstMinute} - oldestMinute, ring);
    if (from >= recorded) break;
    label(next, from);
    next = std::max(next, from + r.minutes);
  }
  label(next, recorded);
  return labels;
}

void PaintStretchLabels(const LoggerChannel* channel, QPainter& dc, const QRect& client, int o,
                        const QFont& font) {
  if (!channel) return;
  const QFontMetrics metrics(font);
  dc.setFont(font);
  dc.setBackgroundMode(Qt::TransparentMode);
  for (const StretchLabel& l : StretchLabels(*channel, o, client.width())) {
    const QString text = QString::fromUtf8(l.text.c_str());
    const int width = metrics.horizontalAdvance(text);
    if (l.right - l.left < width + 2 * kLabelMargin) continue;  // no room on the stretch
    const int x = l.centred ? (l.left + l.right - width) / 2 : l.left + kLabelMargin;
    // Lighter than the mark, to read on its wash.
    dc.setPen(QColor(l.colour).lighter(150));
    dc.drawText(QPoint(x, kMarkBarRows + 2 + metrics.ascent()), text);
  }
}

void PaintEventMarks(const LoggerChannel* channel, QPainter& dc, const QRect& client,
                     const QRect& update, int o, bool wash, int barTop) {
  // Without an open channel no peak is shown, so no mark either.
  if (!channel || channel->selectedChannel == 0 || channel->eventMarks().Stretches().empty())
    return;
  const int s = channel->ui.SpanMinutes > 0 ? channel->ui.SpanMinutes : 1;
  const RingValue base = channel->view().PositionOfColumn(o, s);
  for (const MarkRun& run :
       channel->eventMarks().Runs(base, s, update.left(), update.right() + 1)) {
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
