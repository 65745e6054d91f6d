// velmora2ctl coverage: how much of each hour or day a logger recorded, and why the rest is
// missing, from the archive's time line and the recorder's events (export/ArchiveCoverage.h).
#include <cstdio>
#include <string>

#include "ctl/Command.h"
#include "export/ArchiveCoverage.h"
#include "export/ArchiveTimeline.h"
#include "export/Json.h"
#include "export/TimeText.h"

namespace ctl {
namespace {

using platform::FILETIME;

// Measures how much of a chosen stretch one logger recorded and prints the figures as a table or
// as JSON. RunCoverage settles the stretch first, has MeasureCoverage fill one report with the
// whole, the days and the hours, and after that only formats it. RowJson and PrintRow each turn
// one row of that report into output, and both walk the causes listed here. The order of this list
// is therefore the order of the JSON gap keys and of the table's gap columns, whose headings are
// written by hand in RunCoverage and have to be kept in step.
constexpr clip::GapCause kCauses[] = {clip::GapCause::kOutage, clip::GapCause::kLost,
                                      clip::GapCause::kDisk, clip::GapCause::kDamaged};

// The cast comes before the division so that parts of a second survive: half of kUnitsPerSecond
// gives 0.5.
double Seconds(FILETIME t) { return static_cast<double>(t) / platform::kUnitsPerSecond; }

void RowJson(clip::JsonWriter& j, const clip::CoverageRow& r) {
  j.BeginObject();
  j.Key("start").String(clip::FormatIso(r.start));
  j.Key("end").String(clip::FormatIso(r.end));
  j.Key("countedSeconds").Decimal(Seconds(r.counted), 1);
  j.Key("recordedSeconds").Decimal(Seconds(r.recorded), 1);
  j.Key("recordedPercent");
  // A row without a share is written as null, which a reader can tell from 0, a row of which
  // nothing was recorded.
  if (const auto share = r.Share()) {
    j.Decimal(*share * 100.0, 3);
  } else {
    j.Null();
  }
  j.Key("gaps").BeginObject();
  // A cause with no gaps still gets its object, with count 0, so the keys are the same in each
  // row; the table shows "-" there instead.
  for (clip::GapCause c : kCauses) {
    j.Key(clip::GapCauseName(c)).BeginObject();
    j.Key("count").Int(r.Gap(c).count);
    j.Key("seconds").Decimal(Seconds(r.Gap(c).length), 1);
    j.EndObject();
  }
  j.EndObject();
  j.Key("deadAirSeconds").Decimal(Seconds(r.deadAir), 1);
  j.EndObject();
}

// Three decimals keep short gaps visible in a long row, but the text is rounded: a share of
// 0.999996 is 99.9996 and prints as "100.000 %".
std::string Percent(const clip::CoverageRow& r) {
  const auto share = r.Share();
  if (!share) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f %%", *share * 100.0);
  return text;
}

std::string GapText(const clip::GapTotal& g) {
  if (g.count == 0) return "-";
  return clip::FormatLength(g.length) + " (" + std::to_string(g.count) + ")";
}

void PrintRow(const std::string& label, const clip::CoverageRow& r) {
  std::printf("%-16s  %10s  %11s", label.c_str(), Percent(r).c_str(),
              clip::FormatLength(r.recorded).c_str());
  for (clip::GapCause c : kCauses) std::printf("  %-16s", GapText(r.Gap(c)).c_str());
  std::printf("  %11s\n", r.deadAir > 0 ? clip::FormatLength(r.deadAir).c_str() : "-");
}

}  // namespace

int RunCoverage(const CommandContext& context) {
  int status = 0;
  if (!CheckLogger(context, &status)) return status;
  const int logger = context.logger;
  clip::ArchiveTimeline timeline(context.root, static_cast<uint32_t>(logger));
  timeline.Refresh();

  FILETIME from = 0, to = 0;
  const bool span = context.Has("--from") || context.Has("--to");
  // --day is refused beside the other two before any time is parsed, so one form of stretch never
  // silently overrides the other.
  if (context.Has("--day") && span) {
    return Fail(kExitUsage, "--day DAY stands alone: give no --from or --to");
  }
  if (span) {
    if (!context.Has("--from") || !context.Has("--to")) {
      return Fail(kExitUsage, "coverage needs both --from T and --to T (or --day DAY)");
    }
    if (!ReadSpan(context, timeline, &from, &to, &status)) return status;
  } else {
    std::string error;
    if (!ReadDay(context.Option("--day").value_or("today"), context.now, &from, &to, &error)) {
      return Fail(kExitUsage, "--day: " + error);
    }
  }
  const clip::CoverageReport report =
      clip::MeasureCoverage(timeline, context.root, logger, from, to, context.now);
  // Over more than a day the table has a row a day (a month on one page); else a row an hour.
  const bool byDay = report.days.size() > 1;

  if (context.Has("--json")) {
    clip::JsonWriter j;
    j.BeginObject();
    j.Key("logger").Int(logger);
    j.Key("whole");
    RowJson(j, report.whole);
    j.Key("days").BeginArray();
    for (const clip::CoverageRow& r : report.days) RowJson(j, r);
    j.EndArray();
    // The JSON carries days and hours alike, whatever byDay says; only the table chooses between
    // them.
    j.Key("hours").BeginArray();
    for (const clip::CoverageRow& r : report.hours) RowJson(j, r);
    j.EndArray();
    j.EndObject();
    std::printf("%s\n", j.Text().c_str());
    return kExitOk;
  }

  std::printf("Coverage, logger %d, %s to %s (local time)\n", logger,
              clip::FormatLocal(from).substr(0, 16).c_str(),
              clip::FormatLocal(to).substr(0, 16).c_str());
  std::printf("%-16s  %10s  %11s  %-16s  %-16s  %-16s  %-16s  %11s\n", byDay ? "day" : "hour",
              "recorded", "length", "outage", "lost input", "disk", "damaged/missing",
              "dead air");
  for (const clip::CoverageRow& r : byDay ? report.days : report.hours) {
    // The start is cut to 10 characters for a day row and 16 for an hour row, which fits the
    // 16-wide label column.
    PrintRow(clip::FormatLocal(r.start).substr(0, byDay ? 10 : 16), r);
  }
  PrintRow("whole", report.whole);
  std::printf("(gaps: length (count); the share is of the time the archive can hold: before its "
              "oldest minute, the minute being recorded and times still to come are not "
              "counted)\n");
  return kExitOk;
}

}  // namespace ctl
