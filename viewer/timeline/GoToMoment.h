#pragma once
// The "Go To" line read against the recording: where a typed moment lies on the ring, or what
// to tell the operator when it cannot be gone to. Plain code over the channel's time mapping.
#include <optional>
#include <string>
#include <string_view>

#include "viewer/model/RingValue.h"

namespace viewer {

class LoggerChannel;

// How many days back a time of day alone is looked for: the whole ring.
inline constexpr int kGoToDaysBack = 43;

inline constexpr const char* kGoToFormatText =
    "Type a moment as YYYY-MM-DD HH:MM:SS, YYYY-MM-DD HH:MM, HH:MM:SS or HH:MM";
inline constexpr const char* kNothingRecordedText = "Nothing is recorded yet";

struct GoToTarget {
  std::optional<RingValue> position;  // the tenth to go to; none when it cannot be gone to
  std::string message;                // why not, for the operator
};

GoToTarget ResolveGoTo(const LoggerChannel& channel, std::string_view text);

}  // namespace viewer
