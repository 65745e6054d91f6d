/*
 * Converts between FILETIME, Unix seconds and calendar fields, and formats a short date. The
 * calendar conversions pass whole Unix seconds through the C library; the fraction of a second
 * goes round it, taken straight from the FILETIME or added back at the end.
 */
#include "platform/FileTime.h"

#include <locale.h>
#include <time.h>

namespace platform {
namespace {

constexpr int64_t kUnitsPerMillisecond = 10'000;
constexpr int64_t kNanosecondsPerUnit = 100;

// Floor division, so that times before 1970 land on the right second.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  // Integer division truncates toward zero, so a remainder with mixed signs leaves the quotient
  // one too high: -150 / 100 gives -1, corrected to -2.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

SYSTEMTIME FromTm(const struct tm& tm, FILETIME ft) {
  SYSTEMTIME t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.dayOfWeek = tm.tm_wday;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  // The remainder within the second, cut to whole milliseconds: 1,234,567 units give 123.
  t.milliseconds = static_cast<int>((ft % kUnitsPerSecond) / kUnitsPerMillisecond);
  return t;
}

}  // namespace

FILETIME GetSystemTimeAsFileTime() {
  struct timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return FileTimeFromUnix(now.tv_sec, now.tv_nsec);
}

FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  return static_cast<FILETIME>((seconds + kEpochDifferenceSeconds) *
                                   static_cast<int64_t>(kUnitsPerSecond) +
                               FloorDiv(nanoseconds, kNanosecondsPerUnit));
}

int64_t UnixSecondsFromFileTime(FILETIME ft) {
  // The unsigned division already rounds down; the cast must come before the subtraction, which
  // may go below zero: FILETIME 0 gives -11,644,473,600.
  return static_cast<int64_t>(ft / kUnitsPerSecond) - kEpochDifferenceSeconds;
}

int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Years are counted from March, so the leap day falls at the end, and January and February
  // belong to the year before. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135,080,
  // and 584,388 + 135,080 - 719,468 = 0.
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

SYSTEMTIME FileTimeToSystemTime(FILETIME ft) {
  const time_t seconds = static_cast<time_t>(UnixSecondsFromFileTime(ft));
  struct tm tm{};
  gmtime_r(&seconds, &tm);
  return FromTm(tm, ft);
}

SYSTEMTIME FileTimeToLocalTime(FILETIME ft) {
  const time_t seconds = static_cast<time_t>(UnixSecondsFromFileTime(ft));
  struct tm tm{};
  localtime_r(&seconds, &tm);
  return FromTm(tm, ft);
}

FILETIME LocalTimeToFileTime(const SYSTEMTIME& local) {
  struct tm tm{};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  tm.tm_isdst = -1;  // let the zone rules of that date decide
  const time_t seconds = mktime(&tm);
  return FileTimeFromUnix(seconds, 0) +
         static_cast<FILETIME>(local.milliseconds) * kUnitsPerMillisecond;
}

std::string ShortDate(const SYSTEMTIME& t) {
  struct tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_wday = t.dayOfWeek;
  // The user's locale from the environment, whatever the program set globally.
  locale_t userLocale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  // newlocale fails when the environment names a locale that is not installed; "C" then gives
  // month/day/year.
  if (!userLocale) userLocale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  char text[64] = {};
  if (userLocale) {
    strftime_l(text, sizeof(text), "%x", &tm, userLocale);
    freelocale(userLocale);
  } else {
    strftime(text, sizeof(text), "%x", &tm);
  }
  return text;
}

}  // namespace platform
