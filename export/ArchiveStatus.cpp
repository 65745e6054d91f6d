#include "export/ArchiveStatus.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "archive/Loudness.h"
#include "platform/LockProbe.h"
#include "platform/ServiceControl.h"
#include "platform/Status.h"

namespace clip {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::service;
using platform::FILETIME;

// The peak files a day of recording adds: one per minute, per ten minutes, per hour, per day.
constexpr uint64_t kPeakFilesPerDay =
    archive::kMinutesPerDay + archive::kMinutesPerDay / 10 + archive::kMinutesPerDay / 60 + 1;

std::optional<uintmax_t> SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

std::optional<std::string> MinutePath(const std::string& root, uint32_t loggerNumber, int minute) {
  const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  return archive::MinuteFileName(root, static_cast<int>(loggerNumber), p.daySlot, p.hour, p.minute);
}

std::optional<uintmax_t> MinuteFileSize(const std::string& root, uint32_t loggerNumber, int minute) {
  const auto path = MinutePath(root, loggerNumber, minute);
  return path ? SizeOf(*path) : std::nullopt;
}

// The minute's loudness file's size; 0 when it has none (recorded before loudness was stored).
uintmax_t LoudnessFileSize(const std::string& root, uint32_t loggerNumber, int minute) {
  const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  const archive::NarrowPath path =
      archive::MinuteLoudnessPath(root, static_cast<int>(loggerNumber), p.daySlot, p.hour, p.minute);
  return Succeeded(path.status) ? SizeOf(path.text).value_or(0) : 0;
}

// What the files take, and of it what the complete minutes' own files (audio and loudness) take.
struct Usage {
  uint64_t bytes = 0;
  int64_t minuteFiles = 0;
  uint64_t completeMinuteBytes = 0;
  int64_t completeMinutes = 0;
};

// Every file of the logger tree measured, one stat each.
Usage UsageByWalk(const std::string& root, uint32_t loggerNumber, int liveMinute) {
  Usage u;
  const std::optional<std::string> live = MinutePath(root, loggerNumber, liveMinute);
  const fs::path liveAudio = live ? fs::path(*live) : fs::path();
  const fs::path liveLoudness = live ? fs::path(liveAudio).replace_extension(archive::kLoudnessExtension) : fs::path();
  std::error_code ec;
  const fs::path tree = archive::LoggerTreePath(root, static_cast<int>(loggerNumber)).text;
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeError;
    if (!it->is_regular_file(sizeError)) continue;
    const uintmax_t size = it->file_size(sizeError);
    if (sizeError) continue;
    u.bytes += size;
    const fs::path& path = it->path();
    if (path.extension() == std::string(".") + archive::kLoudnessExtension) {
      if (!live || path != liveLoudness) u.completeMinuteBytes += size;
      continue;
    }
    if (path.extension() != ".wma") continue;
    ++u.minuteFiles;
    if (!live || path != liveAudio) {
      ++u.completeMinutes;
      u.completeMinuteBytes += size;
    }
  }
  return u;
}

// From the time line and the format rather than a stat of each of the ring's files: a complete
// minute file has one size (the recorder's profile is of constant bit rate), a complete
// loudness file 9,632 bytes and a complete peak file 2400 bytes. A few stats confirm it: the
// newest and the oldest complete minute's files must be of one size, and the files still being
// filled (the live minute's and those of its ten minutes, hour and day slot) are measured. When
// the two minutes' files differ (a profile changed, loudness stored since, files copied in by
// hand) every file is measured.
Usage UsageOf(const ArchiveTimeline& timeline, const std::string& root, uint32_t loggerNumber) {
  const int live = timeline.LiveMinute();
  const auto newest = timeline.NewestMinute(), oldest = timeline.OldestMinute();
  if (!newest || !oldest) return UsageByWalk(root, loggerNumber, live);
  const auto minuteSize = MinuteFileSize(root, loggerNumber, *newest);
  const uintmax_t loudnessSize = LoudnessFileSize(root, loggerNumber, *newest);
  if (!minuteSize || MinuteFileSize(root, loggerNumber, *oldest) != minuteSize ||
      LoudnessFileSize(root, loggerNumber, *oldest) != loudnessSize) {
    return UsageByWalk(root, loggerNumber, live);
  }

  constexpr int kMinutesPerDay = static_cast<int>(archive::kMinutesPerDay);
  const int ring = timeline.RingMinutes();
  const archive::MinutePosition at = archive::DecodeMinuteIndex(static_cast<uint32_t>(live));
  const int logger = static_cast<int>(loggerNumber);
  // The peak files of the spans that contain a recorded minute, the live ones apart.
  std::vector<bool> tens(static_cast<size_t>(ring / 10 + 1)), hours(static_cast<size_t>(ring / 60 + 1)),
      days(static_cast<size_t>(ring / kMinutesPerDay + 1));
  Usage u;
  for (int m = 0; m < ring; ++m) {
    if (!timeline.Recorded(m)) continue;
    ++u.completeMinutes;
    tens[static_cast<size_t>(m / 10)] = true;
    hours[static_cast<size_t>(m / 60)] = true;
    days[static_cast<size_t>(m / kMinutesPerDay)] = true;
  }
  tens[static_cast<size_t>(live / 10)] = hours[static_cast<size_t>(live / 60)] =
      days[static_cast<size_t>(live / kMinutesPerDay)] = false;
  const auto count = [](const std::vector<bool>& v) {
    return static_cast<uint64_t>(std::count(v.begin(), v.end(), true));
  };
  u.minuteFiles = u.completeMinutes;
  u.completeMinuteBytes = static_cast<uint64_t>(u.completeMinutes) * (*minuteSize + loudnessSize);
  u.bytes = u.completeMinuteBytes +
            static_cast<uint64_t>(u.completeMinutes) * archive::kPeakFileBytes +
            (count(tens) + count(hours) + count(days)) * archive::kPeakFileBytes;
  // The live minute's files and the coarser peak files being filled now, as they are.
  if (const auto size = MinuteFileSize(root, loggerNumber, live)) {
    ++u.minuteFiles;
    u.bytes += *size;
  }
  u.bytes += LoudnessFileSize(root, loggerNumber, live);
  for (const archive::NarrowPath& path :
       {archive::MinutePeakPath(root, logger, at.daySlot, at.hour, at.minute),
        archive::TenMinutePeakPath(root, logger, at.daySlot, at.hour, at.minute / 10),
        archive::HourPeakPath(root, logger, at.daySlot, at.hour),
        archive::DayPeakPath(root, logger, at.daySlot)}) {
    if (Succeeded(path.status)) u.bytes += SizeOf(path.text).value_or(0);
  }
  return u;
}

}  // namespace

