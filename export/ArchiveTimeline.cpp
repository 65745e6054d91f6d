#include "export/ArchiveTimeline.h"

#include <algorithm>
#include <utility>

#include "archive/ArchiveLayout.h"
#include "archive/MinuteStamp.h"
#include "platform/FileStamp.h"
#include "platform/Status.h"

namespace clip {
namespace {

using platform::FILETIME;

// |a - b| <= tolerance, on unsigned stamps.
bool Near(FILETIME a, FILETIME b, FILETIME tolerance) {
  return a > b ? a - b <= tolerance : b - a <= tolerance;
}

}  // namespace

std::optional<FILETIME> ReadMinuteStamp(const std::string& path) {
  return archive::ReadMinuteStamp(path);
}

std::optional<FILETIME> ReadMinuteStamp(const std::string& root, uint32_t loggerNumber,
                                        int minute) {
  const archive::MinutePosition at = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  const archive::WidePath path = archive::MinuteFilePath(root, static_cast<int>(loggerNumber),
                                                         at.daySlot, at.hour, at.minute);
  // A path cut to fit names some other file: the minute counts as missing.
  if (Failed(path.status)) return std::nullopt;
  return ReadMinuteStamp(path.Utf8());
}

ArchiveTimeline::ArchiveTimeline(std::string root, uint32_t loggerNumber, int ringMinutes)
    : ringMinutes_(ringMinutes > 0 ? ringMinutes : 1),
      root_(std::move(root)),
      loggerNumber_(loggerNumber) {
  reader_ = [this](int minute) { return ReadMinuteStamp(root_, loggerNumber_, minute); };
}

ArchiveTimeline::ArchiveTimeline(int ringMinutes, StampReader reader)
    : ringMinutes_(ringMinutes > 0 ? ringMinutes : 1), reader_(std::move(reader)) {}

int ArchiveTimeline::Normalise(int64_t minute) const {
  return RingValue::Normalise(minute, ringMinutes_);
}

bool ArchiveTimeline::Refresh() {
  const uint32_t stored = archive::ReadPosition(root_, static_cast<int>(loggerNumber_));
  return Refresh(static_cast<int>(stored % static_cast<uint32_t>(ringMinutes_)));
}

bool ArchiveTimeline::Refresh(int liveMinute) {
  std::lock_guard lock(mutex_);
  liveMinute = Normalise(liveMinute);
  if (!scanned_) {
    slots_.assign(static_cast<size_t>(ringMinutes_), Slot{});
    live_ = liveMinute;
    for (int m = 0; m < ringMinutes_; ++m) {
      if (m != live_) ReadSlot(m);
    }
    scanned_ = true;
    Rebuild();
    return true;
  }
  if (liveMinute == live_) return false;
  // The previous live minute and every one after it up to the new live minute are complete now
  // (on a lap, their old stamps are stale); the new live minute is being overwritten.
  for (int m = live_; m != liveMinute; m = Normalise(int64_t{m} + 1)) ReadSlot(m);
  live_ = liveMinute;
  slots_[static_cast<size_t>(live_)] = Slot{};
  Rebuild();
  return true;
}

void ArchiveTimeline::Rescan() {
  int live;
  {
    std::lock_guard lock(mutex_);
    scanned_ = false;
    live = live_;
  }
  Refresh(live);
}

void ArchiveTimeline::ReadSlot(int minute) {
  Slot& slot = slots_[static_cast<size_t>(minute)];
  const std::optional<FILETIME> stamp = reader_ ? reader_(minute) : std::nullopt;
  slot.stamped = stamp.has_value();
  slot.stamp = stamp.value_or(0);
}

void ArchiveTimeline::Rebuild() {
  stretches_.clear();
  slotTimes_.assign(static_cast<size_t>(ringMinutes_), 0);
  timed_.assign(static_cast<size_t>(ringMinutes_), false);
  oldestAge_ = newestAge_ = -1;
  // The live minute is the last age (ringMinutes - 1); it never counts.
  for (int age = 0; age < ringMinutes_ - 1; ++age) {
    if (!slots_[static_cast<size_t>(Normalise(int64_t{live_} + 1 + age))].stamped) continue;
    if (oldestAge_ < 0) oldestAge_ = age;
    newestAge_ = age;
  }
  if (oldestAge_ < 0) return;

  // Recorded minutes one by one; a run of slots without a stamp is placed once the next recorded
  // minute shows whether it fits: in step, or at least before that minute's stamp, it is a run of
  // missing minutes continuing the time before it; a run that would reach past the next stamp
  // (the recorder jumped over those slots) has no time and lies in the outage.
  Stretch current{Stretch::Kind::kRecorded, Normalise(int64_t{live_} + 1 + oldestAge_), 0, 0, 0};
  FILETIME previous = 0;  // the time of the last slot placed
  int lastMinute = -1;    // the last recorded minute placed
  int pendingAge = -1, pending = 0;
  for (int age = oldestAge_; age <= newestAge_; ++age) {
    const int minute = Normalise(int64_t{live_} + 1 + age);
    const Slot& slot = slots_[static_cast<size_t>(minute)];
    if (!slot.stamped) {
      if (pending++ == 0) pendingAge = age;
      continue;
    }
    if (age == oldestAge_) {
      current.start = slot.stamp;
    } else {
      const FILETIME runEnd = previous + kUnitsPerMinute * (pending + 1);
      const bool runFits = pending > 0 && runEnd <= slot.stamp + kStampTolerance;
      if (runFits) {
        current.end = previous + kUnitsPerMinute;
        stretches_.push_back(current);
        current = Stretch{Stretch::Kind::kMissing, Normalise(int64_t{live_} + 1 + pendingAge),
                          pending, current.end, 0};
        for (int k = 0; k < pending; ++k) {
          previous += kUnitsPerMinute;
          const int m = Normalise(int64_t{live_} + 1 + pendingAge + k);
          slotTimes_[static_cast<size_t>(m)] = previous;
          timed_[static_cast<size_t>(m)] = true;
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
        const bool afterOutage = !stretches_.empty() &&
                                 stretches_.back().kind == Stretch::Kind::kOutage &&
                                 stretches_.back().end == current.start &&
                                 stretches_.back().start <= current.start;
        if (stretches_.empty() ||
            (afterOutage && begun + kStampTolerance >= stretches_.back().start)) {
          current.start = begun;
          if (afterOutage) {
            Stretch& outage = stretches_.back();
            begun = current.start = std::max(begun, outage.start);
            outage.end = begun;
            if (outage.end == outage.start) {
              // No outage at all: the recording before goes straight on.
              stretches_.pop_back();
              if (stretches_.back().kind == Stretch::Kind::kRecorded) {
                const int minutes = current.minutes;
                current = stretches_.back();
                stretches_.pop_back();
                current.minutes += minutes;
              }
            }
          }
          previous = begun;
          slotTimes_[static_cast<size_t>(lastMinute)] = begun;
          expected = previous + kUnitsPerMinute;
          inStep = true;
        }
      }
      if (!inStep || current.kind != Stretch::Kind::kRecorded) {
        current.end = expected;
        stretches_.push_back(current);
        if (!inStep) {
          stretches_.push_back(Stretch{Stretch::Kind::kOutage, minute, 0, expected, slot.stamp});
        }
        current = Stretch{Stretch::Kind::kRecorded, minute, 0, slot.stamp, 0};
      }
      pending = 0;
    }
    ++current.minutes;
    slotTimes_[static_cast<size_t>(minute)] = slot.stamp;
    timed_[static_cast<size_t>(minute)] = true;
    previous = slot.stamp;
    lastMinute = minute;
  }
  current.end = previous + kUnitsPerMinute;
  stretches_.push_back(current);
}

int ArchiveTimeline::LiveMinute() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::optional<FILETIME> ArchiveTimeline::Stamp(int minute) const {
  std::lock_guard lock(mutex_);
  if (!scanned_) return std::nullopt;
  const Slot& slot = slots_[static_cast<size_t>(Normalise(minute))];
  if (!slot.stamped) return std::nullopt;
  return slot.stamp;
}

bool ArchiveTimeline::InsideRecording(int minute) const {
  std::lock_guard lock(mutex_);
  if (!scanned_ || oldestAge_ < 0) return false;
  const int age = Age(Normalise(minute));
  return age >= oldestAge_ && age <= newestAge_;
}

std::optional<FILETIME> ArchiveTimeline::SlotTimeLocked(int minute) const {
  if (!scanned_ || oldestAge_ < 0) return std::nullopt;
  minute = Normalise(minute);
  const int age = Age(minute);
  if (age < oldestAge_ || age > newestAge_ || !timed_[static_cast<size_t>(minute)]) {
    return std::nullopt;
  }
  return slotTimes_[static_cast<size_t>(minute)];
}

std::optional<FILETIME> ArchiveTimeline::SlotTime(int minute) const {
  std::lock_guard lock(mutex_);
  return SlotTimeLocked(minute);
}

std::optional<int> ArchiveTimeline::OldestMinute() const {
  std::lock_guard lock(mutex_);
  if (!scanned_ || oldestAge_ < 0) return std::nullopt;
  return Normalise(int64_t{live_} + 1 + oldestAge_);
}

std::optional<int> ArchiveTimeline::NewestMinute() const {
  std::lock_guard lock(mutex_);
  if (!scanned_ || newestAge_ < 0) return std::nullopt;
  return Normalise(int64_t{live_} + 1 + newestAge_);
}

std::optional<FILETIME> ArchiveTimeline::OldestTime() const {
  std::lock_guard lock(mutex_);
  if (stretches_.empty()) return std::nullopt;
  return stretches_.front().start;
}

std::optional<FILETIME> ArchiveTimeline::NewestEnd() const {
  std::lock_guard lock(mutex_);
  if (stretches_.empty()) return std::nullopt;
  return stretches_.back().end;
}

std::vector<Stretch> ArchiveTimeline::Stretches() const {
  std::lock_guard lock(mutex_);
  return stretches_;
}

std::optional<FILETIME> ArchiveTimeline::TimeAt(RingPosition at) const {
  std::lock_guard lock(mutex_);
  const std::optional<FILETIME> slot = SlotTimeLocked(at.minute);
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
  return RingPosition{minute, std::min(sample, kSamplesPerMinute - 1)};
}

}  // namespace

RingPosition ArchiveTimeline::PositionIn(const Stretch& stretch, FILETIME when) const {
  std::lock_guard lock(mutex_);
  if (stretch.minutes <= 0 || slotTimes_.empty()) return RingPosition{stretch.firstMinute, 0};
  const auto timeOf = [this](int minute) { return slotTimes_[static_cast<size_t>(minute)]; };
  return PositionInStretch(stretch, when, ringMinutes_, timeOf);
}

Location ArchiveTimeline::Locate(FILETIME when) const {
  std::lock_guard lock(mutex_);
  Location l;
  if (stretches_.empty()) return l;
  const auto timeOf = [this](int minute) { return slotTimes_[static_cast<size_t>(minute)]; };
  // Newest first: after the clock was set back, the newest occurrence wins.
  for (auto it = stretches_.rbegin(); it != stretches_.rend(); ++it) {
    if (it->kind == Stretch::Kind::kOutage || when < it->start || when >= it->end) continue;
    l.where = it->kind == Stretch::Kind::kRecorded ? Location::Where::kRecorded
                                                   : Location::Where::kMissing;
    l.position = PositionInStretch(*it, when, ringMinutes_, timeOf);
    return l;
  }
  if (when < stretches_.front().start) {
    l.where = Location::Where::kBefore;
    l.position = RingPosition{stretches_.front().firstMinute, 0};
    return l;
  }
  for (auto it = stretches_.rbegin(); it != stretches_.rend(); ++it) {
    if (it->kind == Stretch::Kind::kOutage && when >= it->start && when < it->end) {
      l.where = Location::Where::kOutage;
      l.position = RingPosition{it->firstMinute, 0};
      return l;
    }
  }
  l.where = Location::Where::kAfter;
  l.position = RingPosition{live_, 0};
  return l;
}

std::vector<Stretch> ArchiveTimeline::StretchesBetween(FILETIME from, FILETIME to) const {
  std::lock_guard lock(mutex_);
  std::vector<Stretch> out;
  if (to <= from) return out;
  const auto timeOf = [this](int minute) { return slotTimes_[static_cast<size_t>(minute)]; };
  for (const Stretch& s : stretches_) {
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
