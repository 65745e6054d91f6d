#pragma once
// Peak files: arrays of 600 four-byte entries (max, min of two channels, signed 8-bit) at four
// time resolutions beside the minute files.
#include <array>
#include <iterator>
#include <optional>
#include <cstdint>
#include <string>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "platform/File.h"
#include "platform/FileTime.h"

namespace archive {

struct PeakEntry {
  int8_t max1 = 0, min1 = 0, max2 = 0, min2 = 0;
  friend bool operator==(const PeakEntry&, const PeakEntry&) = default;
};
static_assert(sizeof(PeakEntry) == 4);

using TenthEntries = std::array<PeakEntry, kTenthsPerSecond>;
using PeakBlockEntries = std::array<PeakEntry, kEntriesPerFile>;

// The full-resolution maximum and minimum of one tenth, before they are cut to the high byte
// of a peak entry. max == min means every sample of the tenth had that value.
struct TenthLevel {
  int16_t max = 0;
  int16_t min = 0;
};
using TenthLevels = std::array<TenthLevel, kTenthsPerSecond>;

// One pass over a one-second buffer: the ten tenths' levels, each over 4,410 samples. Always
// reads all 44,100 samples, whatever was recorded into the buffer.
TenthLevels ComputeTenthLevels(const int16_t* samples);
// The peak entries of those levels: the high byte of each maximum and minimum.
TenthEntries TenthEntriesOf(const TenthLevels& levels);
// Both steps at once, for callers that need only the entries.
TenthEntries ComputeTenthEntries(const int16_t* samples);

// The recorder's four open peak files. Each is opened with write access and read sharing; a
// file that failed to open is skipped until the next minute boundary tries it again.
class PeakFileWriter {
 public:
  PeakFileWriter() = default;
  ~PeakFileWriter();
  PeakFileWriter(const PeakFileWriter&) = delete;
  PeakFileWriter& operator=(const PeakFileWriter&) = delete;

  // Start-up in mid-span: minute file created anew; ten-minute, hour and day files opened
  // without truncation and positioned at (minute mod 10) * 240, minute * 40 and
  // ((hour * 60 + minute) * 60 / 144) * 4.
  void OpenAtStartUp(const std::string& root, int logger, int daySlot, int hour, int minute);
  // Minute boundary: the files due for the new minute (minute always; ten-minute when minute is
  // a multiple of 10; hour when minute is 0; day when hour and minute are 0), from offset 0.
  // A coarser file that is not due but was deleted meanwhile, or could not be opened, is opened
  // again at the place of the new minute's first entry, as at start-up.
  void OpenAtBoundary(const std::string& root, int logger, int daySlot, int hour, int minute);
  // Appends one second: 40 bytes to the minute file, the last entry to the ten-minute file,
  // and to the hour / day files when secondOfHour mod 6 == 5 / mod 144 == 143. False, with
  // errno set, when an open file could not be written (a full disk).
  [[nodiscard]] bool WriteSecond(const TenthEntries& entries, int secondOfHour);
  void CloseAll();
  // The entries written so far reach the disk; false when an open file could not be synced.
  [[nodiscard]] bool SyncAll() const;

  bool MinuteOpen() const { return minute_.IsOpen(); }
  bool TenMinuteOpen() const { return tenMinute_.IsOpen(); }
  bool HourOpen() const { return hour_.IsOpen(); }
  bool DayOpen() const { return day_.IsOpen(); }

 private:
  platform::File minute_;
  platform::File tenMinute_;
  platform::File hour_;
  platform::File day_;
};

// The four peak levels, finest first. A level's files each cover `SpanMinutes` minutes of the
// ring in 600 entries, one entry every `entryUnits`; block b of a level is its b-th file around
// the ring (the minute index for the minute level, the day slot for the day level).
enum class PeakLevel { kMinute = 0, kTenMinute = 1, kHour = 2, kDay = 3 };
inline constexpr PeakLevel kPeakLevelsFinestFirst[] = {PeakLevel::kMinute, PeakLevel::kTenMinute,
                                                       PeakLevel::kHour, PeakLevel::kDay};
static_assert(std::size(kPeakLevelsFinestFirst) == kPeakLevels);

struct PeakLevelInfo {
  int spanMinutes;                // minutes of recording one file covers: 1, 10, 60, 1440
  platform::FILETIME entryUnits;  // one entry: a tenth, 1 s, 6 s, 144 s
  const char* name;               // "minute", "ten-minute", "hour", "day"
};
const PeakLevelInfo& PeakLevelOf(PeakLevel level);
// The level whose files span that many minutes (the viewer's spans); nullopt for another span.
std::optional<PeakLevel> PeakLevelForSpan(int spanMinutes);
// Blocks of a level around the ring: 60,480, 6,048, 1,008, 42.
uint32_t PeakBlocksInRing(PeakLevel level);

// The path of block b of a level (bounded formatting: a status that is not S_OK means the path
// was cut and names no file of the archive).
NarrowPath PeakBlockPath(const std::string& root, int logger, PeakLevel level, uint32_t block);

// The peak entry that holds an instant of the ring: the block of the level and the entry in it,
// for the minute index and the offset into that minute (100-ns units; past the minute's end
// counts as its last entry).
struct PeakEntryAddress {
  uint32_t block = 0;
  int entry = 0;
  friend bool operator==(const PeakEntryAddress&, const PeakEntryAddress&) = default;
};
PeakEntryAddress PeakEntryAt(PeakLevel level, uint32_t minute, platform::FILETIME offset);

// Reads one peak file whole into a block of 600 entries. The block is zero-filled first, so a
// missing file reads as silence and a short file has zeros beyond its end.
void ReadPeakBlock(const char* path, PeakBlockEntries& block);

}  // namespace archive
