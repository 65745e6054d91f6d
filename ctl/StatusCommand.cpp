// velmora2ctl status: usable as a monitoring check as it stands (exit 0 recording, 1 running
// but not recording, 2 not running).
#include <cstdio>
#include <string>

#include "archive/ArchiveLayout.h"
#include "ctl/Command.h"
#include "export/ArchiveStatus.h"
#include "export/Json.h"
#include "export/TimeText.h"
#include "platform/ServiceControl.h"

namespace ctl {
namespace {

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
  const clip::ArchiveStatus a =
      clip::ReadArchiveStatus(context.root, archive::kLoggerNumber,
                              static_cast<int>(archive::RingMinutesOf(context.root, archive::kLoggerNumber)),
                              context.now, true);
  const clip::RecorderProbe& recorder = a.recorder;
  const clip::DiskUse& disk = *a.disk;
  const int64_t age = a.newestEnd ? static_cast<int64_t>(*a.NewestAge() / platform::kUnitsPerSecond) : 0;
  const int status = !recorder.runs ? 2 : a.recording ? 0 : 1;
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
    j.Key("liveMinute").BeginObject().Key("index").Int(a.liveMinute).Key("start");
    if (a.liveStart) j.String(clip::FormatIso(*a.liveStart)); else j.Null();
    j.EndObject();
    j.Key("newestMinute");
    if (a.newestMinute && a.newestEnd) {
      j.BeginObject().Key("index").Int(*a.newestMinute);
      j.Key("start").String(clip::FormatIso(*a.newestStart));
      j.Key("end").String(clip::FormatIso(*a.newestEnd));
      j.Key("endedSecondsAgo").Int(age).EndObject();
    } else {
      j.Null();
    }
    j.Key("oldest");
    if (a.oldest) j.String(clip::FormatIso(*a.oldest)); else j.Null();
    j.Key("archiveBytes").Int(static_cast<int64_t>(disk.archiveBytes));
    j.Key("minuteFiles").Int(disk.minuteFiles);
    j.Key("freeBytes").Int(static_cast<int64_t>(disk.freeBytes));
    j.Key("bytesPerDay").Int(static_cast<int64_t>(disk.bytesPerDay));
    j.Key("daysOfFreeSpace").Number(disk.daysOfFreeSpace);
    j.Key("ringFits").Bool(disk.ringFits);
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
              a.liveStart ? ("started " + clip::FormatLocal(*a.liveStart)).c_str() : "not begun (no stamp)");
  if (a.newestMinute && a.newestEnd) {
    std::printf("newest minute:    %s to %s, ended %s ago\n", clip::FormatLocal(*a.newestStart).c_str(),
                clip::FormatLocal(*a.newestEnd).c_str(), Ago(age).c_str());
  } else {
    std::printf("newest minute:    none recorded\n");
  }
  std::printf("oldest recorded:  %s\n", a.oldest ? clip::FormatLocal(*a.oldest).c_str() : "none");
  std::printf("archive:          %s in %lld minute files\n", Megabytes(double(disk.archiveBytes)).c_str(),
              static_cast<long long>(disk.minuteFiles));
  if (disk.bytesPerDay > 0) {
    const std::string ring = std::to_string(a.ringMinutes / archive::kMinutesPerDay) + "-day ring";
    std::printf("free space:       %s, %.1f days of recording at %s a day (%s)\n",
                Megabytes(double(disk.freeBytes)).c_str(), disk.daysOfFreeSpace,
                Megabytes(disk.bytesPerDay).c_str(),
                (disk.ringFits ? "enough for the whole " + ring : "less than the " + ring + " needs").c_str());
  } else {
    std::printf("free space:       %s\n", Megabytes(double(disk.freeBytes)).c_str());
  }
  return status;
}

}  // namespace ctl
