#pragma once
// Times in the web API: ISO 8601 instants, read from request text and written into answers.
// A time without an offset is local time on the server, by the zone rules of its date; a
// local time that a daylight-saving change skips or repeats is refused rather than guessed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileTime.h"

namespace web {

struct ParsedTime {
  platform::FILETIME time = 0;
  std::string error;  // empty when time is valid
  bool ok() const { return error.empty(); }
};

// "YYYY-MM-DDTHH:MM[:SS[.f...]]" (a space may stand for the T) with an optional "Z", "±HH:MM"
// or "±HHMM"; a plain "YYYY-MM-DD" is that day's local midnight. Years 1970 to 9999; fractions
// are kept to 100 ns. Anything else is an error that names what was wrong.
ParsedTime ParseIsoTime(std::string_view text);

// Local time with its offset, to the millisecond: "2026-12-17T14:31:45.300+01:00".
std::string FormatIsoTime(platform::FILETIME time);

// The name a downloaded clip gets from its local start time and length:
// "2026-12-17 14-31-45 30s", "... 1h05m", "... 2m30.5s" (no extension).
std::string ClipName(platform::FILETIME start, uint64_t lengthUnits);

// A duration as ISO 8601 ("PT30S", "PT1H5M0.5S"), for the missing-stretch header.
std::string FormatIsoDuration(uint64_t units);

}  // namespace web
