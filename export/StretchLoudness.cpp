/*
 * Gates the tenths of a stretch of the archive into loudness figures, and averages their
 * short-term values into the columns of a graph. TenthWalk turns the time line's recorded
 * stretches into a sequence of tenths and hands each to a callback, which MeasureStretch and
 * ShortTermSeries supply. The walk also says whether a tenth follows the one before, and AddTo
 * turns that into a run length per row, so that a window reaching outside the row does not set its
 * maxima. Minutes without figures yield no tenths, so MeasureStretch asks the walk about them
 * afterwards.
 */
#include "export/StretchLoudness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "archive/ArchiveLayout.h"
#include "export/ArchiveTimeline.h"

namespace clip {
namespace {

using platform::FILETIME;
// One tenth of a second in FILETIME units: 10,000,000 / 10 = 1,000,000.
constexpr FILETIME kTenth = platform::kUnitsPerSecond / archive::kTenthsPerSecond;

// One tenth of recorded audio inside the stretch, with its place.
struct TakenTenth {
  // Points into the walk's loaded minutes, so it is valid only while the TenthWalk lives.
  const archive::LoudnessTenth* tenth;
  FILETIME time;
  bool followsPrevious;  // contiguous audio with the tenth taken before it
};

// Loads each recorded minute of the stretch once (stored, else measured again, continuing the
// measurement over consecutive minutes measured again) and hands over its tenths in order.
class TenthWalk {
 public:
  TenthWalk(const ArchiveTimeline& timeline, std::string root, int logger, MeasureAgain again)
      : timeline_(timeline), root_(std::move(root)), logger_(logger), again_(again) {}

  // A tenth is taken only when it lies both in its stretch and in [from, to). A new stretch, a
  // minute without a stamp and a minute that cannot be loaded each break the contiguity, so the
  // next tenth taken starts a new run.
  template <typename Take>
  void Walk(FILETIME from, FILETIME to, Take take) {
    for (const Stretch& s : timeline_.StretchesBetween(from, to)) {
      if (s.kind != Stretch::Kind::kRecorded) {
        contiguous_ = false;
        continue;
      }
      contiguous_ = false;
      for (int i = 0; i < s.minutes; ++i) {
        // A stretch may cross the end of the ring: with 60,480 minutes, firstMinute 60,479 and i =
        // 1 give slot 0.
        const int minute = (s.firstMinute + i) % timeline_.RingMinutes();
        const std::optional<FILETIME> stamp = timeline_.Stamp(minute);
        if (!stamp) {
          contiguous_ = false;
          continue;
        }
        const archive::MinuteLoudness* m = Load(minute);
        if (m == nullptr) {
          contiguous_ = false;
          continue;
        }
        for (int t = 0; t < archive::kTenthsPerMinute; ++t) {
          const FILETIME at = *stamp + static_cast<FILETIME>(t) * kTenth;
          if (at < s.start || at < from) continue;
          // Times only grow within a minute, so the remaining tenths lie outside too. The test
          // before it has to go on instead, as later tenths may still be inside.
          if (at >= s.end || at >= to) break;
          // A minute's first blocks reach into the minute before only when its measurement ran
          // on from that minute.
          take(TakenTenth{&m->tenths[t], at, contiguous_ && (t != 0 || m->continues)}, minute);
          contiguous_ = true;
        }
      }
    }
  }

  int MeasuredAgain(int minute) const { return measured_.count(minute) ? 1 : 0; }
  bool Unreadable(int minute) const { return unreadable_.count(minute) > 0; }
  bool NotStored(int minute) const { return notStored_.count(minute) > 0; }

