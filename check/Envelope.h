#pragma once
// The level of a logger's audio a tenth of a second at a time, placed by wall-clock time: what
// the on-air check compares. The recorder writes the level of every tenth into the minute peak
// file as each second is recorded, so the envelope of a logger is known up to its last complete
// second without decoding any audio, and the comparison follows the recorders closely.
#include <cstdint>
#include <deque>
#include <limits>

#include "archive/PeakFiles.h"
#include "platform/FileTime.h"

namespace check {

// A tenth the archive has no audio for.
constexpr float kNotRecorded = std::numeric_limits<float>::quiet_NaN();
// The quietest level a peak entry can tell (its high byte 0): a tenth at or below it is silent.
constexpr float kFloorDb = -48.2f;

// The wall-clock tenth an instant falls in: tenths since 1601, the FILETIME epoch.
inline int64_t WallTenth(platform::FILETIME t) {
  return static_cast<int64_t>(t / platform::kUnitsPerTenth);
}
inline platform::FILETIME TenthTime(int64_t tenth) {
  return static_cast<platform::FILETIME>(tenth) * platform::kUnitsPerTenth;
}

// The level of one peak entry in dB below full scale: the larger of its maximum and minimum.
float LevelOf(const archive::PeakEntry& entry);

// Levels by wall-clock tenth over a window that moves on as the recording does.
class Envelope {
 public:
  // [First(), End()): the tenths held; At() is kNotRecorded for the others.
  int64_t First() const { return first_; }
  int64_t End() const { return first_ + static_cast<int64_t>(levels_.size()); }
  float At(int64_t tenth) const {
    if (tenth < first_ || tenth >= End()) return kNotRecorded;
    return levels_[static_cast<size_t>(tenth - first_)];
  }
  // Sets a tenth; the tenths between the end and it are not recorded. A tenth before First()
  // is dropped.
  void Put(int64_t tenth, float level);
  // Forgets what lies before the tenth.
  void DropBefore(int64_t tenth);

 private:
  int64_t first_ = 0;
  std::deque<float> levels_;
};

}  // namespace check
