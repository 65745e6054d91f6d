// velmora2ctl loudness: the programme loudness of a stretch (EBU R128: integrated loudness,
// loudness range, true peak), optionally minute by minute or hour by hour, and a day's
// hour-by-hour report to hand to a regulator. From the recorder's loudness files; minutes
// without one (recorded before loudness was stored, or whose file is lost or damaged) are
// measured again from their audio, and the answer says how many.
#include <cstdio>
#include <filesystem>
#include <string>

#include "archive/ArchiveLayout.h"
#include "archive/Loudness.h"
#include "ctl/Command.h"
#include "export/ArchiveCoverage.h"
#include "export/ArchiveTimeline.h"
#include "export/Json.h"
#include "export/StretchLoudness.h"
#include "export/TimeText.h"

namespace ctl {

using platform::FILETIME;

// The local day named: "YYYY-MM-DD", "today" or "yesterday"; [midnight, next midnight).
bool ReadDay(const std::string& text, FILETIME now, FILETIME* from, FILETIME* to,
             std::string* error) {
  platform::SYSTEMTIME day{};
  if (text == "today" || text == "yesterday") {
    day = platform::FileTimeToLocalTime(now);
    if (text == "yesterday") {
      day = platform::FileTimeToLocalTime(clip::LocalHourStart(now) -
                                          static_cast<FILETIME>(day.hour + 1) * 3600 *
                                              platform::kUnitsPerSecond);
    }
  } else {
    const clip::IsoTime t = clip::ParseIsoTime(text);
    // The length check holds the text to the bare date: a longer text that ParseIsoTime accepts,
    // such as one with a time of day, is refused here.
    if (!t.ok() || text.size() != 10) {
      *error = "a day YYYY-MM-DD, today or yesterday, not \"" + text + "\"";
      return false;
    }
    day = platform::FileTimeToLocalTime(t.time);
  }
  // Only the date survives from the branches above. The end is taken from NextLocalDay and not by
  // adding 24 hours, since a local day on which the clocks change has 23 or 25 of them.
  day.hour = day.minute = day.second = day.milliseconds = 0;
  *from = platform::LocalTimeToFileTime(day);
  *to = clip::NextLocalDay(*from);
  return true;
}

namespace {

// Writes keys into an object the caller has already opened and will close. The whole stretch and
// each row go through here, so they carry the same keys in the same order.
void FiguresJson(clip::JsonWriter& j, const clip::LoudnessRow& r) {
  const auto number = [&j](const std::optional<double>& v) -> clip::JsonWriter& {
    // JSON has no infinity and no NaN, so a figure that is absent or not finite becomes null. The
    // key is written either way, and a reader can count on finding it.
    return v && std::isfinite(*v) ? j.Decimal(*v, 2) : j.Null();
  };
  j.Key("start").String(clip::FormatIso(r.start));
  j.Key("end").String(clip::FormatIso(r.end));
  // Key and value are written in two steps here: each Key must be followed at once by its number
  // call, or the object is malformed.
  j.Key("integratedLufs");
  number(r.figures.integrated);
  j.Key("rangeLu").Decimal(r.figures.range, 2);
  j.Key("truePeakDbtp");
  number(r.figures.truePeak);
  j.Key("maxShortTermLufs");
  number(r.maxShortTerm);
  j.Key("maxMomentaryLufs");
  number(r.maxMomentary);
  j.Key("minutes").Int(r.minutes);
  j.Key("measuredAgain").Int(r.measuredAgain);
}

std::string FiguresText(const clip::LoudnessRow& r) {
  char text[160];
  // The fixed widths keep the columns of successive rows in line. The range is a plain number and
  // is formatted directly, while the others may be absent and go through FormatLoudness.
  std::snprintf(text, sizeof(text), "%7s LUFS  LRA %5.1f LU  %6s dBTP  max S %7s",
                clip::FormatLoudness(r.figures.integrated).c_str(), r.figures.range,
                clip::FormatLoudness(r.figures.truePeak).c_str(),
                clip::FormatLoudness(r.maxShortTerm).c_str());
  return text;
}

std::string MeasuredNote(const clip::LoudnessRow& r) {
  // The note is empty when no minute was measured again, so callers can append it without a test.
  // With 3 of 60 minutes it reads "  (3 of 60 minutes measured again from the audio)", its leading
  // blanks setting it off from the figures.
  if (r.measuredAgain == 0) return "";
  return "  (" + std::to_string(r.measuredAgain) + " of " + std::to_string(r.minutes) +
         (r.minutes == 1 ? " minute" : " minutes") + " measured again from the audio)";
}

int RunReport(const CommandContext& context, int logger, const archive::LoudnessSettings& s) {
  FILETIME from = 0, to = 0;
  std::string error;
  // The option is dereferenced without a test: RunLoudness comes here only after it has seen
  // --report.
  if (!ReadDay(*context.Option("--report"), context.now, &from, &to, &error)) {
    return Fail(kExitUsage, "--report: " + error);
  }
  clip::ArchiveTimeline timeline(context.root, static_cast<uint32_t>(logger));
  timeline.Refresh();
  // The day is measured as one stretch for its own line, and again below by the hour for the rows.
  // Integrated loudness is gated, so the day's figure cannot be had by averaging the hours.
  const clip::StretchLoudness day = clip::MeasureStretch(timeline, context.root, logger, from, to);
  const clip::StretchLoudness hours =
      clip::MeasureStretch(timeline, context.root, logger, from, to, clip::LoudnessRows::kHour);

  if (context.Has("--json")) {
    clip::JsonWriter j;
    j.BeginObject();
    j.Key("logger").Int(logger);
    j.Key("day").String(clip::FormatLocal(from).substr(0, 10));
    j.Key("targetLufs").Decimal(s.target, 1);
    j.Key("whole").BeginObject();
    FiguresJson(j, day.whole);
    j.EndObject();
    j.Key("hours").BeginArray();
    for (const clip::LoudnessRow& r : hours.rows) {
      j.BeginObject();
      FiguresJson(j, r);
      j.EndObject();
    }
    j.EndArray().EndObject();
    std::printf("%s\n", j.Text().c_str());
  } else {
    std::printf("Loudness report, logger %d, %s (local time), EBU R128 / ITU-R BS.1770-4\n",
                logger, clip::FormatLocal(from).substr(0, 10).c_str());
    std::printf("Target %.1f LUFS. Integrated loudness, loudness range, true peak, highest "
                "short-term loudness.\n\n", s.target);
    std::printf("%-5s  %7s  %8s  %9s  %11s  %s\n", "hour", "LUFS", "LRA (LU)", "TP (dBTP)",
                "max S (LUFS)", "recorded");
    // Index of the first row not yet printed. The loop walks the clock hours and the rows side by
    // side, which needs the rows in order of their start.
    size_t next = 0;
    for (FILETIME h = from; h < to;) {
      const platform::SYSTEMTIME local = platform::FileTimeToLocalTime(h);
      // The next local hour (an hour of a daylight-saving change is still one row).
      FILETIME end = clip::LocalHourStart(h + FILETIME{3600} * platform::kUnitsPerSecond + 1);
      // The end must lie after h, or the loop would never finish. Where the local hour start does
      // not move forward, a plain 3600 seconds is taken instead.
      if (end <= h) end = h + FILETIME{3600} * platform::kUnitsPerSecond;
      char label[8];
      std::snprintf(label, sizeof(label), "%02d:00", local.hour);
      // A row belongs to this hour if it starts before the hour's end; otherwise it waits. With
      // rows starting at 00:00 and 03:00, the hours 01:00 and 02:00 print as not recorded while
      // next stays at 1.
      if (next < hours.rows.size() && hours.rows[next].start < end) {
        const clip::LoudnessRow& r = hours.rows[next++];
        // The strings made inside the call live until printf returns, so their c_str pointers hold
        // for that long and must not be kept.
        std::printf("%-5s  %7s  %8.1f  %9s  %11s  %d min%s\n", label,
                    clip::FormatLoudness(r.figures.integrated).c_str(), r.figures.range,
                    clip::FormatLoudness(r.figures.truePeak).c_str(),
                    clip::FormatLoudness(r.maxShortTerm).c_str(), r.minutes,
                    r.measuredAgain ? (" (" + std::to_string(r.measuredAgain) +
                                       " measured again from the audio)").c_str()
                                    : "");
      } else {
        std::printf("%-5s  %7s  %8s  %9s  %11s  not recorded\n", label, "-", "-", "-", "-");
      }
      // Clamped to the end of the day, so the last step lands exactly on it and ends the loop.
      h = std::min(end, to);
    }
    std::printf("\nday    %7s  %8.1f  %9s  %11s  %d min\n",
                clip::FormatLoudness(day.whole.figures.integrated).c_str(),
                day.whole.figures.range, clip::FormatLoudness(day.whole.figures.truePeak).c_str(),
                clip::FormatLoudness(day.whole.maxShortTerm).c_str(), day.whole.minutes);
  }
  // Tested after the output: an empty day still gets its full table or JSON, and the exit status
  // alone tells a script that nothing was there.
  if (day.whole.minutes == 0) return Fail(kExitNothing, "nothing recorded on that day");
  return kExitOk;
}

}  // namespace

int RunLoudness(const CommandContext& context) {
  int status = 0;
  archive::LoudnessSettings settings;
  std::string error;
  // Read before the options are looked at, so settings that cannot be read stop the report and the
  // stretch alike. Both print the target from them.
  if (!archive::ReadLoudnessSettings(context.settings.configuration.ForLogger(context.logger), &settings, &error)) {
    return Fail(kExitUsage, error);
  }
  if (context.Has("--report")) {
    // The report sets its own span and its own rows, so these options are refused rather than
    // silently ignored.
    if (context.Has("--from") || context.Has("--to") || context.Has("--per")) {
      return Fail(kExitUsage, "--report DAY stands alone: give no --from, --to or --per");
    }
    if (!CheckLogger(context, &status)) return status;
    return RunReport(context, context.logger, settings);
  }
  if (!context.Has("--from") || !context.Has("--to")) {
    return Fail(kExitUsage, "loudness needs --from T and --to T (or --report DAY)");
  }
  // Without --per no rows are asked for, and only the figures of the whole stretch are printed.
  clip::LoudnessRows rows = clip::LoudnessRows::kNone;
  if (const auto per = context.Option("--per")) {
    if (*per == "minute") {
      rows = clip::LoudnessRows::kMinute;
    } else if (*per == "hour") {
      rows = clip::LoudnessRows::kHour;
    } else {
      return Fail(kExitUsage, "--per: minute or hour, not \"" + *per + "\"");
    }
  }
  if (!CheckLogger(context, &status)) return status;
  const int logger = context.logger;
  clip::ArchiveTimeline timeline(context.root, static_cast<uint32_t>(logger));
  timeline.Refresh();
  FILETIME from = 0, to = 0;
  if (!ReadSpan(context, timeline, &from, &to, &status)) return status;
  const clip::StretchLoudness measured =
      clip::MeasureStretch(timeline, context.root, logger, from, to, rows);
  const clip::LoudnessRow& whole = measured.whole;

  if (context.Has("--json")) {
    clip::JsonWriter j;
    j.BeginObject();
    j.Key("logger").Int(logger);
    j.Key("targetLufs").Decimal(settings.target, 1);
    FiguresJson(j, whole);
    j.Key("unreadableMinutes").Int(whole.unreadable);
    if (rows != clip::LoudnessRows::kNone) {
      // The rows of minutes cannot be called "minutes": FiguresJson has already written that key
      // into this same object, as the count.
      j.Key(rows == clip::LoudnessRows::kMinute ? "minuteRows" : "hours").BeginArray();
      for (const clip::LoudnessRow& r : measured.rows) {
        j.BeginObject();
        FiguresJson(j, r);
        j.EndObject();
      }
      j.EndArray();
    }
    j.EndObject();
    std::printf("%s\n", j.Text().c_str());
  } else {
    for (const clip::LoudnessRow& r : measured.rows) {
      std::printf("%s  %s  %s%s\n", clip::FormatLocal(r.start).c_str(),
                  clip::FormatLocal(r.end).c_str(), FiguresText(r).c_str(),
                  MeasuredNote(r).c_str());
    }
    // With nothing measured there are no figures to show, and the message at the end stands alone.
    // The blank line before the total appears only when rows were printed above it.
    if (whole.minutes > 0) {
      std::printf("%s%s  %s  %s%s\n", measured.rows.empty() ? "" : "\n",
                  clip::FormatLocal(whole.start).c_str(), clip::FormatLocal(whole.end).c_str(),
                  FiguresText(whole).c_str(), MeasuredNote(whole).c_str());
    }
  }
  if (whole.unreadable > 0) {
    // Called for its message only: the result is dropped, and unreadable minutes do not by
    // themselves change the exit status.
    Fail(0, std::to_string(whole.unreadable) +
                " recorded minute(s) could not be read and are left out of the figures");
  }
  if (whole.minutes == 0) return Fail(kExitNothing, "nothing recorded in that stretch");
  return kExitOk;
}

}  // namespace ctl
