// Wall-clock time and ring position. Every minute of the ring between the oldest intact minute
// and the live one counts as recorded, and times run on from one anchor at 60 seconds a minute:
// the start position's time while a channel is open, else the stamp of the last completed
// minute file.
#include <cstdint>
#include <optional>

#include "archive/ArchiveLayout.h"
#include "platform/FileStamp.h"
#include "viewer/model/LoggerChannel.h"

namespace viewer {
namespace {

struct Anchor {
  RingValue position;
  int64_t time = 0;
};

// Tenths from the oldest recorded position to p, 0 .. ring - 1.
int64_t OffsetFromOldest(const LoggerChannel& channel, const RingValue& p) {
  const RingValue oldest = channel.OldestRecordedPosition();
  return RingValue::Normalise(int64_t{p.value} - oldest.value, oldest.modulus);
}

std::optional<Anchor> AnchorOf(const LoggerChannel& channel) {
  if (channel.selectedChannel != 0) return Anchor{channel.startPos, channel.startTime};
  const RingValue lastMinute = channel.liveMinute.minus(1);
  const archive::MinutePosition m = archive::DecodeMinuteIndex(static_cast<uint32_t>(lastMinute.value));
  const std::string path =
      archive::MinuteFilePath(archive::ArchiveRoot(), archive::kLoggerNumber, m.daySlot, m.hour,
                              m.minute)
          .Utf8();
  const std::optional<platform::FILETIME> stamp = platform::ReadCreationTime(path);
  if (!stamp) return std::nullopt;
  return Anchor{lastMinute.scaledUp(kTenthsPerMinute), static_cast<int64_t>(*stamp)};
}

}  // namespace

RingValue LoggerChannel::OldestRecordedPosition() const {
  return liveMinute.plus(1).scaledUp(kTenthsPerMinute);
}

int64_t LoggerChannel::ShownTime() const {
  return TimeOfPosition(currentPos).value_or(startTime + int64_t{playedTenths} * kUnitsPerTenth);
}

RingValue LoggerChannel::LiveEdgePosition() const { return liveMinute.scaledUp(kTenthsPerMinute); }

std::optional<int64_t> LoggerChannel::TimeOfPosition(const RingValue& tenth) const {
  const int64_t recorded = int64_t{ringMinutes - 1} * kTenthsPerMinute;
  const int64_t off = OffsetFromOldest(*this, tenth);
  if (off >= recorded) return std::nullopt;
  const std::optional<Anchor> anchor = AnchorOf(*this);
  if (!anchor) return std::nullopt;
  return anchor->time + (off - OffsetFromOldest(*this, anchor->position)) * kUnitsPerTenth;
}

std::optional<RingValue> LoggerChannel::PositionOfTime(int64_t fileTime) const {
  const std::optional<Anchor> anchor = AnchorOf(*this);
  if (!anchor) return std::nullopt;
  const int64_t units = fileTime - anchor->time;
  // Floor division: an instant belongs to the tenth it lies in.
  const int64_t delta = units >= 0 ? units / kUnitsPerTenth : -((-units + kUnitsPerTenth - 1) / kUnitsPerTenth);
  const int64_t off = OffsetFromOldest(*this, anchor->position) + delta;
  const int64_t recorded = int64_t{ringMinutes - 1} * kTenthsPerMinute;
  if (off < 0 || off >= recorded) return std::nullopt;
  return OldestRecordedPosition().plus(off);
}

}  // namespace viewer
