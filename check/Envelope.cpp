#include "check/Envelope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace check {

float LevelOf(const archive::PeakEntry& entry) {
  const int high = std::max({std::abs(int{entry.max1}), std::abs(int{entry.min1}),
                             std::abs(int{entry.max2}), std::abs(int{entry.min2})});
  // The high byte keeps 128 steps of full scale; half a step stands for the byte 0.
  return 20.0f * std::log10((static_cast<float>(high) + 0.5f) / 128.0f);
}

void Envelope::Put(int64_t tenth, float level) {
  if (levels_.empty()) {
    first_ = tenth;
    levels_.push_back(level);
    return;
  }
  if (tenth < first_) return;
  // A jump far ahead (an outage of days) starts the window anew instead of filling the gap.
  constexpr int64_t kLongestGap = 3 * 3600 * 10;
  if (tenth - End() > kLongestGap) {
    levels_.clear();
    first_ = tenth;
    levels_.push_back(level);
    return;
  }
  while (End() <= tenth) levels_.push_back(kNotRecorded);
  levels_[static_cast<size_t>(tenth - first_)] = level;
}

void Envelope::DropBefore(int64_t tenth) {
  while (!levels_.empty() && first_ < tenth) {
    levels_.pop_front();
    ++first_;
  }
  if (levels_.empty() && first_ < tenth) first_ = tenth;
}

}  // namespace check
