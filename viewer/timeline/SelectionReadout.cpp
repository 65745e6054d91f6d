/*
 * Turns a channel's play state and selection into one line of text, and into a small key that can
 * be compared cheaply. Both go through the same Playing test, so key and text switch between the
 * played moment and the selection together.
 */
#include "viewer/timeline/SelectionReadout.h"

#include <optional>

#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/MomentText.h"

namespace viewer {
namespace {

constexpr const char* kNotRecorded = "not recorded";

std::string TimeText(const LoggerChannel& channel, const RingValue& p) {
  const std::optional<int64_t> t = channel.times().TimeOfPosition(p);
  return t ? LocalDateTimeText(*t) : std::string(kNotRecorded);
}

// A Shift press leaves the playing flag set, so without the selecting test the text would follow
// the audio while an end is dragged.
bool Playing(const LoggerChannel& channel) {
  return channel.playback().playing && !channel.view().selecting;
}

}  // namespace

ReadoutKey ReadoutKeyOf(const LoggerChannel& channel) {
  ReadoutKey key;
  key.open = channel.selectedChannel != 0;
  // The other fields keep their defaults, so two keys taken with no channel selected compare
  // equal.
  if (!key.open) return key;
  key.playing = Playing(channel);
  key.position = key.playing ? channel.view().currentPos.value : channel.view().startPos.value;
  key.selStart = channel.selection().selStart.value;
  key.selEnd = channel.selection().selEnd.value;
  return key;
}

std::string SelectionReadoutText(const LoggerChannel& channel) {
  if (channel.selectedChannel == 0) return {};
  if (Playing(channel)) return "Playing  " + TimeText(channel, channel.view().currentPos);
  if (channel.selection().selStart.value == channel.selection().selEnd.value) {
    return "Start  " + TimeText(channel, channel.view().startPos);
  }
  // The length counts tenths on the ring, not the difference of the two times shown; across a
  // break in the recording these differ.
  return "Selection  " + TimeText(channel, channel.selection().selStart) + "  to  " +
         TimeText(channel, channel.selection().selEnd) + "    length " +
         LengthText(channel.selection().selEnd.signedDistance(channel.selection().selStart));
}

}  // namespace viewer
