#pragma once
// Peaks of a stretch of wall-clock time at a given number of columns, read from the peak files
// of the level whose entries fit the columns (tenth, second, 6 s or 144 s entries), never from
// the audio. At the viewer's spans with 600 columns each column is one entry of the file the
// viewer draws; with fewer or more columns an entry is shared or columns take the maximum and
// minimum of the entries they cover.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/PeakFiles.h"
#include "platform/FileTime.h"

namespace web {

// Where a wall-clock instant lies in the ring: the minute index and the offset into that
// minute in 100-ns units.
struct RingSpot {
  uint32_t minute = 0;
  uint64_t offset = 0;
};
// The spots of many instants (given in rising order) in one look at the time line: nullopt for
// an instant that no recorded minute holds.
using Locator =
    std::function<std::vector<std::optional<RingSpot>>(const std::vector<platform::FILETIME>&)>;

// The archive's four levels (archive/PeakFiles.h: their files, entry lengths and addresses).
using archive::PeakLevel;

// The coarsest level whose entry is not longer than one column (the finest when columns are
// shorter than a tenth).
PeakLevel LevelFor(uint64_t columnUnits);

struct PeakColumn {
  bool recorded = false;  // false: no recorded minute in this column (an outage or the future)
  int8_t max = 0;         // of the first channel (the recorder writes the same into both)
  int8_t min = 0;
};

struct PeakAnswer {
  PeakLevel level = PeakLevel::kMinute;
  std::vector<PeakColumn> columns;
};

// columns > 0 and to > from are the caller's to check.
PeakAnswer ReadPeaks(const std::string& root, int logger, const Locator& locate,
                     platform::FILETIME from, platform::FILETIME to, int columns);

}  // namespace web
