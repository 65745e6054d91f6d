// Selection by mouse on the waveform display: a press sets the start position and begins a
// selection, a drag stretches it (running on by itself past the display's edges), Shift with a
// press moves the nearer end, and the release settles the start position and the export
// buttons. Also the recorded range, which the press and the drag keep the pointer inside.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/FileTime.h"
#include "viewer/audio/Playback.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"

namespace viewer {
namespace {

constexpr int kLastColumn = kDisplayWidth - 1;
// The pointer may run this far past an edge; beyond it the auto-scroll goes no faster.
constexpr int kRightScrollLimit = kDisplayWidth + kStripWidth;  // column 675: 76 per refresh
constexpr int kLeftScrollLimit = -kStripWidth;                   // column -75
// A press and release closer together than this is a click, not a drag.
constexpr int64_t kClickUnits = 2'000'000;  // 0.2 s in 100-ns units
// The clipboard takes at most ten minutes.
constexpr int32_t kClipboardSelectionLimit = 6000;  // tenths

// Keeps a pointer column on the recorded range: on its first column or before its end column.
int ClampToRange(int x, const ColumnRange& range) {
  if (x >= range.end) x = range.end - 1;
  if (x < range.first) x = range.first;
  return x;
}

}  // namespace

ColumnRange LoggerChannel::RecordedRange() const {
  const int64_t ringTenths = int64_t{ringMinutes} * kTenthsPerMinute;
  const int s = ui.SpanMinutes;
  // Places in ring order from the oldest intact minute (the one after the live minute): the
  // live minute's start lies last, at ring - 600, and the oldest recorded minute's start at
  // its own age (later in a young archive, whose first slots were never written).
  const RingValue oldestIntact = live_.liveMinute.plus(1).scaledUp(kTenthsPerMinute);
  auto age = [&](const RingValue& p) {
    return int64_t{
        RingValue::Normalise(int64_t{p.value} - oldestIntact.value, oldestIntact.modulus)};
  };
  const int64_t at = age(view_.startPos);
  const int64_t ahead = ringTenths - kTenthsPerMinute - at;    // to the live minute's start
  const int64_t behind = at - age(times_.OldestRecordedPosition());  // from the oldest recording
  return ColumnRange{static_cast<int>(view_.startX - behind / s),
                     static_cast<int>(view_.startX + ahead / s)};
}

RingValue LoggerChannel::PositionOfColumn(int x) const {
  return view_.PositionOfColumn(x, ui.SpanMinutes);
}

void LoggerChannel::MoveSelectionEdge(const RingValue& t) {
  // When t crosses the anchor, the anchor becomes the other end: never inside out.
  if (t.signedDistance(selection_.selStart) < 0) {
    if (!view_.startIsMoving) selection_.selEnd = selection_.selStart;
    view_.startIsMoving = true;
  }
  if (t.signedDistance(selection_.selEnd) > 0) {
    if (view_.startIsMoving) selection_.selStart = selection_.selEnd;
    view_.startIsMoving = false;
  }
  (view_.startIsMoving ? selection_.selStart : selection_.selEnd) = t;
}

void LoggerChannel::SelectionPress(int x, bool shift) {
  if (selectedChannel == 0) return;
  const ColumnRange range = RecordedRange();
  if (x < range.first || x >= range.end) return;

  view_.markedIn = false;
  if (!shift) {
    view_.pressTime = static_cast<int64_t>(platform::GetSystemTimeAsFileTime());
    const RingValue t = PositionOfColumn(x);
    selection_.selStart = selection_.selEnd = t;
    host->EnableControl(kSaveToClipboardId, false);
    host->EnableControl(kSaveToFileId, false);
    view_.selecting = true;
    view_.startIsMoving = false;
    view_.lastSelectX = x;
    host->CaptureMouse(Wnd::Display);
    view_.resumeAfterSelect = playback_.playing;
    view_.startX = x;
    playback_.playing = false;
    (void)Seek(t);  // t becomes the start and current position; the device pauses
  } else {
    view_.lastSelectX = x;
    view_.selecting = true;
    const RingValue t = PositionOfColumn(x);
    // The nearer end moves; at equal distance the end.
    view_.startIsMoving =
        t.signedDistance(selection_.selStart) < selection_.selEnd.signedDistance(t);
    (view_.startIsMoving ? selection_.selStart : selection_.selEnd) = t;
    host->CaptureMouse(Wnd::Display);
    if (playback_.waveOut != nullptr) playback_.waveOut->Reset(playback_.playing);
  }
  host->Invalidate(Wnd::Container, true);
}

void LoggerChannel::SelectionMove(int x) {
  if (!view_.selecting) return;
  // Both bounds apply to either end: an end that crosses its anchor becomes the other end,
  // and must stop at the range's edge just the same.
  x = ClampToRange(x, RecordedRange());

  if (x >= kDisplayWidth) {
    x = std::min(x, kRightScrollLimit);
    view_.autoScroll = x - kLastColumn;
    if (view_.lastSelectX < kLastColumn) {
      MoveSelectionEdge(PositionOfColumn(kLastColumn));
      host->InvalidateColumns(Wnd::Display, view_.lastSelectX, kDisplayWidth, true);
      view_.lastSelectX = kLastColumn;
    }
  } else if (x < 0) {
    x = std::max(x, kLeftScrollLimit);
    view_.autoScroll = x;
    if (view_.lastSelectX > 0) {
      MoveSelectionEdge(PositionOfColumn(0));
      host->InvalidateColumns(Wnd::Display, 0, view_.lastSelectX + 1, true);
      view_.lastSelectX = 0;
    }
  } else {
    view_.autoScroll = 0;
    MoveSelectionEdge(PositionOfColumn(x));
    if (view_.lastSelectX < x) {
      host->InvalidateColumns(Wnd::Display, view_.lastSelectX, x, true);
    } else {
      host->InvalidateColumns(Wnd::Display, x, view_.lastSelectX + 1, true);
    }
    view_.lastSelectX = x;
  }
}

void LoggerChannel::SelectionRelease(int x) {
  if (selectedChannel == 0) return;
  // A release without a gesture (its press was refused) leaves everything as it is.
  if (!view_.selecting) return;

  x = ClampToRange(x, RecordedRange());
  if (view_.autoScroll != 0) {
    view_.autoScroll = 0;  // the moving end stays where the auto-scroll took it
  } else {
    MoveSelectionEdge(PositionOfColumn(x));
    if (view_.lastSelectX < x) {
      host->InvalidateColumns(Wnd::Display, view_.lastSelectX, x, false);
    } else {
      host->InvalidateColumns(Wnd::Display, x, view_.lastSelectX + 1, false);
    }
  }
  view_.selecting = false;
  host->ReleaseMouse();

  const int s = ui.SpanMinutes;
  const int64_t elapsed =
      static_cast<int64_t>(platform::GetSystemTimeAsFileTime()) - view_.pressTime;
  if (selection_.selStart.value != selection_.selEnd.value && elapsed < kClickUnits) {
    // A click that moved a little: nothing is selected, at the anchor.
    const int startColumn = view_.ColumnOf(selection_.selStart, s);
    const int endColumn = view_.ColumnOf(selection_.selEnd, s);
    if (view_.startIsMoving) {
      selection_.selStart = selection_.selEnd;
      x = endColumn;
    } else {
      selection_.selEnd = selection_.selStart;
      x = startColumn;
    }
    host->InvalidateColumns(Wnd::Display, startColumn, endColumn + 1, true);
  }

  if (view_.startIsMoving) {
    view_.startPos = selection_.selStart;
    view_.startX = x;
  } else if (const int32_t d = selection_.selEnd.signedDistance(view_.startPos); d < 0) {
    view_.startX += d / s;
    view_.startPos = selection_.selEnd;
  }

  playback_.playing = view_.resumeAfterSelect;
  view_.resumeAfterSelect = false;
  (void)Seek(view_.startPos);  // a minute that cannot be opened plays as silence

  if (selection_.selStart.value == selection_.selEnd.value) {
    host->EnableControl(kSaveToClipboardId, false);
    host->EnableControl(kSaveToFileId, false);
  } else {
    host->EnableControl(kSaveToClipboardId, selection_.selEnd.signedDistance(selection_.selStart) <=
                                                kClipboardSelectionLimit);
    host->EnableControl(kSaveToFileId, true);
  }
}

void LoggerChannel::MarkSelection(bool start) {
  if (selectedChannel == 0 || view_.selecting || view_.draggingStart) return;
  const RingValue at = view_.currentPos;
  view_.markedIn = start;
  if (start) {
    selection_.selStart.value = at.value;
    if (selection_.selEnd.signedDistance(selection_.selStart) < 0)
      selection_.selEnd.value = at.value;
  } else {
    selection_.selEnd.value = at.value;
    if (selection_.selEnd.signedDistance(selection_.selStart) < 0)
      selection_.selStart.value = at.value;
  }
  if (!playback_.playing && !ui.Paused && view_.startPos.value != selection_.selStart.value) {
    // The view stays where it is; the start cursor moves over it.
    const RingValue leftEdge = view_.LeftEdge(ui.SpanMinutes);
    view_.startX = static_cast<int>(selection_.selStart.signedDistance(leftEdge) / ui.SpanMinutes);
    (void)Seek(selection_.selStart);  // a minute that cannot be opened plays as silence
  }
  const bool selected = !selection_.Empty();
  host->EnableControl(kSaveToClipboardId,
                      selected && selection_.Length() <= kClipboardSelectionLimit);
  host->EnableControl(kSaveToFileId, selected);
  host->Invalidate(Wnd::Container, true);
}

void LoggerChannel::AutoScrollStep() {
  if (view_.autoScroll == 0) return;
  RingValue& moving = view_.startIsMoving ? selection_.selStart : selection_.selEnd;

  // The moving end runs on, but not past the recorded range: from the oldest intact minute's
  // first tenth to the last tenth before the live minute. Offsets count from the oldest tenth.
  const int64_t ringTenths = int64_t{ringMinutes} * kTenthsPerMinute;
  const RingValue oldest = live_.liveMinute.plus(1).scaledUp(kTenthsPerMinute);
  const int64_t lastOffset = ringTenths - kTenthsPerMinute - 1;
  const int64_t offset = RingValue::Normalise(int64_t{moving.value} - oldest.value, moving.modulus);
  const int64_t target =
      std::clamp<int64_t>(offset + int64_t{view_.autoScroll} * ui.SpanMinutes, 0, lastOffset);
  moving.add(target - offset);

  if (selection_.selEnd.signedDistance(selection_.selStart) < 0) {
    std::swap(selection_.selStart.value, selection_.selEnd.value);
    view_.startIsMoving = !view_.startIsMoving;
  }
  // Only the edge column lies inside the display; the page-follow scroll exposes the rest.
  if (view_.autoScroll > 0) {
    host->InvalidateColumns(Wnd::Display, kLastColumn, kLastColumn + view_.autoScroll, false);
  } else {
    host->InvalidateColumns(Wnd::Display, view_.autoScroll, 1, false);
  }
}

}  // namespace viewer
