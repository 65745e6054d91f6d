// velmora2ctl check: the on-air check of a logger against its reference over a stretch, minute
// by minute: whether what it recorded followed the reference, the delay, and the mismatches and
// repeats found. Judged again from the peak files, whether or not velmora2-check ran.
#include <cstdio>
#include <string>

#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "check/Series.h"
#include "ctl/Command.h"
#include "export/ArchiveTimeline.h"
#include "export/Json.h"
#include "export/TimeText.h"

namespace ctl {

using platform::FILETIME;

namespace {

// The default stretch: the last hour.
constexpr FILETIME kDefaultSpan = 3600 * platform::kUnitsPerSecond;

}  // namespace

// The exit status speaks of the command alone: mismatches and repeats still give kExitOk, so a
// script has to read the output to learn of them. The loggers and the stretch are settled first,
// then one series is judged and written either as JSON or as a table.
int RunCheck(const CommandContext& context) {
  int logger = 1, status = 0;
  if (!ReadLogger(context, &logger, &status)) return status;
  const platform::Configuration config = context.settings.configuration.ForLogger(logger);
  std::string error;
  const std::optional<check::CheckSettings> settings =
      check::ReadCheckSettings(config, logger, &error);
  // The error is tested before the missing settings, since a malformed value could otherwise be
  // told as a logger without check_against.
  if (!error.empty()) return Fail(kExitUsage, error);
  if (!settings) {
    return Fail(kExitUsage, "logger " + std::to_string(logger) + " has no check_against in " +
                                (context.settings.configuration.file().empty()
                                     ? std::string("the configuration (none was read)")
                                     : context.settings.configuration.file()));
  }
  check::SeriesLoggers loggers;
  loggers.root = context.root;
  loggers.logger = logger;
  loggers.check = *settings;
  // The ring length is looked up for each of the two loggers, as they need not keep the same
  // number of minutes.
  loggers.ringMinutes = static_cast<int>(archive::RingMinutesOf(context.root, logger));
  loggers.referenceRingMinutes =
      static_cast<int>(archive::RingMinutesOf(context.root, loggers.check.reference));

  clip::ArchiveTimeline timeline(context.root, static_cast<uint32_t>(logger),
                                 loggers.ringMinutes);
  // The timeline must be refreshed before either branch below asks it for a span or for its newest
  // end.
  timeline.Refresh();
  FILETIME from = 0, to = 0;
  if (context.Has("--from") || context.Has("--to")) {
    if (!ReadSpan(context, timeline, &from, &to, &status)) return status;
  } else {
    // The default stretch ends at the newest recording, so a logger that stopped yesterday shows
    // its last recorded hour and not an empty one; the current time serves when there is no newest
    // end. The start is held at 0 when less than an hour lies before the end.
    to = timeline.NewestEnd().value_or(context.now);
    from = to > kDefaultSpan ? to - kDefaultSpan : 0;
  }
  const check::Series series = check::CheckSeries(loggers, from, to);
  const std::string name = archive::LoggerName(config, logger);
  const std::string against = archive::LoggerName(
      context.settings.configuration.ForLogger(loggers.check.reference), loggers.check.reference);

  if (context.Has("--json")) {
    clip::JsonWriter j;
    j.BeginObject();
    j.Key("logger").Int(logger);
    j.Key("name").String(name);
    j.Key("against").Int(loggers.check.reference);
    j.Key("againstName").String(against);
    j.Key("from").String(clip::FormatIso(from));
    j.Key("to").String(clip::FormatIso(to));
    check::WriteSeriesJson(j, series);
    j.EndObject();
    std::printf("%s\n", j.Text().c_str());
    return kExitOk;
  }

  std::printf("On-air check, %s (logger %d) against %s (logger %d), %s to %s (local time)\n",
              name.c_str(), logger, against.c_str(), loggers.check.reference,
              clip::FormatLocal(from).substr(0, 16).c_str(),
              clip::FormatLocal(to).substr(0, 16).c_str());
  std::printf("%-16s  %-12s  %9s\n", "minute", "state", "delay");
  for (const check::MinuteCheck& m : series.minutes) {
    // A dash marks a minute without a delay, which keeps it apart from a measured delay of 0.00 s.
    char delay[32] = "-";
    if (m.delaySeconds) std::snprintf(delay, sizeof delay, "%.2f s", *m.delaySeconds);
    std::printf("%-16s  %-12s  %9s\n", clip::FormatLocal(m.start).substr(0, 16).c_str(),
                m.State(), delay);
  }
  for (const check::Finding& f : series.findings) {
    // Lengths are counted in tenths of a second, so 125 prints as 12.5 s. The time keeps 21
    // characters against the table's 16, because a finding is placed to the tenth and not to the
    // minute.
    std::printf("%s at %s: %.1f s%s\n", check::FindingName(f.kind),
                clip::FormatLocal(check::TenthTime(f.tenth)).substr(0, 21).c_str(),
                f.lengthTenths / 10.0,
                f.kind == archive::EventKind::kMismatchStart ? "" : ", delay found");
  }
  return kExitOk;
}

}  // namespace ctl
