// The ruler's mouse: a press makes the play head the start position and holds playback, the
// drag moves the time line under the pointer (the view tracking's drag step), the release
// seeks to the new start position and plays on if it played before.
#include <cstdint>

#include "viewer/audio/Playback.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"

namespace viewer {

void LoggerChannel::RulerPress(int x) {
  if (selectedChannel == 0) return;
  view_.savedPlaying = playback_.playing;
  playback_.playing = false;

  // The current position becomes the start position.
  playback_.startMinute.assign(view_.currentPos.value / kTenthsPerMinute);
  playback_.startOffset = int64_t{view_.currentPos.value % kTenthsPerMinute} * kUnitsPerTenth;
  view_.startPos = view_.currentPos;
  view_.startX = view_.currentX;

  view_.savedCursorVisible = host->IsWindowVisible(Wnd::CurrentCursor);
  host->ShowWindow(Wnd::CurrentCursor, false);
  host->MoveCursor(Wnd::StartCursor, view_.currentX, true);
  host->MoveCursor(Wnd::PostviewStartCursor, view_.currentX + kStripWidth, true);

  // The anchor moves to the play head's instant.
  view_.startTime += int64_t{view_.playedTenths} * kUnitsPerTenth;

  // Nothing plays while the time line is dragged: queued audio goes, the device is paused and
  // counts from 0 again.
  if (playback_.waveOut) playback_.waveOut->Reset(false);

  view_.draggingStart = true;
  view_.dragX = x;
  host->SetPointerShape(PointerShape::Hand);
}

void LoggerChannel::RulerMove(int x) { DragStartPosition(x); }

void LoggerChannel::RulerRelease(int x) {
  if (selectedChannel == 0) return;
  DragStartPosition(x);
  view_.draggingStart = false;
  playback_.playing = view_.savedPlaying;
  if (selection_.selStart.value == selection_.selEnd.value) {
    selection_.selStart.value = view_.startPos.value;
    selection_.selEnd.value = view_.startPos.value;
  }
  (void)Seek(view_.startPos);  // a minute that cannot be opened plays as silence
  if (view_.savedCursorVisible) host->ShowWindow(Wnd::CurrentCursor, true);
  host->SetPointerShape(PointerShape::Arrow);
}

}  // namespace viewer
