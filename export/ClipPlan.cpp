/*
 * Works out what a wall-clock export will contain, and trims or reports on the result. PlanStretch
 * fixes the end first, because the silence and the pieces are both measured up to it. SkipSamples
 * cuts the front off a piece list, and SilenceFound turns a finished copy's gaps into the same
 * kind of stretches.
 */
#include "export/ClipPlan.h"

#include <algorithm>

#include "export/RecordedMoment.h"

namespace clip {

using platform::FILETIME;
using platform::kUnitsPerSecond;

StretchPlan PlanStretch(const ArchiveTimeline& timeline, const std::string& root,
                        uint32_t loggerNumber, FILETIME from, FILETIME to) {
  StretchPlan plan;
  plan.from = from;
  plan.to = to;
  plan.end = to;
  if (const std::optional<FILETIME> newestEnd = timeline.NewestEnd(); newestEnd && to > *newestEnd) {
    // A stretch wholly after the newest minute ends at its own start, never before it.
    plan.end = std::max(from, *newestEnd);
  }
  plan.recordedTwice = RecordedTwiceRefusal(timeline, from, to);
  for (const Stretch& s : timeline.StretchesBetween(from, to)) {
    if (s.kind == Stretch::Kind::kRecorded && s.end > s.start) plan.holdsRecording = true;
  }

  // Where [from, end) has no recorded minute; an outage beside a missing run is one stretch.
  FILETIME covered = from;
  for (const Stretch& s : timeline.StretchesBetween(from, plan.end)) {
    if (s.kind != Stretch::Kind::kRecorded) continue;
    if (s.start > covered) plan.silence.push_back({covered, s.start});
    covered = std::max(covered, s.end);
  }
  if (covered < plan.end) plan.silence.push_back({covered, plan.end});
  std::vector<SilentStretch> joined;
  for (const SilentStretch& m : plan.silence) {
    // Gaps touch when the recorded stretch between them is empty: [0, 40) and [40, 100) become [0,
    // 100).
    if (!joined.empty() && m.start <= joined.back().end) {
      joined.back().end = std::max(joined.back().end, m.end);
    } else {
      joined.push_back(m);
    }
  }
  plan.silence = std::move(joined);

  plan.clip = PlanForTime(timeline, root, loggerNumber, from, plan.end);
  return plan;
}

ClipPlan SkipSamples(const ClipPlan& plan, int64_t skip) {
  ClipPlan rest = plan;
  rest.pieces.clear();
  for (ClipPiece p : plan.pieces) {
    // Skipping 150 samples of pieces 100 and 200 long drops the first and leaves 150 of the
    // second.
    if (skip >= p.samples) {
      skip -= p.samples;
      continue;
    }
    if (skip > 0) {
      // A ring piece starts at a minute and sample, so the offset carries into later minutes and
      // wraps at the ring's size; others move by time.
      if (p.fromRing) {
        const int64_t at = p.start.sample + skip;
        p.start.minute = RingValue::Normalise(int64_t{p.start.minute} + at / kSamplesPerMinute,
                                              plan.ringMinutes);
        p.start.sample = at % kSamplesPerMinute;
      } else {
        p.wallClock += static_cast<FILETIME>(skip) * kUnitsPerSecond / kSamplesPerSecond;
      }
      p.samples -= skip;
      skip = 0;
    }
    rest.pieces.push_back(p);
  }
  return rest;
}

std::vector<SilentStretch> SilenceFound(const ClipResult& result) {
  std::vector<SilentStretch> found;
  for (const MissingStretch& m : result.missing) {
    // Multiplied before dividing, so fractions of a second are kept.
    const FILETIME length = static_cast<FILETIME>(m.samples) * kUnitsPerSecond / kSamplesPerSecond;
    found.push_back({m.wallClock, m.wallClock + length});
  }
  return found;
}

}  // namespace clip