 private:
  // Returns null when there are no figures for the minute, and notes which case it was: notStored_
  // under MeasureAgain::kNo, otherwise unreadable_. A std::map leaves its elements in place when
  // others are inserted, so pointers returned earlier stay valid.
  const archive::MinuteLoudness* Load(int minute) {
    if (const auto it = loaded_.find(minute); it != loaded_.end()) return &it->second;
    const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
    std::optional<archive::MinuteLoudness> m = archive::ReadLoudnessFile(
        archive::MinuteLoudnessPath(root_, logger_, p.daySlot, p.hour, p.minute).text);
    if (!m && again_ == MeasureAgain::kNo) {
      notStored_[minute] = true;
      return nullptr;
    }
    if (!m) {
      // Measured again from the audio. The measurement runs on from the minute before when
      // that one was measured here too and follows it, so the blocks across their boundary count.
      const int ring = timeline_.RingMinutes();
      const bool runsOn = contiguous_ && lastMeasured_ >= 0 && (lastMeasured_ + 1) % ring == minute;
      if (!runsOn) meter_.Restart();
      m = archive::MeasureMinuteFile(
          archive::MinuteFilePath(root_, logger_, p.daySlot, p.hour, p.minute).Utf8(), meter_);
      if (!m) {
        unreadable_[minute] = true;
        // With -1 the next minute measured restarts the meter instead of running on from a failed
        // read.
        lastMeasured_ = -1;
        return nullptr;
      }
      measured_[minute] = true;
      lastMeasured_ = minute;
    } else {
      // A stored minute did not pass through the meter, so the next one measured must start
      // afresh.
      lastMeasured_ = -1;
    }
    return &loaded_.emplace(minute, std::move(*m)).first->second;
  }

