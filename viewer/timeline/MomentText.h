#pragma once
// Texts of moments and stretches in local time, for the operator: the line of the "Go To"
// dialog read back into a moment, the selection readout, and the file name a saved clip is
// offered under. Plain code, no window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/ArchiveTimeline.h"
#include "export/ClipCopy.h"

namespace viewer {

// A moment as typed: a local date and time, or a time of day alone.
struct Moment {
  bool hasDate = false;
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int tenth = 0;
};

// "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH:MM", "HH:MM:SS" or "HH:MM" (a tenth may follow the
// seconds, "HH:MM:SS.t"; blanks around are ignored); none for anything else or a date or time
// that does not exist.
std::optional<Moment> ParseMoment(std::string_view text);

// The instants (FILETIME, UTC) a moment may mean, newest first. With a date: the one instant
// of that local date and time. A time alone: its occurrences on the days up to `newest`
// (the newest recorded instant), the latest not after it first, then one day earlier each,
// `days` of them.
std::vector<int64_t> MomentInstants(const Moment& moment, int64_t newest, int days);

// "2026-12-17 14:31:45.3": local date and time to the tenth (truncated).
std::string LocalDateTimeText(int64_t fileTime);
// A length in tenths as "0:00:30.0" (hours, minutes, seconds, tenth).
std::string LengthText(int64_t tenths);
// The length of a gap in the recording for the ruler's break mark: "gap 35 s", "gap 21 min",
// "gap 2 h 05 min", "gap 3 d 4 h"; a clock set back: "clock back 5 min".
std::string GapText(int64_t units);

// What the operator is told after a copy that crossed audio the archive does not have: the
// copy's length, the missing stretches inside it (silence in the copy) and the outages it
// crossed (not in the copy), in local time; empty when there was nothing missing.
inline constexpr const char* kCopyGapsCaption = "Copy with gaps";
std::string CopyGapsText(const std::vector<clip::MissingStretch>& missing,
                         const std::vector<clip::Stretch>& outages, int64_t copyTenths);

}  // namespace viewer
