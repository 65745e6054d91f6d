#pragma once
// The "Go To" line read against the recording: where a typed moment lies on the ring, or what
// to tell the operator when it cannot be gone to, with the recorded audio nearest it on either
// side to go to instead. The moment is read by the rule all the front ends share
// (export/RecordedMoment.h): a time alone is its most recent occurrence in the recording, and
// the date box's own text is taken as it stands. Plain code over the channel's time mapping.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "viewer/model/RingValue.h"

namespace viewer {

class LoggerChannel;

inline constexpr const char* kGoToFormatText =
    "Type a moment as YYYY-MM-DD HH:MM:SS, YYYY-MM-DD HH:MM, HH:MM:SS or HH:MM (its most recent "
    "time in the recording), today HH:MM, yesterday HH:MM, or as the date box shows it";
inline constexpr const char* kNothingRecordedText = "Nothing is recorded yet";

// A recorded place near a moment that is not recorded: "Go to 05:19:59.9 (before)".
struct GoToOffer {
  RingValue position;
  std::string label;
};

struct GoToTarget {
  std::optional<RingValue> position;  // the tenth to go to; none when it cannot be gone to
  std::string message;                // why not, for the operator
  std::vector<GoToOffer> offers;      // where it can go instead, the earlier first
};

// now: the clock, for "today", "yesterday" and "now-10m".
GoToTarget ResolveGoTo(const LoggerChannel& channel, std::string_view text, int64_t now);

}  // namespace viewer
