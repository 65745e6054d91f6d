#include "recorder/DeadAirDetector.h"

#include <algorithm>
#include <cmath>

namespace recorder {
namespace {

using archive::EventKind;

constexpr double kFullScale = 32768.0;
constexpr int kFullScaleMax = 32767;
constexpr int kFullScaleMin = -32768;
constexpr uint64_t kWindowTenths = archive::kTenthsPerMinute;

int Peak(const archive::TenthLevel& level) {
  return std::max(static_cast<int>(level.max), -static_cast<int>(level.min));
}

TenthPlace Following(const TenthPlace& first, int k) {
  return {first.minuteIndex, first.tenth + k,
          first.utc + static_cast<platform::FILETIME>(k) * platform::kUnitsPerTenth};
}

uint32_t CarriedTenths(platform::FILETIME units) {
  return static_cast<uint32_t>((units + platform::kUnitsPerTenth / 2) / platform::kUnitsPerTenth);
}

}  // namespace

DeadAirDetector::DeadAirDetector(const DeadAirSettings& s) : settings(s) {
  // A threshold at or above 0 dBFS would call everything silent; one below the smallest step
  // would call nothing silent but digital zero. Both are the operator's to choose.
  const double linear = kFullScale * std::pow(10.0, s.silenceThresholdDb / 20.0);
  thresholdPeak = static_cast<int>(std::ceil(linear));
  thresholdPeak = std::clamp(thresholdPeak, 1, 32769);
  minimumTenths = static_cast<uint32_t>(std::max(1L, std::lround(s.silenceSeconds * 10.0)));
}

void DeadAirDetector::ResumeSilence(const TenthPlace& start) {
  silence.Resume(start);
}

void DeadAirDetector::ResumeStuck(const TenthPlace& start) {
  if (!settings.stuckLevel) return;
  stuck.Resume(start);
  stuckValueKnown = false;
}

void DeadAirDetector::TakeSecond(const archive::TenthLevels& levels, uint32_t recordedSamples,
                                 const TenthPlace& first, std::vector<DetectedEvent>& events) {
  for (int k = 0; k < archive::kTenthsPerSecond; ++k) {
    const uint32_t begin = static_cast<uint32_t>(k * archive::kSamplesPerTenth);
    if (recordedSamples <= begin) break;  // nothing of this tenth or the rest was recorded
    const bool complete = recordedSamples >= begin + archive::kSamplesPerTenth;
    TakeTenth(levels[k], complete, Following(first, k), events);
  }
}

void DeadAirDetector::TakeTenth(const archive::TenthLevel& level, bool complete,
                                const TenthPlace& place, std::vector<DetectedEvent>& events) {
  const bool silent = Peak(level) < thresholdPeak;
  // A tenth the device filled only in part reads quieter than it was (the rest is zeros): it
  // may end a silence (its recorded part was loud) but neither extends one nor holds a level.
  if (silent) {
    if (complete) silence.Extend(place, minimumTenths, EventKind::kSilenceStart, events);
  } else {
    silence.End(place, EventKind::kSilenceEnd, events);
  }

  if (settings.stuckLevel && complete) {
    // A held value below the threshold is dead air, reported as that and not twice.
    const bool held = level.max == level.min && !silent;
    if (held && stuck.active && (!stuckValueKnown || level.max == stuckValue)) {
      stuckValue = level.max;
      stuckValueKnown = true;
      stuck.Extend(place, minimumTenths, EventKind::kStuckStart, events);
    } else {
      stuck.End(place, EventKind::kStuckEnd, events);
      if (held) {
        stuckValue = level.max;
        stuckValueKnown = true;
        stuck.Extend(place, minimumTenths, EventKind::kStuckStart, events);
      }
    }
  }

  if (settings.clippingTenthsPerMinute > 0) {
    TakeClipping(level.max >= kFullScaleMax || level.min <= kFullScaleMin, place, events);
  }
}

void StretchRun::Extend(const TenthPlace& place, uint32_t minimumTenths, EventKind startKind,
                        std::vector<DetectedEvent>& events) {
  if (!active) *this = StretchRun{true, false, false, place, 0, 0};
  if (resumed) {
    carried = place.utc > start.utc ? place.utc - start.utc : 0;
    resumed = false;
  }
  tenths += 1;
  if (!reported && tenths >= minimumTenths) {
    reported = true;
    events.push_back({startKind, start, tenths, start});
  }
}

void StretchRun::End(const TenthPlace& place, EventKind endKind,
                     std::vector<DetectedEvent>& events) {
  if (!active) return;
  if (resumed) {
    carried = place.utc > start.utc ? place.utc - start.utc : 0;
    resumed = false;
  }
  if (reported) events.push_back({endKind, place, CarriedTenths(carried) + tenths, start});
  *this = StretchRun{};
}

void DeadAirDetector::TakeClipping(bool full, const TenthPlace& place,
                                   std::vector<DetectedEvent>& events) {
  const uint64_t now = sequence++;
  while (!fullScale.empty() && now - fullScale.front().sequence >= kWindowTenths) {
    fullScale.pop_front();
  }
  if (!full || now < countFrom) return;
  fullScale.push_back({now, place});
  if (fullScale.size() < static_cast<size_t>(settings.clippingTenthsPerMinute)) return;
  const uint32_t span = static_cast<uint32_t>(now - fullScale.front().sequence + 1);
  events.push_back({EventKind::kClipping, fullScale.front().place, span, fullScale.front().place});
  // Sustained clipping is told at most once a minute: the tenths of the next minute are
  // counted afresh.
  fullScale.clear();
  countFrom = now + kWindowTenths;
}

}  // namespace recorder
