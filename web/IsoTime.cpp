#include "web/IsoTime.h"

#include <time.h>

#include <cstdio>

#include "platform/FileTime.h"

namespace web {
namespace {

using platform::FILETIME;
using platform::kUnitsPerSecond;

// Reads exactly `digits` decimal digits at pos.
bool Digits(std::string_view s, size_t& pos, int digits, int& out) {
  if (pos + digits > s.size()) return false;
  int v = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += digits;
  out = v;
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The local fields as an instant, when they name exactly one: mktime is asked with both
// daylight-saving answers and only those that give back the same fields count.
std::optional<int64_t> LocalSeconds(int y, int mo, int d, int h, int mi, int s, bool& ambiguous) {
  std::optional<int64_t> found;
  ambiguous = false;
  for (int dst : {0, 1}) {
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = dst;
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    struct tm back{};
    localtime_r(&t, &back);
    if (back.tm_year != y - 1900 || back.tm_mon != mo - 1 || back.tm_mday != d ||
        back.tm_hour != h || back.tm_min != mi || back.tm_sec != s) {
      continue;
    }
    if (found && *found != t) ambiguous = true;
    found = t;
  }
  return found;
}

ParsedTime Fail(std::string why) { return ParsedTime{0, std::move(why)}; }

}  // namespace

ParsedTime ParseIsoTime(std::string_view s) {
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!Digits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' || !Digits(s, pos, 2, mo) ||
      pos >= s.size() || s[pos++] != '-' || !Digits(s, pos, 2, d)) {
    return Fail("a time is YYYY-MM-DDTHH:MM[:SS[.fff]] with an optional Z or +HH:MM");
  }
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) {
    return Fail("no such date");
  }
  FILETIME fraction = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return Fail("expected T after the date");
    ++pos;
    if (!Digits(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':' || !Digits(s, pos, 2, mi)) {
      return Fail("the time of day is HH:MM[:SS[.fff]]");
    }
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!Digits(s, pos, 2, sec)) return Fail("seconds are two digits");
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        FILETIME scale = kUnitsPerSecond / 10;
        const size_t first = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          fraction += static_cast<FILETIME>(s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == first || pos - first > 9) return Fail("a fraction of a second has 1 to 9 digits");
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return Fail("no such time of day");
  }

  if (pos == s.size()) {
    bool ambiguous = false;
    const auto t = LocalSeconds(y, mo, d, h, mi, sec, ambiguous);
    if (!t) return Fail("that local time does not exist (a daylight-saving change skips it)");
    if (ambiguous) {
      return Fail("that local time occurs twice (a daylight-saving change); give an offset");
    }
    return ParsedTime{platform::FileTimeFromUnix(*t, 0) + fraction, {}};
  }

  int offsetMinutes = 0;
  const char sign = s[pos++];
  if (sign == 'Z' || sign == 'z') {
    if (pos != s.size()) return Fail("nothing may follow Z");
  } else if (sign == '+' || sign == '-') {
    int oh = 0, om = 0;
    if (!Digits(s, pos, 2, oh)) return Fail("an offset is +HH:MM");
    if (pos < s.size() && s[pos] == ':') ++pos;
    if (!Digits(s, pos, 2, om) || pos != s.size()) return Fail("an offset is +HH:MM");
    if (oh > 18 || om > 59) return Fail("no such offset");
    offsetMinutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
  } else {
    return Fail("a time zone is Z or +HH:MM; names are not accepted");
  }
  const int64_t unix = platform::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec -
                       int64_t{offsetMinutes} * 60;
  if (unix < 0) return Fail("times before 1970 are not in any archive");
  return ParsedTime{platform::FileTimeFromUnix(unix, 0) + fraction, {}};
}

std::string FormatIsoTime(FILETIME time) {
  const time_t seconds = static_cast<time_t>(platform::UnixSecondsFromFileTime(time));
  struct tm tm{};
  localtime_r(&seconds, &tm);
  const long off = tm.tm_gmtoff / 60;
  const long aoff = off < 0 ? -off : off;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>((time % kUnitsPerSecond) / 10'000), off < 0 ? '-' : '+',
                aoff / 60, aoff % 60);
  return text;
}

std::string ClipName(FILETIME start, uint64_t lengthUnits) {
  const time_t seconds = static_cast<time_t>(platform::UnixSecondsFromFileTime(start));
  struct tm tm{};
  localtime_r(&seconds, &tm);
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d-%02d-%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const uint64_t tenths = lengthUnits / (kUnitsPerSecond / 10);
  const uint64_t hours = tenths / 36000, minutes = tenths / 600 % 60, secs = tenths / 10 % 60;
  const uint64_t tenth = tenths % 10;
  std::string length;
  char part[32];
  if (hours > 0) {
    std::snprintf(part, sizeof part, "%lluh", static_cast<unsigned long long>(hours));
    length += part;
  }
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
