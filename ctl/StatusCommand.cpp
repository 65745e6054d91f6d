// velmora2ctl status: usable as a monitoring check as it stands (exit 0 recording, 1 running
// but not recording, 2 not running).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "ctl/Command.h"
#include "export/ArchiveLoggers.h"
#include "export/ArchiveStatus.h"
#include "export/Json.h"
#include "export/TimeText.h"
#include "platform/ServiceControl.h"

namespace ctl {
namespace {

using platform::FILETIME;

// "23 s", "1:02:03", "3 days 4:05:06".
std::string Ago(int64_t seconds) {
  // Under an hour the seconds are not split up: 3599 gives "3599 s", and 3600 is the first to read
  // "1:00:00".
  if (seconds < 3600) return std::to_string(seconds) + " s";
  char b[64];
  // For 273906 seconds, days is 3 and rest is 14706, which splits into 4 hours, 5 minutes and 6
  // seconds: "3 days 4:05:06".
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
  // Decimal units, not powers of 1024: 1500000000 bytes read "1.5 GB". There is no larger step, so
  // two terabytes read "2000.0 GB".
  if (bytes >= 1e9) {
    std::snprintf(b, sizeof b, "%.1f GB", bytes / 1e9);
  } else {
    std::snprintf(b, sizeof b, "%.1f MB", bytes / 1e6);
  }
  return b;
}

// One logger's state, as status tells it (export/ArchiveStatus.h, the rule every front end
// shares).
struct LoggerState {
  // Gathered once by MeasureLogger and then only read, so the JSON, the text and the exit status
  // all speak of the same moment.
  clip::ArchiveLogger logger;
  clip::ArchiveStatus archive;
  int64_t age = 0;  // seconds since the newest complete minute ended
  int status = 2;   // 0 recording, 1 running but not recording, 2 not running

