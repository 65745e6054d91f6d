// Where the view stands after the operator jumps: a span change keeps the play head's column
// but never leaves the display showing time after the live edge (or before the oldest
// recording when the other side has more to show), go-to puts the moment a quarter in from the
// left, and a nudge moves the start position by a second or a tenth within the recording.
#include <algorithm>
#include <cstdint>

#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"

namespace viewer {
namespace {

constexpr int kGoToColumn = kDisplayWidth / 4;

// Tenths from `from` forward to `to` on the ring, 0 .. modulus - 1.
int64_t Forward(const RingValue& from, const RingValue& to) {
  return RingValue::Normalise(int64_t{to.value} - from.value, from.modulus);
}

}  // namespace

void LoggerChannel::PlaceViewForSpan(int /*previousSpan*/) {
  if (selectedChannel == 0) return;
  const int s = ui.SpanMinutes;
  const RingValue oldest = times_.OldestRecordedPosition();
  const RingValue liveEdge = times_.LiveEdgePosition();
  const int64_t ahead = Forward(view_.currentPos, liveEdge);  // to the first tenth not recorded
  const int64_t behind = Forward(oldest, view_.currentPos);
  int x = std::clamp(view_.currentX, 0, kDisplayWidth - 1);
  if (x + ahead / s < kDisplayWidth) {
    x = static_cast<int>(std::max<int64_t>(0, kDisplayWidth - ahead / s));
  } else if (x - behind / s > 0) {
    x = static_cast<int>(behind / s);
  }
  x = std::clamp(x, 0, kDisplayWidth - 1);
  const int32_t played = view_.currentPos.signedDistance(view_.startPos);
  view_.currentX = x;
  view_.startX = x - played / s;
  host->MoveCursor(Wnd::CurrentCursor, view_.currentX, true);
  host->MoveCursor(Wnd::StartCursor, view_.startX, true);
  host->MoveCursor(Wnd::PostviewStartCursor, view_.startX + kStripWidth, true);
  host->Invalidate(Wnd::Container, true);
}

void LoggerChannel::PlaceViewAtOpen() {
  if (selectedChannel == 0) return;
  const int s = ui.SpanMinutes;
  const RingValue liveEdge = times_.LiveEdgePosition();
  const RingValue oldest = times_.OldestRecordedPosition();
  // With nothing completed yet the start stays on the minute before the live one, and moves
  // on to the first minute recorded once it is complete (FollowLiveEdge).
  if (!timeline->OldestMinute() || Forward(oldest, liveEdge) >= int64_t{kDisplayWidth} * s) {
    PlaceViewForSpan(s);
  } else {
    view_.startX = 0;
    (void)Seek(oldest);  // a minute that cannot be opened plays as silence
    selection_.selStart = selection_.selEnd = view_.currentPos;
    host->Invalidate(Wnd::Container, true);
  }
  view_.placedStart = view_.startPos.value;
}

void LoggerChannel::FollowLiveEdge(const RingValue& previousLiveMinute) {
  if (selectedChannel == 0 || view_.selecting || view_.draggingStart) return;
  const int s = ui.SpanMinutes;
  const RingValue leftEdge = view_.LeftEdge(s);
  const int64_t before = Forward(leftEdge, previousLiveMinute.scaledUp(kTenthsPerMinute)) / s;
  const int64_t now = Forward(leftEdge, times_.LiveEdgePosition()) / s;
  // Only a view that showed the live edge (up to the display's right end) follows it.
  if (before > kDisplayWidth || now <= kDisplayWidth) return;
  const int e = static_cast<int>(now - kDisplayWidth);
  if (view_.currentX - e >= 0) {
    // The view pages under the play head, as it does under playback.
    for (Wnd w : {Wnd::Display, Wnd::Preview, Wnd::Postview, Wnd::Ruler}) {
      host->ScrollHorizontally(w, -e);
    }
    view_.currentX -= e;
    view_.startX -= e;
    host->MoveCursor(Wnd::CurrentCursor, view_.currentX, true);
    host->MoveCursor(Wnd::StartCursor, view_.startX, true);
    host->MoveCursor(Wnd::PostviewStartCursor, view_.startX + kStripWidth, true);
    return;
  }
  // A start position the operator has chosen, audio under way (or paused) or a selection holds
  // the view on the play head.
  const bool holding = view_.placedStart != view_.startPos.value || playback_.playing ||
                       ui.Paused || selection_.selStart.value != selection_.selEnd.value;
  if (holding) return;
  view_.startX = 0;
  (void)Seek(leftEdge.plus(int64_t{e} * s));  // a minute that cannot be opened plays as silence
  selection_.selStart = selection_.selEnd = view_.currentPos;
  view_.placedStart = view_.startPos.value;
  host->Invalidate(Wnd::Container, true);
}

void LoggerChannel::GoToPosition(const RingValue& position) {
  if (selectedChannel == 0) return;
  view_.startX = kGoToColumn;
  (void)Seek(position);  // a minute that cannot be opened plays as silence
  selection_.selStart = selection_.selEnd = view_.currentPos;
  host->EnableControl(kSaveToClipboardId, false);
  host->EnableControl(kSaveToFileId, false);
  host->Invalidate(Wnd::Container, true);
}

void LoggerChannel::NudgeStartPosition(int tenths) {
  if (selectedChannel == 0 || view_.selecting || view_.draggingStart) return;
  const RingValue oldest = times_.OldestRecordedPosition();
  const int64_t recorded =
      Forward(oldest, times_.LiveEdgePosition());  // the live minute is outside
  int64_t lo = 0;
  int64_t hi = recorded - 1;
  const bool haveSelection = selection_.selStart.value != selection_.selEnd.value;
  if (haveSelection) {
    // Inside the selection, as the ruler drag keeps it.
    lo = std::max(lo, Forward(oldest, selection_.selStart));
    hi = std::min(hi, Forward(oldest, selection_.selEnd) - 1);
  }
  if (hi < lo) return;
  const int64_t at = Forward(oldest, view_.startPos);
  const RingValue target = oldest.plus(std::clamp(at + tenths, lo, hi));
  if (target.value == view_.startPos.value) return;

  // The view stays where it is; the start cursor moves over it.
  const RingValue leftEdge = view_.LeftEdge(ui.SpanMinutes);
  view_.startX = static_cast<int>(target.signedDistance(leftEdge) / ui.SpanMinutes);
  (void)Seek(target);  // a minute that cannot be opened plays as silence
  if (!haveSelection && !view_.markedIn) selection_.selStart = selection_.selEnd = view_.currentPos;
  host->Invalidate(Wnd::Container, true);
}

}  // namespace viewer
