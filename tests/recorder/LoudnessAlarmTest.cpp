// The loudness alarm on made-up short-term loudness: when it starts, when it ends, what it
// leaves alone.
#include "recorder/LoudnessAlarm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using archive::EventKind;
using recorder::DetectedEvent;
using recorder::LoudnessAlarm;
using recorder::TenthPlace;

// FILETIME counts in steps of 100 ns, so a tenth of a second is 1,000,000 of them.
constexpr platform::FILETIME kTenth = 1'000'000;
constexpr double kNone = 1e9;  // a tenth without a full 3 s window

// Short-term loudness per tenth (LUFS; kNone: no value), fed a second at a time from minute 7.
std::vector<DetectedEvent> Feed(LoudnessAlarm& alarm, const std::vector<double>& lufs,
                                int firstTenth = 0) {
  std::vector<DetectedEvent> events;
  // TakeSecond takes whole seconds, so a list that is not a multiple of ten is filled up with
  // tenths on target. Such filling would end a stretch still open at the end of the list.
  std::vector<double> padded = lufs;
  while (padded.size() % 10 != 0) padded.push_back(-23.0);
  for (size_t s = 0; s < padded.size() / 10; ++s) {
    archive::SecondLoudness second;
    for (int k = 0; k < 10; ++k) {
      // The exact comparison holds because kNone is passed through the lists unchanged, never
      // calculated.
      const double v = padded[s * 10 + k];
      second[k].shortTerm = v == kNone ? archive::kNoEnergy
                                       : static_cast<float>(archive::LufsToEnergy(v));
    }
    const int tenth = firstTenth + static_cast<int>(s) * 10;
    // The minute stays 7 however long the feed is, so tenth runs on past 599 and counts from the
    // start of the feed. The time advances in step with it.
    alarm.TakeSecond(second, TenthPlace{7, tenth, 1'000'000'000 + tenth * kTenth}, events);
  }
  return events;
}

std::vector<double> Tenths(std::initializer_list<std::pair<int, double>> parts) {
  std::vector<double> v;
  for (const auto& [tenths, value] : parts) v.insert(v.end(), tenths, value);
  return v;
}

// With a target of -23 and a tolerance of 3, levels from -26 to -20 are inside. The minimum is in
// minutes: 0.1 is 60 tenths.
archive::LoudnessSettings Settings(double tolerance, double minutes) {
  archive::LoudnessSettings s;
  s.target = -23.0;
  s.tolerance = tolerance;
  s.minutes = minutes;
  return s;
}

// A start is placed where the stretch began, not where the minimum was reached, and its length is
// the minimum. An end is placed at the first tenth back, with the length of the whole stretch.
struct Expected {
  EventKind kind;
  int tenth;
  uint32_t length;
};

// In the last case the loud tenths 30 to 69 and 100 to 129 make one stretch: the gap between them
// is not counted, so the length is 40 + 30 = 70, though the end lies 100 tenths after the start.
TEST(LoudnessAlarmTest, StartsAfterTheMinimumOutsideTheToleranceAndEndsAtTheFirstTenthBack) {
  const struct {
    const char* name;
    std::vector<double> lufs;
    std::vector<Expected> expected;
  } cases[] = {
      {"loud for exactly the minimum (0.1 min = 60 tenths)",
       Tenths({{20, -23}, {60, -15}, {20, -23}}),
       {{EventKind::kLoudnessHighStart, 20, 60}, {EventKind::kLoudnessHighEnd, 80, 60}}},
      {"loud a tenth short of it", Tenths({{20, -23}, {59, -15}, {21, -23}}), {}},
      {"the tolerance itself is inside", Tenths({{10, -23}, {100, -20}, {10, -33}}),
       {}},
      {"quiet, then loud at once: one ends where the other begins",
       Tenths({{10, -23}, {70, -30}, {70, -16}, {10, -23}}),
       {{EventKind::kLoudnessLowStart, 10, 60},
        {EventKind::kLoudnessLowEnd, 80, 70},
        {EventKind::kLoudnessHighStart, 80, 60},
        {EventKind::kLoudnessHighEnd, 150, 70}}},
      {"silence under the absolute gate ends a quiet stretch and starts none",
       Tenths({{70, -30}, {200, -90}, {10, -23}}),
       {{EventKind::kLoudnessLowStart, 0, 60}, {EventKind::kLoudnessLowEnd, 70, 70}}},
      {"tenths without a full window neither start, extend nor end",
       Tenths({{30, kNone}, {40, -15}, {30, kNone}, {30, -15}, {10, -23}}),
       {{EventKind::kLoudnessHighStart, 30, 60}, {EventKind::kLoudnessHighEnd, 130, 70}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new alarm for each case, so that no stretch is carried into the next.
    LoudnessAlarm alarm(Settings(3.0, 0.1));
    const std::vector<DetectedEvent> events = Feed(alarm, c.lufs);
    // Fatal on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(events.size(), c.expected.size());
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, c.expected[i].kind) << i;
      EXPECT_EQ(events[i].place.tenth, c.expected[i].tenth) << i;
      EXPECT_EQ(events[i].lengthTenths, c.expected[i].length) << i;
    }
  }
}

TEST(LoudnessAlarmTest, OffWithoutAToleranceAndCarriedOnOverARestart) {
  archive::LoudnessSettings off;
  LoudnessAlarm none(off);
  EXPECT_FALSE(none.On());
  EXPECT_TRUE(Feed(none, Tenths({{1000, -5}})).empty());

  // Reported open before the restart, 30 s before the first tenth after it: told no second
  // time, and its end counts from its start.
  LoudnessAlarm alarm(Settings(3.0, 1.0));
  // Without this the 20 loud tenths would tell nothing, being far short of the 600 that 1.0 minute
  // asks for.
  alarm.ResumeHigh(TenthPlace{6, 0, 1'000'000'000 - 300 * kTenth});
  const std::vector<DetectedEvent> events = Feed(alarm, Tenths({{30, kNone}, {20, -12}, {10, -23}}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::kLoudnessHighEnd);
  EXPECT_EQ(events[0].place.tenth, 50);
  // Counted by time from the resumed start: 300 tenths before the feed, 30 without a value and 20
  // loud make 350.
  EXPECT_EQ(events[0].lengthTenths, 350u) << "30 s before the restart and the 20 tenths after it";
}

}  // namespace
