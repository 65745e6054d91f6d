/*
 * Compares the short-term loudness of each tenth with two limits and drives one run for too loud
 * and one for too quiet, which append their events to the caller's list.
 */
#include "recorder/LoudnessAlarm.h"

#include <algorithm>
#include <cmath>

namespace recorder {
namespace {

using archive::EventKind;

}  // namespace

LoudnessAlarm::LoudnessAlarm(const archive::LoudnessSettings& s) {
  if (!s.tolerance) return;
  on = true;
  // Limits are converted to energies once, so TakeSecond compares directly. Target -23 with
  // tolerance 2 gives limits at -21 and -25 LUFS.
  highAbove = archive::LufsToEnergy(s.target + *s.tolerance);
  lowBelow = archive::LufsToEnergy(s.target - *s.tolerance);
  gate = archive::LufsToEnergy(archive::kAbsoluteGateLufs);
  minimumTenths = static_cast<uint32_t>(
      std::max(1L, std::lround(s.minutes * archive::kTenthsPerMinute)));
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
    // A value exactly on a limit counts as inside. The opposite run is ended before this one is
    // extended, so its end precedes a new start in the list.
    if (e > highAbove) {
      low.End(place, EventKind::kLoudnessLowEnd, events);
      high.Extend(place, minimumTenths, EventKind::kLoudnessHighStart, events);
    } else if (e < lowBelow && e >= gate) {
      high.End(place, EventKind::kLoudnessHighEnd, events);
      low.Extend(place, minimumTenths, EventKind::kLoudnessLowStart, events);
    } else {
      high.End(place, EventKind::kLoudnessHighEnd, events);
      low.End(place, EventKind::kLoudnessLowEnd, events);
    }
  }
}

}  // namespace recorder
