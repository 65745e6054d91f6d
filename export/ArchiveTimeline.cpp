#include "export/ArchiveTimeline.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "archive/MinuteStamp.h"
#include "platform/FileStamp.h"
#include "platform/Status.h"

namespace clip {
namespace {

using platform::FILETIME;

// A first reading of the ring uses up to this many threads, each for at least this many slots.
constexpr int kMaxScanThreads = 8;
constexpr int kMinutesPerScanThread = 4096;

// |a - b| <= tolerance, on unsigned stamps.
bool Near(FILETIME a, FILETIME b, FILETIME tolerance) {
  // The smaller is taken from the larger, because 5 - 8 on an unsigned type would wrap to a huge
  // number.
  return a > b ? a - b <= tolerance : b - a <= tolerance;
}

}  // namespace

const char* StretchKindName(const Stretch& stretch) {
  if (stretch.clockStep) return "clock-step";
  switch (stretch.kind) {
    case Stretch::Kind::kRecorded: return "recorded";
    case Stretch::Kind::kMissing: return "missing";
    case Stretch::Kind::kOutage: return "outage";
  }
  return "";
}

std::optional<FILETIME> ReadMinuteStamp(const std::string& path) {
  return archive::ReadMinuteStamp(path);
}

std::optional<FILETIME> ReadMinuteStamp(const std::string& root, uint32_t loggerNumber,
                                        int minute) {
  const archive::MinutePosition at = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  const std::optional<std::string> path = archive::MinuteFileName(
      root, static_cast<int>(loggerNumber), at.daySlot, at.hour, at.minute);
  // A path cut to fit names some other file: the minute counts as missing.
  if (!path) return std::nullopt;
  return ReadMinuteStamp(*path);
}

ArchiveTimeline::ArchiveTimeline(std::string root, uint32_t loggerNumber)
    : ArchiveTimeline(root, loggerNumber,
                      static_cast<int>(archive::RingMinutesOf(root, static_cast<int>(loggerNumber)))) {}

ArchiveTimeline::ArchiveTimeline(std::string root, uint32_t loggerNumber, int ringMinutes)
    : ringMinutes_(ringMinutes > 0 ? ringMinutes : 1),
      root_(std::move(root)),
      loggerNumber_(loggerNumber),
      readsArchive_(true),
      state_(std::make_shared<State>()) {
  reader_ = [this](int minute) { return ReadMinuteStamp(root_, loggerNumber_, minute); };
  steps_ = [this](int minute, FILETIME stamp) -> std::optional<int64_t> {
    // The recorder writes the step's line as it stamps the minute, at the new time.
    for (const archive::EventRecord& e :
         archive::ReadEvents(root_, static_cast<int>(loggerNumber_), stamp - 2 * kUnitsPerMinute,
                             stamp + 2 * kUnitsPerMinute)) {
      if (e.kind == archive::EventKind::kClockStep && e.minuteIndex == static_cast<uint32_t>(minute)) {
        return e.stepTenths * static_cast<int64_t>(platform::kUnitsPerTenth);
      }
    }
    return std::nullopt;
  };
}

ArchiveTimeline::ArchiveTimeline(int ringMinutes, StampReader reader, StepReader steps)
    : ringMinutes_(ringMinutes > 0 ? ringMinutes : 1),
      reader_(std::move(reader)),
      steps_(std::move(steps)),
      state_(std::make_shared<State>()) {}

bool ArchiveTimeline::ClockSteppedBefore(int minute, FILETIME stamp, int64_t jump) const {
  if (!steps_) return false;
  std::optional<int64_t> step;
  {
    std::lock_guard lock(stepsMutex_);
    const auto key = std::make_pair(minute, stamp);
    const auto known = stepsAsked_.find(key);
    if (known != stepsAsked_.end()) {
      step = known->second;
    } else {
      step = stepsAsked_[key] = steps_(minute, stamp);
    }
  }
  // The step is measured to the tenth against the monotonic clock; the stamps' own jitter adds
  // at most the stamp tolerance.
  const int64_t off = step ? *step - jump : 0;
  return step && off <= 2 * int64_t{kStampTolerance} && off >= -2 * int64_t{kStampTolerance};
}

int ArchiveTimeline::Normalise(int64_t minute) const {
  return RingValue::Normalise(minute, ringMinutes_);
}

std::shared_ptr<const ArchiveTimeline::State> ArchiveTimeline::Current() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void ArchiveTimeline::Publish(std::shared_ptr<const State> state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

// Folds the stored position into the ring and hands it on as the live minute.
bool ArchiveTimeline::Refresh() {
  const uint32_t stored = archive::ReadPosition(root_, static_cast<int>(loggerNumber_));
  return Refresh(static_cast<int>(stored % static_cast<uint32_t>(ringMinutes_)));
}

std::shared_ptr<ArchiveTimeline::State> ArchiveTimeline::Scan(int liveMinute) const {
  auto s = std::make_shared<State>();
  s->minuteSlots.assign(static_cast<size_t>(ringMinutes_), Slot{});
  s->live = liveMinute;
  const auto readRange = [&](int from, int to) {
    for (int m = from; m < to; ++m) {
      if (m != liveMinute) ReadSlot(s->minuteSlots, m);
    }
  };
  // The stamps of the archive itself are read by a few threads at once, each its own part of
  // the ring (a full ring is 60,480 files); a reader given by a caller is called from this
  // thread only.
  const int parts = !readsArchive_ || ringMinutes_ < kMinutesPerScanThread
                        ? 1
                        : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1,
                                     std::min(kMaxScanThreads, ringMinutes_ / kMinutesPerScanThread));
  std::vector<std::thread> helpers;
  int from = 0;
  for (int part = 1; part < parts; ++part) {
    const int to = static_cast<int>(int64_t{ringMinutes_} * part / parts);
    try {
      helpers.emplace_back(readRange, from, to);
    } catch (const std::system_error&) {
      break;  // no thread to be had: this one reads the rest
    }
    from = to;
  }
  readRange(from, ringMinutes_);
  for (std::thread& t : helpers) t.join();
  s->scanned = true;
  Rebuild(*s);
  return s;
}

bool ArchiveTimeline::Refresh(int liveMinute) {
  std::lock_guard refreshing(refreshMutex_);
  liveMinute = Normalise(liveMinute);
  const std::shared_ptr<const State> old = Current();
  if (!old->scanned) {
    Publish(Scan(liveMinute));
    return true;
  }
  if (liveMinute == old->live) return false;
  auto s = std::make_shared<State>();
  s->scanned = true;
  s->minuteSlots = old->minuteSlots;
  // The previous live minute and every one after it up to the new live minute are complete now
  // (on a lap, their old stamps are stale); the new live minute is being overwritten.
  for (int m = old->live; m != liveMinute; m = Normalise(int64_t{m} + 1)) ReadSlot(s->minuteSlots, m);
  s->live = liveMinute;
  s->minuteSlots[static_cast<size_t>(liveMinute)] = Slot{};
  Rebuild(*s);
  Publish(std::move(s));
  return true;
}

void ArchiveTimeline::Rescan() {
  std::lock_guard refreshing(refreshMutex_);
  Publish(Scan(Current()->live));
}

void ArchiveTimeline::ReadIfUnread(int liveMinute) {
  std::lock_guard refreshing(refreshMutex_);
  if (!Current()->scanned) Publish(Scan(Normalise(liveMinute)));
}

void ArchiveTimeline::ReadSlot(std::vector<Slot>& minutes, int minute) const {
  Slot& slot = minutes[static_cast<size_t>(minute)];
  const std::optional<FILETIME> stamp = reader_ ? reader_(minute) : std::nullopt;
  slot.stamped = stamp.has_value();
  slot.stamp = stamp.value_or(0);
}

void ArchiveTimeline::Rebuild(State& s) const {
  const auto& minutes = s.minuteSlots;
  const int live = s.live;
  auto& stretches = s.stretches;
  stretches.clear();
  s.slotTimes.assign(static_cast<size_t>(ringMinutes_), 0);
  s.timed.assign(static_cast<size_t>(ringMinutes_), false);
  s.oldestAge = s.newestAge = -1;
  // The live minute is the last age (ringMinutes - 1); it never counts.
  for (int age = 0; age < ringMinutes_ - 1; ++age) {
    if (!minutes[static_cast<size_t>(Normalise(int64_t{live} + 1 + age))].stamped) continue;
    if (s.oldestAge < 0) s.oldestAge = age;
    s.newestAge = age;
  }
  if (s.oldestAge < 0) return;

  // Recorded minutes one by one; a run of slots without a stamp is placed once the next recorded
  // minute shows whether it fits: in step, or at least before that minute's stamp, it is a run of
  // missing minutes continuing the time before it; a run that would reach past the next stamp
  // (the recorder jumped over those slots) has no time and lies in the outage.
  Stretch current{Stretch::Kind::kRecorded, Normalise(int64_t{live} + 1 + s.oldestAge), 0, 0, 0};
  FILETIME previous = 0;  // the time of the last slot placed
  int lastMinute = -1;    // the last recorded minute placed
  int pendingAge = -1, pending = 0;
  for (int age = s.oldestAge; age <= s.newestAge; ++age) {
    const int minute = Normalise(int64_t{live} + 1 + age);
    const Slot& slot = minutes[static_cast<size_t>(minute)];
    if (!slot.stamped) {
      if (pending++ == 0) pendingAge = age;
      continue;
    }
    if (age == s.oldestAge) {
      current.start = slot.stamp;
    } else {
      const FILETIME runEnd = previous + kUnitsPerMinute * (pending + 1);
      const bool runFits = pending > 0 && runEnd <= slot.stamp + kStampTolerance;
      if (runFits) {
        current.end = previous + kUnitsPerMinute;
        stretches.push_back(current);
        current = Stretch{Stretch::Kind::kMissing, Normalise(int64_t{live} + 1 + pendingAge),
                          pending, current.end, 0};
        for (int k = 0; k < pending; ++k) {
          previous += kUnitsPerMinute;
          const int m = Normalise(int64_t{live} + 1 + pendingAge + k);
          s.slotTimes[static_cast<size_t>(m)] = previous;
          s.timed[static_cast<size_t>(m)] = true;
        }
        current.end = previous + kUnitsPerMinute;
      }
      FILETIME expected = previous + kUnitsPerMinute;
      bool inStep = Near(slot.stamp, expected, kStampTolerance);
      if (!inStep && pending == 0 && current.kind == Stretch::Kind::kRecorded &&
          current.minutes == 1 && slot.stamp > previous && slot.stamp < expected) {
        // A recorder's first minute is stamped when its file is made, but the capture may hand
        // it audio the source buffered before then (2 s after a restart), so the next minute
        // begins less than a minute after that stamp. The first minute began a minute before
        // the next one: the stretch starts that much earlier, and no clock went back. It
        // starts no earlier than the recording before it ended.
        FILETIME begun = slot.stamp - kUnitsPerMinute;
        const bool afterOutage = !stretches.empty() &&
                                 stretches.back().IsOutage() &&
                                 stretches.back().end == current.start &&
                                 stretches.back().start <= current.start;
        if (stretches.empty() ||
            (afterOutage && begun + kStampTolerance >= stretches.back().start)) {
          current.start = begun;
          if (afterOutage) {
            Stretch& outage = stretches.back();
            begun = current.start = std::max(begun, outage.start);
            outage.end = begun;
            if (outage.end == outage.start) {
              // No outage at all: the recording before goes straight on.
              stretches.pop_back();
              if (stretches.back().kind == Stretch::Kind::kRecorded) {
                const int minutes = current.minutes;
                current = stretches.back();
                stretches.pop_back();
                current.minutes += minutes;
              }
            }
          }
          previous = begun;
          s.slotTimes[static_cast<size_t>(lastMinute)] = begun;
          expected = previous + kUnitsPerMinute;
          inStep = true;
        }
      }
      if (!inStep || current.kind != Stretch::Kind::kRecorded) {
        current.end = expected;
        stretches.push_back(current);
        if (!inStep) {
          Stretch gap{Stretch::Kind::kOutage, minute, 0, expected, slot.stamp};
          // Consecutive slots of the ring: the recorder ran on from one to the other, unless it
          // stopped in between; only the step it told says that it did not.
          gap.clockStep = pending == 0 && Normalise(int64_t{lastMinute} + 1) == minute &&
                          ClockSteppedBefore(minute, slot.stamp,
                                             static_cast<int64_t>(slot.stamp - expected));
          stretches.push_back(gap);
        }
        current = Stretch{Stretch::Kind::kRecorded, minute, 0, slot.stamp, 0};
      }
      pending = 0;
    }
    ++current.minutes;
    s.slotTimes[static_cast<size_t>(minute)] = slot.stamp;
    s.timed[static_cast<size_t>(minute)] = true;
    previous = slot.stamp;
    lastMinute = minute;
  }
  current.end = previous + kUnitsPerMinute;
  stretches.push_back(current);

  // The pieces: newest stretch first, each keeps the times no newer one holds. Without a clock
  // set back no two stretches overlap and every stretch is one piece.
  std::map<FILETIME, FILETIME> covered;  // start -> end, disjoint
  for (size_t i = stretches.size(); i-- > 0;) {
    const Stretch& st = stretches[i];
    if (st.kind == Stretch::Kind::kOutage || st.end <= st.start) continue;
    FILETIME at = st.start;
    auto it = covered.upper_bound(at);
    if (it != covered.begin() && std::prev(it)->second > at) --it;
    FILETIME mergedStart = st.start, mergedEnd = st.end;
    while (it != covered.end() && it->first < st.end) {
      if (it->first > at) s.pieces.push_back(Piece{at, it->first, static_cast<int>(i)});
      at = std::max(at, it->second);
      mergedStart = std::min(mergedStart, it->first);
      mergedEnd = std::max(mergedEnd, it->second);
      it = covered.erase(it);
    }
    if (at < st.end) s.pieces.push_back(Piece{at, st.end, static_cast<int>(i)});
    covered.emplace(mergedStart, mergedEnd);
  }
  std::sort(s.pieces.begin(), s.pieces.end(),
            [](const Piece& a, const Piece& b) { return a.start < b.start; });
}

int ArchiveTimeline::LiveMinute() const { return Current()->live; }

std::optional<FILETIME> ArchiveTimeline::Stamp(int minute) const {
  const auto s = Current();
  if (!s->scanned) return std::nullopt;
  const Slot& slot = s->minuteSlots[static_cast<size_t>(Normalise(minute))];
  if (!slot.stamped) return std::nullopt;
  return slot.stamp;
}

int ArchiveTimeline::RecordedMinutes() const {
  const auto s = Current();
  return static_cast<int>(std::count_if(s->minuteSlots.begin(), s->minuteSlots.end(),
                                        [](const Slot& slot) { return slot.stamped; }));
}

bool ArchiveTimeline::InsideRecording(int minute) const {
  const auto s = Current();
  if (!s->scanned || s->oldestAge < 0) return false;
  const int age = Age(*s, Normalise(minute));
  return age >= s->oldestAge && age <= s->newestAge;
}

std::optional<FILETIME> ArchiveTimeline::SlotTimeIn(const State& s, int minute) const {
  if (!s.scanned || s.oldestAge < 0) return std::nullopt;
  minute = Normalise(minute);
  const int age = Age(s, minute);
  if (age < s.oldestAge || age > s.newestAge || !s.timed[static_cast<size_t>(minute)]) {
    return std::nullopt;
  }
  return s.slotTimes[static_cast<size_t>(minute)];
}

std::optional<FILETIME> ArchiveTimeline::SlotTime(int minute) const {
  return SlotTimeIn(*Current(), minute);
}

std::optional<int> ArchiveTimeline::OldestMinute() const {
  const auto s = Current();
  if (!s->scanned || s->oldestAge < 0) return std::nullopt;
  return Normalise(int64_t{s->live} + 1 + s->oldestAge);
}

std::optional<int> ArchiveTimeline::NewestMinute() const {
  const auto s = Current();
  if (!s->scanned || s->newestAge < 0) return std::nullopt;
  return Normalise(int64_t{s->live} + 1 + s->newestAge);
}

std::optional<FILETIME> ArchiveTimeline::OldestTime() const {
  const auto s = Current();
  if (s->stretches.empty()) return std::nullopt;
  return s->stretches.front().start;
}

std::optional<FILETIME> ArchiveTimeline::NewestEnd() const {
  const auto s = Current();
  if (s->stretches.empty()) return std::nullopt;
  return s->stretches.back().end;
}

std::vector<Stretch> ArchiveTimeline::Stretches() const { return Current()->stretches; }

std::optional<FILETIME> ArchiveTimeline::TimeAt(RingPosition at) const {
  const std::optional<FILETIME> slot = SlotTimeIn(*Current(), at.minute);
  if (!slot) return std::nullopt;
  const int64_t sample = std::clamp<int64_t>(at.sample, 0, kSamplesPerMinute - 1);
  return *slot + static_cast<FILETIME>(sample) * platform::kUnitsPerSecond / kSamplesPerSecond;
}

namespace {

// The slot of a stretch whose span holds `when` (start <= when < end), and the sample in it.
template <typename TimeOf>
RingPosition PositionInStretch(const Stretch& s, FILETIME when, int ringMinutes, TimeOf timeOf) {
  // Slot times rise by about 60 s within a stretch: the last slot starting at or before `when`.
  int lo = 0, hi = s.minutes - 1;
  // Rounding mid up lets the search finish: with lo 0 and hi 1, a mid of 0 could set lo to 0 again
  // without end.
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (timeOf(RingValue::Normalise(int64_t{s.firstMinute} + mid, ringMinutes)) <= when) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  const int minute = RingValue::Normalise(int64_t{s.firstMinute} + lo, ringMinutes);
  const FILETIME into = when - std::min(when, timeOf(minute));
  const int64_t sample = static_cast<int64_t>(into * kSamplesPerSecond / platform::kUnitsPerSecond);
  // Slots in step may still start slightly more than a minute apart, so the offset is held to the
  // last sample.
  return RingPosition{minute, std::min(sample, kSamplesPerMinute - 1)};
}

}  // namespace

RingPosition ArchiveTimeline::PositionIn(const Stretch& stretch, FILETIME when) const {
  const auto s = Current();
  if (stretch.minutes <= 0 || s->slotTimes.empty()) return RingPosition{stretch.firstMinute, 0};
  const auto timeOf = [&s](int minute) { return s->slotTimes[static_cast<size_t>(minute)]; };
  return PositionInStretch(stretch, when, ringMinutes_, timeOf);
}

const Stretch* ArchiveTimeline::StretchAt(const State& s, FILETIME when, size_t* hint) const {
  const auto& pieces = s.pieces;
  if (pieces.empty()) return nullptr;
  size_t i;
  if (hint != nullptr && *hint < pieces.size() && pieces[*hint].start <= when &&
      when < pieces[*hint].end) {
    i = *hint;
  } else {
    // The last piece that starts at or before `when`.
    const auto it = std::upper_bound(pieces.begin(), pieces.end(), when,
                                     [](FILETIME t, const Piece& p) { return t < p.start; });
    if (it == pieces.begin()) return nullptr;
    i = static_cast<size_t>(std::prev(it) - pieces.begin());
    if (when >= pieces[i].end) return nullptr;
    if (hint != nullptr) *hint = i;
  }
  return &s.stretches[static_cast<size_t>(pieces[i].stretch)];
}

Location ArchiveTimeline::Locate(FILETIME when) const {
  const auto s = Current();
  const auto& stretches = s->stretches;
  Location l;
  if (stretches.empty()) return l;
  const auto timeOf = [&s](int minute) { return s->slotTimes[static_cast<size_t>(minute)]; };
  // After the clock was set back, the newest occurrence wins (the pieces keep it).
  if (const Stretch* in = StretchAt(*s, when)) {
    l.where = in->kind == Stretch::Kind::kRecorded ? Location::Where::kRecorded
                                                   : Location::Where::kMissing;
    l.position = PositionInStretch(*in, when, ringMinutes_, timeOf);
    return l;
  }
  if (when < stretches.front().start) {
    l.where = Location::Where::kBefore;
    l.position = RingPosition{stretches.front().firstMinute, 0};
    return l;
  }
  for (auto it = stretches.rbegin(); it != stretches.rend(); ++it) {
    if (it->kind == Stretch::Kind::kOutage && when >= it->start && when < it->end) {
      l.where = Location::Where::kOutage;
      l.position = RingPosition{it->firstMinute, 0};
      return l;
    }
  }
  l.where = Location::Where::kAfter;
  l.position = RingPosition{s->live, 0};
  return l;
}

std::vector<std::optional<RingPosition>> ArchiveTimeline::LocateRecorded(
    const std::vector<FILETIME>& times) const {
  const auto s = Current();
  std::vector<std::optional<RingPosition>> out(times.size());
  const auto timeOf = [&s](int minute) { return s->slotTimes[static_cast<size_t>(minute)]; };
  const auto minuteAt = [this](const Stretch& st, int k) {
    const int m = st.firstMinute + k;
    return m >= ringMinutes_ ? m - ringMinutes_ : m;
  };
  size_t hint = 0;
  // The stretch and the slot in it of the time before: times in rising order step the slot on
  // instead of searching the stretch again.
  const Stretch* last = nullptr;
  int slot = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    const FILETIME when = times[i];
    const Stretch* in = StretchAt(*s, when, &hint);
    if (in == nullptr || in->kind != Stretch::Kind::kRecorded) continue;
    if (in == last && timeOf(minuteAt(*in, slot)) <= when) {
      while (slot + 1 < in->minutes && timeOf(minuteAt(*in, slot + 1)) <= when) ++slot;
      const int minute = minuteAt(*in, slot);
      const int64_t sample = static_cast<int64_t>((when - timeOf(minute)) * kSamplesPerSecond /
                                                  platform::kUnitsPerSecond);
      out[i] = RingPosition{minute, std::min(sample, kSamplesPerMinute - 1)};
    } else {
      out[i] = PositionInStretch(*in, when, ringMinutes_, timeOf);
      last = in;
      slot = Normalise(int64_t{out[i]->minute} - in->firstMinute);
    }
  }
  return out;
}

