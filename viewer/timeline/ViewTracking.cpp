// The time line following the audio: the 25 ms refresh that turns the device position into the
// current position, moves the cursor and pages the view, the ruler drag step that moves the
// start position, and the cache flush of a span change. No window code: everything on screen
// goes through the channel's host.
#include <algorithm>
#include <cstdint>

#include "viewer/audio/Playback.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"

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
  if (playback.waveOut != nullptr) {
    p = static_cast<int32_t>(static_cast<int64_t>(playback.waveOut->TenthsSinceReset()) -
                             view.playedBase);
  }
  view.playedTenths = p;
  if (view.selecting) {
    // The current position sits on the selection end under the pointer.
    const RingValue& moving = view.startIsMoving ? selection.selStart : selection.selEnd;
    view.playedTenths = p + moving.signedDistance(view.startPos);
  }

  if (selectedChannel == 0) {
    InvalidateChangedTexts();
    return;
  }

  FillPeakCache();

  const int32_t tenthsPerBlock = ui.SpanMinutes * kTenthsPerMinute;
  const int32_t oldBlock = view.currentPos.scaledDown(tenthsPerBlock).value;
  const int32_t added = view.startPos.signedDistance(view.currentPos) + view.playedTenths;
  view.currentPos.add(added);
  const int32_t newBlock = view.currentPos.scaledDown(tenthsPerBlock).value;
  if (newBlock != oldBlock) FollowPeakCache(oldBlock, newBlock, added > 0);

  view.currentX = view.currentPos.signedDistance(view.startPos) / ui.SpanMinutes + view.startX;
  host->MoveCursor(Wnd::CurrentCursor, view.currentX, true);

  // The cursor stays on the display; the view pages under it (the scroll moves the cursors
  // that live in the scrolled windows along with their contents).
  if (view.currentX >= kDisplayWidth) {
    const int e = view.currentX - kLastColumn;
    view.currentX = kLastColumn;
    for (Wnd w : kPagedWindows) host->ScrollHorizontally(w, -e);
    view.startX -= e;
  } else if (view.currentX < 0) {
    const int e = -view.currentX;
    view.currentX = 0;
    for (Wnd w : kPagedWindows) host->ScrollHorizontally(w, e);
    view.startX += e;
  }

  InvalidateChangedTexts();

  if (playback.playing && selection.selStart.value != selection.selEnd.value &&
      selection.selEnd.signedDistance(view.currentPos) <= 0) {
    Stop();  // the play head has reached the selection's end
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
  if (!view.draggingStart) return;
  x = std::clamp(x, kDragMinX, kDragMaxX);
  int dx = x - view.dragX;
  view.dragX = x;
  // Dragging right moves the start position earlier.
  int64_t delta = -(int64_t{ui.SpanMinutes} * dx);

  if (selection.selStart.value != selection.selEnd.value) {
    // The start position stays inside the selection; a step that would leave it is dropped.
    const int32_t a = selection.selStart.signedDistance(view.startPos);
    const int32_t b = selection.selEnd.signedDistance(view.startPos);
    if (delta < a || delta >= b) return;
  }

  const RingValue liveStart = live.liveMinute.scaledUp(kTenthsPerMinute);
  if (dx < 0) {
    // Never onto the live minute: stop short of its first tenth by whole pixels.
    const int32_t a = liveStart.signedDistance(view.startPos);
    const int32_t b = liveStart.signedDistance(view.startPos.plus(delta));
    if (a > 0 && b <= 0) {
      const int q = (1 - a) / ui.SpanMinutes;
      delta = -(int64_t{ui.SpanMinutes} * q);
      dx = q;
    }
  } else if (dx > 0) {
    // Never before the oldest recorded minute.
    const RingValue oldest = times.OldestRecordedPosition();
    const int32_t a = view.startPos.signedDistance(oldest);
    const int32_t b = view.startPos.plus(delta).signedDistance(oldest);
    if (a >= 0 && b < 0) {
      const int q = a / ui.SpanMinutes;
      delta = -(int64_t{ui.SpanMinutes} * q);
      dx = q;
    }
  }

  view.startPos.add(delta);
  playback.startMinute.assign(view.startPos.value / kTenthsPerMinute);
  playback.startOffset = int64_t{view.startPos.value % kTenthsPerMinute} * kUnitsPerTenth;

  const int d = playback.startMinute.scaledDown(ui.SpanMinutes)
                    .signedDistance(view.currentPos.scaledDown(ui.SpanMinutes * kTenthsPerMinute));
  peaks.ShiftPeakCache(d);

  view.startTime += delta * kUnitsPerTenth;
  view.currentPos.value = view.startPos.value;

  // Scrolling first, then placing the start cursors: the scroll carries the cursors of the
  // scrolled windows with it, and they belong at currentX after the step.
  for (Wnd w : kDraggedWindows) host->ScrollHorizontally(w, dx);
  host->MoveCursor(Wnd::StartCursor, view.currentX, true);
  host->MoveCursor(Wnd::PostviewStartCursor, view.currentX + kStripWidth, true);
  host->Invalidate(Wnd::Ruler, true);
}

void LoggerChannel::FlushPeakCache() {
  ClearPeakCache();
  host->Invalidate(Wnd::Container, true);
}

}  // namespace viewer
