/*
 * Turns typed text into an instant with the recording as context, and tells where an instant falls
 * in it. A bare time of day is searched for in the timeline's stretches or counted forward from a
 * start. Other text falls through from ParseEndMomentIn to ParseMomentIn and on to ParseMoment,
 * which does not see the timeline. PlaceMoment and RecordedTwiceRefusal then take the resulting
 * instants. Nothing is kept between calls, and spans are half-open, so the last instant of one is
 * its end minus one unit.
 */
#include "export/RecordedMoment.h"

#include <algorithm>
#include <vector>

#include "export/TimeText.h"

namespace clip {
namespace {

using platform::FILETIME;

constexpr FILETIME kUnitsPerDay = FILETIME{86'400} * platform::kUnitsPerSecond;

// The latest instant of the time of day in [start, end); none when the span holds none. A day
// whose daylight-saving change skips or repeats that time is passed over.
std::optional<FILETIME> LatestIn(const TimeOfDay& time, FILETIME start, FILETIME end) {
  if (end <= start) return std::nullopt;
  const FILETIME last = end - 1;
  // Two days more than the whole days in the span, because it can touch one more calendar day than
  // its length suggests. For 23:45 in 23:30 to 00:30 the division gives 0: shift 0 lands on the
  // later day, past the end, and shift -1 finds it.
  const int days = static_cast<int>((end - start) / kUnitsPerDay) + 2;
  for (int shift = 0; shift >= -days; --shift) {
    const IsoTime at = OnLocalDay(time, last, shift);
    if (!at.ok() || at.time > last) continue;
    // Each further shift goes a day back, so once one candidate precedes the start no later one
    // can fit.
    if (at.time < start) return std::nullopt;
    return at.time;
  }
  return std::nullopt;
}

}  // namespace

bool ParseMomentIn(std::string_view text, FILETIME now, const ArchiveTimeline& timeline,
                   FILETIME* moment, std::string* error) {
  const std::optional<TimeOfDay> time = ParseTimeOfDay(text);
  if (!time) return ParseMoment(text, now, moment, error);
  const std::vector<Stretch> stretches = timeline.Stretches();
  std::optional<FILETIME> best;
  FILETIME recordingEnd = 0;
  for (const Stretch& s : stretches) {
    if (s.kind == Stretch::Kind::kOutage) continue;
    // The maximum, not the last stretch's end: after the clock was set back, a later stretch can
    // end at an earlier time.
    recordingEnd = std::max(recordingEnd, s.end);
    if (best && s.end <= *best) continue;  // nothing in it can be more recent
    if (const std::optional<FILETIME> t = LatestIn(*time, s.start, s.end); t && (!best || *t > *best)) {
      best = t;
    }
  }
  if (!best) {
    // Not in the recording: its most recent occurrence before the recording's end (or now).
    const FILETIME until = stretches.empty() ? now + 1 : recordingEnd;
    // Three days back leave room for a day on which a clock change makes the time unusable. The
    // test against three days keeps the start from going below zero.
    best = LatestIn(*time, until > 3 * kUnitsPerDay ? until - 3 * kUnitsPerDay : 0, until);
  }
  if (!best) {
    *error = "\"" + std::string(text) + "\" does not occur in the local time zone near " +
             FormatLocal(stretches.empty() ? now : recordingEnd);
    return false;
  }
  *moment = *best;
  return true;
}

bool ParseEndMomentIn(std::string_view text, FILETIME now, const ArchiveTimeline& timeline,
                      FILETIME from, FILETIME* moment, std::string* error) {
  const std::optional<TimeOfDay> time = ParseTimeOfDay(text);
  if (!time) return ParseMomentIn(text, now, timeline, moment, error);
  // Shift 0 is the start's own day, 1 the next, and 2 serves when the next day lacks that time.
  // The comparison is strict: 14:00 after a start of exactly 14:00 is the next day's, so the
  // stretch is never empty.
  for (int shift = 0; shift <= 2; ++shift) {
    const IsoTime at = OnLocalDay(*time, from, shift);
    if (at.ok() && at.time > from) {
      *moment = at.time;
      return true;
    }
  }
  *error = "\"" + std::string(text) + "\" does not occur after " + FormatLocal(from) +
           " in the local time zone";
  return false;
}

MomentPlace PlaceMoment(const ArchiveTimeline& timeline, FILETIME when) {
  MomentPlace place;
  place.where = timeline.Locate(when).where;
  const std::vector<Stretch> stretches = timeline.Stretches();
  const auto recorded = [](const Stretch& s) {
    return s.kind == Stretch::Kind::kRecorded && s.end > s.start;
  };
  // A stretch's end is already outside it, so the place to go to is a tenth earlier, or the start
  // itself when the stretch is shorter than a tenth.
  const auto lastTenth = [](const Stretch& s) {
    return s.end - std::min<FILETIME>(FILETIME{kUnitsPerTenth}, s.end - s.start);
  };
  switch (place.where) {
    case Location::Where::kOutage: {
      // The outage that holds it, newest first (the rule of Locate), and the recorded stretches
      // on either side of it in the order of the recording.
      for (size_t i = stretches.size(); i-- > 0;) {
        const Stretch& o = stretches[i];
        if (o.kind != Stretch::Kind::kOutage || when < o.start || when >= o.end) continue;
        place.gapStart = o.start;
        place.gapEnd = o.end;
        for (size_t k = i; k-- > 0;) {
          if (recorded(stretches[k])) {
            place.before = lastTenth(stretches[k]);
            break;
          }
        }
        for (size_t k = i + 1; k < stretches.size(); ++k) {
          if (recorded(stretches[k])) {
            place.after = stretches[k].start;
            break;
          }
        }
        break;
      }
      break;
    }
    case Location::Where::kBefore:
      place.gapStart = when;
      // The gap ends at the first stretch of whatever kind, while `after` skips to one with audio,
      // so `after` can lie later than gapEnd. Taking front() relies on Locate answering kBefore
      // only when there are stretches.
      place.gapEnd = stretches.front().start;
      for (const Stretch& s : stretches) {
        if (recorded(s)) {
          place.after = s.start;
          break;
        }
      }
      break;
    case Location::Where::kAfter:
      place.gapStart = stretches.back().end;
      place.gapEnd = when;
      for (auto it = stretches.rbegin(); it != stretches.rend(); ++it) {
        if (recorded(*it)) {
          place.before = lastTenth(*it);
          break;
        }
      }
      break;
    // Elsewhere the moment needs no alternative: the gap stays zero and both neighbours stay
    // empty.
    default:
      break;
  }
  return place;
}

std::string RecordedTwiceRefusal(const ArchiveTimeline& timeline, FILETIME from, FILETIME to) {
  // The end is exclusive, so its last included unit is tested. The first end found in two
  // stretches decides the message.
  for (const FILETIME at : {from, to - 1}) {
    const std::vector<Stretch> holders = timeline.StretchesHolding(at);
    if (holders.size() < 2) continue;
    std::string places;
    for (const Stretch& s : holders) {
      places += std::string(places.empty() ? "" : " and ") + "minutes " +
                std::to_string(s.firstMinute) + " to " +
                std::to_string((s.firstMinute + s.minutes - 1) % timeline.RingMinutes()) + " (" +
                FormatLocal(s.start) + " to " + FormatLocal(s.end) + ")";
    }
    return FormatLocal(at) + " was recorded twice, the wall clock having been set back: in " +
           places + "; give a stretch that lies in one of them only";
  }
  return {};
}

}  // namespace clip
