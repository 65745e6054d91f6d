#include "recorder/LoudnessAlarm.h"

#include <algorithm>
#include <cmath>

namespace recorder {
namespace {

using archive::EventKind;

uint32_t CarriedTenths(platform::FILETIME units) {
  return static_cast<uint32_t>((units + platform::kUnitsPerTenth / 2) / platform::kUnitsPerTenth);
}

}  // namespace

LoudnessAlarm::LoudnessAlarm(const archive::LoudnessSettings& s) {
  if (!s.tolerance) return;
  on = true;
  highAbove = archive::LufsToEnergy(s.target + *s.tolerance);
  lowBelow = archive::LufsToEnergy(s.target - *s.tolerance);
  gate = archive::LufsToEnergy(archive::kAbsoluteGateLufs);
  minimumTenths = static_cast<uint32_t>(
      std::max(1L, std::lround(s.minutes * archive::kTenthsPerMinute)));
}

void LoudnessAlarm::Resume(Run& run, const TenthPlace& start) {
  if (!on) return;
  run = Run{true, true, true, start, 0, 0};
}

void LoudnessAlarm::TakeSecond(const archive::SecondLoudness& second, const TenthPlace& first,
                               std::vector<DetectedEvent>& events) {
  if (!on) return;
  for (int k = 0; k < archive::kTenthsPerSecond; ++k) {
    const archive::LoudnessTenth& t = second[k];
    if (!t.HasShortTerm()) continue;
    const TenthPlace place{first.minuteIndex, first.tenth + k,
                           first.utc + static_cast<platform::FILETIME>(k) * platform::kUnitsPerTenth};
    const double e = t.shortTerm;
    if (e > highAbove) {
      End(low, place, EventKind::kLoudnessLowEnd, events);
      Extend(high, place, EventKind::kLoudnessHighStart, events);
    } else if (e < lowBelow && e >= gate) {
      End(high, place, EventKind::kLoudnessHighEnd, events);
      Extend(low, place, EventKind::kLoudnessLowStart, events);
    } else {
      End(high, place, EventKind::kLoudnessHighEnd, events);
      End(low, place, EventKind::kLoudnessLowEnd, events);
    }
  }
}

void LoudnessAlarm::Extend(Run& run, const TenthPlace& place, EventKind startKind,
                           std::vector<DetectedEvent>& events) {
  if (!run.active) run = Run{true, false, false, place, 0, 0};
  if (run.resumed) {
    run.carried = place.utc > run.start.utc ? place.utc - run.start.utc : 0;
    run.resumed = false;
  }
  run.tenths += 1;
  if (!run.reported && run.tenths >= minimumTenths) {
    run.reported = true;
    events.push_back({startKind, run.start, run.tenths, run.start});
  }
}

void LoudnessAlarm::End(Run& run, const TenthPlace& place, EventKind endKind,
                        std::vector<DetectedEvent>& events) {
  if (!run.active) return;
  if (run.resumed) {
    run.carried = place.utc > run.start.utc ? place.utc - run.start.utc : 0;
    run.resumed = false;
  }
  if (run.reported) {
    events.push_back({endKind, place, CarriedTenths(run.carried) + run.tenths, run.start});
  }
  run = Run{};
}

}  // namespace recorder
