#pragma once
// Moments and lengths as people type them, and times as the programs print them. Local times
// follow the machine's time zone (TZ) for the date concerned; a local time that does not exist
// or occurs twice in a daylight-saving change is refused, never guessed.
//
// Moments:  YYYY-MM-DD HH:MM[:SS[.t]]   local
//           YYYY-MM-DDTHH:MM[:SS[.f]][Z|+HH:MM|-HH:MM]   ISO 8601, local without an offset
//           HH:MM[:SS[.t]]   its most recent occurrence (today, or yesterday if still to come;
//                            against a recording: see export/RecordedMoment.h)
//           today HH:MM[:SS[.t]], yesterday HH:MM[:SS[.t]]
//           Thu 12/17/26 14:32:05.3   as the viewer's date box shows it: the day's name (may be
//                            left out), the user's short date (LC_TIME), the time
//           now, now-10m, now-1h30m, now-45s
// Lengths:  30s, 5m, 1h30m, 2h, 1.5s (hours, minutes and seconds, each at most once, in order)
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileTime.h"

namespace clip {

// A moment in FILETIME units; false with *error saying what is wrong with the text.
[[nodiscard]] bool ParseMoment(std::string_view text, platform::FILETIME now, platform::FILETIME* moment,
                 std::string* error);
// A time of day alone, "HH:MM[:SS[.t]]" (blanks around ignored); none for anything else.
struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
  int64_t fraction = 0;  // 100-ns units
};
std::optional<TimeOfDay> ParseTimeOfDay(std::string_view text);

// Day names, fixed whatever the locale, 0 Sunday .. 6 Saturday (as the viewer's date box).
extern const char* const kDayNames[7];

// The forms an operator may type, for a message: "give ...".
extern const char* const kMomentForms;

// A length in FILETIME units (more than 0).
[[nodiscard]] bool ParseLength(std::string_view text, platform::FILETIME* length, std::string* error);

// An ISO 8601 instant: "YYYY-MM-DD", "T" (or "t" or a space), "HH:MM[:SS[.f]]" (the hour may
// have one digit, a comma may stand for the point, the fraction is kept to 100 ns), then "Z"
// (or "z"), "+HH:MM", "-HHMM" or nothing for local time, which must name exactly one instant.
// Years 1970 to 9999. The forms below are those a reader may leave out.
struct IsoTimeForms {
  bool dateAlone = true;         // "2026-12-17": that day's local midnight
  bool offsetAfterSpace = true;  // "2026-12-17 14:32+01:00" (else a time after a space is local)
  int maxOffsetHours = 18;
};
struct IsoTime {
  enum class Problem {
    kNone,
    kForm,        // not a time in the forms taken
    kNoSuchTime,  // no such date, time of day or offset, or before 1970
    kSkipped,     // a local time that a daylight-saving change skips
    kRepeated,    // a local time that a daylight-saving change repeats
  };
  platform::FILETIME time = 0;
  Problem problem = Problem::kNone;
  std::string error;  // what is wrong, when there is a problem
  bool ok() const { return problem == Problem::kNone; }
};
IsoTime ParseIsoTime(std::string_view text, const IsoTimeForms& forms = {});

// The time of day on the local date of `day` moved by dayShift days; a problem when that day's
// daylight-saving change skips or repeats it.
IsoTime OnLocalDay(const TimeOfDay& time, platform::FILETIME day, int dayShift);

// "2026-12-17 14:32:05.3": local date and time to the tenth.
std::string FormatLocal(platform::FILETIME when);
// "2026-12-17T14:32:05.300+01:00": ISO 8601 with the local offset, to the millisecond.
std::string FormatIso(platform::FILETIME when);
// "1:02:03.4", "2:03.4", "3.4 s": a length to the tenth.
std::string FormatLength(platform::FILETIME length);
// "PT30S", "PT1H5M0.5S": a length as an ISO 8601 duration, to the millisecond.
std::string FormatIsoDuration(platform::FILETIME length);
// The name of a clip (no extension), the same from every front end: its local start and its
// length to the tenth, "2026-12-17 14-31-45 30s", "... 0.5s", "... 10m00s", "... 1h02m05s".
std::string ClipFileName(platform::FILETIME start, platform::FILETIME length);

}  // namespace clip
