// A typed moment against the recording, the rule the viewer's Go To, the web page and
// velmora2ctl share: a time alone is its most recent occurrence in the recording, whatever the
// clock says; "today" and "yesterday" follow the clock; an end time alone follows its start;
// and a moment in an outage or outside the recording gets the recorded edges on either side.
#include "export/RecordedMoment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "export/TimeText.h"
#include "tests/support/ScopedTimeZone.h"

namespace clip {
namespace {

using platform::FILETIME;
constexpr FILETIME kSecond = platform::kUnitsPerSecond;
constexpr FILETIME kMinute = 60 * kSecond;

// Local time one hour east of UTC, all year.
FILETIME Local(int day, int h, int m, int s = 0) {
  // 2026-12-<day> h:m:s at UTC+1.
  const int64_t unix = (platform::DaysFromCivil(2026, 12, day) * 86'400) + h * 3600 + m * 60 + s - 3600;
  return platform::FileTimeFromUnix(unix, 0);
}

// Minutes 0 .. 58 recorded on 16 December from 14:00, minute 59 missing, then an outage until
// 08:00 on the 17th, minutes 60 .. 179 recorded from then (to 10:00); the recorder is in 180.
class RecordedMomentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int m = 0; m < 59; ++m) stamps[m] = Local(16, 14, 0) + m * kMinute;
    for (int m = 60; m < 180; ++m) stamps[m] = Local(17, 8, 0) + (m - 60) * kMinute;
    timeline.Refresh(180);
  }
  FILETIME Read(const char* text, FILETIME now) {
    FILETIME got = 0;
    std::string error;
    EXPECT_TRUE(ParseMomentIn(text, now, timeline, &got, &error)) << text << ": " << error;
    return got;
  }

  testsupport::ScopedTimeZone zone{"CET-1"};
  std::map<int, FILETIME> stamps;
  ArchiveTimeline timeline{4000, [this](int m) -> std::optional<FILETIME> {
                             const auto it = stamps.find(m);
                             if (it == stamps.end()) return std::nullopt;
                             return it->second;
                           }};
};

TEST_F(RecordedMomentTest, ATimeAloneIsItsMostRecentOccurrenceInTheRecording) {
  const FILETIME now = Local(17, 16, 0);  // the recorder stopped at 10:00 today
  const struct {
    const char* text;
    FILETIME expected;
  } cases[] = {
      {"14:32", Local(16, 14, 32)},          // today's is after the recording: yesterday's
      {"09:15:30.5", Local(17, 9, 15, 30) + 5 * kSecond / 10},
      {"14:59:10", Local(16, 14, 59, 10)},   // the missing minute's slot is in the recording
      // Not in the recording: the most recent one before its end, here before the oldest.
      {"10:00", Local(16, 10, 0)},
      {"03:00", Local(17, 3, 0)},  // in the outage
      {"today 14:32", Local(17, 14, 32)},    // by the clock, whatever the recording
      {"yesterday 09:00", Local(16, 9, 0)},
      {"2026-12-17 09:00", Local(17, 9, 0)},
      {"now-1h", now - 3600 * kSecond},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.text, now), c.expected) << c.text << ": " << FormatLocal(Read(c.text, now));
  }
  // With nothing recorded, a time alone is its most recent occurrence by the clock.
  ArchiveTimeline empty(4000, [](int) { return std::optional<FILETIME>(); });
  empty.Refresh(10);
  FILETIME got = 0;
  std::string error;
  ASSERT_TRUE(ParseMomentIn("15:00", now, empty, &got, &error)) << error;
  EXPECT_EQ(got, Local(17, 15, 0));
  ASSERT_TRUE(ParseMomentIn("17:00", now, empty, &got, &error)) << error;
  EXPECT_EQ(got, Local(16, 17, 0));
  EXPECT_FALSE(ParseMomentIn("25:00", now, timeline, &got, &error));
  EXPECT_NE(error.find("is not a time"), std::string::npos) << error;
}

