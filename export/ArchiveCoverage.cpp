/*
 * Sorts each moment of a stretch of time into recorded, one of the gap causes or uncounted, and
 * sums the result into rows for the whole stretch, its local days and its local hours.
 * TimelinePieces turns the time line into pieces, MeasureCoverage relabels those that a loss from
 * the events file touches, and CoverMap paints them over one another. A later paint wins, so the
 * order matters: pieces first, then input losses over recorded time, then the future. The rows are
 * summed from the joined runs that remain.
 */
#include "export/ArchiveCoverage.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "archive/MinuteStamp.h"
#include "export/ArchiveTimeline.h"
#include "export/StretchLoudness.h"

namespace clip {
namespace {

using platform::FILETIME;
constexpr FILETIME kHour = FILETIME{3600} * platform::kUnitsPerSecond;

// What a piece of time is; the gap causes first, in GapCause's order.
enum class Cover { kOutage, kLost, kDisk, kDamaged, kRecorded, kUncounted };

// Works by position: the four causes have the values 0 to 3, below kGapCauses. A new cause has to
// be added to both enums at the same place, before kRecorded, and kGapCauses raised with it.
bool IsGap(Cover c) { return static_cast<int>(c) < kGapCauses; }

// Time cut into pieces of one kind each: a key starts a piece that runs to the next key.
class CoverMap {
 public:
  // Needs from < to, otherwise the two keys do not enclose a piece; MeasureCoverage returns early
  // in that case.
  CoverMap(FILETIME from, FILETIME to) : to_(to) {
    pieces_[from] = Cover::kUncounted;
    pieces_[to] = Cover::kUncounted;  // the end; never read as a piece
  }
  void Paint(FILETIME start, FILETIME end, Cover kind) {
    start = std::max(start, pieces_.begin()->first);
    end = std::min(end, to_);
    if (end <= start) return;
    // Read before the erase, which may remove the very key that tells what holds at end. With 20
    // to 50 recorded, painting 30 to 40 as lost leaves keys 20 recorded, 30 lost and 40 recorded
    // again.
    const Cover after = At(end);
    pieces_.erase(pieces_.lower_bound(start), pieces_.lower_bound(end));
    pieces_[start] = kind;
    pieces_.emplace(end, after);  // kept when end already starts a piece
  }
  // Paints only where the time is now of kind `only`.
  void PaintWhere(FILETIME start, FILETIME end, Cover kind, Cover only) {
    // The spans are collected first and painted afterwards, because Paint erases and inserts keys
    // in the map that ForEach is walking.
    std::vector<std::pair<FILETIME, FILETIME>> spans;
    ForEach([&](FILETIME a, FILETIME b, Cover c) {
      if (c == only && a < end && b > start) spans.emplace_back(std::max(a, start), std::min(b, end));
    });
    for (const auto& [a, b] : spans) Paint(a, b, kind);
  }
  // Every run of one kind (neighbouring pieces of the same kind joined), in time order.
  template <typename F>
  void ForEach(F take) const {
    auto it = pieces_.begin();
    while (it != pieces_.end() && it->first < to_) {
      const Cover kind = it->second;
      const FILETIME start = it->first;
      auto next = std::next(it);
      while (next != pieces_.end() && next->first < to_ && next->second == kind) ++next;
      take(start, next == pieces_.end() ? to_ : next->first, kind);
      it = next;
    }
  }

 private:
  // The piece holding a moment starts at the last key not after it. There must be such a key,
  // which Paint ensures by clipping start first.
  Cover At(FILETIME when) const {
    auto it = pieces_.upper_bound(when);
    return std::prev(it)->second;
  }
  FILETIME to_;
  std::map<FILETIME, Cover> pieces_;
};

struct Span {
  FILETIME start = 0;
  FILETIME end = 0;
};

bool Touches(const Span& a, FILETIME start, FILETIME end) {
  // Within a second: an input lost just before a minute's end still explains the outage after it.
  return a.start < end + kStampTolerance && a.end + kStampTolerance > start;
}
bool TouchesAny(const std::vector<Span>& spans, FILETIME start, FILETIME end) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const Span& s) { return Touches(s, start, end); });
}

struct Piece {
  FILETIME start = 0;
  FILETIME end = 0;
  Cover kind = Cover::kRecorded;
};

