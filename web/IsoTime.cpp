/*
 * Writes clip names and durations as text from counts of 100-ns units. Both functions first cut
 * the count down to their smallest shown step, tenths of a second or milliseconds, then split it
 * by division and remainder and leave out zero parts where the text stays clear. A zero length
 * still gives "0s" or "PT0S".
 */
#include "web/IsoTime.h"

#include <time.h>

#include <cstdio>

#include "platform/FileTime.h"

namespace web {

using platform::FILETIME;
using platform::kUnitsPerSecond;

std::string ClipName(FILETIME start, uint64_t lengthUnits) {
  const time_t seconds = static_cast<time_t>(platform::UnixSecondsFromFileTime(start));
  struct tm tm{};
  localtime_r(&seconds, &tm);
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d-%02d-%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Rounds down: 30.57 s gives 305 tenths and "30.5s".
  const uint64_t tenths = lengthUnits / (kUnitsPerSecond / 10);
  const uint64_t hours = tenths / 36000, minutes = tenths / 600 % 60, secs = tenths / 10 % 60;
  const uint64_t tenth = tenths % 10;
  std::string length;
  char part[32];
  if (hours > 0) {
    std::snprintf(part, sizeof part, "%lluh", static_cast<unsigned long long>(hours));
    length += part;
  }
  // Zero minutes are kept between hours and seconds, so 3605 s reads "1h00m05s" and not "1h05s"; a
  // part after a larger one takes two digits.
  if (minutes > 0 || (hours > 0 && (secs > 0 || tenth > 0))) {
    std::snprintf(part, sizeof part, hours > 0 ? "%02llum" : "%llum",
                  static_cast<unsigned long long>(minutes));
    length += part;
  }
  if (secs > 0 || tenth > 0 || length.empty()) {
    if (tenth > 0) {
      std::snprintf(part, sizeof part, length.empty() ? "%llu.%llus" : "%02llu.%llus",
                    static_cast<unsigned long long>(secs), static_cast<unsigned long long>(tenth));
    } else {
      std::snprintf(part, sizeof part, length.empty() ? "%llus" : "%02llus",
                    static_cast<unsigned long long>(secs));
    }
    length += part;
  }
  return head + length;
}

std::string FormatIsoDuration(uint64_t units) {
  const uint64_t ms = units / 10'000;
  // 3,900,500 ms gives h = 1, m = 65 % 60 = 5, s = 0 and f = 500, so "PT1H5M0.500S"; a fraction
  // takes three digits.
  const uint64_t h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, f = ms % 1000;
  std::string out = "PT";
  char part[32];
  if (h) {
    std::snprintf(part, sizeof part, "%lluH", static_cast<unsigned long long>(h));
    out += part;
  }
  if (m) {
    std::snprintf(part, sizeof part, "%lluM", static_cast<unsigned long long>(m));
    out += part;
  }
  if (s || f || (!h && !m)) {
    if (f) {
      std::snprintf(part, sizeof part, "%llu.%03lluS", static_cast<unsigned long long>(s),
                    static_cast<unsigned long long>(f));
    } else {
      std::snprintf(part, sizeof part, "%lluS", static_cast<unsigned long long>(s));
    }
    out += part;
  }
  return out;
}

}  // namespace web
