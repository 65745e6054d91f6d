// The plan of a wall-clock stretch over minute stamps as a live recorder leaves them: a
// millisecond or so off 60 s from one minute to the next.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "export/ArchiveTimeline.h"
#include "export/ClipCopy.h"
#include "platform/FileTime.h"

namespace clip {
namespace {

using platform::FILETIME;

constexpr FILETIME kMs = platform::kUnitsPerSecond / 1'000;
constexpr int kRing = 100;
constexpr int64_t kRate = archive::kSamplesPerSecond;

FILETIME At(int64_t seconds) { return platform::FileTimeFromUnix(1'797'501'600LL + seconds, 0); }

int64_t SilenceIn(const ClipPlan& plan) {
  int64_t n = 0;
  for (const ClipPiece& p : plan.pieces) n += p.fromRing ? 0 : p.samples;
  return n;
}

// The ring samples a plan reads, as (minute × samples a minute + sample) of each one, in order.
std::vector<int64_t> RingSamplesOf(const ClipPlan& plan) {
  std::vector<int64_t> out;
  for (const ClipPiece& p : plan.pieces) {
    if (!p.fromRing) continue;
    out.push_back(int64_t{p.start.minute} * archive::kSamplesPerMinute + p.start.sample);
    out.push_back(p.samples);
  }
  return out;
}

TEST(ClipPlanTest, JitteredStampsGiveConsecutiveRecordedSamplesAndNoOutage) {
  // Minutes 0..19 from 10:00 on, live minute 20; each step 60 s plus the jitter's pattern (ms).
  const struct {
    const char* name;
    std::vector<int> jitter;  // repeated over the steps
  } patterns[] = {{"+1 ms", {1}}, {"-1 ms", {-1}}, {"+1/-1 ms", {1, -1}}, {"+1/+1/-1 ms", {1, 1, -1}},
                  {"+3 ms", {3}}};
  const struct {
    const char* name;
    int64_t from, to;  // seconds after 10:00
    bool toTheEnd;     // the clip reaches the recording's end
  } spans[] = {{"10 s inside a minute", 70, 80, false},
               {"10 s across a boundary", 115, 125, false},
               {"5 minutes across 5 boundaries", 30, 330, false},
               {"from a boundary to the next", 120, 180, false},
               {"to the newest recording's end", 1'000, 1'200, true},
               {"the whole recording", 0, 1'200, true}};
  for (const auto& pattern : patterns) {
    std::map<int, FILETIME> stamps;
    FILETIME t = At(0);
    for (int m = 0; m < 20; ++m) {
      stamps[m] = t;
      t += 60 * platform::kUnitsPerSecond +
           pattern.jitter[static_cast<size_t>(m) % pattern.jitter.size()] * static_cast<int64_t>(kMs);
    }
    ArchiveTimeline timeline(kRing, [&](int minute) -> std::optional<FILETIME> {
      const auto it = stamps.find(minute);
      if (it == stamps.end()) return std::nullopt;
      return it->second;
    });
    timeline.Refresh(20);
    ASSERT_EQ(timeline.Stretches().size(), 1u) << pattern.name << ": not one stretch";
    for (const auto& span : spans) {
      SCOPED_TRACE(std::string(pattern.name) + ", " + span.name);
      const FILETIME from = At(span.from);
      const FILETIME to = span.toTheEnd ? *timeline.NewestEnd() : At(span.to);
      const ClipPlan plan = PlanForTime(timeline, "", 1, from, to);
      EXPECT_EQ(SilenceIn(plan), 0) << "recorded time planned as silence (an outage that is not there)";
      ASSERT_EQ(plan.pieces.size(), 1u) << "the recorded samples are not read as one run";
      const ClipPiece& piece = plan.pieces.front();
      // It starts where the start's own minute stamp puts it.
      const Location start = timeline.Locate(from);
      EXPECT_EQ(piece.start, start.position);
      const int64_t nominal = static_cast<int64_t>((to - from) * kRate / platform::kUnitsPerSecond);
      if (span.toTheEnd) {
        // Every sample up to the newest recording's end, whatever the stamps add up to.
        const int64_t untilEnd = int64_t{20} * archive::kSamplesPerMinute -
                                 (int64_t{start.position.minute} * archive::kSamplesPerMinute +
                                  start.position.sample);
        EXPECT_EQ(piece.samples, std::min(untilEnd, nominal));
      } else {
        EXPECT_EQ(piece.samples, nominal) << "the clip does not have the asked length";
      }
    }
  }
}

TEST(ClipPlanTest, AGapOfHalfASecondOrMoreIsAnOutageAndShorterOnesAreNot) {
  // Minutes 0..4 in step, then minute 5 stamped `gap` late (an outage only past 1 s off step in
  // the time line; in a clip, silence only from half a second on).
  for (const FILETIME gapMs : {FILETIME{1'200}, FILETIME{3'000}}) {
    SCOPED_TRACE(std::to_string(gapMs) + " ms");
    std::map<int, FILETIME> stamps;
    for (int m = 0; m < 5; ++m) stamps[m] = At(60 * m);
    for (int m = 5; m < 8; ++m) stamps[m] = At(60 * m) + gapMs * kMs;
    ArchiveTimeline timeline(kRing, [&](int minute) -> std::optional<FILETIME> {
      const auto it = stamps.find(minute);
      if (it == stamps.end()) return std::nullopt;
      return it->second;
    });
    timeline.Refresh(8);
    const ClipPlan plan = PlanForTime(timeline, "", 1, At(290), At(310));
    EXPECT_EQ(SilenceIn(plan), static_cast<int64_t>(gapMs * kMs * kRate / platform::kUnitsPerSecond));
    EXPECT_EQ(plan.Samples(), 20 * kRate);
    EXPECT_EQ(RingSamplesOf(plan).front(), 4 * archive::kSamplesPerMinute + 50 * kRate);
  }
}

}  // namespace
}  // namespace clip
