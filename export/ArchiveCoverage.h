#pragma once
// How much of a stretch of wall-clock time a logger recorded, hour by hour and day by day, and
// why the rest is missing: the answer to "did we record everything last month?".
//
// Built on the archive time line (its recorded stretches, missing minutes and outages) and the
// events file; every piece of time in the report is one of:
// - recorded: audio of a complete minute file;
// - outage: the recorder was not running (no minute slot at all: stopped, machine off);
// - lost: the input delivered nothing (a sound card that vanished, a stream that went silent),
//   from the recorder's input-lost to its input-back; an outage or a missing minute that such a
//   loss touches counts whole as lost, and recorded silence in its place as lost;
// - disk: minutes the recorder could not write (a full disk, a read-only archive), by its
//   archive-lost lines; a missing or damaged minute that one touches counts whole;
// - damaged or missing minute: a slot inside the recording without a file or a stamp, or whose
//   file is not complete (cut short, an empty file, no minute file at all);
// - not counted: before the archive's oldest recorded minute, the minute being recorded, the
//   future, and the time a forward clock step skipped (nothing was missed there).
// The share recorded is recorded / counted time. A gap is one run of one cause: a gap across an
// hour's or a day's end counts in each row it touches, once in the whole.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileTime.h"

namespace clip {

class ArchiveTimeline;

enum class GapCause { kOutage, kLost, kDisk, kDamaged };
constexpr int kGapCauses = 4;
// "outage", "lost", "disk", "damaged": a cause as the answers name it.
const char* GapCauseName(GapCause cause);

struct GapTotal {
  int count = 0;
  platform::FILETIME length = 0;
};

struct CoverageRow {
  platform::FILETIME start = 0;
  platform::FILETIME end = 0;
  platform::FILETIME counted = 0;   // the row's time that the share is taken of
  platform::FILETIME recorded = 0;
  std::array<GapTotal, kGapCauses> gaps{};
  platform::FILETIME deadAir = 0;   // silence stretches inside recorded time
  // recorded / counted; nullopt when nothing of the row is counted.
  std::optional<double> Share() const;
  const GapTotal& Gap(GapCause cause) const { return gaps[static_cast<size_t>(cause)]; }
};

struct CoverageReport {
  CoverageRow whole;
  std::vector<CoverageRow> days;   // local days
  std::vector<CoverageRow> hours;  // local clock hours
};

// [from, to) of the logger's archive as it stands at `now`.
CoverageReport MeasureCoverage(const ArchiveTimeline& timeline, const std::string& root,
                               int logger, platform::FILETIME from, platform::FILETIME to,
                               platform::FILETIME now);

// The next local midnight after `when`'s day starts (days of 23 and 25 hours included).
platform::FILETIME LocalDayStart(platform::FILETIME when);
platform::FILETIME NextLocalDay(platform::FILETIME dayStart);

}  // namespace clip
