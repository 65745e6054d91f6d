#include "web/LoggerArchive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "export/ClipCopy.h"
#include "export/Export.h"
#include "platform/Status.h"

namespace web {
std::string LoggerArchive::RecordedTwice(FILETIME from, FILETIME to) {
  Refresh();
  return clip::RecordedTwiceRefusal(timeline_, from, to);
}

namespace {

using platform::kUnitsPerSecond;
constexpr int64_t kSamplesPerMinute = clip::kSamplesPerMinute;

// 100-ns units of a sample count, rounded so that the reader's own rounding gives it back.
uint64_t UnitsOfSamples(uint64_t samples) {
  return (samples * kUnitsPerSecond + kClipRate / 2) / kClipRate;
}

}  // namespace

uint64_t FramesBetween(FILETIME from, FILETIME to) {
  if (to <= from) return 0;
  // Whole frames from `from` that begin before `to`, as the export core counts them.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(to - from) * kClipRate /
                               kUnitsPerSecond);
}

std::string WaveHeader(int channels, uint64_t frames) {
  uint8_t header[clip::kWaveHeaderBytes];
  clip::FormatWaveHeader(channels, frames * 2 * static_cast<uint64_t>(channels), header);
  return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

LoggerArchive::LoggerArchive(ServedLogger logger, const clip::TimecallVoice* voice)
    : served_(std::move(logger)),
      root_(served_.root),
      logger_(served_.logger),
      voice_(voice),
      timeline_(root_, static_cast<uint32_t>(logger_),
                served_.ringDays * static_cast<int>(archive::kMinutesPerDay)) {
  // The time line is read from the start, so that the first request finds it ready (a request
  // that comes sooner waits for the rest of this one scan).
  scan_ = std::thread([this] { Refresh(); });
}

LoggerArchive::~LoggerArchive() { WaitForFirstReading(); }

void LoggerArchive::WaitForFirstReading() {
  if (scan_.joinable()) scan_.join();
}

void LoggerArchive::Refresh() {
  using std::chrono::steady_clock;
  const auto recent = [this](steady_clock::time_point now) {
    const int64_t last = lastRefresh_.load(std::memory_order_acquire);
    return last != 0 && now.time_since_epoch().count() - last <
                            std::chrono::duration_cast<steady_clock::duration>(
                                std::chrono::seconds(1))
                                .count();
  };
  // Most requests come within a second of the last look and take no lock here.
  if (recent(steady_clock::now())) return;
  std::lock_guard<std::mutex> lock(refreshMutex_);
  const auto now = steady_clock::now();
  if (recent(now)) return;
  timeline_.Refresh();
  lastRefresh_.store(std::max<int64_t>(1, now.time_since_epoch().count()),
                     std::memory_order_release);
}

clip::ArchiveStatus LoggerArchive::Status() {
  Refresh();
  return clip::ReadArchiveStatus(timeline_, root_, static_cast<uint32_t>(logger_),
                                 platform::GetSystemTimeAsFileTime(), false);
}

std::optional<FILETIME> LoggerArchive::OldestTime() {
  Refresh();
  return timeline_.OldestTime();
}

std::optional<FILETIME> LoggerArchive::NewestEnd() {
  Refresh();
  return timeline_.NewestEnd();
}

std::vector<clip::Stretch> LoggerArchive::Stretches(FILETIME from, FILETIME to) {
  Refresh();
  return timeline_.StretchesBetween(from, to);
}

bool LoggerArchive::ReadMoment(std::string_view text, FILETIME now, FILETIME* moment,
                               clip::MomentPlace* place, std::string* error) {
  Refresh();
  if (!clip::ParseMomentIn(text, now, timeline_, moment, error)) return false;
  *place = clip::PlaceMoment(timeline_, *moment);
  return true;
}

PeakAnswer LoggerArchive::Peaks(FILETIME from, FILETIME to, int columns) {
  Refresh();
  const auto locate = [this](const std::vector<FILETIME>& times) {
    std::vector<std::optional<RingSpot>> spots(times.size());
    const std::vector<std::optional<clip::RingPosition>> at = timeline_.LocateRecorded(times);
    for (size_t i = 0; i < at.size(); ++i) {
      if (at[i]) {
        spots[i] = RingSpot{static_cast<uint32_t>(at[i]->minute),
                            UnitsOfSamples(static_cast<uint64_t>(at[i]->sample))};
      }
    }
    return spots;
  };
  return ReadPeaks(root_, logger_, locate, from, to, columns);
}

std::vector<MissingStretch> LoggerArchive::MissingBetween(FILETIME from, FILETIME to) {
  std::vector<MissingStretch> out;
  FILETIME covered = from;
  for (const clip::Stretch& s : Stretches(from, to)) {
    if (s.kind == clip::Stretch::Kind::kRecorded) {
      if (s.start > covered) out.push_back({covered, s.start});
      covered = std::max(covered, s.end);
    }
  }
  if (covered < to) out.push_back({covered, to});
  // Neighbouring pieces (an outage beside a missing run) are one stretch of silence.
  std::vector<MissingStretch> merged;
  for (const MissingStretch& m : out) {
    if (!merged.empty() && m.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, m.end);
    } else {
      merged.push_back(m);
    }
  }
  return merged;
}

bool LoggerArchive::HoldsAudio(FILETIME from, FILETIME to) {
  for (const clip::Stretch& s : Stretches(from, to)) {
    if (s.kind == clip::Stretch::Kind::kRecorded && s.end > s.start) return true;
  }
  return false;
}

namespace {

// The clip's frames as bytes for the client, in order.
class SinkToBytes : public clip::ClipSink {
 public:
  SinkToBytes(const ByteSink& sink, int channels) : sink_(sink), channels_(channels) {}
  bool Write(const int16_t* frames, uint32_t count) override {
    return sink_(reinterpret_cast<const char*>(frames),
                 static_cast<size_t>(count) * 2 * static_cast<size_t>(channels_));
  }

