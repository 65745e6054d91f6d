#pragma once
// Watches the recorded audio, one tenth of a second at a time, for what a station must hear
// about at once: dead air (every tenth below a threshold for a minimum time, over at the first
// tenth above it), a stuck level (one sample value held, as a dead digital input gives) and
// sustained clipping (many full-scale tenths within a minute). Pure logic: it takes the levels
// the peak pass computes and says which events happened where; the caller writes them down and
// tells people.
//
// It follows the audio, not the clock: a minute boundary, the ring's end, a restart or a gap
// in the capture neither starts nor ends anything by itself. A stretch already reported open
// before a restart is carried on with Resume, so it is reported once.
#include <cstdint>
#include <deque>
#include <vector>

#include "archive/EventLog.h"
#include "archive/PeakFiles.h"
#include "platform/FileTime.h"

namespace recorder {

struct DeadAirSettings {
  double silenceThresholdDb = -50.0;  // dBFS; a tenth whose peak is below it is silent
  double silenceSeconds = 10.0;       // minimum length of dead air, and of a stuck level
  bool stuckLevel = false;            // report a held sample value
  int clippingTenthsPerMinute = 0;    // full-scale tenths within 60 s that are reported; 0: off
};

// Where a tenth is: its minute, its tenth within that minute and its wall-clock time.
struct TenthPlace {
  uint32_t minuteIndex = 0;
  int tenth = 0;
  platform::FILETIME utc = 0;
};

struct DetectedEvent {
  archive::EventKind kind = archive::EventKind::kSilenceStart;
  // The first silent (stuck, full-scale) tenth for a start or a clipping event; the first
  // tenth that ends the stretch for an end.
  TenthPlace place;
  // The length so far: the minimum on a start, the whole stretch on an end, from the first to
  // the last full-scale tenth counted on a clipping event. In tenths.
  uint32_t lengthTenths = 0;
  // The first tenth of the stretch (the same as `place` but on an end).
  TenthPlace since;
};

// A run of tenths of one kind (silent, stuck at one value, too loud, too quiet): reported once
// it reaches the minimum, over at the first tenth that is not of its kind. One carried over a
// restart counts its length from its start, the time the recorder was stopped included.
struct StretchRun {
  bool active = false;
  bool reported = false;
  bool resumed = false;         // carried over a restart; the gap is measured at the next tenth
  TenthPlace start;
  platform::FILETIME carried = 0;  // the part before a restart, in 100-ns units
  uint32_t tenths = 0;

  // A stretch reported open before the restart.
  void Resume(const TenthPlace& from) { *this = StretchRun{true, true, true, from, 0, 0}; }
  // One more tenth of the kind; the start event once the run reaches minimumTenths.
  void Extend(const TenthPlace& place, uint32_t minimumTenths, archive::EventKind startKind,
              std::vector<DetectedEvent>& events);
  // A tenth not of the kind: the end event when the run was reported.
  void End(const TenthPlace& place, archive::EventKind endKind, std::vector<DetectedEvent>& events);
};

class DeadAirDetector {
 public:
  explicit DeadAirDetector(const DeadAirSettings& settings);

  // A stretch that was reported open before the recorder stopped. It goes on while the audio
  // after the restart stays silent (stuck) and ends at the first tenth that is not; its
  // length counts from its start, the time the recorder was stopped included.
  void ResumeSilence(const TenthPlace& start);
  void ResumeStuck(const TenthPlace& start);

  // One second of audio: the levels of its ten tenths, how many of its samples the device
  // recorded (the rest of the buffer is a gap: it counts neither as silence nor as sound), and
  // the place of its first tenth (the others follow it a tenth apart, in the same minute).
  // Events found are appended to `events`.
  void TakeSecond(const archive::TenthLevels& levels, uint32_t recordedSamples,
                  const TenthPlace& first, std::vector<DetectedEvent>& events);

  bool InSilence() const { return silence.reported; }
  bool InStuck() const { return stuck.reported; }
  // The start of the reported silence (meaningful while InSilence()).
  const TenthPlace& SilenceStart() const { return silence.start; }

  // The threshold as a peak value: a tenth is silent when max(|max|, |min|) is below it.
  int ThresholdPeak() const { return thresholdPeak; }

 private:
  using Run = StretchRun;

  void TakeTenth(const archive::TenthLevel& level, bool complete, const TenthPlace& place,
                 std::vector<DetectedEvent>& events);
  void TakeClipping(bool fullScale, const TenthPlace& place, std::vector<DetectedEvent>& events);

  DeadAirSettings settings;
  int thresholdPeak = 0;
  uint32_t minimumTenths = 0;

  Run silence;
  Run stuck;
  int stuckValue = 0;
  bool stuckValueKnown = false;

  // Full-scale tenths among the last 600 recorded tenths, oldest first, with their sequence
  // numbers; cleared when an event reports them.
  struct FullScaleTenth {
    uint64_t sequence;
    TenthPlace place;
  };
  std::deque<FullScaleTenth> fullScale;
  uint64_t sequence = 0;   // recorded tenths taken
  uint64_t countFrom = 0;  // full-scale tenths before this one were reported already
};

}  // namespace recorder
