#include "viewer/timeline/SelectionReadout.h"

#include <optional>

#include "viewer/model/LoggerChannel.h"
#include "viewer/timeline/MomentText.h"

namespace viewer {
namespace {

constexpr const char* kNotRecorded = "not recorded";

std::string TimeText(const LoggerChannel& channel, const RingValue& p) {
  const std::optional<int64_t> t = channel.TimeOfPosition(p);
  return t ? LocalDateTimeText(*t) : std::string(kNotRecorded);
}

bool Playing(const LoggerChannel& channel) { return channel.playing && !channel.selecting; }

}  // namespace

ReadoutKey ReadoutKeyOf(const LoggerChannel& channel) {
  ReadoutKey key;
  key.open = channel.selectedChannel != 0;
  if (!key.open) return key;
  key.playing = Playing(channel);
  key.position = key.playing ? channel.currentPos.value : channel.startPos.value;
  key.selStart = channel.selStart.value;
  key.selEnd = channel.selEnd.value;
  return key;
}

std::string SelectionReadoutText(const LoggerChannel& channel) {
  if (channel.selectedChannel == 0) return {};
  if (Playing(channel)) return "Playing  " + TimeText(channel, channel.currentPos);
  if (channel.selStart.value == channel.selEnd.value) {
    return "Start  " + TimeText(channel, channel.startPos);
  }
  return "Selection  " + TimeText(channel, channel.selStart) + "  to  " +
         TimeText(channel, channel.selEnd) + "    length " +
         LengthText(channel.selEnd.signedDistance(channel.selStart));
}

}  // namespace viewer