// The time line as pieces: each recorded minute checked for a complete file.
std::vector<Piece> TimelinePieces(const ArchiveTimeline& timeline, const std::string& root,
                                  int logger, FILETIME from, FILETIME to, FILETIME now) {
  // Pieces may reach beyond from and to, as CoverMap clips them; the range tests below only spare
  // needless file checks.
  std::vector<Piece> pieces;
  const std::vector<Stretch> stretches = timeline.Stretches();
  for (const Stretch& s : stretches) {
    switch (s.kind) {
      case Stretch::Kind::kRecorded:
        if (s.end <= from || s.start >= to) break;
        for (int k = 0; k < s.minutes; ++k) {
          // The slots are a ring: with 60480 of them, a stretch starting at slot 60479 goes on at
          // slot 0.
          const int minute = (s.firstMinute + k) % timeline.RingMinutes();
          const std::optional<FILETIME> stamp = timeline.Stamp(minute);
          if (!stamp) continue;
          // A minute ends where the next one's stamp begins, and the last one, or one whose
          // successor has no stamp, at the stretch's end.
          FILETIME end = s.end;
          if (k + 1 < s.minutes) {
            end = timeline.Stamp((minute + 1) % timeline.RingMinutes()).value_or(s.end);
          }
          if (end <= from || *stamp >= to) continue;
          const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
          const std::optional<std::string> path =
              archive::MinuteFileName(root, logger, p.daySlot, p.hour, p.minute);
          const bool whole = path && archive::IsWholeMinuteFile(*path);
          pieces.push_back({*stamp, end, whole ? Cover::kRecorded : Cover::kDamaged});
        }
        break;
      case Stretch::Kind::kMissing:
        pieces.push_back({s.start, s.end, Cover::kDamaged});
        break;
      case Stretch::Kind::kOutage:
        // An outage over which the clock was set back ends before it starts and so gives no piece.
        if (s.end > s.start) pieces.push_back({s.start, s.end, s.clockStep ? Cover::kUncounted : Cover::kOutage});
        break;
    }
  }
  // After the newest minute: the minute being recorded, or an outage up to now when the recorder
  // has recorded nothing for longer than a minute.
  if (const std::optional<FILETIME> newest = timeline.NewestEnd(); newest && *newest < now) {
    // With the newest minute ended 40 seconds ago the time since is uncounted; after three minutes
    // it is an outage.
    const bool live = now - *newest <= platform::kUnitsPerMinute + kStampTolerance;
    pieces.push_back({*newest, now, live ? Cover::kUncounted : Cover::kOutage});
  }
  return pieces;
}

}  // namespace

const char* GapCauseName(GapCause cause) {
  switch (cause) {
    case GapCause::kOutage: return "outage";
    case GapCause::kLost: return "lost";
    case GapCause::kDisk: return "disk";
    case GapCause::kDamaged: return "damaged";
  }
  return "";
}

std::optional<double> CoverageRow::Share() const {
  if (counted <= 0) return std::nullopt;
  return static_cast<double>(recorded) / static_cast<double>(counted);
}

// Clears the clock fields of the local time and converts back, so the result is a moment on the
// same scale as the argument.
FILETIME LocalDayStart(FILETIME when) {
  platform::SYSTEMTIME day = platform::FileTimeToLocalTime(when);
  day.hour = day.minute = day.second = day.milliseconds = 0;
  return platform::LocalTimeToFileTime(day);
}

// Expects the start of a local day. From there 26 hours lead to 02:00 of the next day, 01:00 after
// a day of 25 hours and 03:00 after one of 23, and LocalDayStart goes back to midnight. From a
// late evening it would skip a day.
FILETIME NextLocalDay(FILETIME dayStart) {
  // 26 hours on is always the next day, whatever daylight saving does.
  return LocalDayStart(dayStart + 26 * kHour);
}