RecorderProbe ProbeRecorder(const std::string& root, uint32_t loggerNumber) {
  RecorderProbe r;
  svc::SERVICE_STATUS status;
  const int logger = static_cast<int>(loggerNumber);
  if (svc::QueryServiceStatus(root, svc::RecorderServiceName(logger).c_str(), &status)) {
    r.serviceKnown = true;
    r.service = status.dwCurrentState == svc::SERVICE_RUNNING;
  }
  if (const auto holder = platform::FlockHolder(archive::RecorderLockPath(root, logger))) {
    r.pid = *holder;
  }
  r.runs = r.service || r.pid > 0;
  return r;
}

DiskUse MeasureDiskUse(const ArchiveTimeline& timeline, const std::string& root,
                       uint32_t loggerNumber) {
  const Usage u = UsageOf(timeline, root, loggerNumber);
  DiskUse d;
  d.archiveBytes = u.bytes;
  d.minuteFiles = u.minuteFiles;
  std::error_code ec;
  const fs::space_info space = fs::space(root, ec);
  d.freeBytes = ec ? 0 : static_cast<uint64_t>(space.available);
  if (u.completeMinutes > 0) {
    const double perMinute =
        static_cast<double>(u.completeMinuteBytes) / static_cast<double>(u.completeMinutes);
    d.bytesPerDay = perMinute * archive::kMinutesPerDay +
                    static_cast<double>(kPeakFilesPerDay * archive::kPeakFileBytes);
    d.daysOfFreeSpace = static_cast<double>(d.freeBytes) / d.bytesPerDay;
    const double ringBytes =
        d.bytesPerDay * timeline.RingMinutes() / static_cast<double>(archive::kMinutesPerDay);
    d.ringFits = static_cast<double>(d.archiveBytes) + static_cast<double>(d.freeBytes) >= ringBytes;
  } else {
    d.ringFits = true;  // nothing yet tells otherwise
  }
  return d;
}

std::optional<FILETIME> ArchiveStatus::NewestAge() const {
  if (!newestEnd) return std::nullopt;
  return now > *newestEnd ? now - *newestEnd : 0;
}

ArchiveStatus ReadArchiveStatus(const ArchiveTimeline& timeline, const std::string& root,
                                uint32_t loggerNumber, FILETIME now, bool withDisk) {
  ArchiveStatus s;
  s.now = now;
  s.recorder = ProbeRecorder(root, loggerNumber);
  s.ringMinutes = timeline.RingMinutes();
  s.liveMinute = timeline.LiveMinute();
  s.liveStart = ReadMinuteStamp(root, loggerNumber, s.liveMinute);
  s.newestMinute = timeline.NewestMinute();
  if (s.newestMinute) s.newestStart = timeline.SlotTime(*s.newestMinute);
  s.newestEnd = timeline.NewestEnd();
  s.oldest = timeline.OldestTime();
  // In whole seconds, as the answers tell the age.
  const std::optional<FILETIME> age = s.NewestAge();
  s.recording = s.recorder.runs && age &&
                *age / platform::kUnitsPerSecond <=
                    static_cast<FILETIME>(
                        std::chrono::duration_cast<std::chrono::seconds>(kRecordingWithin).count());
  if (withDisk) s.disk = MeasureDiskUse(timeline, root, loggerNumber);
  return s;
}

ArchiveStatus ReadArchiveStatus(const std::string& root, uint32_t loggerNumber, int ringMinutes,
                                FILETIME now, bool withDisk) {
  ArchiveTimeline timeline(root, loggerNumber, ringMinutes);
  timeline.Refresh();
  return ReadArchiveStatus(timeline, root, loggerNumber, now, withDisk);
}

}  // namespace clip
