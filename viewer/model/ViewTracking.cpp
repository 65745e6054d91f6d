// The time line following the audio: the 25 ms refresh that turns the device position into the
// current position, moves the cursor and pages the view, the ruler drag step that moves the
// start position, and the cache flush of a span change. No window code: everything on screen
// goes through the channel's host.
#include <algorithm>
#include <cstdint>

#include "viewer/audio/Playback.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/model/LoggerChannel.h"

namespace viewer {
namespace {

constexpr int kLastColumn = kDisplayWidth - 1;
// The ruler drag works on ruler columns 50 .. 800: pointer positions beyond act as these.
constexpr int kDragMinX = 50;
constexpr int kDragMaxX = 800;

// The windows that page together: the three waveform windows and the ruler.
constexpr Wnd kPagedWindows[] = {Wnd::Display, Wnd::Preview, Wnd::Postview, Wnd::Ruler};
// The ruler drag scrolls only the waveform windows; the ruler is redrawn instead.
constexpr Wnd kDraggedWindows[] = {Wnd::Display, Wnd::Preview, Wnd::Postview};

}  // namespace

void LoggerChannel::RefreshView() {
  AutoScrollStep();

  int32_t p = 0;
  if (waveOut != nullptr) {
    p = static_cast<int32_t>(static_cast<int64_t>(waveOut->TenthsSinceReset()) - playedBase);
  }
  playedTenths = p;
  if (selecting) {
    // The current position sits on the selection end under the pointer.
    const RingValue& moving = startIsMoving ? selStart : selEnd;
    playedTenths = p + moving.signedDistance(startPos);
  }

  if (selectedChannel == 0) {
    InvalidateChangedTexts();
    return;
  }

  FillPeakCache();

  const int32_t tenthsPerBlock = SpanMinutes * kTenthsPerMinute;
  const int32_t oldBlock = currentPos.scaledDown(tenthsPerBlock).value;
  const int32_t added = startPos.signedDistance(currentPos) + playedTenths;
  currentPos.add(added);
  const int32_t newBlock = currentPos.scaledDown(tenthsPerBlock).value;
  if (newBlock != oldBlock) FollowPeakCache(oldBlock, newBlock, added > 0);

  currentX = currentPos.signedDistance(startPos) / SpanMinutes + startX;
  host->MoveCursor(Wnd::CurrentCursor, currentX, true);

  // The cursor stays on the display; the view pages under it (the scroll moves the cursors
  // that live in the scrolled windows along with their contents).
  if (currentX >= kDisplayWidth) {
    const int e = currentX - kLastColumn;
    currentX = kLastColumn;
    for (Wnd w : kPagedWindows) host->ScrollHorizontally(w, -e);
    startX -= e;
  } else if (currentX < 0) {
    const int e = -currentX;
    currentX = 0;
    for (Wnd w : kPagedWindows) host->ScrollHorizontally(w, e);
    startX += e;
  }

  InvalidateChangedTexts();

  if (playing && selStart.value != selEnd.value && selEnd.signedDistance(currentPos) <= 0) {
    host->SendButtonClick(kStopId);
  }
}

void LoggerChannel::InvalidateChangedTexts() {
  // An idle viewer paints nothing: the box and the band are drawn again only when their text
  // would change (the box draws over itself without erase, so a repaint would look the same).
  const int64_t dateTenth = selectedChannel == 0 ? INT64_MIN : ShownTime() / kUnitsPerTenth;
  if (dateTenth != shownDateTenth) {
    shownDateTenth = dateTenth;
    host->Invalidate(Wnd::DateTime, false);
  }
  const ReadoutKey readout = ReadoutKeyOf(*this);
  if (!(readout == shownReadout)) {
    shownReadout = readout;
    host->Invalidate(Wnd::Readout, true);
  }
}

void LoggerChannel::DragStartPosition(int x) {
  if (!draggingStart) return;
  x = std::clamp(x, kDragMinX, kDragMaxX);
  int dx = x - dragX;
  dragX = x;
  // Dragging right moves the start position earlier.
  int64_t delta = -(int64_t{SpanMinutes} * dx);

  if (selStart.value != selEnd.value) {
    // The start position stays inside the selection; a step that would leave it is dropped.
    const int32_t a = selStart.signedDistance(startPos);
    const int32_t b = selEnd.signedDistance(startPos);
    if (delta < a || delta >= b) return;
  }

  const RingValue liveStart = liveMinute.scaledUp(kTenthsPerMinute);
  if (dx < 0) {
    // Never onto the live minute: stop short of its first tenth by whole pixels.
    const int32_t a = liveStart.signedDistance(startPos);
    const int32_t b = liveStart.signedDistance(startPos.plus(delta));
    if (a > 0 && b <= 0) {
      const int q = (1 - a) / SpanMinutes;
      delta = -(int64_t{SpanMinutes} * q);
      dx = q;
    }
  } else if (dx > 0) {
    // Never before the oldest recorded minute.
    const RingValue oldest = OldestRecordedPosition();
    const int32_t a = startPos.signedDistance(oldest);
    const int32_t b = startPos.plus(delta).signedDistance(oldest);
    if (a >= 0 && b < 0) {
      const int q = a / SpanMinutes;
      delta = -(int64_t{SpanMinutes} * q);
      dx = q;
    }
  }

  startPos.add(delta);
  startMinute.assign(startPos.value / kTenthsPerMinute);
  startOffset = int64_t{startPos.value % kTenthsPerMinute} * kUnitsPerTenth;

  const int d = startMinute.scaledDown(SpanMinutes)
                    .signedDistance(currentPos.scaledDown(SpanMinutes * kTenthsPerMinute));
  ShiftPeakCache(d);

  startTime += delta * kUnitsPerTenth;
  currentPos.value = startPos.value;

  // Scrolling first, then placing the start cursors: the scroll carries the cursors of the
  // scrolled windows with it, and they belong at currentX after the step.
  for (Wnd w : kDraggedWindows) host->ScrollHorizontally(w, dx);
  host->MoveCursor(Wnd::StartCursor, currentX, true);
  host->MoveCursor(Wnd::PostviewStartCursor, currentX + kStripWidth, true);
  host->Invalidate(Wnd::Ruler, true);
}

void LoggerChannel::FlushPeakCache() {
  ClearPeakCache();
  host->Invalidate(Wnd::Container, true);
}

}  // namespace viewer
