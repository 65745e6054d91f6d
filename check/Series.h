#pragma once
// The on-air check over a stretch of the recording after the fact, minute by minute: what
// `velmora2ctl check` prints and the web page draws under the checked logger's waveform. The
// same judgement as velmora2-check's, run again from the peak files, so that the series is
// there whether or not the checker ran.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "check/Matcher.h"
#include "platform/FileTime.h"

namespace check {

struct MinuteCheck {
  platform::FILETIME start = 0;  // the wall-clock minute
  int matched = 0, different = 0, repeated = 0, silent = 0, unrecorded = 0;  // seconds
  bool inMismatch = false;       // a told mismatch covers part of it
  std::optional<double> delaySeconds;  // the mean delay over its matched seconds
  // "match", "DIFFERENT", "repeat", "silent" or "not recorded".
  const char* State() const;
};

struct SeriesLoggers {
  std::string root;
  int logger = 0;
  int ringMinutes = 0;
  int referenceRingMinutes = 0;
  CheckSettings check;
};

struct Series {
  std::vector<MinuteCheck> minutes;
  std::vector<Finding> findings;  // the mismatches and repeats found in the stretch
};

// [from, to), judged from a warm-up before `from` on.
Series CheckSeries(const SeriesLoggers& loggers, platform::FILETIME from, platform::FILETIME to);

}  // namespace check
