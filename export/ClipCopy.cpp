#include "export/ClipCopy.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "archive/MediaSample.h"
#include "export/MinuteWalk.h"
#include "export/TimecallVoice.h"

namespace clip {
namespace {

using platform::FILETIME;

// The samples from `from` to `when` (floor), the clip's own sample clock.
int64_t SamplesBetween(FILETIME from, FILETIME when) {
  // The guard keeps the subtraction below from going under zero, and the 128-bit product keeps a
  // long span from overflowing.
  if (when <= from) return 0;
  return static_cast<int64_t>(static_cast<unsigned __int128>(when - from) * kSamplesPerSecond /
                              platform::kUnitsPerSecond);
}

// Rounds down, as SamplesBetween does, so a round trip can lose a sample: 1 sample gives 226
// units, and 226 units give 0 samples.
FILETIME UnitsOf(int64_t samples) {
  return static_cast<FILETIME>(samples) * platform::kUnitsPerSecond / kSamplesPerSecond;
}

// With 10 minutes in the ring, from minute 9 sample 100 to minute 0 sample 50 is 1 × 2,646,000 +
// 50 - 100 = 2,645,950. Within one minute, a b before a gives a negative result.
int64_t Distance(RingPosition a, RingPosition b, int ringMinutes) {
  // b after a, going forward through the ring.
  const int minutes = RingValue::Normalise(int64_t{b.minute} - a.minute, ringMinutes);
  return int64_t{minutes} * kSamplesPerMinute + b.sample - a.sample;
}

// Accumulates the missing stretches, joining neighbours.
class MissingLog {
 public:
  explicit MissingLog(std::vector<MissingStretch>* out) : out_(out) {}
  void Add(int64_t clipSample, int64_t samples, FILETIME wallClock, bool inRing,
           RingPosition position) {
    if (samples <= 0) return;
    if (!out_->empty()) {
      MissingStretch& last = out_->back();
      // Only stretches that touch and are of the same kind join; the joined one keeps the time and
      // position of its first part.
      if (last.clipSample + last.samples == clipSample && last.inRing == inRing) {
        last.samples += samples;
        return;
      }
    }
    out_->push_back(MissingStretch{clipSample, samples, wallClock, inRing, position});
  }

