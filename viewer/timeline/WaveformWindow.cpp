#include "viewer/timeline/WaveformWindow.h"

#include <QMouseEvent>
#include <QPainter>
#include <cstdint>
#include <vector>

#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/CursorWindow.h"
#include "viewer/timeline/EventMarkWindow.h"
#include "viewer/timeline/LoudnessStrip.h"
#include "viewer/timeline/PeakBlock.h"
#include "viewer/timeline/RulerWindow.h"
#include "viewer/timeline/DrawingObjects.h"

namespace viewer {
namespace {

constexpr int kCentreSlot = 2;
// A peak value's full scale maps onto the window's height in 256 steps around row 128.
constexpr int kPeakSteps = 256;
constexpr int kPeakCentre = 128;

// The pointer x of a mouse message: the signed low word.
int SignedX(const QMouseEvent* event) {
  return static_cast<int16_t>(event->position().toPoint().x());
}

// A line from (x, from) to (x, to), the end point excluded, as a one-pixel pen draws it.
void VerticalLine(QPainter& dc, int x, int from, int to, const QColor& colour) {
  if (to > from) {
    dc.fillRect(x, from, 1, to - from, colour);
  } else if (to < from) {
    dc.fillRect(x, to + 1, 1, from - to, colour);
  }
}

}  // namespace

void PaintWaveformStrip(const ViewerState& state, QPainter& dc, const QRect& client,
                        const QRect& update, int o, const QBrush& fill) {
  const LoggerChannel* channel = state.channel;
  if (!channel || !state.drawing) return;
  const int height = client.height();
  const int s = channel->ui.SpanMinutes > 0 ? channel->ui.SpanMinutes : 1;
  const int left = update.left();
  const int right = update.right() + 1;
  if (right <= left) return;

  // Which entry of which cache slot the update's left column shows; the loop below walks on
  // from there entry by entry instead of working each column out again.
  const ChannelView& view = channel->view();
  int64_t e = view.EntryOfColumn(left + o, s);
  int64_t slot = kCentreSlot;
  if (e < 0) {
    const int64_t k = static_cast<int64_t>(static_cast<uint64_t>(-e - 1) / kEntriesPerBlock) + 1;
    e += kEntriesPerBlock * k;
    slot = kCentreSlot - k;
  }
  if (e >= kEntriesPerBlock) {
    slot += e / kEntriesPerBlock;
    e %= kEntriesPerBlock;
  }

  // The selection's background, between the later of its start and the update's left edge
  // and the earlier of its end and the update's right edge.
  if (channel->selection().selStart.value != channel->selection().selEnd.value) {
    const RingValue base = view.PositionOfColumn(o, s);
    const RingValue l = base.plus(int64_t{left} * s);
    const RingValue r = base.plus(int64_t{right} * s);
    const RingValue from =
        channel->selection().selStart.signedDistance(l) >= 0 ? channel->selection().selStart : l;
    const RingValue to =
        r.signedDistance(channel->selection().selEnd) < 0 ? r : channel->selection().selEnd;
    if (to.signedDistance(from) > 0) {
      const int fillLeft = from.signedDistance(base) / s;
      const int fillRight = to.signedDistance(base) / s;
      dc.fillRect(QRect(fillLeft, update.top(), fillRight - fillLeft, update.height()), fill);
    }
  }

  // The recorded range in this window's columns: outside it columns show the no-data mark.
  const ColumnRange range = channel->RecordedRange();
  const int64_t first = int64_t{range.first} - o;
  const int64_t end = int64_t{range.end} - o;

  int peakMode = -1;
  if (channel->selectedChannel >= 1 && channel->selectedChannel <= kMaxChannels) {
    peakMode = channel->channels[channel->selectedChannel].peakMode;
  }
  const QColor waveColour = state.drawing->WaveformPen.color();
  const QColor noDataColour(kNoDataColour);

  // A column whose minutes have no file or no stamp shows the no-data mark too, whatever stale
  // peak entries lie there (minutes of an older lap, or peaks written without their audio).
  const RingValue columnZero = view.PositionOfColumn(o, s);
  auto notRecorded = [&](int x) {
    const RingValue from = columnZero.plus(int64_t{x} * s);
    const int firstMinute = from.value / kTenthsPerMinute;
    const int lastMinute = from.plus(s - 1).value / kTenthsPerMinute;
    return !channel->times().MinuteRecorded(firstMinute) &&
           !channel->times().MinuteRecorded(lastMinute);
  };

  // The short-term loudness of each column, where its minute was recorded and has its
  // loudness stored. At the Day span the value is that of the minute the column starts in, so
  // that minute must be this lap's.
  std::vector<float> loudness(static_cast<size_t>(right - left), archive::kNoEnergy);
  auto startRecorded = [&](int x) {
    return channel->times().MinuteRecorded(columnZero.plus(int64_t{x} * s).value /
                                           kTenthsPerMinute);
  };

  // One line (or one mark) per column.
  for (int x = left; x < right; ++x) {
    if (x < first || x >= end || notRecorded(x)) {
      dc.fillRect(x, height / 2, 1, 1, noDataColour);
    } else {
      int max = 0;
      int min = 0;
      const PeakBlock* block =
          slot >= 0 && slot < kPeakCacheSlots ? channel->peaks()[slot] : nullptr;
      if (block) {
        if (startRecorded(x)) loudness[x - left] = block->ShortTermEnergy(static_cast<int>(e));
        const archive::PeakEntry entry = block->Entry(static_cast<int>(e));
        const int8_t bytes[4] = {entry.max1, entry.min1, entry.max2, entry.min2};
        PeakReading reading;
        if (ReadPeakEntry(peakMode, bytes, &reading)) {
          max = reading.high;
          min = reading.low;
        }
      }
      VerticalLine(dc, x, (kPeakCentre - max) * height / kPeakSteps,
                   (kPeakCentre - min) * height / kPeakSteps + 1, waveColour);
    }
    if (++e == kEntriesPerBlock) {
      e = 0;
      ++slot;
    }
  }

  PaintLoudnessStrip(dc, client, left, loudness.data(), right - left, channel->LoudnessTarget());

  // Dead air and the like, over the trace so that the trace stays visible beneath the wash;
  // on the display, with their lengths where there is room, and those of missing minutes.
  PaintEventMarks(channel, dc, client, update, o, true, 0);
  if (o == kDisplayOffset) PaintStretchLabels(channel, dc, client, o, state.drawing->RulerFont);
}

// ---- Display ----------------------------------------------------------------------------------

WaveformDisplay::WaveformDisplay(QWidget* parent, ViewerState& state)
    : ChildWindow(parent, state.drawing, kWaveformDisplayClass, kDisplayName, kDisplayId,
                  ClassBackground::Black, false),
      state_(state) {
  setMouseTracking(true);  // every move over the display reaches the selection handler
}

void WaveformDisplay::CreateCursors() {
  const int h = ClientHeight();
  startCursor_ = new StartCursorWindow(this, Drawing(), kStartCursorName, kStartCursorId);
  startCursor_->setGeometry(0, 0, 1, h);
  startCursor_->hide();
  currentCursor_ = new CursorWindow(this, Drawing(), kCurrentCursorName, kCurrentCursorId);
  currentCursor_->setGeometry(0, 0, 1, h);
  currentCursor_->hide();
}

void WaveformDisplay::PaintClient(QPainter& dc, const QRect& update) {
  if (!state_.channel || !Drawing()) return;
  PaintWaveformStrip(state_, dc, ClientRect(), update, kDisplayOffset,
                     Drawing()->WhiteBrush);
}

void WaveformDisplay::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (LoggerChannel* channel = state_.channel) {
    channel->SelectionPress(SignedX(event), event->modifiers().testFlag(Qt::ShiftModifier));
  }
}