  const char* State() const {
    return status == 0 ? "recording" : status == 1 ? "not recording" : "not running";
  }
};

LoggerState MeasureLogger(const CommandContext& context, const clip::ArchiveLogger& logger) {
  LoggerState s;
  s.logger = logger;
  // The ring is configured in days but read in minutes, hence the product.
  s.archive = clip::ReadArchiveStatus(context.root, static_cast<uint32_t>(logger.number),
                                      logger.ringDays * static_cast<int>(archive::kMinutesPerDay),
                                      context.now, true);
  // Without a newest minute the age stays 0, which is not a real age: both writers show it only
  // when a newest minute is there. The division drops the fraction of a second.
  if (const auto age = s.archive.NewestAge()) {
    s.age = static_cast<int64_t>(*age / platform::kUnitsPerSecond);
  }
  // Whether the recorder runs is asked first, so a recorder that does not run gives 2 whatever the
  // recording flag says.
  s.status = !s.archive.recorder.runs ? 2 : s.archive.recording ? 0 : 1;
  return s;
}

// Fills an object the caller has opened and will close. With named set, the logger's number, name
// and ring length come first, so that entries in a list can be told apart.
void WriteJson(clip::JsonWriter& j, const LoggerState& s, bool named) {
  const clip::ArchiveStatus& a = s.archive;
  // Dereferenced without a test, here and in WriteText: the disk figures must have been filled in
  // by MeasureLogger.
  const clip::DiskUse& disk = *a.disk;
  if (named) {
    j.Key("logger").Int(s.logger.number).Key("name").String(s.logger.name);
    j.Key("ringDays").Int(s.logger.ringDays);
  }
  j.Key("state").String(s.State());
  j.Key("recorder").BeginObject();
  j.Key("runs").Bool(a.recorder.runs).Key("service").Bool(a.recorder.service);
  // A process number of 0 or less stands for none known and is written as null, so that no reader
  // takes it for a process.
  j.Key("pid");
  if (a.recorder.pid > 0)
    j.Int(a.recorder.pid);
  else
    j.Null();
  j.EndObject();
  j.Key("liveMinute").BeginObject().Key("index").Int(a.liveMinute).Key("start");
  if (a.liveStart) j.String(clip::FormatIso(*a.liveStart)); else j.Null();
  j.EndObject();
  j.Key("newestMinute");
  // The index and both stamps must be there before the object is written. If one is absent the
  // whole value is null, never an object with gaps.
  if (a.newestMinute && a.newestEnd && a.newestStart) {
    j.BeginObject().Key("index").Int(*a.newestMinute);
    j.Key("start").String(clip::FormatIso(*a.newestStart));
    j.Key("end").String(clip::FormatIso(*a.newestEnd));
    j.Key("endedSecondsAgo").Int(s.age).EndObject();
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
}

// indent: before each line ("" for the one logger, two blanks under a logger's heading).
void WriteText(const LoggerState& s, const char* indent) {
  const clip::ArchiveStatus& a = s.archive;
  const clip::DiskUse& disk = *a.disk;
  std::printf("%sstate:            %s\n", indent, s.State());
  // The service is asked about first and named, because a service that runs would also satisfy the
  // next test and be told as a mere program.
  if (a.recorder.service) {
    std::printf("%srecorder:         runs as the service %s\n", indent,
                platform::service::RecorderServiceName(s.logger.number).c_str());
  } else if (a.recorder.runs) {
    std::printf("%srecorder:         runs as a program (process %ld)\n", indent, a.recorder.pid);
  } else {
    std::printf("%srecorder:         does not run\n", indent);
  }
  std::printf("%slive minute:      %s\n", indent,
              a.liveStart ? ("started " + clip::FormatLocal(*a.liveStart)).c_str()
                          : "not begun (no stamp)");
  // The same three-part test as in WriteJson, so text and JSON agree on whether there is a newest
  // minute.
  if (a.newestMinute && a.newestEnd && a.newestStart) {
    std::printf("%snewest minute:    %s to %s, ended %s ago\n", indent,
                clip::FormatLocal(*a.newestStart).c_str(), clip::FormatLocal(*a.newestEnd).c_str(),
                Ago(s.age).c_str());
  } else {
    std::printf("%snewest minute:    none recorded\n", indent);
  }
  std::printf("%soldest recorded:  %s\n", indent,
              a.oldest ? clip::FormatLocal(*a.oldest).c_str() : "none");
  std::printf("%sarchive:          %s in %lld minute files\n", indent,
              Megabytes(double(disk.archiveBytes)).c_str(),
              static_cast<long long>(disk.minuteFiles));
  // Without a daily rate there is nothing to reckon the days of free space from, so only the free
  // bytes are told.
  if (disk.bytesPerDay > 0) {
    const std::string ring = std::to_string(s.logger.ringDays) + "-day ring";
    // For a ring of 30 days the bracket reads "enough for the whole 30-day ring" or "less than the
    // 30-day ring needs".
    std::printf("%sfree space:       %s, %.1f days of recording at %s a day (%s)\n", indent,
                Megabytes(double(disk.freeBytes)).c_str(), disk.daysOfFreeSpace,
                Megabytes(disk.bytesPerDay).c_str(),
                (disk.ringFits ? "enough for the whole " + ring : "less than the " + ring + " needs")
                    .c_str());
  } else {
    std::printf("%sfree space:       %s\n", indent, Megabytes(double(disk.freeBytes)).c_str());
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
    // The logger is checked before the list is narrowed to it, so a refused number ends here with
    // its own exit status.
    if (!CheckLogger(context, &status)) return status;
    // The code for a single logger below takes states.front(), so the list must still hold an
    // entry after this.
    std::erase_if(loggers, [&](const clip::ArchiveLogger& l) { return l.number != context.logger; });
  }
  std::vector<LoggerState> states;
  for (const clip::ArchiveLogger& l : loggers) states.push_back(MeasureLogger(context, l));
  // Chooses the shape of the output: false for a logger asked for by number, and also for an
  // archive with just one.
  const bool several = !context.LoggerGiven() && states.size() > 1;
  // The exit status of several: the worst of them.
  int status = 0;
  // The maximum is the worst because the codes rise with severity: loggers at 0, 2 and 1 give 2. A
  // new state would have to keep that order.
  for (const LoggerState& s : states) status = std::max(status, s.status);

  if (context.Has("--json")) {
    clip::JsonWriter j;
    j.BeginObject();
    if (several) {
      // The overall state uses the same words as LoggerState::State, but for the combined status,
      // so the two must be changed together.
      j.Key("state").String(status == 0 ? "recording" : status == 1 ? "not recording" : "not running");
      j.Key("loggers").BeginArray();
      for (const LoggerState& s : states) {
        j.BeginObject();
        WriteJson(j, s, true);
        j.EndObject();
      }
      j.EndArray();
    } else {
      // A single logger is written straight into the outer object, without a "loggers" list. Its
      // number and name appear only if --logger was given.
      WriteJson(j, states.front(), context.LoggerGiven());
    }
    j.EndObject();
    std::printf("%s\n", j.Text().c_str());
    // The same status as in text mode, so a monitoring check may use either form.
    return status;
  }
  if (!several) {
    WriteText(states.front(), "");
    return status;
  }
  for (size_t i = 0; i < states.size(); ++i) {
    // The blank line goes before each heading but the first, so the output neither begins nor ends
    // with one.
    std::printf("%slogger %d (%s):\n", i > 0 ? "\n" : "", states[i].logger.number,
                states[i].logger.name.c_str());
    WriteText(states[i], "  ");
  }
  return status;
}

}  // namespace ctl
