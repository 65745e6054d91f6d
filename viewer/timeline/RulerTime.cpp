// The ruler's times: the instant of ruler column 0 extrapolated from the anchor startTime, and
// the anchor's correction from the minute files' creation stamps while playing. (The ruler's
// mouse is in RulerMouse.cpp: it needs the view tracking, which the playback path does not.)
#include <cstdint>

#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/RulerWindow.h"

namespace viewer {
namespace {

// A stamp differing from the extrapolated time by more than this re-anchors the ruler.
constexpr int64_t kCorrectionThreshold = static_cast<int64_t>(platform::kUnitsPerSecond);

}  // namespace

platform::FILETIME LoggerChannel::RulerOriginTime() const {
  const int64_t d = view_.currentPos.signedDistance(view_.startPos);
  const int64_t tenths = d - int64_t{view_.currentX + kRulerToDisplay} * ui.SpanMinutes;
  return static_cast<platform::FILETIME>(view_.startTime + tenths * kUnitsPerTenth);
}

void LoggerChannel::CorrectStartTime(platform::FILETIME fileTime, int64_t offset, int32_t minute) {
  if (!playback_.playing) return;
  if (minute != playback_.playMinute.value) {
    const int64_t d = static_cast<int64_t>(fileTime) + offset -
                      (view_.startTime + int64_t{view_.playedTenths} * kUnitsPerTenth);
    if (d > kCorrectionThreshold || d < -kCorrectionThreshold) {
      view_.startTime += d;
      host->Invalidate(Wnd::Ruler, true);
    }
  }
  playback_.playOffset = offset;
  playback_.playMinute.assign(minute);
}

}  // namespace viewer
