#pragma once
// Watches the short-term loudness (3 s) of every tenth for a programme that is too loud or too
// quiet: more than the tolerance above (below) the station's target for the minimum time, told
// as loudness-high (loudness-low) with the time of the first tenth out, and over at the first
// tenth back inside the tolerance. Digital silence and near-silence (below the absolute gate,
// -70 LUFS) are dead air's business: they end a loudness-low rather than extend it. Tenths
// without a full 3 s window (the first after a start) neither start nor end anything. Pure
// logic, like the dead-air detector: the caller writes the events down and tells people.
#include <cstdint>
#include <optional>
#include <vector>

#include "archive/Loudness.h"
#include "recorder/DeadAirDetector.h"

namespace recorder {

class LoudnessAlarm {
 public:
  // Off (takes nothing) unless the settings have a tolerance.
  explicit LoudnessAlarm(const archive::LoudnessSettings& settings);

  bool On() const { return on; }

  // A stretch reported open before the recorder stopped: carried on, reported once.
  void ResumeHigh(const TenthPlace& start) {
    if (on) high.Resume(start);
  }
  void ResumeLow(const TenthPlace& start) {
    if (on) low.Resume(start);
  }

  // One second: the loudness of its ten tenths and the place of its first tenth (the others a
  // tenth apart in the same minute). Events found are appended.
  void TakeSecond(const archive::SecondLoudness& second, const TenthPlace& first,
                  std::vector<DetectedEvent>& events);

  bool InHigh() const { return high.reported; }
  bool InLow() const { return low.reported; }
  const TenthPlace& HighStart() const { return high.start; }
  const TenthPlace& LowStart() const { return low.start; }

 private:
  bool on = false;
  double highAbove = 0;  // energies: above this is too loud
  double lowBelow = 0;   // below this (and at or above the gate) too quiet
  double gate = 0;
  uint32_t minimumTenths = 0;
  StretchRun high;
  StretchRun low;
};

}  // namespace recorder
