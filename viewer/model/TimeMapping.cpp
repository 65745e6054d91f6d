/*
 * Translates between ring tenths and FILETIMEs through the shared time line, which takes a minute
 * and a sample offset. The live minute is held by reference, so the live edge follows its changes
 * without a call here.
 */
#include "viewer/model/TimeMapping.h"

#include <utility>

namespace viewer {
namespace {

constexpr int64_t kSamplesPerTenth = clip::kSamplesPerTenth;

// Splits a tenth into its minute and the samples before it in that minute: tenth 1,234 is minute
// 2, 34 tenths in.
clip::RingPosition RingPositionOf(const RingValue& tenth) {
  return clip::RingPosition{tenth.value / kTenthsPerMinute,
                            int64_t{tenth.value % kTenthsPerMinute} * kSamplesPerTenth};
}

}  // namespace

TimeMapping::TimeMapping(std::shared_ptr<const clip::ArchiveTimeline> timeline,
                         const RingValue& liveMinute, int ringMinutes)
    : timeline_(std::move(timeline)), liveMinute_(liveMinute), ringMinutes_(ringMinutes) {}

// The reference to the live minute cannot be rebound, so the same RingValue has to serve the new
// logger too.
void TimeMapping::Retarget(std::shared_ptr<const clip::ArchiveTimeline> timeline,
                           int ringMinutes) {
  timeline_ = std::move(timeline);
  ringMinutes_ = ringMinutes;
}

RingValue TimeMapping::OldestRecordedPosition() const {
  const std::optional<int> oldest = timeline_->OldestMinute();
  // With nothing recorded the oldest intact minute, the one after the live one, stands for it.
  const int minute = oldest ? *oldest : liveMinute_.plus(1).value;
  // With nothing recorded and the live minute at 60,479 on a ring of 60,480, the minute wraps to 0
  // and the result is tenth 0.
  return RingValue(int64_t{minute} * kTenthsPerMinute, ringMinutes_ * kTenthsPerMinute);
}

RingValue TimeMapping::LiveEdgePosition() const { return liveMinute_.scaledUp(kTenthsPerMinute); }

bool TimeMapping::MinuteRecorded(int minute) const { return timeline_->Recorded(minute); }

std::optional<int64_t> TimeMapping::TimeOfPosition(const RingValue& tenth) const {
  const std::optional<platform::FILETIME> t = timeline_->TimeAt(RingPositionOf(tenth));
  if (!t) return std::nullopt;
  return static_cast<int64_t>(*t);
}

std::optional<RingValue> TimeMapping::PositionOfTime(int64_t fileTime) const {
  if (fileTime < 0) return std::nullopt;
  const clip::Location at = timeline_->Locate(static_cast<platform::FILETIME>(fileTime));
  switch (at.where) {
    case clip::Location::Where::kRecorded:
    case clip::Location::Where::kMissing:
      return at.position.Tenths(ringMinutes_);
    default:
      return std::nullopt;
  }
}

}  // namespace viewer
