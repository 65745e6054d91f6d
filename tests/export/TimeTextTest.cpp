/*
 * Checks how typed moments, lengths and ISO times are read, and how times, durations and clip
 * names are written, against tables of text and expected values. Each test sets the time zone
 * before it parses or formats, because local forms depend on it. Expected moments are built from
 * Unix seconds rather than parsed, so a zone mistake in a parser cannot hide in the value it is
 * compared with. Moments and ISO times that are refused must also leave an error text.
 */
#include "export/TimeText.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/ScopedTimeZone.h"

namespace clip {
namespace {

using platform::FILETIME;
constexpr FILETIME kSecond = platform::kUnitsPerSecond;

// Takes whole seconds only. Rows with a fraction add it in FILETIME units of 100 ns, so .3 s is 3
// * kSecond / 10, or 3,000,000 units.
FILETIME Utc(int64_t unixSeconds) { return platform::FileTimeFromUnix(unixSeconds, 0); }
// 2026-12-17 14:32:00 UTC.
constexpr int64_t kDec17 = 1'797'517'920;

TEST(TimeText, EveryMomentFormInANamedZone) {
  // A zone given by name is looked up in the system's zone database, so the expected values hold
  // only where that is installed.
  testsupport::ScopedTimeZone berlin("Europe/Berlin");  // UTC+1 in December
  const FILETIME now = Utc(kDec17 + 3600);                // 16:32 local
  // Local readings lie one hour before the same digits in UTC: 14:32 is 13:32 UTC, hence the -
  // 3600. A written offset takes the zone's place: 14:32 at -0530 is 20:02 UTC, five and a half
  // hours later. 16:40 is eight minutes after now, so a day comes off, and 480 + 3600 moves 14:32
  // UTC to 15:40 UTC, which is 16:40 local.
  const struct {
    const char* text;
    FILETIME expected;
  } cases[] = {
      {"2026-12-17 14:32", Utc(kDec17 - 3600)},
      {"2026-12-17 14:32:05", Utc(kDec17 - 3600 + 5)},
      {"2026-12-17 14:32:05.3", Utc(kDec17 - 3600 + 5) + 3 * kSecond / 10},
      {"2026-12-17T14:32:00", Utc(kDec17 - 3600)},
      {"2026-12-17T14:32:00Z", Utc(kDec17)},
      {"2026-12-17T14:32:00+01:00", Utc(kDec17 - 3600)},
      {"2026-12-17T14:32:00-0530", Utc(kDec17 + 5 * 3600 + 1800)},
      {"2026-12-17T14:32:00.250Z", Utc(kDec17) + kSecond / 4},
      {"14:32", Utc(kDec17 - 3600)},              // earlier today
      {"16:40", Utc(kDec17 - 86'400 + 480 + 3600)},  // still to come today: yesterday's
      {"14:32:07", Utc(kDec17 - 3600 + 7)},
      {"yesterday 14:32", Utc(kDec17 - 3600 - 86'400)},
      {"today 00:00", Utc(kDec17 - 14 * 3600 - 32 * 60 - 3600)},
      {"now", now},
      {"now-10m", now - 600 * kSecond},
      {"now-1h30m", now - 5'400 * kSecond},
      {"now+45s", now + 45 * kSecond},
      // Summer time: UTC+2.
      {"2026-07-01 12:00", Utc(1'782'900'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FILETIME got = 0;
    std::string error;
    ASSERT_TRUE(ParseMoment(c.text, now, &got, &error)) << error;
    EXPECT_EQ(got, c.expected);
  }
}

TEST(TimeText, DaylightSavingGapsAndRepeatsAreRefusedNotGuessed) {
  testsupport::ScopedTimeZone berlin("Europe/Berlin");
  const FILETIME now = Utc(kDec17);
  std::string error;
  FILETIME got = 0;
  // Clocks jump from 02:00 to 03:00 that night, so 02:30 names no moment. In October they go back
  // from 03:00 to 02:00, and 02:30 names two.
  EXPECT_FALSE(ParseMoment("2026-03-29 02:30", now, &got, &error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
  EXPECT_FALSE(ParseMoment("2026-10-25 02:30", now, &got, &error));
  EXPECT_NE(error.find("occurs twice"), std::string::npos) << error;
  // The message offers a form that can be typed back as it stands; the next step parses that same
  // text.
  EXPECT_NE(error.find("2026-10-25T02:30:00+02:00"), std::string::npos) << error;
  // With its offset the repeated hour is one moment each time; either side of it is plain.
  ASSERT_TRUE(ParseMoment("2026-10-25T02:30:00+02:00", now, &got, &error));
  EXPECT_EQ(got, Utc(1'792'888'200));
  ASSERT_TRUE(ParseMoment("2026-10-25T02:30:00+01:00", now, &got, &error));
  EXPECT_EQ(got, Utc(1'792'891'800));
  // 03:00 is the first minute after the skipped hour, and in October the first after the repeated
  // one. Only acceptance is checked here, not the value.
  EXPECT_TRUE(ParseMoment("2026-03-29 03:00", now, &got, &error)) << error;
  EXPECT_TRUE(ParseMoment("2026-10-25 03:00", now, &got, &error)) << error;
}

TEST(TimeText, MalformedMomentsAndLengths) {
  testsupport::ScopedTimeZone utc("UTC");
  const FILETIME now = Utc(kDec17);
  // Some of these are well formed but name nothing: 2026 has no 29 February. Others lack a part,
  // such as the unit in "now-5" or the time after a bare date, which ParseIsoTime does accept.
  for (const char* text : {"", "14", "14:", "24:00", "14:60", "14:32:61", "2026-13-01 10:00",
                           "2026-02-29 10:00", "2026-12-17", "2026-12-17 10:00Z", "17.12.2026 10:00",
                           "2026-12-17T10:00+15:00", "2026-12-17T10:00:00+1", "now-", "now-5",
                           "now*2", "tomorrow 10:00", "yesterday", "10:00 pm", "1969-12-31 23:00"}) {
    SCOPED_TRACE(text);
    FILETIME got = 0;
    std::string error;
    EXPECT_FALSE(ParseMoment(text, now, &got, &error));
    EXPECT_FALSE(error.empty());
  }
  // Units must run from larger to smaller, each at most once, and only seconds take a fraction. A
  // zero length is refused too, which lets 0 stand for refusal in this table.
  const struct {
    const char* text;
    FILETIME expected;  // 0: refused
  } lengths[] = {{"30s", 30 * kSecond}, {"5m", 300 * kSecond}, {"1h30m", 5'400 * kSecond},
                 {"2h", 7'200 * kSecond}, {"1h2m3s", 3'723 * kSecond}, {"1.5s", 15 * kSecond / 10},
                 {"0s", 0}, {"", 0}, {"5", 0}, {"5x", 0}, {"30m1h", 0}, {"1m1m", 0},
                 {"1.5m", 0}, {"-5m", 0}, {"5m ", 0}};
  for (const auto& c : lengths) {
    SCOPED_TRACE(c.text);
    FILETIME got = 0;
    std::string error;
    EXPECT_EQ(ParseLength(c.text, &got, &error), c.expected != 0);
    if (c.expected != 0) {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(TimeText, FormatsLocalIsoAndLengths) {
  testsupport::ScopedTimeZone berlin("Europe/Berlin");
  EXPECT_EQ(FormatLocal(Utc(kDec17) + 34 * kSecond / 100), "2026-12-17 15:32:00.3");
  EXPECT_EQ(FormatIso(Utc(kDec17) + kSecond / 4), "2026-12-17T15:32:00.250+01:00");
  // The offset is the one in force at the formatted moment: +02:00 in July, +01:00 in December.
  EXPECT_EQ(FormatIso(Utc(1'782'900'000)), "2026-07-01T12:00:00.000+02:00");
  // Hours and minutes appear only when needed, and the tenth is written even when it is zero: 63 s
  // gives 1:03.0.
  EXPECT_EQ(FormatLength(5'400 * kSecond + kSecond / 10), "1:30:00.1");
  EXPECT_EQ(FormatLength(63 * kSecond), "1:03.0");
  EXPECT_EQ(FormatLength(45 * kSecond / 10), "4.5 s");
}

// One clip name and one ISO duration for the viewer's save dialog, the web server's download
// and its missing-stretch header.
TEST(TimeText, ClipNamesAndIsoDurations) {
  testsupport::ScopedTimeZone berlin("Europe/Berlin");
  const FILETIME start = Utc(kDec17) + 13 * kSecond / 10;  // 15:32:01.3 local: the tenth is cut
  struct Case {
    FILETIME length;
    const char* name;
    const char* iso;
  };
  // The name pads the units after its first to two digits and keeps zero seconds, as in 10m00s.
  // The ISO form drops zero parts, giving PT10M, but writes any fraction with three decimals.
  const Case cases[] = {
      {30 * kSecond, "2026-12-17 15-32-01 30s", "PT30S"},
      {0, "2026-12-17 15-32-01 0s", "PT0S"},
      {kSecond / 2, "2026-12-17 15-32-01 0.5s", "PT0.500S"},
      {905 * kSecond / 10, "2026-12-17 15-32-01 1m30.5s", "PT1M30.500S"},
      {600 * kSecond, "2026-12-17 15-32-01 10m00s", "PT10M"},
      {3'725 * kSecond, "2026-12-17 15-32-01 1h02m05s", "PT1H2M5S"},
      {3'900 * kSecond + kSecond / 2, "2026-12-17 15-32-01 1h05m00.5s", "PT1H5M0.500S"},
      {kSecond / 20, "2026-12-17 15-32-01 0s", "PT0.050S"},  // the name counts whole tenths
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClipFileName(start, c.length), c.name) << c.length;
    EXPECT_EQ(FormatIsoDuration(c.length), c.iso) << c.length;
  }
}

// The web API takes the wider forms; an operator's typed moment does not (see above).
TEST(TimeText, IsoTimesInTheWiderForms) {
  testsupport::ScopedTimeZone berlin("Europe/Berlin");
  using Problem = IsoTime::Problem;
  // A bare date is local midnight, 23:00 UTC the day before. Digits finer than 100 ns are cut, not
  // rounded: .123456789 gives 1,234,567 units. An offset of 18 hours is taken and 19 is a fault of
  // form, while 00:30 at +01:00 on 1 January 1970 falls before the Unix epoch and counts as no
  // such time.
  const struct {
    const char* text;
    Problem problem;
    FILETIME expected;  // for kNone
  } cases[] = {
      {"2026-12-17", Problem::kNone, Utc(kDec17 - 14 * 3600 - 32 * 60 - 3600)},
      {"2026-12-17t14:32:00z", Problem::kNone, Utc(kDec17)},
      {"2026-12-17 14:32+01:00", Problem::kNone, Utc(kDec17 - 3600)},
      {"2026-12-17T14:32:00,25Z", Problem::kNone, Utc(kDec17) + kSecond / 4},
      {"2026-12-17T14:32:00.123456789Z", Problem::kNone, Utc(kDec17) + 1'234'567},
      {"2026-12-17T14:32-18:00", Problem::kNone, Utc(kDec17 + 18 * 3600)},
      {"2026-12-17T14:32+19:00", Problem::kForm, 0},
      {"2026-12-17T14:32 CET", Problem::kForm, 0},
      {"2026-12-17T14:32Z+01:00", Problem::kForm, 0},
      {"2026-12-17T14:32:05.", Problem::kForm, 0},
      {"17.12.2026", Problem::kForm, 0},
      {"2026-02-30T10:00Z", Problem::kNoSuchTime, 0},
      {"2026-12-17T24:00Z", Problem::kNoSuchTime, 0},
      {"1970-01-01T00:30+01:00", Problem::kNoSuchTime, 0},
      {"2026-03-29T02:30", Problem::kSkipped, 0},
      {"2026-10-25 02:30", Problem::kRepeated, 0},
  };
  for (const auto& c : cases) {
    const IsoTime got = ParseIsoTime(c.text);
    EXPECT_EQ(got.problem, c.problem) << c.text << ": " << got.error;
    // The error text must be empty exactly when there is no problem, so a caller may test either.
    EXPECT_EQ(got.error.empty(), c.problem == Problem::kNone) << c.text << ": " << got.error;
    if (c.problem == Problem::kNone) {
      EXPECT_EQ(got.time, c.expected) << c.text;
    }
  }
}

}  // namespace
}  // namespace clip
