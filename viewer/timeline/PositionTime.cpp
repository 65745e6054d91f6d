// Wall-clock time and ring position through the archive's time line: each minute's own stamp,
// a missing minute inside the recording at its slot's time, nothing outside the recording.
#include <cstdint>
#include <optional>

#include "viewer/timeline/LoggerChannel.h"

namespace viewer {
namespace {

constexpr int64_t kSamplesPerTenth = clip::kSamplesPerTenth;

clip::RingPosition RingPositionOf(const RingValue& tenth) {
  return clip::RingPosition{tenth.value / kTenthsPerMinute,
                            int64_t{tenth.value % kTenthsPerMinute} * kSamplesPerTenth};
}

}  // namespace

RingValue LoggerChannel::OldestRecordedPosition() const {
  const std::optional<int> oldest = timeline->OldestMinute();
  // With nothing recorded the oldest intact minute, the one after the live one, stands for it.
  const int minute = oldest ? *oldest : live.liveMinute.plus(1).value;
  return RingValue(int64_t{minute} * kTenthsPerMinute, ringMinutes * kTenthsPerMinute);
}

RingValue LoggerChannel::LiveEdgePosition() const {
  return live.liveMinute.scaledUp(kTenthsPerMinute);
}

bool LoggerChannel::MinuteRecorded(int minute) const { return timeline->Recorded(minute); }

int64_t LoggerChannel::ShownTime() const {
  return TimeOfPosition(view.currentPos)
      .value_or(view.startTime + int64_t{view.playedTenths} * kUnitsPerTenth);
}

std::optional<int64_t> LoggerChannel::TimeOfPosition(const RingValue& tenth) const {
  const std::optional<platform::FILETIME> t = timeline->TimeAt(RingPositionOf(tenth));
  if (!t) return std::nullopt;
  return static_cast<int64_t>(*t);
}

std::optional<RingValue> LoggerChannel::PositionOfTime(int64_t fileTime) const {
  if (fileTime < 0) return std::nullopt;
  const clip::Location at = timeline->Locate(static_cast<platform::FILETIME>(fileTime));
  switch (at.where) {
    case clip::Location::Where::kRecorded:
    case clip::Location::Where::kMissing:
      return at.position.Tenths(ringMinutes);
    default:
      return std::nullopt;
  }
}

}  // namespace viewer
