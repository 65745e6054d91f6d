// velmora2ctl status: usable as a monitoring check as it stands (exit 0 recording, 1 running
// but not recording, 2 not running).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "ctl/Command.h"
#include "export/ArchiveTimeline.h"
#include "export/Json.h"
#include "export/TimeText.h"
#include "platform/LockProbe.h"
#include "platform/ServiceControl.h"

namespace ctl {
namespace {

namespace fs = std::filesystem;
using platform::FILETIME;

// The newest complete minute must have ended this recently for the recorder to count as
// recording (a minute plus the time to finish and publish it).
constexpr int64_t kRecordingWithinSeconds = 90;

struct Recorder {
  bool runs = false;
  bool service = false;
  long pid = 0;
};

Recorder ProbeRecorder(const std::string& root) {
  Recorder r;
  platform::service::SERVICE_STATUS status;
  if (platform::service::QueryServiceStatus(root, platform::service::kRecorderServiceName,
                                            &status) &&
      status.dwCurrentState == platform::service::SERVICE_RUNNING) {
    r.runs = r.service = true;
  }
  const std::string lock = root + "/" + platform::service::kRecorderProgramName + ".lock";
  if (const auto holder = platform::FlockHolder(lock)) {
    r.runs = true;
    r.pid = *holder;
  }
  return r;
}

struct Usage {
  uint64_t bytes = 0;
  int64_t minuteFiles = 0;
};

// Every file of the logger tree measured, one stat each.
Usage ArchiveUsageByWalk(const std::string& root) {
  Usage u;
  std::error_code ec;
  const fs::path tree = archive::LoggerTreePath(root, archive::kLoggerNumber).text;
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeError;
    if (!it->is_regular_file(sizeError)) continue;
    const uintmax_t size = it->file_size(sizeError);
    if (!sizeError) u.bytes += size;
    if (it->path().extension() == ".wma") ++u.minuteFiles;
  }
  return u;
}

std::optional<uintmax_t> SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

std::optional<uintmax_t> MinuteFileSize(const std::string& root, int minute) {
  const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  const auto path = archive::MinuteFileName(root, archive::kLoggerNumber, p.daySlot, p.hour, p.minute);
  return path ? SizeOf(*path) : std::nullopt;
}

// What the archive takes on disk, from the time line and the format rather than a stat of each
// of its 128,000 files: a complete minute file has one size (the recorder's profile is of
// constant bit rate) and a complete peak file 2400 bytes. A few stats confirm it: the newest and
// the oldest complete minute file must be of one size, and the files still being filled (the
// live minute's and those of its ten minutes, hour and day slot) are measured. When the two
// minute files differ (a profile changed, files copied in by hand) every file is measured.
Usage ArchiveUsage(const std::string& root, const clip::ArchiveTimeline& timeline) {
  const auto newest = timeline.NewestMinute(), oldest = timeline.OldestMinute();
  if (!newest || !oldest) return ArchiveUsageByWalk(root);
  const auto minuteSize = MinuteFileSize(root, *newest);
  if (!minuteSize || MinuteFileSize(root, *oldest) != minuteSize) return ArchiveUsageByWalk(root);

  constexpr int kMinutesPerDay = static_cast<int>(archive::kMinutesPerDay);
  const int ring = timeline.RingMinutes();
  const int live = timeline.LiveMinute();
  const archive::MinutePosition at = archive::DecodeMinuteIndex(static_cast<uint32_t>(live));
  const int logger = static_cast<int>(archive::kLoggerNumber);
  // The peak files of the spans that contain a recorded minute, the live ones apart.
  std::vector<bool> tens(static_cast<size_t>(ring / 10 + 1)), hours(static_cast<size_t>(ring / 60 + 1)),
      days(static_cast<size_t>(ring / kMinutesPerDay + 1));
  Usage u;
  for (int m = 0; m < ring; ++m) {
    if (!timeline.Recorded(m)) continue;
    ++u.minuteFiles;
    tens[static_cast<size_t>(m / 10)] = true;
    hours[static_cast<size_t>(m / 60)] = true;
    days[static_cast<size_t>(m / kMinutesPerDay)] = true;
  }
  tens[static_cast<size_t>(live / 10)] = hours[static_cast<size_t>(live / 60)] =
      days[static_cast<size_t>(live / kMinutesPerDay)] = false;
  const auto count = [](const std::vector<bool>& v) {
    return static_cast<uint64_t>(std::count(v.begin(), v.end(), true));
  };
  u.bytes = static_cast<uint64_t>(u.minuteFiles) * (*minuteSize + archive::kPeakFileBytes) +
            (count(tens) + count(hours) + count(days)) * archive::kPeakFileBytes;
  // The live minute's files and the coarser peak files being filled now, as they are.
  if (const auto size = MinuteFileSize(root, live)) {
    ++u.minuteFiles;
    u.bytes += *size;
  }
  for (const archive::NarrowPath& path :
       {archive::MinutePeakPath(root, logger, at.daySlot, at.hour, at.minute),
        archive::TenMinutePeakPath(root, logger, at.daySlot, at.hour, at.minute / 10),
        archive::HourPeakPath(root, logger, at.daySlot, at.hour),
        archive::DayPeakPath(root, logger, at.daySlot)}) {
    if (Succeeded(path.status)) u.bytes += SizeOf(path.text).value_or(0);
  }
  return u;
}

// "23 s", "1:02:03", "3 days 4:05:06".
std::string Ago(int64_t seconds) {
  if (seconds < 3600) return std::to_string(seconds) + " s";
  char b[64];
  const int64_t days = seconds / 86'400, rest = seconds % 86'400;
  if (days > 0) {
    std::snprintf(b, sizeof b, "%lld day%s %lld:%02lld:%02lld", static_cast<long long>(days),
                  days == 1 ? "" : "s", static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  } else {
    std::snprintf(b, sizeof b, "%lld:%02lld:%02lld", static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  }
  return b;
}

std::string Megabytes(double bytes) {
  char b[32];
  if (bytes >= 1e9) {
    std::snprintf(b, sizeof b, "%.1f GB", bytes / 1e9);
  } else {
    std::snprintf(b, sizeof b, "%.1f MB", bytes / 1e6);
  }
  return b;
}

}  // namespace

int RunStatus(const CommandContext& context) {
  const std::string& root = context.root;
  const Recorder recorder = ProbeRecorder(root);
  clip::ArchiveTimeline timeline(root, archive::kLoggerNumber);
  timeline.Refresh();
  const int live = timeline.LiveMinute();
  const auto liveStamp = clip::ReadMinuteStamp(root, archive::kLoggerNumber, live);
  const auto newest = timeline.NewestMinute();
  const auto newestEnd = timeline.NewestEnd();
  const auto oldest = timeline.OldestTime();
  const int64_t age = newestEnd && *newestEnd <= context.now
                          ? static_cast<int64_t>((context.now - *newestEnd) / platform::kUnitsPerSecond)
                          : 0;
  const bool recording = recorder.runs && newestEnd && age <= kRecordingWithinSeconds;
  const int status = !recorder.runs ? 2 : recording ? 0 : 1;

  const Usage usage = ArchiveUsage(root, timeline);
  std::error_code ec;
  const fs::space_info space = fs::space(root, ec);
  const double freeBytes = ec ? 0 : static_cast<double>(space.available);
  const double perMinute = usage.minuteFiles > 0 ? double(usage.bytes) / usage.minuteFiles : 0;
  const double perDay = perMinute * archive::kMinutesPerDay;
  const double daysOfSpace = perDay > 0 ? freeBytes / perDay : 0;
  const int64_t slotsToFill = std::max<int64_t>(0, timeline.RingMinutes() - usage.minuteFiles);
  const bool ringFits = freeBytes >= perMinute * double(slotsToFill);
  const char* state = status == 0 ? "recording" : status == 1 ? "not recording" : "not running";

  if (context.Has("--json")) {
    clip::JsonWriter j;
    j.BeginObject();
    j.Key("state").String(state);
    j.Key("recorder").BeginObject();
    j.Key("runs").Bool(recorder.runs).Key("service").Bool(recorder.service);
    j.Key("pid");
    if (recorder.pid > 0)
      j.Int(recorder.pid);
    else
      j.Null();
    j.EndObject();
    j.Key("liveMinute").BeginObject().Key("index").Int(live).Key("start");
    if (liveStamp) j.String(clip::FormatIso(*liveStamp)); else j.Null();
    j.EndObject();
    j.Key("newestMinute");
    if (newest && newestEnd) {
      j.BeginObject().Key("index").Int(*newest);
      j.Key("start").String(clip::FormatIso(*timeline.SlotTime(*newest)));
      j.Key("end").String(clip::FormatIso(*newestEnd));
      j.Key("endedSecondsAgo").Int(age).EndObject();
    } else {
      j.Null();
    }
    j.Key("oldest");
    if (oldest) j.String(clip::FormatIso(*oldest)); else j.Null();
    j.Key("archiveBytes").Int(static_cast<int64_t>(usage.bytes));
    j.Key("minuteFiles").Int(usage.minuteFiles);
    j.Key("freeBytes").Int(static_cast<int64_t>(freeBytes));
    j.Key("bytesPerDay").Int(static_cast<int64_t>(perDay));
    j.Key("daysOfFreeSpace").Number(perDay > 0 ? daysOfSpace : 0);
    j.Key("ringFits").Bool(ringFits);
    j.EndObject();
    std::printf("%s\n", j.Text().c_str());
    return status;
  }

  std::printf("state:            %s\n", state);
  if (recorder.service) {
    std::printf("recorder:         runs as the service %s\n", platform::service::kRecorderServiceName);
  } else if (recorder.runs) {
    std::printf("recorder:         runs as a program (process %ld)\n", recorder.pid);
  } else {
    std::printf("recorder:         does not run\n");
  }
  std::printf("live minute:      %s\n",
              liveStamp ? ("started " + clip::FormatLocal(*liveStamp)).c_str() : "not begun (no stamp)");
  if (newest && newestEnd) {
    std::printf("newest minute:    %s to %s, ended %s ago\n",
                clip::FormatLocal(*timeline.SlotTime(*newest)).c_str(),
                clip::FormatLocal(*newestEnd).c_str(), Ago(age).c_str());
  } else {
    std::printf("newest minute:    none recorded\n");
  }
  std::printf("oldest recorded:  %s\n", oldest ? clip::FormatLocal(*oldest).c_str() : "none");
  std::printf("archive:          %s in %lld minute files\n", Megabytes(double(usage.bytes)).c_str(),
              static_cast<long long>(usage.minuteFiles));
  if (perDay > 0) {
    const std::string ring = std::to_string(archive::kRingDays) + "-day ring";
    std::printf(
        "free space:       %s, %.1f days of recording at %s a day (%s)\n",
        Megabytes(freeBytes).c_str(), daysOfSpace, Megabytes(perDay).c_str(),
        (ringFits ? "enough for the whole " + ring : "less than the " + ring + " needs").c_str());
  } else {
    std::printf("free space:       %s\n", Megabytes(freeBytes).c_str());
  }
  return status;
}

}  // namespace ctl