  const ArchiveTimeline& timeline_;
  std::string root_;
  int logger_;
  std::map<int, archive::MinuteLoudness> loaded_;
  std::map<int, bool> measured_;
  std::map<int, bool> unreadable_;
  std::map<int, bool> notStored_;
  MeasureAgain again_;
  archive::LoudnessMeter meter_;
  int lastMeasured_ = -1;
  bool contiguous_ = false;
};

// A row being filled.
struct RowGate {
  LoudnessRow row;
  archive::LoudnessGate gate;
  uint64_t run = 0;  // contiguous tenths of this row so far
  int lastMinute = -1;
};

// Run 0 means that nothing in this row comes directly before the tenth. The first tenth of a new
// row gets it even when the walk was contiguous, because minutes is still 0; the run must
// therefore be worked out before minutes is raised.
void AddTo(RowGate& g, const TakenTenth& t, int minute, const TenthWalk& walk) {
  g.run = t.followsPrevious && g.row.minutes > 0 ? g.run + 1 : 0;
  g.gate.Add(*t.tenth, g.run);
  // run + 1 is the number of contiguous tenths of this row that end here. Until it reaches the
  // window's length, the value includes audio from before the row and must not set the maximum.
  if (t.tenth->HasShortTerm() && (g.run + 1 >= archive::kShortTermTenths)) {
    const double s = t.tenth->ShortTermLufs();
    g.row.maxShortTerm = std::max(g.row.maxShortTerm.value_or(s), s);
  }
  if (t.tenth->HasMomentary() && (g.run + 1 >= archive::kBlockTenths)) {
    const double m = t.tenth->MomentaryLufs();
    g.row.maxMomentary = std::max(g.row.maxMomentary.value_or(m), m);
  }
  if (minute != g.lastMinute) {
    g.row.minutes += 1;
    g.row.measuredAgain += walk.MeasuredAgain(minute);
    g.lastMinute = minute;
  }
  g.row.end = t.time + kTenth;
}

LoudnessRow Finish(RowGate& g) {
  g.row.figures = g.gate.Figures();
  return g.row;
}

}  // namespace

// Takes off the time passed since the local hour began: at 14:32:05.3 that is 32 * 60 + 5 = 1925 s
// plus 0.3 s, which leaves 14:00:00. The when % 10'000 term removes what is finer than a
// millisecond, so all tenths of an hour give the same key.
FILETIME LocalHourStart(FILETIME when) {
  const platform::SYSTEMTIME local = platform::FileTimeToLocalTime(when);
  const FILETIME into = (static_cast<FILETIME>(local.minute) * 60 + local.second) *
                            platform::kUnitsPerSecond +
                        static_cast<FILETIME>(local.milliseconds) * 10'000 + when % 10'000;
  return when - into;
}

StretchLoudness MeasureStretch(const ArchiveTimeline& timeline, const std::string& root,
                               int logger, FILETIME from, FILETIME to, LoudnessRows rows,
                               MeasureAgain again) {
  TenthWalk walk(timeline, root, logger, again);
  RowGate whole;
  whole.row.start = from;
  std::optional<RowGate> current;
  FILETIME currentKey = 0;
  StretchLoudness out;
  walk.Walk(from, to, [&](const TakenTenth& t, int minute) {
    // minutes is 0 only until the first AddTo. If no tenth is taken at all, the row keeps start =
    // from and end = 0.
    if (whole.row.minutes == 0) whole.row.start = t.time;
    AddTo(whole, t, minute, walk);
    if (rows == LoudnessRows::kNone) return;
    FILETIME key = 0;
    if (rows == LoudnessRows::kMinute) {
      key = static_cast<FILETIME>(minute) + 1;  // a minute slot; its stamp is the row's start
    } else {
      key = LocalHourStart(t.time);
    }
    if (!current || key != currentKey) {
      if (current) out.rows.push_back(Finish(*current));
      current.emplace();
      // An hour row starts on the clock hour even when its audio begins later; a minute row starts
      // at its first tenth taken.
      current->row.start = rows == LoudnessRows::kHour ? key : t.time;
      currentKey = key;
    }
    AddTo(*current, t, minute, walk);
  });
  // No later key closes the last row, so it is closed here.
  if (current) out.rows.push_back(Finish(*current));
  out.whole = Finish(whole);
  // Recorded minutes whose audio could not be read are counted where they would have been.
  for (const Stretch& s : timeline.StretchesBetween(from, to)) {
    if (s.kind != Stretch::Kind::kRecorded) continue;
    for (int i = 0; i < s.minutes; ++i) {
      const int minute = (s.firstMinute + i) % timeline.RingMinutes();
      if (walk.Unreadable(minute)) out.whole.unreadable += 1;
      if (walk.NotStored(minute)) out.whole.notStored += 1;
    }
  }
  return out;
}

std::vector<LoudnessPoint> ShortTermSeries(const ArchiveTimeline& timeline,
                                           const std::string& root, int logger, FILETIME from,
                                           FILETIME to, int columns, MeasureAgain again) {
  std::vector<LoudnessPoint> points;
  if (columns <= 0 || to <= from) return points;
  // At least 1, so the division by step below is defined even for a stretch shorter than the
  // number of columns.
  const FILETIME step = std::max<FILETIME>(1, (to - from) / static_cast<FILETIME>(columns));
  std::vector<double> sum(static_cast<size_t>(columns), 0.0);
  std::vector<int> count(static_cast<size_t>(columns), 0);
  TenthWalk walk(timeline, root, logger, again);
  walk.Walk(from, to, [&](const TakenTenth& t, int) {
    if (!t.tenth->HasShortTerm()) return;
    // The rounded-down step can leave a rest at the end, which goes to the last column: 100 units
    // in 3 columns give step 33, and unit 99 would fall in column 3 but is put in column 2.
    const size_t column = std::min<size_t>(static_cast<size_t>((t.time - from) / step),
                                           static_cast<size_t>(columns) - 1);
    // Energies are summed, not LUFS: the mean has to be taken before the logarithm.
    sum[column] += t.tenth->shortTerm;
    count[column] += 1;
  });
  points.resize(static_cast<size_t>(columns));
  for (size_t c = 0; c < points.size(); ++c) {
    points[c].start = from + step * c;
    if (count[c] > 0) points[c].shortTerm = archive::EnergyToLufs(sum[c] / count[c]);
  }
  return points;
}

std::string FormatLoudness(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return "-inf";
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", *value);
  return text;
}

}  // namespace clip
