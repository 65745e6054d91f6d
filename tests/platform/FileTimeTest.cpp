/*
 * Converts between Unix time, FILETIME counts of 100 ns and calendar fields, in UTC and in local
 * time. Fixed instants are checked in both directions, and the current time is compared with the
 * system clock. Zone and locale come from the process environment, so the tests that depend on
 * them set the variable through a scoped object that restores it.
 */
#include "platform/FileTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

using namespace platform;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
 public:
  // Keeps the name pointer without copying it, so the name must outlive the object; the tests pass
  // literals.
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer from getenv.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
    // Makes the C library read TZ again, here and after the old value is back.
    tzset();
  }
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FileTimeTest, UnixConversions) {
  struct Case {
    int64_t seconds, nanoseconds;
    FILETIME ft;
  };
  // The third case is one unit before 1970: second -1 plus 9,999,999 units. Going back to seconds
  // must round down to -1, where cutting toward zero would give 0. The last case is the lowest
  // FILETIME, 0.
  const Case cases[] = {
      {0, 0, 116'444'736'000'000'000ULL},
      {1'709'214'330, 250'000'000, 133'536'879'302'500'000ULL},
      {-1, 999'999'900, 116'444'735'999'999'999ULL},
      {-kEpochDifferenceSeconds, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileTimeFromUnix(c.seconds, c.nanoseconds), c.ft) << "unix " << c.seconds;
    EXPECT_EQ(UnixSecondsFromFileTime(c.ft), c.seconds) << "unix " << c.seconds;
  }
}

TEST(FileTimeTest, SystemTimeIsUtcCalendar) {
  const SYSTEMTIME t = FileTimeToSystemTime(133'536'879'302'500'000ULL);
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 2);
  EXPECT_EQ(t.day, 29);
  EXPECT_EQ(t.dayOfWeek, 4) << "29 February 2024 is a Thursday";
  EXPECT_EQ(t.hour, 13);
  EXPECT_EQ(t.minute, 45);
  EXPECT_EQ(t.second, 30);
  EXPECT_EQ(t.milliseconds, 250);
}

TEST(FileTimeTest, LocalTimeFollowsTheZoneRulesOfTheDate) {
  // A POSIX rule string needs no zone database: UTC+1, and UTC+2 from the last Sunday of March to
  // the last Sunday of October.
  ScopedEnvironment zone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    int64_t unixSeconds;
    int localHour;
  };
  const Case cases[] = {{1'719'835'200, 14}, {1'705'320'000, 13}};  // July and January, 12:00 UTC
  for (const auto& c : cases) {
    const FILETIME ft = FileTimeFromUnix(c.unixSeconds, 0) + 123 * 10'000;  // and 123 ms
    const SYSTEMTIME local = FileTimeToLocalTime(ft);
    EXPECT_EQ(local.hour, c.localHour) << "unix " << c.unixSeconds;
    EXPECT_EQ(local.milliseconds, 123) << "unix " << c.unixSeconds;
    // The instant has no part finer than a millisecond, so the calendar fields can hold it
    // exactly.
    EXPECT_EQ(LocalTimeToFileTime(local), ft)
        << "local time did not convert back, unix " << c.unixSeconds;
  }
}

TEST(FileTimeTest, SystemTimeNowIsTheClock) {
  // time() reads the coarse clock, which can lag the precise one by a tick; the reference is
  // the precise wall clock itself.
  const auto seconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
  };
  // Readings before and after bracket the tested one, so a second that turns over in between does
  // no harm.
  const int64_t before = seconds();
  const int64_t now = UnixSecondsFromFileTime(GetSystemTimeAsFileTime());
  EXPECT_GE(now, before);
  EXPECT_LE(now, seconds());
}

TEST(FileTimeTest, ShortDateUsesTheUserLocale) {
  // LC_ALL overrides the other locale variables, and the C locale writes month, day and two-digit
  // year.
  ScopedEnvironment locale("LC_ALL", "C");
  SYSTEMTIME t;
  t.year = 2024;
  t.month = 2;
  t.day = 29;
  EXPECT_EQ(ShortDate(t), "02/29/24");
}

}  // namespace
