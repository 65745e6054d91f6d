#pragma once
// Wall-clock time as the archive keeps it: FILETIME, 100-ns units since 1601-01-01 UTC.
#include <cstdint>
#include <string>

namespace platform {

using FILETIME = uint64_t;

// The units of time, named here and nowhere else: a second, the tenth (the viewer's step on the
// time line and the span of one minute-level peak entry) and the minute.
constexpr FILETIME kUnitsPerSecond = 10'000'000;
constexpr FILETIME kUnitsPerTenth = kUnitsPerSecond / 10;
constexpr FILETIME kUnitsPerMinute = 60 * kUnitsPerSecond;
// Seconds from 1601-01-01 to the Unix epoch 1970-01-01.
constexpr int64_t kEpochDifferenceSeconds = 11'644'473'600LL;

// Calendar time with the fields of a Windows SYSTEMTIME.
struct SYSTEMTIME {
  int year = 0;
  int month = 0;      // 1..12
  int dayOfWeek = 0;  // 0 Sunday .. 6 Saturday
  int day = 0;        // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
};

// The system time now, as a FILETIME.
FILETIME GetSystemTimeAsFileTime();

FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);
int64_t UnixSecondsFromFileTime(FILETIME ft);  // floor

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (negative before it).
int64_t DaysFromCivil(int64_t year, int month, int day);

// UTC calendar time of a FILETIME.
SYSTEMTIME FileTimeToSystemTime(FILETIME ft);
// The same instant in local time, by the C library's zone rules for that date (localtime_r).
SYSTEMTIME FileTimeToLocalTime(FILETIME ft);
// A local calendar time back to a FILETIME (mktime); used by tests and tools.
FILETIME LocalTimeToFileTime(const SYSTEMTIME& local);

// The user's short date for a calendar date, from the system locale (LC_TIME "%x").
std::string ShortDate(const SYSTEMTIME& t);

}  // namespace platform