void WaveformDisplay::mouseMoveEvent(QMouseEvent* event) {
  if (LoggerChannel* channel = state_.channel) channel->SelectionMove(SignedX(event));
}

void WaveformDisplay::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (LoggerChannel* channel = state_.channel) channel->SelectionRelease(SignedX(event));
}

// ---- Strips -----------------------------------------------------------------------------------

WaveformPreview::WaveformPreview(QWidget* parent, ViewerState& state)
    : ChildWindow(parent, state.drawing, kWaveformPreviewClass, kPreviewName, kPreviewId,
                  ClassBackground::Strip, false),
      state_(state) {}

void WaveformPreview::PaintClient(QPainter& dc, const QRect& update) {
  if (!state_.channel || !Drawing()) return;
  PaintWaveformStrip(state_, dc, ClientRect(), update, kPreviewOffset,
                     Drawing()->StripWaveBrush);
}

WaveformPostview::WaveformPostview(QWidget* parent, ViewerState& state)
    : ChildWindow(parent, state.drawing, kWaveformPostviewClass, kPostviewName, kPostviewId,
                  ClassBackground::Strip, false),
      state_(state) {}

void WaveformPostview::CreateCursor() {
  // Just outside its own client area: it shows only once the start position has scrolled off
  // the display's left edge.
  startCursor_ = new StartCursorWindow(this, Drawing(), kPostviewStartCursorName,
                                       kPostviewStartCursorId);
  startCursor_->setGeometry(kStripWidth, 0, 1, ClientHeight());
  startCursor_->hide();
}

void WaveformPostview::PaintClient(QPainter& dc, const QRect& update) {
  if (!state_.channel || !Drawing()) return;
  PaintWaveformStrip(state_, dc, ClientRect(), update, kPostviewOffset,
                     Drawing()->StripWaveBrush);
}

// ---- Container --------------------------------------------------------------------------------

WaveformContainer::WaveformContainer(QWidget* parent, ViewerState& state, int x, int y, int width,
                                     int height)
    : ChildWindow(parent, state.drawing, kWaveformClass, kWaveformContainerName,
                  kWaveformContainerId, ClassBackground::Black, true) {
  Place(x, y, width, height);
  const QRect client = ClientRect();
  const int stripHeight = client.height() - kRulerHeight;

  display_ = new WaveformDisplay(Surface(), state);
  display_->Place(kStripWidth, 0, kDisplayWidth, stripHeight);
  display_->CreateCursors();
  preview_ = new WaveformPreview(Surface(), state);
  preview_->Place(kStripWidth + kDisplayWidth, 0, kStripWidth, stripHeight);
  postview_ = new WaveformPostview(Surface(), state);
  postview_->Place(0, 0, kStripWidth, stripHeight);
  postview_->CreateCursor();
  ruler_ = new RulerWindow(Surface(), state);
  ruler_->Place(-kRulerOverhang, stripHeight, client.width() + 2 * kRulerOverhang,
                        kRulerHeight);
}

}  // namespace viewer
