// The plan of one export of a wall-clock stretch: whether it holds recording, where the clip
// ends, and which stretches of it the time line already tells will be silence.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "export/ArchiveTimeline.h"
#include "export/ClipPlan.h"
#include "platform/FileTime.h"

namespace clip {
namespace {

using platform::FILETIME;

constexpr int kRing = 100;

// 10:00 plus seconds.
FILETIME At(int64_t seconds) { return platform::FileTimeFromUnix(1'797'501'600LL + seconds, 0); }
constexpr int64_t kMinute = 60;

std::string Describe(const std::vector<SilentStretch>& silence) {
  std::string out;
  for (const SilentStretch& s : silence) {
    out += "[" + std::to_string((static_cast<int64_t>(s.start) - static_cast<int64_t>(At(0))) /
                                platform::kUnitsPerSecond) +
           " s, " +
           std::to_string((static_cast<int64_t>(s.end) - static_cast<int64_t>(At(0))) /
                          platform::kUnitsPerSecond) +
           " s) ";
  }
  return out;
}

TEST(StretchPlanTest, RecordingSilenceAndTheClipsEndAsTheTimeLineTellsThem) {
  // Minutes 0..6 from 10:00 on, 4 and 6 missing; an outage from 10:07; minutes 7..9 from 10:20
  // on; the live minute 10. The recording ends at 10:23.
  std::map<int, FILETIME> stamps;
  for (int m : {0, 1, 2, 3, 5}) stamps[m] = At(m * kMinute);
  for (int m : {7, 8, 9}) stamps[m] = At((m + 13) * kMinute);
  ArchiveTimeline timeline(kRing, [&](int minute) -> std::optional<FILETIME> {
    const auto it = stamps.find(minute);
    if (it == stamps.end()) return std::nullopt;
    return it->second;
  });
  timeline.Refresh(10);
  ASSERT_EQ(*timeline.NewestEnd(), At(23 * kMinute));

  struct Silence {
    int64_t start, end;  // seconds after 10:00
  };
  const struct Case {
    const char* what;
    int64_t from, to;  // seconds after 10:00
    bool holds;
    int64_t end;  // where the clip ends
    std::vector<Silence> silence;
  } cases[] = {
      {"recorded throughout", 60, 180, true, 180, {}},
      {"over a missing minute", 210, 330, true, 330, {{240, 300}}},
      {"a missing minute beside the outage is one stretch of silence", 330, 1230, true, 1230,
       {{360, 1200}}},
      {"a missing minute, then the outage", 230, 1230, true, 1230, {{240, 300}, {360, 1200}}},
      {"past the newest complete minute: the clip ends there", 1320, 1500, true, 1380, {}},
      {"inside the outage", 500, 600, false, 600, {{500, 600}}},
      {"before the recording", -3600, -1800, false, -1800, {{-3600, -1800}}},
      {"before the recording into it", -60, 60, true, 60, {{-60, 0}}},
      {"after the recording: nothing to end", 1500, 1600, false, 1500, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StretchPlan plan = PlanStretch(timeline, "", 1, At(c.from), At(c.to));
    EXPECT_EQ(plan.holdsRecording, c.holds);
    EXPECT_EQ(plan.end, At(c.end));
    EXPECT_EQ(plan.EndsEarly(), c.end < c.to);
    EXPECT_TRUE(plan.recordedTwice.empty()) << plan.recordedTwice;
    std::vector<SilentStretch> expected;
    for (const Silence& s : c.silence) expected.push_back({At(s.start), At(s.end)});
    EXPECT_EQ(plan.silence, expected) << "planned: " << Describe(plan.silence)
                                      << "expected: " << Describe(expected);
    // The pieces cover the clip from `from` to its end, sample for sample.
    EXPECT_EQ(plan.clip.Samples(), (c.end - c.from) * archive::kSamplesPerSecond);
  }
}

// A range request that starts inside the clip: the rest of the plan, from that sample on.
TEST(StretchPlanTest, SkippingSamplesLeavesTheRestOfTheClip) {
  ClipPlan plan;
  plan.ringMinutes = kRing;
  plan.pieces = {ClipPiece{true, RingPosition{kRing - 1, archive::kSamplesPerMinute - 100}, 300, 0},
                 ClipPiece{false, {}, 1000, At(0)}, ClipPiece{true, RingPosition{5, 0}, 50, 0}};
  const struct {
    int64_t skip;
    std::vector<ClipPiece> rest;
  } cases[] = {
      {0, plan.pieces},
      // Across the ring's end.
      {150, {ClipPiece{true, RingPosition{0, 50}, 150, 0}, plan.pieces[1], plan.pieces[2]}},
      {300, {plan.pieces[1], plan.pieces[2]}},
      {300 + 441, {ClipPiece{false, {}, 559, At(0) + 100'000}, plan.pieces[2]}},
      {1'340, {ClipPiece{true, RingPosition{5, 40}, 10, 0}}},
      {1'350, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip);
    const ClipPlan rest = SkipSamples(plan, c.skip);
    ASSERT_EQ(rest.pieces.size(), c.rest.size());
    for (size_t i = 0; i < c.rest.size(); ++i) {
      EXPECT_EQ(rest.pieces[i].fromRing, c.rest[i].fromRing) << i;
      EXPECT_EQ(rest.pieces[i].start, c.rest[i].start) << i;
      EXPECT_EQ(rest.pieces[i].samples, c.rest[i].samples) << i;
      EXPECT_EQ(rest.pieces[i].wallClock, c.rest[i].wallClock) << i;
    }
  }
}

}  // namespace
}  // namespace clip