std::vector<Stretch> ArchiveTimeline::StretchesHolding(FILETIME when) const {
  std::vector<Stretch> out;
  for (const Stretch& s : Current()->stretches) {
    if (s.kind != Stretch::Kind::kOutage && when >= s.start && when < s.end) out.push_back(s);
  }
  return out;
}

std::vector<Stretch> ArchiveTimeline::StretchesBetween(FILETIME from, FILETIME to) const {
  const auto state = Current();
  std::vector<Stretch> out;
  if (to <= from) return out;
  const auto timeOf = [&state](int minute) {
    return state->slotTimes[static_cast<size_t>(minute)];
  };
  for (const Stretch& s : state->stretches) {
    if (s.kind == Stretch::Kind::kOutage) {
      // An outage back in time (the clock set back) is kept where it starts.
      const bool overlaps = s.end > s.start ? s.start < to && s.end > from
                                            : s.start >= from && s.start < to;
      if (overlaps) {
        Stretch cut = s;
        if (s.end > s.start) {
          cut.start = std::max(s.start, from);
          cut.end = std::min(s.end, to);
        }
        out.push_back(cut);
      }
      continue;
    }
    if (s.start >= to || s.end <= from) continue;
    Stretch cut = s;
    cut.start = std::max(s.start, from);
    cut.end = std::min(s.end, to);
    const RingPosition first = PositionInStretch(s, cut.start, ringMinutes_, timeOf);
    const RingPosition last = PositionInStretch(s, cut.end - 1, ringMinutes_, timeOf);
    cut.firstMinute = first.minute;
    cut.minutes = Normalise(int64_t{last.minute} - first.minute) + 1;
    out.push_back(cut);
  }
  return out;
}

}  // namespace clip
