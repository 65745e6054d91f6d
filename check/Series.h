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
#include "export/Json.h"
#include "platform/Configuration.h"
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

// The check a logger's configuration asks for (check_against, check_max_delay, check_seconds):
// nullopt when it has no check_against, or (with *error: "FILE:LINE: ...") when the keys are
// wrong; *error stays empty for a logger that is not checked.
std::optional<CheckSettings> ReadCheckSettings(const platform::Configuration& forLogger,
                                               int logger, std::string* error);

// The series as JSON, the same for velmora2ctl check --json and the web server's /api/check:
// "minutes" (start, state, delaySeconds, the seconds of each verdict) and "findings" (kind,
// time, lengthSeconds, delaySeconds), inside the object the caller has begun.
void WriteSeriesJson(clip::JsonWriter& json, const Series& series);

// "mismatch-start", "mismatch-end" or "repeat".
const char* FindingName(archive::EventKind kind);

}  // namespace check
