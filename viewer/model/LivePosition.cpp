/*
 * Polling moves only liveMinute; polled and lastLiveMinute stay as they are until the caller has
 * acted.
 */
#include "viewer/model/LivePosition.h"

#include <optional>
#include <utility>

namespace viewer {

LivePosition::LivePosition(std::string root, int ringMinutes)
    : root_(std::move(root)), ringMinutes_(ringMinutes) {}

void LivePosition::PollLivePosition() {
  if (!liveWatch_) {
    liveWatch_ = std::make_unique<archive::LiveMinuteWatch>(
        root_, static_cast<int>(archive::kLoggerNumber), static_cast<uint32_t>(ringMinutes_));
  }
  const std::optional<uint32_t> live = liveWatch_->Poll();
  // Assigning value directly skips any wrapping, so the modulo keeps it in range: 60,485 becomes
  // 5.
  if (live) liveMinute.value = static_cast<int32_t>(*live % static_cast<uint32_t>(ringMinutes_));
}

}  // namespace viewer
