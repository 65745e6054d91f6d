// The ruler's times and its mouse: the instant of ruler column 0 extrapolated from the anchor
// startTime, the anchor's correction from the minute files' creation stamps while playing, and
// the press, drag and release by which the operator moves the time line.
#include <cstdint>

#include "viewer/audio/Playback.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/model/LoggerChannel.h"

namespace viewer {
namespace {

// Ruler column 0 lies this many columns left of display column 0.
constexpr int kRulerToDisplay = 125;
// A stamp differing from the extrapolated time by more than this re-anchors the ruler.
constexpr int64_t kCorrectionThreshold = 10'000'000;  // one second in 100-ns units

}  // namespace

platform::FILETIME LoggerChannel::RulerOriginTime() const {
  const int64_t d = currentPos.signedDistance(startPos);
  const int64_t tenths = d - int64_t{currentX + kRulerToDisplay} * SpanMinutes;
  return static_cast<platform::FILETIME>(startTime + tenths * kUnitsPerTenth);
}

void LoggerChannel::CorrectStartTime(platform::FILETIME fileTime, int64_t offset, int32_t minute) {
  if (!playing) return;
  if (minute != playMinute.value) {
    const int64_t d = static_cast<int64_t>(fileTime) + offset -
                      (startTime + int64_t{playedTenths} * kUnitsPerTenth);
    if (d > kCorrectionThreshold || d < -kCorrectionThreshold) {
      startTime += d;
      host->Invalidate(Wnd::Ruler, true);
    }
  }
  playOffset = offset;
  playMinute.assign(minute);
}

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
