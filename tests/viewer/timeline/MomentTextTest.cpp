// The texts of moments: the readout's date, time and length, and the proposed clip name; and
// the ruler's ticks from each column's own time, with nothing recorded, a jump in time and
// local midnight.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/FileTime.h"
#include "tests/support/ScopedTimeZone.h"
#include "viewer/timeline/MomentText.h"
#include "viewer/timeline/RulerWindow.h"

namespace viewer {
namespace {

// One hour east of UTC all year: local times without the system's zone files.
class MomentTextTest : public ::testing::Test {
 protected:
  testsupport::ScopedTimeZone zone{"CET-1"};

  static int64_t Local(int y, int mo, int d, int h, int mi, int s, int tenth = 0) {
    platform::SYSTEMTIME t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    return static_cast<int64_t>(platform::LocalTimeToFileTime(t)) + tenth * int64_t{1'000'000};
  }
};

TEST_F(MomentTextTest, DatesTimesAndLengths) {
  EXPECT_EQ(LocalDateTimeText(Local(2026, 12, 17, 14, 31, 45, 3) + 999'999),
            "2026-12-17 14:31:45.3")
      << "the tenth is truncated";
  EXPECT_EQ(LocalDateTimeText(Local(2027, 1, 1, 0, 0, 0)), "2027-01-01 00:00:00.0");

  struct Length {
    int64_t tenths;
    const char* text;
  };
  const Length lengths[] = {
      {300, "0:00:30.0"},
      {0, "0:00:00.0"},
      {5, "0:00:00.5"},
      {905, "0:01:30.5"},
      {6000, "0:10:00.0"},
      {37'250, "1:02:05.0"},
  };
  for (const Length& l : lengths) EXPECT_EQ(LengthText(l.tenths), l.text) << l.tenths;

  // As the band says a copy's length.
  const Length shortLengths[] = {
      {300, "30 s"},       {305, "30.5 s"}, {0, "0 s"},         {1, "0.1 s"},
      {600, "1 min"},      {905, "1 min 30.5 s"},               {36'000, "1 h 00 min"},
      {37'250, "1 h 02 min 5 s"},
  };
  for (const Length& l : shortLengths) EXPECT_EQ(ShortLengthText(l.tenths), l.text) << l.tenths;
}

// Ruler columns from a local time on, one column length each; `none` columns from..to - 1.
std::vector<std::optional<int64_t>> Columns(int span, int64_t firstTenth) {
  std::vector<std::optional<int64_t>> c(kRulerColumns);
  for (int x = 0; x < kRulerColumns; ++x) c[x] = firstTenth + int64_t{x} * span;
  return c;
}

// Tenths since 1970-01-01 local of a local clock time on 18 December 2026 (a Friday).
int64_t FridayTenth(int h, int m, int s) {
  constexpr int64_t kDay = 20'805;  // days from 1970-01-01 to 2026-12-18
  return (kDay * 86'400 + h * 3600 + m * 60 + s) * 10;
}

TEST_F(MomentTextTest, RulerTicksFollowEachColumnsOwnTime) {
  // Span one hour: a column is 6 s, a tick every minute. Columns 100 .. 199 record nothing;
  // from column 200 on the time has jumped 21 minutes ahead.
  std::vector<std::optional<int64_t>> c = Columns(60, FridayTenth(14, 0, 0));
  for (int x = 100; x < 200; ++x) c[x].reset();
  for (int x = 200; x < kRulerColumns; ++x) *c[x] += 21 * 600;
  const std::vector<RulerTick> ticks = RulerTicksOfColumns(60, c);
  std::vector<int> xs;
  for (const RulerTick& t : ticks) {
    EXPECT_FALSE(t.x >= 100 && t.x < 200) << "a tick where nothing is recorded, column " << t.x;
    xs.push_back(t.x);
  }
  ASSERT_FALSE(ticks.empty());
  EXPECT_STREQ(ticks.front().label, "14:00:00");
  // Column 200 stands at 14:20 + 21 min = 14:41:00, a whole minute: ticked, then every 10.
  const auto at200 = std::find(xs.begin(), xs.end(), 200);
  ASSERT_NE(at200, xs.end()) << "no tick right after the gap";
  const RulerTick* label = nullptr;
  for (const RulerTick& t : ticks) {
    if (t.x > 200 && t.label[0]) {
      label = &t;
      break;
    }
  }
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->x, 290) << "14:50 lies 9 minutes after 14:41";
  EXPECT_STREQ(label->label, "14:50:00");
}

TEST_F(MomentTextTest, MidnightTicksCarryTheDateAndAJumpTicksTheMinuteItReaches) {
  // Span one day from 20:00 on Thursday: midnight at column 100 carries "Fri 18 Dec".
  const std::vector<RulerTick> day = RulerTicksOfColumns(1440, Columns(1440, FridayTenth(-4, 0, 0)));
  const RulerTick* midnight = nullptr;
  for (const RulerTick& t : day) {
    if (t.x == 100) midnight = &t;
    if (t.x != 100 && t.x != 700) {
      EXPECT_STREQ(t.date, "") << "column " << t.x;
    }
  }
  ASSERT_NE(midnight, nullptr);
  EXPECT_STREQ(midnight->label, "0:00:00");
  EXPECT_STREQ(midnight->date, "Fri 18 Dec");

  // Span one minute (a column a tenth): a stamp 0.3 s late at column 50 jumps over 14:00:05.0;
  // the tick stands at the first column past it.
  std::vector<std::optional<int64_t>> c = Columns(1, FridayTenth(14, 0, 0));
  for (int x = 48; x < kRulerColumns; ++x) *c[x] += 3;
  std::vector<int> xs;
  for (const RulerTick& t : RulerTicksOfColumns(1, c)) xs.push_back(t.x);
  ASSERT_GE(xs.size(), 3u);
  EXPECT_EQ(xs[0], 0);
  EXPECT_EQ(xs[4], 40) << "14:00:04";
  EXPECT_EQ(xs[5], 48) << "14:00:05 reached at the jump";
  EXPECT_EQ(xs[6], 57) << "14:00:06, 10 columns on from the stamp's own time";
}

TEST_F(MomentTextTest, LabelsArePushedInwardsToStayWhole) {
  struct Case {
    int tickX, width, left;
  };
  const Case cases[] = {
      {200, 40, 182},  // in the middle: 18 left of its tick
      {55, 40, 50},    // would be cut at the left end
      {68, 40, 50},
      {68, 30, 50},
      {790, 40, 760},  // would be cut at the right end
      {770, 40, 752},  // 752 + 40 = 792 fits
      {30, 40, kNoRulerLabel},   // a tick not shown: its label would show cut
      {820, 40, 802},            // wholly beyond the right end: it does not show
      {10, 30, -8},              // wholly left of the shown columns
      {790 + 40, 40, 812},
      {805, 40, kNoRulerLabel},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RulerLabelLeft(c.tickX, c.width), c.left) << "tick " << c.tickX;
  }
}

}  // namespace
}  // namespace viewer