TEST_F(RecordedMomentTest, AnEndTimeAloneIsItsFirstOccurrenceAfterTheStart) {
  const FILETIME now = Local(17, 16, 0);
  const struct {
    FILETIME from;
    const char* text;
    FILETIME expected;
  } cases[] = {
      {Local(16, 23, 50), "00:10", Local(17, 0, 10)},
      {Local(16, 14, 32), "14:40", Local(16, 14, 40)},
      {Local(16, 14, 32), "14:32", Local(17, 14, 32)},
      {Local(16, 14, 32), "2026-12-17 09:00", Local(17, 9, 0)},
  };
  for (const auto& c : cases) {
    FILETIME got = 0;
    std::string error;
    ASSERT_TRUE(ParseEndMomentIn(c.text, now, timeline, c.from, &got, &error)) << error;
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST_F(RecordedMomentTest, OutsideTheRecordingTheNearestRecordedEdgesAreOffered) {
  // In the outage: the last recorded tenth before it (minute 58's, not the missing minute's)
  // and the first recorded instant after it.
  MomentPlace p = PlaceMoment(timeline, Local(17, 3, 0));
  EXPECT_EQ(p.where, Location::Where::kOutage);
  EXPECT_EQ(p.gapStart, Local(16, 15, 0));
  EXPECT_EQ(p.gapEnd, Local(17, 8, 0));
  ASSERT_TRUE(p.before && p.after);
  EXPECT_EQ(*p.before, Local(16, 14, 59) - kSecond / 10);
  EXPECT_EQ(*p.after, Local(17, 8, 0));
  p = PlaceMoment(timeline, Local(16, 13, 0));
  EXPECT_EQ(p.where, Location::Where::kBefore);
  EXPECT_FALSE(p.before);
  ASSERT_TRUE(p.after);
  EXPECT_EQ(*p.after, Local(16, 14, 0));
  p = PlaceMoment(timeline, Local(17, 11, 0));
  EXPECT_EQ(p.where, Location::Where::kAfter);
  ASSERT_TRUE(p.before);
  EXPECT_EQ(*p.before, Local(17, 10, 0) - kSecond / 10);
  EXPECT_FALSE(p.after);
  p = PlaceMoment(timeline, Local(17, 9, 0));
  EXPECT_EQ(p.where, Location::Where::kRecorded);
  EXPECT_FALSE(p.before || p.after);
}

// The viewer's date box text, typed back: the day's name, the user's short date, the time.
TEST(DateBoxText, ReadsBackExactlyWhatTheBoxShows) {
  testsupport::ScopedTimeZone zone("CET-1");
  const char* oldTime = getenv("LC_ALL");
  const std::string kept = oldTime ? oldTime : "";
  setenv("LC_ALL", "C", 1);  // the short date is 12/17/26
  const FILETIME now = Local(20, 12, 0);
  const struct {
    const char* text;
    FILETIME expected;  // 0: refused
  } cases[] = {
      {"Thu 12/17/26 14:32:05.3", Local(17, 14, 32, 5) + 3 * kSecond / 10},
      {"12/17/26 14:32", Local(17, 14, 32)},
      {"  Thu  12/17/26   14:32:05  ", Local(17, 14, 32, 5)},
      {"Fri 12/17/26 14:32:05.3", 0},  // the 17th is a Thursday
      {"Thu 12/17/2026 14:32", 0},     // not what the box shows
      {"Thu 17/12/26 14:32", 0},
      {"Thu 12/17/26", 0},
  };
  for (const auto& c : cases) {
    FILETIME got = 0;
    std::string error;
    EXPECT_EQ(ParseMoment(c.text, now, &got, &error), c.expected != 0) << c.text << ": " << error;
    if (c.expected != 0) {
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
  if (oldTime) setenv("LC_ALL", kept.c_str(), 1); else unsetenv("LC_ALL");
}

}  // namespace
}  // namespace clip
