/*
 * Reads moments and lengths from text with a Cursor, and prints instants and lengths back as text.
 * ParseMoment tries its forms in a fixed order and hands dates to ParseIsoTime first, then to
 * ParseDateBoxForm. Calendar fields without an offset go through FromLocal, which asks the
 * machine's time zone for the instants that bear them; fields with an offset are converted by
 * arithmetic alone. A refusal travels as an IsoTime with its problem set, until Take turns it into
 * false and a message. The printing functions cut off what is finer than their last digit and do
 * not round.
 */
#include "export/TimeText.h"

#include "platform/FileTime.h"

#include <locale.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <vector>

namespace clip {
namespace {

using platform::FILETIME;
using platform::kUnitsPerSecond;

// Reads the text left to right.
struct Cursor {
  std::string_view s;
  size_t at = 0;
  bool Done() const { return at >= s.size(); }
  // Moves on only when the character matches, so callers can try alternatives one after another at
  // the same place.
  bool Take(char c) {
    if (at < s.size() && s[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  // Exactly `digits` digits (or 1..digits when exact is false).
  bool Number(int digits, int* out, bool exact = true) {
    // Digits past the limit stay unread, so the caller's next Take fails on them: "123:" read with
    // 2 digits stops at the 3. The largest limit used is 9, which keeps v within an int. On
    // failure the digits read are consumed and *out is written all the same.
    int n = 0, v = 0;
    while (n < digits && at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
      v = v * 10 + (s[at++] - '0');
      ++n;
    }
    *out = v;
    return exact ? n == digits : n > 0;
  }
  // ".ddd" (or ",ddd"): a fraction of a second in 100-ns units (digits past the 7th dropped).
  bool Fraction(int64_t* units) {
    *units = 0;
    // No point at all is a success with a fraction of 0; a point without a digit after it fails
    // below.
    if (!Take('.') && !Take(',')) return true;
    int n = 0;
    int64_t scale = kUnitsPerSecond / 10;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
      // The first digit is worth 1,000,000 units and the seventh 1, so ".3" gives 3,000,000 and
      // ".12345678" gives 1,234,567.
      if (n < 7) *units += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
      ++n;
    }
    return n > 0;
  }
};

// The fields as read, not yet checked; ValidFields decides whether they name a real date and time.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t fraction = 0;  // 100-ns units
};

// The month must be 1 to 12, as it indexes the table. By the leap rule 2000 has a 29 February and
// 2100 has not.
int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string DateTimeText(const Fields& f) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return b;
}

IsoTime Refused(IsoTime::Problem problem, std::string error) {
  IsoTime refused;
  refused.problem = problem;
  refused.error = std::move(error);
  return refused;
}

IsoTime NoSuchTime() { return Refused(IsoTime::Problem::kNoSuchTime, "no such date or time"); }

// The month is tested before DaysInMonth uses it as an index, so the order of the conditions
// matters. Hour, minute and second need no lower bound, since Number reads no sign. Second 60 is
// refused.
bool ValidFields(const Fields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysInMonth(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 59 && f.year >= 1970 && f.year <= 9999;
}

// A local calendar time through the zone's rules: exactly one instant, or the refusal.
IsoTime FromLocal(const Fields& f) {
  if (!ValidFields(f)) return NoSuchTime();
  std::vector<time_t> found;
  // Asks for the time once as standard and once as daylight-saving time, and keeps an instant only
  // if it reads back as the same fields. Where clocks go from 02:00 to 03:00, 02:30 comes back as
  // 03:30 or 01:30 and nothing is found; where they go back from 03:00 to 02:00, both readings
  // come back as 02:30 and two instants are found.
  for (const int dst : {0, 1}) {
    struct tm t{};
    t.tm_year = f.year - 1900;
    t.tm_mon = f.month - 1;
    t.tm_mday = f.day;
    t.tm_hour = f.hour;
    t.tm_min = f.minute;
    t.tm_sec = f.second;
    t.tm_isdst = dst;
    const time_t when = mktime(&t);
    struct tm back{};
    if (localtime_r(&when, &back) == nullptr) continue;
    if (back.tm_year == f.year - 1900 && back.tm_mon == f.month - 1 && back.tm_mday == f.day &&
        back.tm_hour == f.hour && back.tm_min == f.minute && back.tm_sec == f.second) {
      // Both passes may arrive at the same instant; kept twice, it would pass for a repeated time.
      if (found.empty() || found.front() != when) found.push_back(when);
    }
  }
  if (found.empty()) {
    return Refused(
        IsoTime::Problem::kSkipped,
        DateTimeText(f) + " does not exist in the local time zone (a daylight-saving change)");
  }
  if (found.size() > 1) {
    std::string iso = DateTimeText(f);
    // Replaces the blank after the ten characters of the date. The suggestion has to be in the T
    // form, because typed moments take an offset only there.
    iso[10] = 'T';
    std::string offsets[2];
    for (int k = 0; k < 2; ++k) {
      struct tm local{};
      localtime_r(&found[static_cast<size_t>(k)], &local);
      const long minutes = local.tm_gmtoff / 60;
      char b[32];
      // The sign is printed apart from the digits: -30 minutes divided by 60 is 0, which would
      // lose it.
      std::snprintf(b, sizeof b, "%c%02ld:%02ld", minutes < 0 ? '-' : '+',
                    (minutes < 0 ? -minutes : minutes) / 60, (minutes < 0 ? -minutes : minutes) % 60);
      offsets[k] = b;
    }
    return Refused(IsoTime::Problem::kRepeated,
                   DateTimeText(f) +
                       " occurs twice in the local time zone (a daylight-saving change): give it "
                       "with its UTC offset, as " +
                       iso + offsets[0] + " or " + iso + offsets[1]);
  }
  IsoTime local;
  // struct tm holds whole seconds only, so the fraction is added to the instant found.
  local.time = platform::FileTimeFromUnix(found.front(), 0) + static_cast<FILETIME>(f.fraction);
  return local;
}

// Sets *moment on success and *error on failure, and leaves the other untouched.
bool Take(const IsoTime& read, FILETIME* moment, std::string* error) {
  if (!read.ok()) {
    *error = read.error;
    return false;
  }
  *moment = read.time;
  return true;
}

// HH:MM[:SS[.t]]
bool ParseClock(Cursor& c, Fields* f) {
  // The hour may have one digit; minute and second need exactly two. Ranges are not checked here,
  // so "25:00" is read and left to the caller to refuse, as is any text after the time.
  if (!c.Number(2, &f->hour, false) || !c.Take(':') || !c.Number(2, &f->minute)) return false;
  if (c.Take(':')) {
    if (!c.Number(2, &f->second)) return false;
    if (!c.Fraction(&f->fraction)) return false;
  }
  return true;
}

// The local date of an instant, shifted by whole days (taken at noon, clear of any change).
void LocalDate(FILETIME when, int dayShift, Fields* f) {
  time_t t = static_cast<time_t>(platform::UnixSecondsFromFileTime(when));
  struct tm local{};
  localtime_r(&t, &local);
  local.tm_hour = 12;
  local.tm_min = local.tm_sec = 0;
  // The flag taken from `when` may not hold at noon of a day with a change, so mktime works it out
  // again.
  local.tm_isdst = -1;
  // A step of 86,400 s over a one-hour change lands at 11:00 or 13:00, still on the intended date.
  // From a time near midnight it could land on the wrong day.
  t = mktime(&local) + int64_t{dayShift} * 86'400;
  localtime_r(&t, &local);
  f->year = local.tm_year + 1900;
  f->month = local.tm_mon + 1;
  f->day = local.tm_mday;
}

// What an operator types: a time of day after the date, an offset only in the T form, and at
// most 14 hours of it.
constexpr IsoTimeForms kTypedForms = {
    .dateAlone = false, .offsetAfterSpace = false, .maxOffsetHours = 14};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The date box's form: "Thu 12/17/26 14:32:05.3", the day's name optional, the date in the
// user's short date format (LC_TIME), exactly as platform::ShortDate writes it.
std::optional<IsoTime> ParseDateBoxForm(std::string_view text) {
  // No value means that the text is not in this form, and ParseMoment then gives its general
  // message. An IsoTime with a problem means that the form was recognised but the time is refused.
  std::string_view rest = text;
  int named = -1;
  for (int d = 0; d < 7; ++d) {
    const std::string_view name(kDayNames[d]);
    if (rest.size() > name.size() && rest.substr(0, name.size()) == name &&
        std::isspace(static_cast<unsigned char>(rest[name.size()]))) {
      named = d;
      rest = Trim(rest.substr(name.size()));
      break;
    }
  }
  // Split at the last blank, because the locale's short date may contain blanks itself.
  const size_t blank = rest.find_last_of(" \t");
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string date(Trim(rest.substr(0, blank)));
  Cursor c{rest.substr(blank + 1)};
  Fields f;
  if (date.empty() || !ParseClock(c, &f) || !c.Done()) return std::nullopt;
  // The empty name takes the user's locale from the environment; if that cannot be loaded, the "C"
  // locale's date format is used.
  locale_t user = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (!user) user = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  if (!user) return std::nullopt;
  struct tm t{};
  const char* end = strptime_l(date.c_str(), "%x", &t, user);
  freelocale(user);
  if (end == nullptr || *end != '\0') return std::nullopt;
  f.year = t.tm_year + 1900;
  f.month = t.tm_mon + 1;
  f.day = t.tm_mday;
  if (!ValidFields(f)) return NoSuchTime();
  // Only the text the box itself would show: read back, the date must come out the same.
  platform::SYSTEMTIME shown;
  shown.year = f.year;
  shown.month = f.month;
  shown.day = f.day;
  // Day 0, 1 January 1970, was a Thursday: (0 + 11) % 7 = 4, the index of "Thu". Day 3 gives 14 %
  // 7 = 0, "Sun".
  shown.dayOfWeek = static_cast<int>((platform::DaysFromCivil(f.year, f.month, f.day) % 7 + 11) % 7);
  if (platform::ShortDate(shown) != date) return std::nullopt;
  if (named >= 0 && named != shown.dayOfWeek) {
    return Refused(IsoTime::Problem::kNoSuchTime,
                   date + " is a " + kDayNames[shown.dayOfWeek] + ", not a " + kDayNames[named]);
  }
  return FromLocal(f);
}

}  // namespace

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

const char* const kMomentForms =
    "give YYYY-MM-DD HH:MM[:SS[.t]], an ISO 8601 time (2026-12-17T14:32:00, with +01:00 or Z if "
    "not local), HH:MM[:SS], today HH:MM, yesterday HH:MM, now or now-10m";

std::optional<TimeOfDay> ParseTimeOfDay(std::string_view text) {
  text = Trim(text);
  // A colon must be the second or third character, as in "9:05" or "14:32", which keeps dates out.
  // The size test comes first so that text[2] can be read.
  if (text.size() < 3 || (text[1] != ':' && text[2] != ':')) return std::nullopt;
  Cursor c{text};
  Fields f;
  if (!ParseClock(c, &f) || !c.Done() || f.hour > 23 || f.minute > 59 || f.second > 59) {
    return std::nullopt;
  }
  return TimeOfDay{f.hour, f.minute, f.second, f.fraction};
}

// Only the local date of `day` is used, not its time of day. FromLocal then applies the zone's
// rules for the shifted date, so a time can be refused yesterday and accepted today.
IsoTime OnLocalDay(const TimeOfDay& time, FILETIME day, int dayShift) {
  Fields f;
  LocalDate(day, dayShift, &f);
  f.hour = time.hour;
  f.minute = time.minute;
  f.second = time.second;
  f.fraction = time.fraction;
  return FromLocal(f);
}

bool ParseLength(std::string_view text, FILETIME* length, std::string* error) {
  Cursor c{text};
  int64_t total = 0;
  // Units must rise in this order, each at most once: "1h30m" goes 0, 1 and gives 5400 s, while
  // "30m1h" and "5m5m" are refused.
  int lastUnit = -1;  // 0 h, 1 m, 2 s
  while (!c.Done()) {
    int value = 0;
    if (!c.Number(9, &value, false)) break;
    int64_t fraction = 0;
    if (!c.Fraction(&fraction)) break;
    int unit = -1;
    if (c.Take('h')) unit = 0;
    else if (c.Take('m')) unit = 1;
    else if (c.Take('s')) unit = 2;
    // A missing unit leaves -1, which this test catches as well. Only seconds take a fraction, so
    // "1.5h" is refused.
    if (unit <= lastUnit || (fraction != 0 && unit != 2)) {
      // Marks the failure for the test after the loop. The cursor may already be at the end:
      // without the mark, "1h30" would pass as one hour.
      lastUnit = 3;
      break;
    }
    static const int64_t kUnitSeconds[] = {3600, 60, 1};
    total += int64_t{value} * kUnitSeconds[unit] * kUnitsPerSecond + fraction;
    lastUnit = unit;
  }
  if (!c.Done() || lastUnit < 0 || lastUnit > 2 || total <= 0) {
    *error = "\"" + std::string(text) + "\" is not a length: give it like 30s, 5m, 1h30m";
    return false;
  }
  *length = static_cast<FILETIME>(total);
  return true;
}

bool ParseMoment(std::string_view text, FILETIME now, FILETIME* moment, std::string* error) {
  text = Trim(text);
  const auto bad = [&] {
    *error = "\"" + std::string(text) + "\" is not a time: " + kMomentForms;
    return false;
  };
  // now, now-10m, now+1h
  if (text.substr(0, 3) == "now") {
    if (text.size() == 3) {
      *moment = now;
      return true;
    }
    const char sign = text[3];
    FILETIME length = 0;
    std::string lengthError;
    if ((sign != '-' && sign != '+') || !ParseLength(text.substr(4), &length, &lengthError)) {
      return bad();
    }
    // A length greater than now would take the moment below 0.
    if (sign == '-' && length > now) return bad();
    *moment = sign == '-' ? now - length : now + length;
    return true;
  }
  // Each word includes its blank, so the text after it starts with the time. "yesterday" counts
  // back one calendar day, not 24 hours.
  for (const auto& [word, shift] : {std::pair{"today ", 0}, std::pair{"yesterday ", -1}}) {
    const std::string_view w(word);
    if (text.substr(0, w.size()) == w) {
      const std::optional<TimeOfDay> time = ParseTimeOfDay(text.substr(w.size()));
      if (!time) return bad();
      return Take(OnLocalDay(*time, now, shift), moment, error);
    }
  }
  // A time of day alone: its most recent occurrence.
  if (const std::optional<TimeOfDay> time = ParseTimeOfDay(text)) {
    // A time that today's change skips or repeats is refused at once, without trying yesterday.
    if (!Take(OnLocalDay(*time, now, 0), moment, error)) return false;
    // At 09:00, "08:15" is today's and "14:32" is yesterday's; a time equal to now counts as
    // today's.
    if (*moment <= now) return true;
    return Take(OnLocalDay(*time, now, -1), moment, error);
  }
  const IsoTime iso = ParseIsoTime(text, kTypedForms);
  // Only text that is not in the ISO form goes on to the date box's form. A well-formed date with
  // an impossible or ambiguous time keeps its own message.
  if (iso.problem != IsoTime::Problem::kForm) return Take(iso, moment, error);
  if (const std::optional<IsoTime> box = ParseDateBoxForm(text)) return Take(*box, moment, error);
  return bad();
}

IsoTime ParseIsoTime(std::string_view text, const IsoTimeForms& forms) {
  const auto form = [](const char* why) { return Refused(IsoTime::Problem::kForm, why); };
  Cursor c{text};
  Fields f;
  if (!c.Number(4, &f.year) || !c.Take('-') || !c.Number(2, &f.month) || !c.Take('-') ||
      !c.Number(2, &f.day)) {
    return form("a time is YYYY-MM-DDTHH:MM[:SS[.fff]] with an optional Z or +HH:MM");
  }
  // The clock fields are still 0, so a date alone means local midnight, which FromLocal refuses on
  // a day whose change skips or repeats it.
  if (c.Done()) return forms.dateAlone ? FromLocal(f) : form("a time of day follows the date");
  const bool space = c.Take(' ');
  if (!space && !c.Take('T') && !c.Take('t')) return form("expected T after the date");
  if (!ParseClock(c, &f)) return form("the time of day is HH:MM[:SS[.fff]]");
  // Without an offset the zone's rules decide, and a skipped or repeated time is refused.
  if (c.Done()) return FromLocal(f);
  if (space && !forms.offsetAfterSpace) return form("an offset follows only a T: 14:32+01:00");
  int offsetMinutes = 0;
  if (c.Take('Z') || c.Take('z')) {
    if (!c.Done()) return form("nothing may follow Z");
  } else {
    const bool minus = c.Take('-');
    if (!minus && !c.Take('+')) return form("a time zone is Z or +HH:MM; names are not accepted");
    int hh = 0, mm = 0;
    if (!c.Number(2, &hh)) return form("an offset is +HH:MM");
    // The colon may be missing, so "+0100" reads like "+01:00"; "+01" without minutes is refused.
    c.Take(':');
    if (!c.Number(2, &mm) || !c.Done()) return form("an offset is +HH:MM");
    if (hh > forms.maxOffsetHours || mm > 59) return form("no such offset");
    offsetMinutes = (minus ? -1 : 1) * (hh * 60 + mm);
  }
  // The fields must be checked before the day count, which is worked out from them directly.
  if (!ValidFields(f)) return NoSuchTime();
  // The offset is what local time is ahead of UTC, so it is taken off: 14:32+01:00 is 13:32 UTC.
  // The machine's zone plays no part, which is why an offset settles a repeated hour.
  const int64_t seconds = platform::DaysFromCivil(f.year, f.month, f.day) * 86'400 + f.hour * 3600 +
                          f.minute * 60 + f.second - int64_t{offsetMinutes} * 60;
  // An early hour of 1 January 1970 with an eastern offset falls below 0: 00:30+01:00 gives -1800.
  if (seconds < 0)
    return Refused(IsoTime::Problem::kNoSuchTime, "times before 1970 are not in any archive");
  IsoTime given;
  given.time = platform::FileTimeFromUnix(seconds, 0) + static_cast<FILETIME>(f.fraction);
  // 9999-12-31 late with a western offset is the year 10000 where the programs print it.
  if (platform::FileTimeToLocalTime(given.time).year > 9999) {
    return Refused(IsoTime::Problem::kNoSuchTime, "times after 9999 are not in any archive");
  }
  return given;
}

// The tenth is cut, not rounded: 399 ms prints as .3, so the text is never later than the instant.
std::string FormatLocal(FILETIME when) {
  const platform::SYSTEMTIME t = platform::FileTimeToLocalTime(when);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.milliseconds / 100);
  return b;
}

std::string FormatIso(FILETIME when) {
  const time_t seconds = static_cast<time_t>(platform::UnixSecondsFromFileTime(when));
  struct tm local{};
  localtime_r(&seconds, &local);
  // Taken from the instant itself, since struct tm has no fraction; 10'000 units make a
  // millisecond.
  const int ms = static_cast<int>((when % kUnitsPerSecond) / 10'000);
  const long offset = local.tm_gmtoff / 60;
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, ms, offset < 0 ? '-' : '+',
                (offset < 0 ? -offset : offset) / 60, (offset < 0 ? -offset : offset) % 60);
  return b;
}

std::string FormatLength(FILETIME length) {
  // Everything below is whole tenths: 37,234 give 1 h, 62 % 60 = 2 min, 3723 % 60 = 3 s and 4
  // tenths, printed as "1:02:03.4". Hours do not wrap at 24.
  const int64_t tenths = static_cast<int64_t>(length / (kUnitsPerSecond / 10));
  const int64_t h = tenths / 36'000, m = tenths / 600 % 60, s = tenths / 10 % 60, t = tenths % 10;
  char b[64];
  if (h > 0) {
    std::snprintf(b, sizeof b, "%lld:%02lld:%02lld.%lld", static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(s), static_cast<long long>(t));
  } else if (m > 0) {
    std::snprintf(b, sizeof b, "%lld:%02lld.%lld", static_cast<long long>(m),
                  static_cast<long long>(s), static_cast<long long>(t));
  } else {
    std::snprintf(b, sizeof b, "%lld.%lld s", static_cast<long long>(s), static_cast<long long>(t));
  }
  return b;
}

std::string FormatIsoDuration(FILETIME length) {
  // 3,900,500 ms give 1 h, 65 % 60 = 5 min, 0 s and 500 ms, printed as "PT1H5M0.500S": a fraction
  // has three digits.
  const uint64_t ms = length / (kUnitsPerSecond / 1000);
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
  // Seconds are also written when nothing else was, as a duration needs at least one part: a
  // length of 0 gives "PT0S", a full hour just "PT1H".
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

// The start is cut to the whole second and the length to the tenth. The time is written with
// hyphens, as a colon is not allowed in Windows file names.
std::string ClipFileName(FILETIME start, FILETIME length) {
  const platform::SYSTEMTIME t = platform::FileTimeToLocalTime(start);
  const uint64_t tenths = length / platform::kUnitsPerTenth;
  const uint64_t seconds = tenths / 10;
  const unsigned long long hours = seconds / 3600, minutes = seconds / 60 % 60, secs = seconds % 60;
  char tenth[4] = "";
  // Stays empty for whole seconds, so 30 s gives "30s" and half a second "0.5s".
  if (tenths % 10 != 0) std::snprintf(tenth, sizeof tenth, ".%d", static_cast<int>(tenths % 10));
  char text[64];
  // The largest unit that is not 0 leads without padding and the smaller ones have two digits:
  // 3725 s give "1h02m05s" and 600 s give "10m00s".
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d-%02d-%02d %lluh%02llum%02llu%ss", t.year,
                  t.month, t.day, t.hour, t.minute, t.second, hours, minutes, secs, tenth);
  } else if (minutes > 0) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d-%02d-%02d %llum%02llu%ss", t.year,
                  t.month, t.day, t.hour, t.minute, t.second, minutes, secs, tenth);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d-%02d-%02d %llu%ss", t.year, t.month,
                  t.day, t.hour, t.minute, t.second, secs, tenth);
  }
  return text;
}

}  // namespace clip
