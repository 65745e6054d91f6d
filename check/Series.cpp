/*
 * Judges a past stretch of two loggers over again and sums the verdicts up by wall-clock minute.
 * CheckSeries lets two Followers fill an Envelope each, hands both to one Matcher second by second
 * in time order, and counts each verdict into the current minute; MinuteCheck::State boils those
 * counts down to one word. ReadCheckSettings supplies the settings that steer the Matcher, and
 * WriteSeriesJson turns the finished series into JSON.
 */
#include "check/Series.h"

#include "archive/ArchiveFormat.h"
#include "check/Follower.h"
#include "export/TimeText.h"

namespace check {
namespace {

// Judged before the stretch so that its first seconds start with the delay found.
constexpr int64_t kWarmUpTenths = 600;
constexpr int64_t kTenthsPerMinute = archive::kTenthsPerMinute;

}  // namespace

// The order of the tests ranks the states, and ties go to the graver one: 30 seconds different and
// 30 matched give DIFFERENT, as does a single open mismatch among 55 matched. Silence and gaps
// count for nothing once a second matched, so 1 matched and 59 silent is still "match".
const char* MinuteCheck::State() const {
  if (inMismatch || (different > 0 && different >= matched && different >= repeated)) {
    return "DIFFERENT";
  }
  if (repeated > 0 && repeated >= matched) return "repeat";
  if (matched > 0) return "match";
  if (silent > 0 && silent >= unrecorded) return "silent";
  return "not recorded";
}

Series CheckSeries(const SeriesLoggers& loggers, platform::FILETIME from, platform::FILETIME to) {
  Series series;
  const int64_t first = WallTenth(from) - WallTenth(from) % kTenthsPerMinute;
  const int64_t last = WallTenth(to);
  if (last <= first) return series;
  Follower checked(loggers.root, loggers.logger, loggers.ringMinutes);
  Follower reference(loggers.root, loggers.check.reference, loggers.referenceRingMinutes);
  Matcher matcher(loggers.check);
  // The first second judged already looks back over the matcher's history and the longest delay,
  // so reading begins that much earlier still: with a delay of 30 s, 300 tenths on top of the
  // history.
  const int64_t lead = matcher.HistoryTenths() + static_cast<int64_t>(loggers.check.maxDelaySeconds * 10);
  const int64_t start = first - kWarmUpTenths;
  checked.StartAt(TenthTime(start - lead));
  reference.StartAt(TenthTime(start - lead));
  Envelope c, r;
  int64_t judged = start - start % 10;
  double delaySum = 0;
  int delayCount = 0;
  for (;;) {
    checked.Poll(&c);
    reference.Poll(&r);
    // A checked logger that has read nothing yet holds the limit at judged, so that turn judges
    // nothing unless it is the last.
    const int64_t until = std::min({checked.ReadUntil().value_or(judged),
                                    reference.ReadUntil().value_or(judged) + Matcher::kEarliestLag,
                                    last});
    const bool done = (checked.CaughtUp() && reference.CaughtUp()) || until >= last;
    // Once neither side has more to read, the rest up to `last` is judged with what there is;
    // waiting for audio that may not exist would never end.
    const int64_t stop = done ? last : until;
    while (judged + 10 <= stop) {
      judged += 10;
      for (const Finding& f : matcher.Judge(c, r, judged)) {
        // Chosen by the second that brought the finding out, not by the finding's own time; what
        // the warm-up turns up is dropped.
        if (judged > first) series.findings.push_back(f);
      }
      const int64_t second = judged - 10;
      if (second < first) continue;
      const int64_t minuteStart = second - second % kTenthsPerMinute;
      if (series.minutes.empty() || WallTenth(series.minutes.back().start) != minuteStart) {
        // A minute's mean is settled when the next minute opens; the last one has no successor and
        // is settled after the loop.
        if (!series.minutes.empty() && delayCount > 0) {
          series.minutes.back().delaySeconds = delaySum / delayCount;
        }
        delaySum = 0;
        delayCount = 0;
        series.minutes.push_back({TenthTime(minuteStart)});
      }
      MinuteCheck& m = series.minutes.back();
      m.inMismatch = m.inMismatch || matcher.DifferentSince().has_value();
      switch (matcher.LastVerdict()) {
        case Verdict::kMatch:
          ++m.matched;
          if (const std::optional<double> d = matcher.DelaySeconds()) {
            delaySum += *d;
            ++delayCount;
          }
          break;
        case Verdict::kDifferent: ++m.different; break;
        case Verdict::kRepeat: ++m.repeated; break;
        case Verdict::kSilent: ++m.silent; break;
        case Verdict::kNoAudio: ++m.unrecorded; break;
      }
    }
    // Later seconds still look back by `lead`; the envelopes keep that and 20 s more, so memory
    // stays bounded over a long stretch.
    const int64_t keep = judged - lead - 200;
    c.DropBefore(keep);
    r.DropBefore(keep);
    if (done) break;
  }
  if (!series.minutes.empty() && delayCount > 0) series.minutes.back().delaySeconds = delaySum / delayCount;
  return series;
}

std::optional<CheckSettings> ReadCheckSettings(const platform::Configuration& config, int logger,
                                               std::string* error) {
  error->clear();
  if (!config.Find("check_against")) return std::nullopt;
  CheckSettings settings;
  long reference = 0;
  // The || stops at the first wrong key, so the error tells of that one. The default 0 lies
  // outside the range but is not used, as the key was found above.
  if (!config.Integer("check_against", 1, platform::kMaxLoggers, 0, &reference, error) ||
      !config.Number("check_max_delay", 0, 600, 30, &settings.maxDelaySeconds, error) ||
      !config.Number("check_seconds", 1, 3600, 20, &settings.checkSeconds, error)) {
    return std::nullopt;
  }
  if (reference == logger) {
    *error = config.Where("check_against") + ": logger " + std::to_string(logger) +
             " cannot be checked against itself";
    return std::nullopt;
  }
  settings.reference = static_cast<int>(reference);
  return settings;
}

const char* FindingName(archive::EventKind kind) {
  switch (kind) {
    case archive::EventKind::kMismatchStart: return "mismatch-start";
    case archive::EventKind::kMismatchEnd: return "mismatch-end";
    // Findings carry three kinds; a further one needs its own case or it is reported as a repeat.
    default: return "repeat";
  }
}

void WriteSeriesJson(clip::JsonWriter& j, const Series& series) {
  j.Key("minutes").BeginArray();
  for (const MinuteCheck& m : series.minutes) {
    j.BeginObject();
    j.Key("start").String(clip::FormatIso(m.start));
    j.Key("state").String(m.State());
    j.Key("delaySeconds");
    // Null sets a minute without a measured delay apart from one whose delay is 0.00.
    if (m.delaySeconds) {
      j.Decimal(*m.delaySeconds, 2);
    } else {
      j.Null();
    }
    j.Key("matchedSeconds").Int(m.matched);
    j.Key("differentSeconds").Int(m.different);
    j.Key("repeatedSeconds").Int(m.repeated);
    j.Key("silentSeconds").Int(m.silent);
    j.Key("unrecordedSeconds").Int(m.unrecorded);
    j.EndObject();
  }
  j.EndArray();
  j.Key("findings").BeginArray();
  for (const Finding& f : series.findings) {
    j.BeginObject();
    j.Key("kind").String(FindingName(f.kind));
    j.Key("time").String(clip::FormatIso(TenthTime(f.tenth)));
    j.Key("lengthSeconds").Decimal(f.lengthTenths / 10.0, 1);
    j.Key("delaySeconds").Decimal(f.delaySeconds, 2);
    j.EndObject();
  }
  j.EndArray();
}

}  // namespace check
