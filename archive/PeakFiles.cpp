#include "archive/PeakFiles.h"

#include <algorithm>
#include <cerrno>

#include "archive/ArchiveLayout.h"

namespace archive {
namespace {

// The maximum starts at -32768 rather than -32767, so that a tenth held at -32768 has
// max == min like any other constant tenth; its entry's high byte is -128 either way.
constexpr int kTenthMaxStart = -32768;
constexpr int kTenthMinStart = 32767;
constexpr int kPeakShift = 8;  // the high byte of a 16-bit sample
constexpr int kMinutesPerHour = 60;
constexpr int kMinutesPerTen = 10;
constexpr int kHourEntrySeconds = 6;
constexpr int kDayEntrySeconds = 144;
constexpr int kLastTenth = kTenthsPerSecond - 1;
static_assert(sizeof(TenthEntries) == kTenthsPerSecond * kEntryBytes);

// Bytes per minute already in a ten-minute file (60 entries) and an hour file (10 entries).
constexpr int64_t kTenMinuteBytesPerMinute = kSecondsPerMinute * kEntryBytes;
constexpr int64_t kHourBytesPerMinute = (kSecondsPerMinute / kHourEntrySeconds) * kEntryBytes;

platform::File NewMinutePeakFile(const std::string& root, int logger, int daySlot, int hour,
                                 int minute) {
  const NarrowPath path = MinutePeakPath(root, logger, daySlot, hour, minute);
  (void)platform::DeleteFile(path.text);  // none there is the usual case; CreateAlways empties one
  return platform::CreateAlways(path.text);
}

platform::File TenMinuteFile(const std::string& root, int logger, int daySlot, int hour,
                             int minute) {
  return platform::OpenAlways(
      TenMinutePeakPath(root, logger, daySlot, hour, minute / kMinutesPerTen).text);
}

// The day file's entry whose 144 seconds hold the minute's first second.
int64_t DayEntry(int hour, int minute) {
  return (hour * kMinutesPerHour + minute) * kSecondsPerMinute / kDayEntrySeconds;
}

}  // namespace

TenthLevels ComputeTenthLevels(const int16_t* samples) {
  TenthLevels levels;
  for (int k = 0; k < kTenthsPerSecond; ++k) {
    const int16_t* tenth = samples + k * kSamplesPerTenth;
    int max = kTenthMaxStart;
    int min = kTenthMinStart;
    for (int i = 0; i < kSamplesPerTenth; ++i) {
      const int sample = tenth[i];
      if (sample > max) max = sample;
      if (sample < min) min = sample;
    }
    levels[k] = TenthLevel{static_cast<int16_t>(max), static_cast<int16_t>(min)};
  }
  return levels;
}

TenthEntries TenthEntriesOf(const TenthLevels& levels) {
  TenthEntries entries;
  const auto high = [](int v) { return static_cast<int8_t>(v >> kPeakShift); };
  for (int k = 0; k < kTenthsPerSecond; ++k) {
    entries[k] = PeakEntry{high(levels[k].max), high(levels[k].min), high(levels[k].max),
                           high(levels[k].min)};
  }
  return entries;
}

TenthEntries ComputeTenthEntries(const int16_t* samples) {
  return TenthEntriesOf(ComputeTenthLevels(samples));
}

PeakFileWriter::~PeakFileWriter() = default;

void PeakFileWriter::OpenAtStartUp(const std::string& root, int logger, int daySlot, int hour,
                                   int minute) {
  CloseAll();
  minute_ = NewMinutePeakFile(root, logger, daySlot, hour, minute);

  // The resumed minute's first entries belong in mid-file; a shorter file gets a zero gap.
  // (The seeks' results are not needed: a regular file can be placed at any offset, and a
  // file that did not open fails the seek and is not written.)
  tenMinute_ = TenMinuteFile(root, logger, daySlot, hour, minute);
  (void)tenMinute_.SeekTo((minute % kMinutesPerTen) * kTenMinuteBytesPerMinute);

  hour_ = platform::OpenAlways(HourPeakPath(root, logger, daySlot, hour).text);
  (void)hour_.SeekTo(minute * kHourBytesPerMinute);

  day_ = platform::OpenAlways(DayPeakPath(root, logger, daySlot).text);
  (void)day_.SeekTo(DayEntry(hour, minute) * kEntryBytes);
}

void PeakFileWriter::OpenAtBoundary(const std::string& root, int logger, int daySlot, int hour,
                                    int minute) {
  minute_.Close();
  minute_ = NewMinutePeakFile(root, logger, daySlot, hour, minute);

  // Coarser files are never truncated: entries of the previous lap stay until overwritten.
  // One that is not due but has gone (its directory was removed) or never opened is opened
  // again at the entry of this minute's first second, as the minute file is made again (the
  // seeks as at start-up).
  const bool tenDue = minute % kMinutesPerTen == 0;
  const bool hourDue = minute == 0;
  const bool dayDue = hourDue && hour == 0;
  if (tenDue || !tenMinute_.IsOpen() || tenMinute_.IsUnlinked()) {
    tenMinute_.Close();
    tenMinute_ = TenMinuteFile(root, logger, daySlot, hour, minute);
    if (!tenDue) (void)tenMinute_.SeekTo((minute % kMinutesPerTen) * kTenMinuteBytesPerMinute);
  }
  if (hourDue || !hour_.IsOpen() || hour_.IsUnlinked()) {
    hour_.Close();
    hour_ = platform::OpenAlways(HourPeakPath(root, logger, daySlot, hour).text);
    if (!hourDue) (void)hour_.SeekTo(minute * kHourBytesPerMinute);
  }
  if (dayDue || !day_.IsOpen() || day_.IsUnlinked()) {
    day_.Close();
    day_ = platform::OpenAlways(DayPeakPath(root, logger, daySlot).text);
    if (!dayDue) (void)day_.SeekTo(DayEntry(hour, minute) * kEntryBytes);
  }
}

bool PeakFileWriter::WriteSecond(const TenthEntries& entries, int secondOfHour) {
  // A lost entry reads as silence and the next ones stay in place; the caller tells of it.
  const PeakEntry& last = entries[kLastTenth];
  int error = 0;
  const auto write = [&error](const platform::File& file, const void* data, size_t size) {
    if (!file.Write(data, size) && error == 0) error = errno;
  };
  if (minute_.IsOpen()) write(minute_, entries.data(), sizeof(entries));
  if (tenMinute_.IsOpen()) write(tenMinute_, &last, sizeof(last));
  if (hour_.IsOpen() && secondOfHour % kHourEntrySeconds == kHourEntrySeconds - 1) {
    write(hour_, &last, sizeof(last));
  }
  if (day_.IsOpen() && secondOfHour % kDayEntrySeconds == kDayEntrySeconds - 1) {
    write(day_, &last, sizeof(last));
  }
  errno = error;
  return error == 0;
}

void PeakFileWriter::CloseAll() {
  minute_.Close();
  tenMinute_.Close();
  hour_.Close();
  day_.Close();
}

bool PeakFileWriter::SyncAll() const {
  bool ok = true;
  for (const platform::File* file : {&minute_, &tenMinute_, &hour_, &day_}) {
    if (file->IsOpen() && !file->SyncData()) ok = false;
  }
  return ok;
}

void ReadPeakBlock(const char* path, PeakBlockEntries& block) {
  block.fill(PeakEntry{});
  const platform::File file = platform::OpenExisting(path);
  if (file.IsOpen()) (void)file.Read(block.data(), kPeakFileBytes);
}

namespace {

constexpr PeakLevelInfo kLevelTable[] = {
    {1, platform::kUnitsPerTenth, "minute"},
    {kMinutesPerTen, platform::kUnitsPerSecond, "ten-minute"},
    {kMinutesPerHour, kHourEntrySeconds * platform::kUnitsPerSecond, "hour"},
    {static_cast<int>(kMinutesPerDay), kDayEntrySeconds * platform::kUnitsPerSecond, "day"},
};
static_assert(std::size(kLevelTable) == kPeakLevels);
// Every level's file is 600 entries long, whatever its span.
static_assert(int64_t{kEntriesPerFile} * kLevelTable[0].entryUnits == platform::kUnitsPerMinute);
static_assert(int64_t{kEntriesPerFile} * kLevelTable[3].entryUnits ==
              kMinutesPerDay * platform::kUnitsPerMinute);

constexpr int kHoursPerDay = 24;
constexpr int kTenMinuteFilesPerHour = kMinutesPerHour / kMinutesPerTen;  // 6

}  // namespace

const PeakLevelInfo& PeakLevelOf(PeakLevel level) {
  return kLevelTable[static_cast<int>(level)];
}

std::optional<PeakLevel> PeakLevelForSpan(int spanMinutes) {
  for (const PeakLevel level : kPeakLevelsFinestFirst) {
    if (PeakLevelOf(level).spanMinutes == spanMinutes) return level;
  }
  return std::nullopt;
}

uint32_t PeakBlocksInRing(PeakLevel level) {
  return kRingMinutes / static_cast<uint32_t>(PeakLevelOf(level).spanMinutes);
}

NarrowPath PeakBlockPath(const std::string& root, int logger, PeakLevel level, uint32_t block) {
  const int b = static_cast<int>(block);
  switch (level) {
    case PeakLevel::kMinute: {
      const MinutePosition p = DecodeMinuteIndex(block);
      return MinutePeakPath(root, logger, p.daySlot, p.hour, p.minute);
    }
    case PeakLevel::kTenMinute: {
      constexpr int kPerDay = kTenMinuteFilesPerHour * kHoursPerDay;  // 144
      return TenMinutePeakPath(root, logger, b / kPerDay, (b / kTenMinuteFilesPerHour) % kHoursPerDay,
                               b % kTenMinuteFilesPerHour);
    }
    case PeakLevel::kHour:
      return HourPeakPath(root, logger, b / kHoursPerDay, b % kHoursPerDay);
    case PeakLevel::kDay:
      return DayPeakPath(root, logger, b);
  }
  return {};
}

PeakEntryAddress PeakEntryAt(PeakLevel level, uint32_t minute, platform::FILETIME offset) {
  const uint32_t m = minute;
  const uint32_t second = static_cast<uint32_t>(
      std::min<platform::FILETIME>(offset / platform::kUnitsPerSecond, kSecondsPerMinute - 1));
  switch (level) {
    case PeakLevel::kMinute:
      return {m, static_cast<int>(std::min<platform::FILETIME>(offset / platform::kUnitsPerTenth,
                                                               kEntriesPerFile - 1))};
    case PeakLevel::kTenMinute:
      return {m / kMinutesPerTen, static_cast<int>((m % kMinutesPerTen) * kSecondsPerMinute + second)};
    case PeakLevel::kHour:
      return {m / kMinutesPerHour,
              static_cast<int>(((m % kMinutesPerHour) * kSecondsPerMinute + second) / kHourEntrySeconds)};
    case PeakLevel::kDay:
      return {m / kMinutesPerDay,
              static_cast<int>(((m % kMinutesPerDay) * kSecondsPerMinute + second) / kDayEntrySeconds)};
  }
  return {};
}

}  // namespace archive
