// The ruler's mouse: a press makes the play head the start position and holds playback, the
// drag moves the time line under the pointer (the view tracking's drag step), the release
// seeks to the new start position and plays on if it played before.
#include <cstdint>

#include "viewer/audio/Playback.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/model/LoggerChannel.h"

namespace viewer {

void LoggerChannel::RulerPress(int x) {
  if (selectedChannel == 0) return;
  savedPlaying = playing;
  playing = false;

  // The current position becomes the start position.
  startMinute.assign(currentPos.value / kTenthsPerMinute);
  startOffset = int64_t{currentPos.value % kTenthsPerMinute} * kUnitsPerTenth;
  startPos = currentPos;
  startX = currentX;

  savedCursorVisible = host->IsWindowVisible(Wnd::CurrentCursor);
  host->ShowWindow(Wnd::CurrentCursor, false);
  host->MoveCursor(Wnd::StartCursor, currentX, true);
  host->MoveCursor(Wnd::PostviewStartCursor, currentX + kStripWidth, true);

  // The anchor moves to the play head's instant.
  startTime += int64_t{playedTenths} * kUnitsPerTenth;

  // Nothing plays while the time line is dragged: queued audio goes, the device is paused and
  // counts from 0 again.
  if (waveOut) waveOut->Reset(false);

  draggingStart = true;
  dragX = x;
  host->SetPointerShape(PointerShape::Hand);
}

void LoggerChannel::RulerMove(int x) { DragStartPosition(x); }

void LoggerChannel::RulerRelease(int x) {
  if (selectedChannel == 0) return;
  DragStartPosition(x);
  draggingStart = false;
  playing = savedPlaying;
  if (selStart.value == selEnd.value) {
    selStart.value = startPos.value;
    selEnd.value = startPos.value;
  }
  Seek(startPos);
  if (savedCursorVisible) host->ShowWindow(Wnd::CurrentCursor, true);
  host->SetPointerShape(PointerShape::Arrow);
}

}  // namespace viewer