 private:
  std::vector<MissingStretch>* out_;
};

}  // namespace

int64_t ClipPlan::Samples() const {
  int64_t n = 0;
  for (const ClipPiece& p : pieces) n += p.samples;
  return n;
}

ClipPlan PlanForTenths(const std::string& root, uint32_t loggerNumber, int ringMinutes,
                       RingValue start, int32_t tenths) {
  ClipPlan plan{root, loggerNumber, ringMinutes, {}};
  if (tenths <= 0) return plan;
  // The start is put into this ring's modulus before it is split: tenth 1234 becomes minute 2 and
  // sample 34 × 4,410 = 149,940.
  const RingValue at(start.value, ringMinutes * kTenthsPerMinute);
  plan.pieces.push_back(ClipPiece{
      true,
      RingPosition{at.value / kTenthsPerMinute,
                   int64_t{at.value % kTenthsPerMinute} * kSamplesPerTenth},
      int64_t{tenths} * kSamplesPerTenth, 0});
  return plan;
}

ClipPlan PlanForTime(const ArchiveTimeline& timeline, const std::string& root,
                     uint32_t loggerNumber, FILETIME from, FILETIME to) {
  ClipPlan plan{root, loggerNumber, timeline.RingMinutes(), {}};
  if (to <= from) return plan;
  const int64_t total = SamplesBetween(from, to);
  int64_t done = 0;
  auto silenceUpTo = [&](int64_t until) {
    if (until > done) {
      plan.pieces.push_back(ClipPiece{false, {}, until - done, from + UnitsOf(done)});
      done = until;
    }
  };
  // The ring's slots follow each other without a break; between two outages they form one run
  // of audio (recorded and missing minutes) whose minute stamps step by 60 s give or take the
  // stamps' jitter. A run is read as one piece of consecutive samples: jittered stamps neither
  // cut recorded samples out nor put silence between them.
  const std::vector<Stretch> stretches = timeline.Stretches();
  for (size_t i = 0; i < stretches.size();) {
    if (stretches[i].kind == Stretch::Kind::kOutage) {
      ++i;
      continue;
    }
    size_t last = i;
    while (last + 1 < stretches.size() && stretches[last + 1].kind != Stretch::Kind::kOutage) ++last;
    const Stretch& head = stretches[i];
    const Stretch& tail = stretches[last];
    const size_t next = last + 1;
    // A run that time already covered (the clock set back) is not read twice.
    const FILETIME begin = std::max({head.start, from, from + UnitsOf(done)});
    const FILETIME end = std::min(tail.end, to);
    if (end <= begin) {
      i = next;
      continue;
    }
    size_t holder = i;  // the stretch of the run that holds `begin`
    while (holder < last && stretches[holder].end <= begin) ++holder;
    const RingPosition first = timeline.PositionIn(stretches[holder], begin);
    const int lastMinute = RingValue::Normalise(int64_t{tail.firstMinute} + tail.minutes - 1,
                                                timeline.RingMinutes());
    const int64_t available = Distance(first, RingPosition{lastMinute, kSamplesPerMinute},
                                       timeline.RingMinutes());
    const int64_t at = SamplesBetween(from, begin);
    // A gap shorter than kShortestOutage is the stamps' jitter, not time without a recording.
    if (at - done >= kShortestOutage) silenceUpTo(at);
    // Up to the clip's end when it ends inside the run, else the run's every sample.
    const int64_t samples = std::min(available, total - done);
    if (samples > 0) {
      plan.pieces.push_back(ClipPiece{true, first, samples, 0});
      done += samples;
    }
    i = next;
  }
  // What the clip lacks at its end only by the stamps' jitter is not missing audio either.
  if (total - done >= kShortestOutage) silenceUpTo(total);
  return plan;
}

bool PlanTouchesRecording(const ClipPlan& plan) {
  for (const ClipPiece& p : plan.pieces) {
    if (!p.fromRing || p.samples <= 0) continue;
    // Counts the minutes touched, not the minutes' worth of audio: 2,000 samples from sample
    // 2,645,000 on touch 2. The loop stops after one turn of the ring, since further minutes would
    // repeat.
    const int64_t minutes = (p.start.sample + p.samples - 1) / kSamplesPerMinute + 1;
    for (int64_t k = 0; k < minutes && k < plan.ringMinutes; ++k) {
      const int minute = RingValue::Normalise(int64_t{p.start.minute} + k, plan.ringMinutes);
      if (ReadMinuteStamp(plan.root, plan.loggerNumber, minute)) return true;
    }
  }
  return false;
}

namespace {

bool WriteTo(ClipSink& sink, const int16_t* frames, uint32_t count) {
  return sink.Write(frames, count);
}
bool WriteTo(ClipSink& sink, const float* frames, uint32_t count) {
  return sink.WriteFloat(frames, count);
}

// The copy in the sink's sample format: the walk decodes into it, silence and the voice are
// made in it.
template <typename Sample>
ClipResult Copy(const ClipPlan& plan, const ClipOptions& options, ClipSink& sink) {
  constexpr archive::SampleFormat kFormat = std::is_same_v<Sample, float>
                                                ? archive::SampleFormat::kFloat
                                                : archive::SampleFormat::kPcm16;
  ClipResult result;
  MissingLog missing(&result.missing);
  const int64_t total = plan.Samples();
  const bool timecalls = options.timecalls && options.voice != nullptr;
  Announcement announcement;
  std::vector<Sample> stereo;
  std::vector<Sample> silence;

  // One block out: the voice beside it when timecalls are on, then the sink.
  auto put = [&](const Sample* mono, uint32_t count, FILETIME wallClock) {
    if (timecalls && AtMinuteMark(wallClock)) options.voice->ComposeAnnouncement(wallClock, announcement);
    const Sample* frames = mono;
    if (options.timecalls) {
      stereo.resize(size_t{count} * 2);
      MixWithVoice(mono, count, announcement, stereo.data());
      frames = stereo.data();
    }
    if (!WriteTo(sink, frames, count)) {
      result.sinkFailed = true;
      return false;
    }
    result.samples += count;
    ++result.blocks;
    if (options.progress) options.progress(result.samples, total);
    return true;
  };

  for (const ClipPiece& piece : plan.pieces) {
    if (piece.samples <= 0) continue;
    if (!piece.fromRing) {
      missing.Add(result.samples, piece.samples, piece.wallClock, false, {});
      silence.assign(kSilenceBlockSamples, Sample{0});
      for (int64_t k = 0; k < piece.samples;) {
        const uint32_t n =
            static_cast<uint32_t>(std::min<int64_t>(kSilenceBlockSamples, piece.samples - k));
        if (!put(silence.data(), n, piece.wallClock + UnitsOf(k))) return result;
        k += n;
      }
      continue;
    }
    OwnedMinuteWalk owned(plan.root, plan.loggerNumber, options.timeline);
    if (plan.ringMinutes > 0) owned.minute = RingValue(0, plan.ringMinutes);
    owned.walk.SetSampleFormat(kFormat);
    // (void): a minute that cannot be opened pads with silence (the piece lies in recording).
    (void)owned.walk.OpenAt(piece.start.minute, static_cast<int64_t>(UnitsOf(piece.start.sample)));
    int64_t left = piece.samples;
    DecodedBlock block;
    // A padding walk never ends; the length ends it.
    while (left > 0 && owned.walk.TakeBlock(&block)) {
      const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(block.samples, left));
      if (n == 0) continue;
      const FILETIME wallClock = owned.walk.WallClock(block);
      if (block.missing) {
        const int64_t into = static_cast<int64_t>((block.presentationTime * 441 + 50'000) / 100'000);
        missing.Add(result.samples, n, wallClock, true, RingPosition{block.minute, into});
      }
      if (!put(reinterpret_cast<const Sample*>(block.sample->GetBuffer()), n, wallClock)) {
        return result;
      }
      left -= n;
    }
  }
  return result;
}

}  // namespace

ClipResult CopyClip(const ClipPlan& plan, const ClipOptions& options, ClipSink& sink) {
  return sink.Format() == archive::SampleFormat::kFloat ? Copy<float>(plan, options, sink)
                                                        : Copy<int16_t>(plan, options, sink);
}

}  // namespace clip
