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
  if (playback_.waveOut != nullptr) {
    p = static_cast<int32_t>(static_cast<int64_t>(playback_.waveOut->TenthsSinceReset()) -
                             view_.playedBase);
  }
  view_.playedTenths = p;
  if (view_.selecting) {
    // The current position sits on the selection end under the pointer.
    const RingValue& moving = view_.startIsMoving ? selection_.selStart : selection_.selEnd;
    view_.playedTenths = p + moving.signedDistance(view_.startPos);
  }

  if (selectedChannel == 0) {
    host->RefreshTexts();
    return;
  }

  FillPeakCache();

  const int32_t tenthsPerBlock = ui.SpanMinutes * kTenthsPerMinute;
  const int32_t oldBlock = view_.currentPos.scaledDown(tenthsPerBlock).value;
  const int32_t added = view_.startPos.signedDistance(view_.currentPos) + view_.playedTenths;
  view_.currentPos.add(added);
  const int32_t newBlock = view_.currentPos.scaledDown(tenthsPerBlock).value;
  if (newBlock != oldBlock) FollowPeakCache(oldBlock, newBlock, added > 0);

  view_.currentX = view_.currentPos.signedDistance(view_.startPos) / ui.SpanMinutes + view_.startX;
  host->MoveCursor(Wnd::CurrentCursor, view_.currentX, true);

  // The cursor stays on the display; the view pages under it (the scroll moves the cursors
  // that live in the scrolled windows along with their contents).
  if (view_.currentX >= kDisplayWidth) {
    const int e = view_.currentX - kLastColumn;
    view_.currentX = kLastColumn;
    for (Wnd w : kPagedWindows) host->ScrollHorizontally(w, -e);
    view_.startX -= e;
  } else if (view_.currentX < 0) {
    const int e = -view_.currentX;
    view_.currentX = 0;
    for (Wnd w : kPagedWindows) host->ScrollHorizontally(w, e);
    view_.startX += e;
  }

  host->RefreshTexts();

  if (playback_.playing && selection_.selStart.value != selection_.selEnd.value &&
      selection_.selEnd.signedDistance(view_.currentPos) <= 0) {
    Stop();  // the play head has reached the selection's end
  }
}

void LoggerChannel::DragStartPosition(int x) {
  if (!view_.draggingStart) return;
  x = std::clamp(x, kDragMinX, kDragMaxX);
  int dx = x - view_.dragX;
  view_.dragX = x;
  // Dragging right moves the start position earlier.
  int64_t delta = -(int64_t{ui.SpanMinutes} * dx);

  if (selection_.selStart.value != selection_.selEnd.value) {
    // The start position stays inside the selection; a step that would leave it is dropped.
    const int32_t a = selection_.selStart.signedDistance(view_.startPos);
    const int32_t b = selection_.selEnd.signedDistance(view_.startPos);
    if (delta < a || delta >= b) return;
  }

  const RingValue liveStart = live_.liveMinute.scaledUp(kTenthsPerMinute);
  if (dx < 0) {
    // Never onto the live minute: stop short of its first tenth by whole pixels.
    const int32_t a = liveStart.signedDistance(view_.startPos);
    const int32_t b = liveStart.signedDistance(view_.startPos.plus(delta));
    if (a > 0 && b <= 0) {
      const int q = (1 - a) / ui.SpanMinutes;
      delta = -(int64_t{ui.SpanMinutes} * q);
      dx = q;
    }
  } else if (dx > 0) {
    // Never before the oldest recorded minute.
    const RingValue oldest = times_.OldestRecordedPosition();
    const int32_t a = view_.startPos.signedDistance(oldest);
    const int32_t b = view_.startPos.plus(delta).signedDistance(oldest);
    if (a >= 0 && b < 0) {
      const int q = a / ui.SpanMinutes;
      delta = -(int64_t{ui.SpanMinutes} * q);
      dx = q;
    }
  }

  view_.startPos.add(delta);
  playback_.startMinute.assign(view_.startPos.value / kTenthsPerMinute);
  playback_.startOffset = int64_t{view_.startPos.value % kTenthsPerMinute} * kUnitsPerTenth;

  const int d = playback_.startMinute.scaledDown(ui.SpanMinutes)
                    .signedDistance(view_.currentPos.scaledDown(ui.SpanMinutes * kTenthsPerMinute));
  peaks_.ShiftPeakCache(d);

  view_.startTime += delta * kUnitsPerTenth;
  view_.currentPos.value = view_.startPos.value;

  // Scrolling first, then placing the start cursors: the scroll carries the cursors of the
  // scrolled windows with it, and they belong at currentX after the step.
  for (Wnd w : kDraggedWindows) host->ScrollHorizontally(w, dx);
  host->MoveCursor(Wnd::StartCursor, view_.currentX, true);
  host->MoveCursor(Wnd::PostviewStartCursor, view_.currentX + kStripWidth, true);
  host->Invalidate(Wnd::Ruler, true);
}

void LoggerChannel::FlushPeakCache() {
  ClearPeakCache();
  host->Invalidate(Wnd::Container, true);
}

}  // namespace viewer
