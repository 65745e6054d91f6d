#pragma once
// The loudness of a stretch of the archive, by wall-clock time: its integrated loudness,
// loudness range and true peak, optionally minute by minute or hour by hour, and the series of
// short-term loudness a page draws. Computed from the minutes' loudness files (the recorder's
// measurement, gated here over exactly the tenths of the stretch); a minute without a valid
// loudness file is measured again from its audio, and said so. The minute being recorded is
// never read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/Loudness.h"
#include "platform/FileTime.h"

namespace clip {

class ArchiveTimeline;

enum class LoudnessRows { kNone, kMinute, kHour };

struct LoudnessRow {
  platform::FILETIME start = 0;  // the minute's stamp, or the local hour's start
  platform::FILETIME end = 0;
  archive::LoudnessFigures figures;
  std::optional<double> maxShortTerm;  // LUFS
  std::optional<double> maxMomentary;
  int minutes = 0;           // recorded minutes that have tenths in the row
  int measuredAgain = 0;     // of those, measured again from the audio
  int unreadable = 0;        // recorded minutes whose audio could not be read either
  int notStored = 0;         // recorded minutes left out, without a valid loudness file
};

// Whether a minute without a valid loudness file is measured again from its audio (about a
// tenth of a second a minute) or left out (a page drawing a day at once).
enum class MeasureAgain { kYes, kNo };

struct StretchLoudness {
  LoudnessRow whole;
  std::vector<LoudnessRow> rows;  // in time order; only rows with recorded audio
};

// [from, to) of the archive's recording, as the time line maps it.
StretchLoudness MeasureStretch(const ArchiveTimeline& timeline, const std::string& root,
                               int logger, platform::FILETIME from, platform::FILETIME to,
                               LoudnessRows rows = LoudnessRows::kNone,
                               MeasureAgain again = MeasureAgain::kYes);

// The short-term loudness of [from, to) in `columns` equal steps: each point the loudness of the
// short-term values in its step (their mean energy), none where nothing was recorded.
struct LoudnessPoint {
  platform::FILETIME start = 0;
  std::optional<double> shortTerm;  // LUFS
};
std::vector<LoudnessPoint> ShortTermSeries(const ArchiveTimeline& timeline,
                                           const std::string& root, int logger,
                                           platform::FILETIME from, platform::FILETIME to,
                                           int columns, MeasureAgain again = MeasureAgain::kYes);

// The start of the local clock hour that holds `when`.
platform::FILETIME LocalHourStart(platform::FILETIME when);

// "-23.1" with one decimal; "-inf" without a value.
std::string FormatLoudness(const std::optional<double>& value);

}  // namespace clip
