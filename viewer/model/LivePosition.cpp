/*
 * Keeps the live minute current through a watch built on demand; a poll changes only liveMinute,
 * leaving lastLiveMinute and polled to whoever acts on the new minute.
 */
#include "viewer/model/LivePosition.h"

#include <optional>
#include <utility>

namespace viewer {

LivePosition::LivePosition(std::string root, int logger, int ringMinutes)
    : liveMinute{0, ringMinutes},
      lastLiveMinute{0, ringMinutes},
      root_(std::move(root)),
      logger_(logger),
      ringMinutes_(ringMinutes) {}

void LivePosition::Retarget(int logger, int ringMinutes) {
  logger_ = logger;
  ringMinutes_ = ringMinutes;
  liveMinute = lastLiveMinute = RingValue(0, ringMinutes);
  polled = false;
  // The watch was built for the old logger and ring, so the next poll must make another.
  liveWatch_.reset();
}

void LivePosition::PollLivePosition() {
  if (!liveWatch_) {
    liveWatch_ = std::make_unique<archive::LiveMinuteWatch>(
        root_, logger_, static_cast<uint32_t>(ringMinutes_));
  }
  const std::optional<uint32_t> live = liveWatch_->Poll();
  if (live) liveMinute.value = static_cast<int32_t>(*live % static_cast<uint32_t>(ringMinutes_));
}

}  // namespace viewer