 private:
  const ByteSink& sink_;
  int channels_;
};

// The copy's silent stretches, as wall-clock times.
void Report(const clip::ClipResult& result, std::vector<MissingStretch>* found) {
  if (found == nullptr) return;
  for (const clip::MissingStretch& m : result.missing) {
    const FILETIME length = static_cast<FILETIME>(m.samples) * kUnitsPerSecond / kClipRate;
    found->push_back({m.wallClock, m.wallClock + length});
  }
}

// The plan without its first `skip` samples (a range request that starts inside the clip).
void SkipSamples(clip::ClipPlan& plan, int64_t skip) {
  std::vector<clip::ClipPiece> rest;
  for (clip::ClipPiece p : plan.pieces) {
    if (skip >= p.samples) {
      skip -= p.samples;
      continue;
    }
    if (skip > 0) {
      if (p.fromRing) {
        const int64_t at = p.start.sample + skip;
        p.start.minute = clip::RingValue::Normalise(
            int64_t{p.start.minute} + at / kSamplesPerMinute, plan.ringMinutes);
        p.start.sample = at % kSamplesPerMinute;
      } else {
        p.wallClock += static_cast<FILETIME>(skip) * kUnitsPerSecond / kClipRate;
      }
      p.samples -= skip;
      skip = 0;
    }
    rest.push_back(p);
  }
  plan.pieces = std::move(rest);
}

}  // namespace

bool LoggerArchive::WritePcm(FILETIME from, uint64_t firstFrame, uint64_t frames, bool timecall,
                             const ByteSink& sink, std::vector<MissingStretch>* found) {
  if (firstFrame >= frames) return true;
  Refresh();
  const FILETIME to = from + static_cast<FILETIME>(
      (static_cast<unsigned __int128>(frames) * kUnitsPerSecond + kClipRate - 1) / kClipRate);
  clip::ClipPlan plan = clip::PlanForTime(timeline_, root_, static_cast<uint32_t>(logger_), from, to);
  if (plan.Samples() != static_cast<int64_t>(frames)) return false;  // the length promised
  SkipSamples(plan, static_cast<int64_t>(firstFrame));
  clip::ClipOptions options;
  options.timecalls = timecall && voice_ != nullptr;
  options.voice = voice_;
  options.timeline = &timeline_;
  SinkToBytes bytes(sink, options.Channels());
  const clip::ClipResult result = clip::CopyClip(plan, options, bytes);
  Report(result, found);
  return !result.sinkFailed && result.samples == static_cast<int64_t>(frames - firstFrame);
}

clip::ClipPlan LoggerArchive::PlanClip(FILETIME from, uint64_t frames) {
  Refresh();
  const FILETIME to = from + static_cast<FILETIME>(
      (static_cast<unsigned __int128>(frames) * kUnitsPerSecond + kClipRate - 1) / kClipRate);
  return clip::PlanForTime(timeline_, root_, static_cast<uint32_t>(logger_), from, to);
}

clip::ClipOptions LoggerArchive::ClipOptionsFor(bool timecall) {
  clip::ClipOptions options;
  options.timecalls = timecall && voice_ != nullptr;
  options.voice = voice_;
  options.timeline = &timeline_;
  return options;
}

bool LoggerArchive::WriteClip(FILETIME from, uint64_t frames, ClipFormat format, bool timecall,
                              const ByteSink& sink, std::vector<MissingStretch>* found) {
  const int channels = timecall && voice_ ? 2 : 1;
  if (format == ClipFormat::kWav) {
    const std::string header = WaveHeader(channels, frames);
    if (!sink(header.data(), header.size())) return false;
    return WritePcm(from, 0, frames, timecall, sink, found);
  }
  if (format == ClipFormat::kFlac || format == ClipFormat::kWma) {
    platform::SpoolFile spool;
    std::string error;
    return spool.Open(&error) && SpoolClip(from, frames, format, timecall, spool, found) &&
           spool.Send(0, spool.Size(), sink);
  }
  // Opus and MP3 go straight from the encoder to the client (the player's streams); a client
  // that goes away fails the next write and the copy ends there.
  const clip::ClipPlan plan = PlanClip(from, frames);
  std::string error;
  const std::unique_ptr<clip::ClipSink> out = clip::OpenClipOutput(
      format, channels, frames,
      [&sink](const uint8_t* data, size_t size) {
        return sink(reinterpret_cast<const char*>(data), size);
      },
      &error);
  if (!out) return false;
  const clip::ClipResult result = clip::CopyClip(plan, ClipOptionsFor(timecall), *out);
  Report(result, found);
  return out->Finish() && !result.sinkFailed && result.samples == plan.Samples();
}

bool LoggerArchive::SpoolClip(FILETIME from, uint64_t frames, ClipFormat format, bool timecall,
                              platform::SpoolFile& spool, std::vector<MissingStretch>* found) {
  if (format == ClipFormat::kWav) return false;  // streamed: its length is known at once
  const int channels = timecall && voice_ ? 2 : 1;
  const clip::ClipPlan plan = PlanClip(from, frames);
  // Written into a file its writer may seek in, to complete the header at the end.
  std::string error;
  const std::unique_ptr<clip::ClipSink> out =
      clip::OpenClipOutput(format, channels, frames, spool.Descriptor(), &error);
  if (!out) return false;
  const clip::ClipResult result = clip::CopyClip(plan, ClipOptionsFor(timecall), *out);
  Report(result, found);
  return out->Finish() && !result.sinkFailed && result.samples == plan.Samples();
}

}  // namespace web
