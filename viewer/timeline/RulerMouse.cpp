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
  view.savedPlaying = playback.playing;
  playback.playing = false;

  // The current position becomes the start position.
  playback.startMinute.assign(view.currentPos.value / kTenthsPerMinute);
  playback.startOffset = int64_t{view.currentPos.value % kTenthsPerMinute} * kUnitsPerTenth;
  view.startPos = view.currentPos;
  view.startX = view.currentX;

  view.savedCursorVisible = host->IsWindowVisible(Wnd::CurrentCursor);
  host->ShowWindow(Wnd::CurrentCursor, false);
  host->MoveCursor(Wnd::StartCursor, view.currentX, true);
  host->MoveCursor(Wnd::PostviewStartCursor, view.currentX + kStripWidth, true);

  // The anchor moves to the play head's instant.
  view.startTime += int64_t{view.playedTenths} * kUnitsPerTenth;

  // Nothing plays while the time line is dragged: queued audio goes, the device is paused and
  // counts from 0 again.
  if (playback.waveOut) playback.waveOut->Reset(false);

  view.draggingStart = true;
  view.dragX = x;
  host->SetPointerShape(PointerShape::Hand);
}

void LoggerChannel::RulerMove(int x) { DragStartPosition(x); }

void LoggerChannel::RulerRelease(int x) {
  if (selectedChannel == 0) return;
  DragStartPosition(x);
  view.draggingStart = false;
  playback.playing = view.savedPlaying;
  if (selection.selStart.value == selection.selEnd.value) {
    selection.selStart.value = view.startPos.value;
    selection.selEnd.value = view.startPos.value;
  }
  (void)Seek(view.startPos);  // a minute that cannot be opened plays as silence
  if (view.savedCursorVisible) host->ShowWindow(Wnd::CurrentCursor, true);
  host->SetPointerShape(PointerShape::Arrow);
}

}  // namespace viewer
