#include "web/LoggerArchive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <cstring>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/ClipEncoder.h"
#include "export/ClipCopy.h"
#include "export/Export.h"
#include "platform/ServiceControl.h"
#include "platform/Status.h"

namespace web {
namespace {

using platform::kUnitsPerSecond;
constexpr int64_t kSamplesPerMinute = clip::kSamplesPerMinute;

void PutLe(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// 100-ns units of a sample count, rounded so that the reader's own rounding gives it back.
uint64_t UnitsOfSamples(uint64_t samples) {
  return (samples * kUnitsPerSecond + kClipRate / 2) / kClipRate;
}

}  // namespace

std::optional<ClipFormat> ParseClipFormat(std::string_view name) {
  if (name == "wav") return ClipFormat::kWav;
  if (name == "wma") return ClipFormat::kWma;
  if (name == "flac") return ClipFormat::kFlac;
  if (name == "mp3") return ClipFormat::kMp3;
  if (name == "opus") return ClipFormat::kOpus;
  return std::nullopt;
}

const char* FormatExtension(ClipFormat f) {
  switch (f) {
    case ClipFormat::kWav: return "wav";
    case ClipFormat::kWma: return "wma";
    case ClipFormat::kFlac: return "flac";
    case ClipFormat::kMp3: return "mp3";
    case ClipFormat::kOpus: return "opus";
  }
  return "";
}

const char* FormatMimeType(ClipFormat f) {
  switch (f) {
    case ClipFormat::kWav: return "audio/wav";
    case ClipFormat::kWma: return "audio/x-ms-wma";
    case ClipFormat::kFlac: return "audio/flac";
    case ClipFormat::kMp3: return "audio/mpeg";
    case ClipFormat::kOpus: return "audio/ogg";
  }
  return "application/octet-stream";
}

uint64_t FramesBetween(FILETIME from, FILETIME to) {
  if (to <= from) return 0;
  // Whole frames from `from` that begin before `to`, as the export core counts them.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(to - from) * kClipRate /
                               kUnitsPerSecond);
}

std::string WaveHeader(int channels, uint64_t frames) {
  const uint64_t data = frames * 2 * static_cast<uint64_t>(channels);
  const uint32_t data32 = data > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<uint32_t>(data);
  std::string h = "RIFF";
  PutLe(h, data32 + 36, 4);
  h += "WAVEfmt ";
  PutLe(h, 16, 4);
  PutLe(h, 1, 2);  // PCM
  PutLe(h, static_cast<uint32_t>(channels), 2);
  PutLe(h, kClipRate, 4);
  PutLe(h, kClipRate * 2 * static_cast<uint32_t>(channels), 4);
  PutLe(h, 2 * static_cast<uint32_t>(channels), 2);
  PutLe(h, 16, 2);
  h += "data";
  PutLe(h, data32, 4);
  return h;
}

LoggerArchive::LoggerArchive(std::string root, std::string name, const clip::TimecallVoice* voice)
    : root_(std::move(root)),
      name_(std::move(name)),
      voice_(voice),
      timeline_(root_, archive::kLoggerNumber, static_cast<int>(archive::kRingMinutes)) {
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

LiveState LoggerArchive::Live() {
  Refresh();
  LiveState s;
  platform::service::SERVICE_STATUS status;
  if (platform::service::QueryServiceStatus(root_, platform::service::kRecorderServiceName,
                                            &status)) {
    s.recorder = status.dwCurrentState == platform::service::SERVICE_STOPPED ? "stopped" : "running";
  } else {
    s.recorder = "unknown";
  }
  s.liveMinute = timeline_.LiveMinute();
  s.liveStart = clip::ReadMinuteStamp(root_, archive::kLoggerNumber, s.liveMinute);
  s.newestMinute = timeline_.NewestMinute();
  if (s.newestMinute) s.newestStart = timeline_.Stamp(*s.newestMinute);
  s.newestEnd = timeline_.NewestEnd();
  s.oldestTime = timeline_.OldestTime();
  if (s.newestEnd) {
    const FILETIME now = platform::GetSystemTimeAsFileTime();
    const FILETIME within = std::chrono::duration_cast<std::chrono::seconds>(kRecordingWithin).count() * kUnitsPerSecond;
    s.recording = now < *s.newestEnd + within;
  }
  return s;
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
  return ReadPeaks(root_, archive::kLoggerNumber, locate, from, to, columns);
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
  clip::ClipPlan plan = clip::PlanForTime(timeline_, root_, archive::kLoggerNumber, from, to);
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

bool LoggerArchive::CanEncode(ClipFormat) { return true; }

bool LoggerArchive::WriteClip(FILETIME from, uint64_t frames, ClipFormat format, bool timecall,
                              const ByteSink& sink, std::vector<MissingStretch>* found) {
  const int channels = timecall && voice_ ? 2 : 1;
  if (format == ClipFormat::kWav) {
    const std::string header = WaveHeader(channels, frames);
    if (!sink(header.data(), header.size())) return false;
    return WritePcm(from, 0, frames, timecall, sink, found);
  }
  Refresh();
  const FILETIME to = from + static_cast<FILETIME>(
      (static_cast<unsigned __int128>(frames) * kUnitsPerSecond + kClipRate - 1) / kClipRate);
  const clip::ClipPlan plan = clip::PlanForTime(timeline_, root_, archive::kLoggerNumber, from, to);
  clip::ClipOptions options;
  options.timecalls = channels == 2;
  options.voice = voice_;
  options.timeline = &timeline_;

  if (format != ClipFormat::kWma) {
    // FLAC, MP3 and Opus go straight from the encoder to the client.
    const archive::ClipFormat f = format == ClipFormat::kFlac  ? archive::ClipFormat::kFlac
                                  : format == ClipFormat::kMp3 ? archive::ClipFormat::kMp3
                                                               : archive::ClipFormat::kOpus;
    std::unique_ptr<archive::ClipEncoder> encoder;
    std::string error;
    const archive::ClipEncoder::Writer writer = [&sink](const uint8_t* data, size_t size) {
      return sink(reinterpret_cast<const char*>(data), size);
    };
    if (Failed(archive::ClipEncoder::Create(f, channels, 0, writer, &encoder, &error))) return false;
    clip::EncoderClipSink out(std::move(encoder));
    const clip::ClipResult result = clip::CopyClip(plan, options, out);
    Report(result, found);
    return out.Finish() && !result.sinkFailed && result.samples == plan.Samples();
  }

  // The WMA writer writes to a file name: a pipe's, read here and handed to the client as the
  // writer fills it. A client that goes away closes the reading end, the writer's next write
  // fails (EPIPE) and the copy ends there.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  const int readEnd = pipeFds[0], writeEnd = pipeFds[1];
  bool produced = false;
  std::thread producer([&] {
    {
      clip::WmaClipSink wma;
      if (wma.Open("/dev/fd/" + std::to_string(writeEnd), channels)) {
        const clip::ClipResult result = clip::CopyClip(plan, options, wma);
        Report(result, found);
        produced = wma.Finish() && !result.sinkFailed && result.samples == plan.Samples();
      }
    }
    close(writeEnd);
  });
  bool delivered = true;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = read(readEnd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!sink(buffer.data(), static_cast<size_t>(n))) {
      delivered = false;
      break;
    }
  }
  close(readEnd);
  producer.join();
  return delivered && produced;
}

}  // namespace web