CoverageReport MeasureCoverage(const ArchiveTimeline& timeline, const std::string& root,
                               int logger, FILETIME from, FILETIME to, FILETIME now) {
  CoverageReport report;
  if (to <= from) return report;

  // What the recorder told of its input and of minutes it could not write.
  std::vector<Span> lost, disk;
  bool lostOpen = false;
  FILETIME lostSince = 0;
  std::vector<archive::EventRecord> events = archive::ReadEvents(root, logger);
  // The pairing below relies on time order; the stable sort keeps events of equal time in the
  // order they were read.
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.utc < b.utc; });
  std::vector<Span> silences;
  for (const archive::EventRecord& e : events) {
    // Only the first loss opens a span, so repeated ones keep the earliest start, and an
    // input-back without an open loss is ignored.
    if (e.kind == archive::EventKind::kInputLost && !lostOpen) {
      lostOpen = true;
      lostSince = e.utc;
    }
    if (e.kind == archive::EventKind::kInputBack && lostOpen) {
      lost.push_back({lostSince, e.utc});
      lostOpen = false;
    }
    if (e.kind == archive::EventKind::kArchiveLost) {
      disk.push_back({e.utc, e.utc + FILETIME{e.lengthTenths} * platform::kUnitsPerTenth});
    }
  }
  // A loss still open lasts until now, or has no length if it began after now.
  if (lostOpen) lost.push_back({lostSince, std::max(now, lostSince)});
  for (const archive::EventStretch& s : archive::PairStretches(events)) {
    if (s.kind != archive::EventKind::kSilenceStart) continue;
    silences.push_back({s.start.utc, s.Lasting() ? std::max(now, s.start.utc) : s.EndUtc()});
  }

  CoverMap map(from, to);
  for (Piece p : TimelinePieces(timeline, root, logger, from, to, now)) {
    // Lost is tested before disk, so a damaged piece touched by both counts as lost. An outage can
    // become lost but never disk.
    if ((p.kind == Cover::kOutage || p.kind == Cover::kDamaged) && TouchesAny(lost, p.start, p.end)) {
      p.kind = Cover::kLost;
    } else if (p.kind == Cover::kDamaged && TouchesAny(disk, p.start, p.end)) {
      p.kind = Cover::kDisk;
    }
    map.Paint(p.start, p.end, p.kind);
  }
  // What a lost input's minutes hold in its place is silence, not programme.
  for (const Span& s : lost) map.PaintWhere(s.start, s.end, Cover::kLost, Cover::kRecorded);
  // Painted last so that nothing after now is counted, whatever the pieces or losses put there;
  // with now before from, the whole map becomes uncounted.
  map.Paint(now, to, Cover::kUncounted);

  struct Run {
    FILETIME start, end;
    Cover kind;
  };
  // ForEach has joined neighbours of one kind, so several damaged minutes in a row count as one
  // gap.
  std::vector<Run> runs;
  map.ForEach([&](FILETIME a, FILETIME b, Cover c) { runs.push_back({a, b, c}); });

  // Adds the runs that overlap the row, each clipped to it. An outage from 10:50 to 11:10 gives
  // the rows of 10 and 11 o'clock one gap of 10 minutes each, and the whole one gap of 20.
  const auto fill = [&](CoverageRow& row) {
    const auto first = std::lower_bound(runs.begin(), runs.end(), row.start,
                                        [](const Run& r, FILETIME t) { return r.end <= t; });
    for (auto it = first; it != runs.end() && it->start < row.end; ++it) {
      const FILETIME a = std::max(it->start, row.start), b = std::min(it->end, row.end);
      if (b <= a) continue;
      if (it->kind != Cover::kUncounted) row.counted += b - a;
      if (it->kind == Cover::kRecorded) {
        row.recorded += b - a;
        for (const Span& s : silences) {
          const FILETIME sa = std::max(a, s.start), sb = std::min(b, s.end);
          if (sb > sa) row.deadAir += sb - sa;
        }
      } else if (IsGap(it->kind)) {
        GapTotal& g = row.gaps[static_cast<size_t>(it->kind)];
        g.count += 1;
        g.length += b - a;
      }
    }
  };

  report.whole.start = from;
  report.whole.end = to;
  fill(report.whole);
  for (FILETIME d = LocalDayStart(from); d < to; d = NextLocalDay(d)) {
    CoverageRow row;
    row.start = std::max(d, from);
    row.end = std::min(NextLocalDay(d), to);
    fill(row);
    report.days.push_back(row);
  }
  for (FILETIME h = LocalHourStart(from); h < to;) {
    // The extra unit asks for a moment inside the next hour rather than on its edge. The loop
    // steps by the unclipped hour start, while only the row is cut to from and to.
    const FILETIME next = LocalHourStart(h + kHour + 1);
    CoverageRow row;
    row.start = std::max(h, from);
    row.end = std::min(next, to);
    fill(row);
    report.hours.push_back(row);
    h = next;
  }
  return report;
}

}  // namespace clip
