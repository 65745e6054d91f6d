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
#include "export/ArchiveLoggers.h"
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

Recorder ProbeRecorder(const std::string& root, int logger) {
  Recorder r;
  platform::service::SERVICE_STATUS status;
  const std::string service = platform::service::RecorderServiceName(logger);
  if (platform::service::QueryServiceStatus(root, service.c_str(), &status) &&
      status.dwCurrentState == platform::service::SERVICE_RUNNING) {
    r.runs = r.service = true;
  }
  if (const auto holder = platform::FlockHolder(archive::RecorderLockPath(root, logger))) {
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
Usage ArchiveUsageByWalk(const std::string& root, int logger) {
  Usage u;
  std::error_code ec;
  const fs::path tree = archive::LoggerTreePath(root, logger).text;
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

std::optional<uintmax_t> MinuteFileSize(const std::string& root, int logger, int minute) {
  const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  const auto path = archive::MinuteFileName(root, logger, p.daySlot, p.hour, p.minute);
  return path ? SizeOf(*path) : std::nullopt;
}

// What the archive takes on disk, from the time line and the format rather than a stat of each
// of its 128,000 files: a complete minute file has one size (the recorder's profile is of
// constant bit rate) and a complete peak file 2400 bytes. A few stats confirm it: the newest and
// the oldest complete minute file must be of one size, and the files still being filled (the
// live minute's and those of its ten minutes, hour and day slot) are measured. When the two
// minute files differ (a profile changed, files copied in by hand) every file is measured.
Usage ArchiveUsage(const std::string& root, int logger, const clip::ArchiveTimeline& timeline) {
  const auto newest = timeline.NewestMinute(), oldest = timeline.OldestMinute();
  if (!newest || !oldest) return ArchiveUsageByWalk(root, logger);
  const auto minuteSize = MinuteFileSize(root, logger, *newest);
  if (!minuteSize || MinuteFileSize(root, logger, *oldest) != minuteSize) {
    return ArchiveUsageByWalk(root, logger);
  }

  constexpr int kMinutesPerDay = static_cast<int>(archive::kMinutesPerDay);
  const int ring = timeline.RingMinutes();
  const int live = timeline.LiveMinute();
  const archive::MinutePosition at = archive::DecodeMinuteIndex(static_cast<uint32_t>(live));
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
  if (const auto size = MinuteFileSize(root, logger, live)) {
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

namespace {

// One logger's state, as status tells it.
struct LoggerState {
  clip::ArchiveLogger logger;
  Recorder recorder;
  int liveMinute = 0;
  std::optional<FILETIME> liveStamp;
  std::optional<int> newest;
  std::optional<FILETIME> newestStart, newestEnd, oldest;
  int64_t age = 0;  // seconds since the newest complete minute ended
  int status = 2;   // 0 recording, 1 running but not recording, 2 not running
  Usage usage;
  double freeBytes = 0, perDay = 0, daysOfSpace = 0;
  bool ringFits = false;

  const char* State() const {
    return status == 0 ? "recording" : status == 1 ? "not recording" : "not running";
  }
};

LoggerState MeasureLogger(const CommandContext& context, const clip::ArchiveLogger& logger) {
  const std::string& root = context.root;
  LoggerState s;
  s.logger = logger;
  s.recorder = ProbeRecorder(root, logger.number);
  clip::ArchiveTimeline timeline(root, static_cast<uint32_t>(logger.number),
                                 logger.ringDays * static_cast<int>(archive::kMinutesPerDay));
  timeline.Refresh();
  s.liveMinute = timeline.LiveMinute();
  s.liveStamp = clip::ReadMinuteStamp(root, static_cast<uint32_t>(logger.number), s.liveMinute);
  s.newest = timeline.NewestMinute();
  if (s.newest) s.newestStart = timeline.SlotTime(*s.newest);
  s.newestEnd = timeline.NewestEnd();
  s.oldest = timeline.OldestTime();
  s.age = s.newestEnd && *s.newestEnd <= context.now
              ? static_cast<int64_t>((context.now - *s.newestEnd) / platform::kUnitsPerSecond)
              : 0;
  const bool recording = s.recorder.runs && s.newestEnd && s.age <= kRecordingWithinSeconds;
  s.status = !s.recorder.runs ? 2 : recording ? 0 : 1;

  s.usage = ArchiveUsage(root, logger.number, timeline);
  std::error_code ec;
  const fs::space_info space = fs::space(root, ec);
  s.freeBytes = ec ? 0 : static_cast<double>(space.available);
  const double perMinute =
      s.usage.minuteFiles > 0 ? double(s.usage.bytes) / s.usage.minuteFiles : 0;
  s.perDay = perMinute * archive::kMinutesPerDay;
  s.daysOfSpace = s.perDay > 0 ? s.freeBytes / s.perDay : 0;
  const int64_t slotsToFill = std::max<int64_t>(0, timeline.RingMinutes() - s.usage.minuteFiles);
  s.ringFits = s.freeBytes >= perMinute * double(slotsToFill);
  return s;
}

void WriteJson(clip::JsonWriter& j, const LoggerState& s, bool named) {
  if (named) {
    j.Key("logger").Int(s.logger.number).Key("name").String(s.logger.name);
    j.Key("ringDays").Int(s.logger.ringDays);
  }
  j.Key("state").String(s.State());
  j.Key("recorder").BeginObject();
  j.Key("runs").Bool(s.recorder.runs).Key("service").Bool(s.recorder.service);
  j.Key("pid");
  if (s.recorder.pid > 0)
    j.Int(s.recorder.pid);
  else
    j.Null();
  j.EndObject();
  j.Key("liveMinute").BeginObject().Key("index").Int(s.liveMinute).Key("start");
  if (s.liveStamp) j.String(clip::FormatIso(*s.liveStamp)); else j.Null();
  j.EndObject();
  j.Key("newestMinute");
  if (s.newest && s.newestEnd && s.newestStart) {
    j.BeginObject().Key("index").Int(*s.newest);
    j.Key("start").String(clip::FormatIso(*s.newestStart));
    j.Key("end").String(clip::FormatIso(*s.newestEnd));
    j.Key("endedSecondsAgo").Int(s.age).EndObject();
  } else {
    j.Null();
  }
  j.Key("oldest");
  if (s.oldest) j.String(clip::FormatIso(*s.oldest)); else j.Null();
  j.Key("archiveBytes").Int(static_cast<int64_t>(s.usage.bytes));
  j.Key("minuteFiles").Int(s.usage.minuteFiles);
  j.Key("freeBytes").Int(static_cast<int64_t>(s.freeBytes));
  j.Key("bytesPerDay").Int(static_cast<int64_t>(s.perDay));
  j.Key("daysOfFreeSpace").Number(s.perDay > 0 ? s.daysOfSpace : 0);
  j.Key("ringFits").Bool(s.ringFits);
}

// indent: before each line ("" for the one logger, two blanks under a logger's heading).
void WriteText(const LoggerState& s, const char* indent) {
  std::printf("%sstate:            %s\n", indent, s.State());
  if (s.recorder.service) {
    std::printf("%srecorder:         runs as the service %s\n", indent,
                platform::service::RecorderServiceName(s.logger.number).c_str());
  } else if (s.recorder.runs) {
    std::printf("%srecorder:         runs as a program (process %ld)\n", indent, s.recorder.pid);
  } else {
    std::printf("%srecorder:         does not run\n", indent);
  }
  std::printf("%slive minute:      %s\n", indent,
              s.liveStamp ? ("started " + clip::FormatLocal(*s.liveStamp)).c_str()
                          : "not begun (no stamp)");
  if (s.newest && s.newestEnd && s.newestStart) {
    std::printf("%snewest minute:    %s to %s, ended %s ago\n", indent,
                clip::FormatLocal(*s.newestStart).c_str(), clip::FormatLocal(*s.newestEnd).c_str(),
                Ago(s.age).c_str());
  } else {
    std::printf("%snewest minute:    none recorded\n", indent);
  }
  std::printf("%soldest recorded:  %s\n", indent,
              s.oldest ? clip::FormatLocal(*s.oldest).c_str() : "none");
  std::printf("%sarchive:          %s in %lld minute files\n", indent,
              Megabytes(double(s.usage.bytes)).c_str(),
              static_cast<long long>(s.usage.minuteFiles));
  if (s.perDay > 0) {
    const std::string ring = std::to_string(s.logger.ringDays) + "-day ring";
    std::printf("%sfree space:       %s, %.1f days of recording at %s a day (%s)\n", indent,
                Megabytes(s.freeBytes).c_str(), s.daysOfSpace, Megabytes(s.perDay).c_str(),
                (s.ringFits ? "enough for the whole " + ring : "less than the " + ring + " needs")
                    .c_str());
  } else {
    std::printf("%sfree space:       %s\n", indent, Megabytes(s.freeBytes).c_str());
  }
}

}  // namespace

int RunStatus(const CommandContext& context) {
  // The logger asked for; without --logger every logger of the archive. An archive of logger 1
  // alone is told as it always was.
  std::vector<clip::ArchiveLogger> loggers =
      clip::ArchiveLoggers(context.root, &context.settings.configuration);
  if (context.LoggerGiven()) {
    int status = 0;
    if (!CheckLogger(context, &status)) return status;
    std::erase_if(loggers, [&](const clip::ArchiveLogger& l) { return l.number != context.logger; });
  }
  std::vector<LoggerState> states;
  for (const clip::ArchiveLogger& l : loggers) states.push_back(MeasureLogger(context, l));
  const bool several = !context.LoggerGiven() && states.size() > 1;
  // The exit status of several: the worst of them.
  int status = 0;
  for (const LoggerState& s : states) status = std::max(status, s.status);

  if (context.Has("--json")) {
    clip::JsonWriter j;
    j.BeginObject();
    if (several) {
      j.Key("state").String(status == 0 ? "recording" : status == 1 ? "not recording" : "not running");
      j.Key("loggers").BeginArray();
      for (const LoggerState& s : states) {
        j.BeginObject();
        WriteJson(j, s, true);
        j.EndObject();
      }
      j.EndArray();
    } else {
      WriteJson(j, states.front(), context.LoggerGiven());
    }
    j.EndObject();
    std::printf("%s\n", j.Text().c_str());
    return status;
  }
  if (!several) {
    WriteText(states.front(), "");
    return status;
  }
  for (size_t i = 0; i < states.size(); ++i) {
    std::printf("%slogger %d (%s):\n", i > 0 ? "\n" : "", states[i].logger.number,
                states[i].logger.name.c_str());
    WriteText(states[i], "  ");
  }
  return status;
}

}  // namespace ctl
