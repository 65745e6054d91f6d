/*
 * Answers questions about one logger's recording and turns planned stretches of it into clips. The
 * questions about the time line first call Refresh, which brings the shared time line up to date
 * under a lock, at most about once a second. A clip starts from a plan made beforehand: the copy
 * walks it and pushes frames into a sink, which passes them on as raw PCM or through an encoder to
 * the client or a spool file. A clip counts as made only when the sink took everything and the
 * sample count matches the plan.
 */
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
namespace {

using platform::kUnitsPerSecond;

// 100-ns units of a sample count, rounded so that the reader's own rounding gives it back.
uint64_t UnitsOfSamples(uint64_t samples) {
  // Adding half the rate before dividing rounds to the nearest unit instead of down. At 48,000
  // samples a second, say, sample 2 lies at 416.67 units and gives 417, where plain division would
  // give 416.
  return (samples * kUnitsPerSecond + kClipRate / 2) / kClipRate;
}

}  // namespace

std::string WaveHeader(int channels, uint64_t frames) {
  uint8_t header[clip::kWaveHeaderBytes];
  // The length is in bytes, two for each sample of each channel: 48,000 stereo frames make
  // 192,000.
  clip::FormatWaveHeader(channels, frames * 2 * static_cast<uint64_t>(channels), header);
  return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

// root_ refers into served_ and timeline_ is built from both, so served_ must stay declared before
// them. The thread starts in the body, when every member it uses exists.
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

// The scan uses this object's members, so it must end before they go; destroying a thread still
// joinable would also end the process.
LoggerArchive::~LoggerArchive() { WaitForFirstReading(); }

void LoggerArchive::WaitForFirstReading() {
  // After the first join the thread is no longer joinable, so a later call, the destructor's
  // included, returns at once.
  if (scan_.joinable()) scan_.join();
}

void LoggerArchive::Refresh() {
  using std::chrono::steady_clock;
  // A stamp of 0 means no look has finished yet, so it never counts as recent.
  const auto recent = [this](steady_clock::time_point now) {
    const int64_t last = lastRefresh_.load(std::memory_order_acquire);
    return last != 0 && now.time_since_epoch().count() - last <
                            std::chrono::duration_cast<steady_clock::duration>(
                                std::chrono::seconds(1))
                                .count();
  };
  // Most requests come within a second of the last look and take no lock here.
  if (recent(steady_clock::now())) return;
  // Callers that arrive during a scan queue here, then find its stamp in the second check and
  // return without scanning again, unless the scan itself took a second or more.
  std::lock_guard<std::mutex> lock(refreshMutex_);
  // Taken before the reading, so the stamp tells when the look began and minutes completed while
  // it ran are not taken as seen.
  const auto now = steady_clock::now();
  if (recent(now)) return;
  timeline_.Refresh();
  // At least 1, since 0 is kept for "never". The release store pairs with the acquire load above:
  // whoever sees the new stamp also sees what the scan wrote before it.
  lastRefresh_.store(std::max<int64_t>(1, now.time_since_epoch().count()),
                     std::memory_order_release);
}

// The final false leaves the disk unmeasured; Figures passes its own choice there.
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

// place is written only when the text was understood, so it must not be used after false.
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
    // One spot for each time, in the same order; a time without a recorded position keeps its
    // empty spot, so the indexes still match.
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

clip::StretchPlan LoggerArchive::Plan(FILETIME from, FILETIME to) {
  Refresh();
  return clip::PlanStretch(timeline_, root_, static_cast<uint32_t>(logger_), from, to);
}

namespace {

// The clip's frames as bytes for the client, in order.
class SinkToBytes : public clip::ClipSink {
 public:
  // Keeps a reference to the sink, which must outlive this object.
  SinkToBytes(const ByteSink& sink, int channels) : sink_(sink), channels_(channels) {}
  bool Write(const int16_t* frames, uint32_t count) override {
    return sink_(reinterpret_cast<const char*>(frames),
                 static_cast<size_t>(count) * 2 * static_cast<size_t>(channels_));
  }

 private:
  const ByteSink& sink_;
  int channels_;
};

// The copy's silent stretches, added to those found before.
void Report(const clip::ClipResult& result, std::vector<clip::SilentStretch>* found) {
  // A null list means the caller does not want the silences.
  if (found == nullptr) return;
  const std::vector<clip::SilentStretch> silence = clip::SilenceFound(result);
  found->insert(found->end(), silence.begin(), silence.end());
}

}  // namespace

bool LoggerArchive::WritePcm(const clip::ClipPlan& plan, uint64_t firstFrame, bool timecall,
                             const ByteSink& sink, std::vector<clip::SilentStretch>* found) {
  const uint64_t frames = static_cast<uint64_t>(plan.Samples());
  // A start at or past the end is no failure: nothing is written and the answer is true.
  if (firstFrame >= frames) return true;
  const clip::ClipPlan rest = clip::SkipSamples(plan, static_cast<int64_t>(firstFrame));
  const clip::ClipOptions options = ClipOptionsFor(timecall);
  SinkToBytes bytes(sink, options.Channels());
  const clip::ClipResult result = clip::CopyClip(rest, options, bytes);
  Report(result, found);
  // The count catches a copy that ended early although the sink took everything: of 480,000 frames
  // from frame 48,000 on, exactly 432,000 must come.
  return !result.sinkFailed && result.samples == static_cast<int64_t>(frames - firstFrame);
}

clip::ClipOptions LoggerArchive::ClipOptionsFor(bool timecall) {
  clip::ClipOptions options;
  // Timecalls asked for without a voice give a plain recording, not an error. WriteClip's channel
  // count for the WAVE header follows the same condition, and the two must stay in step.
  options.timecalls = timecall && voice_ != nullptr;
  options.voice = voice_;
  options.timeline = &timeline_;
  return options;
}

// Target is a descriptor from SpoolClip or a ClipWriter from WriteClip; OpenClipOutput takes
// either.
template <typename Target>
bool LoggerArchive::EncodeClip(const clip::ClipPlan& plan, ClipFormat format, bool timecall,
                               Target target, std::vector<clip::SilentStretch>* found) {
  const clip::ClipOptions options = ClipOptionsFor(timecall);
  std::string error;
  const std::unique_ptr<clip::ClipSink> out = clip::OpenClipOutput(
      format, options.Channels(), static_cast<uint64_t>(plan.Samples()), target, &error);
  if (!out) return false;
  const clip::ClipResult result = clip::CopyClip(plan, options, *out);
  Report(result, found);
  // Finish comes first so that it runs even after a copy that fell short; the later tests then
  // decide the result.
  return out->Finish() && !result.sinkFailed && result.samples == plan.Samples();
}

bool LoggerArchive::WriteClip(const clip::ClipPlan& plan, ClipFormat format, bool timecall,
                              const ByteSink& sink, std::vector<clip::SilentStretch>* found) {
  if (format == ClipFormat::kWav) {
    // The header states the full length before any sample is copied, so a copy that fails later
    // leaves the client with fewer bytes than announced.
    const std::string header =
        WaveHeader(timecall && voice_ ? 2 : 1, static_cast<uint64_t>(plan.Samples()));
    if (!sink(header.data(), header.size())) return false;
    return WritePcm(plan, 0, timecall, sink, found);
  }
  // The chain stops at the first failure, so nothing reaches the client unless the whole file was
  // made. MP3 is not in this test, although NeedsSpool names it, because here it is streamed.
  if (format == ClipFormat::kFlac || format == ClipFormat::kWma) {
    platform::SpoolFile spool;
    std::string error;
    return spool.Open(&error) && SpoolClip(plan, format, timecall, spool, found) &&
           spool.Send(0, spool.Size(), sink);
  }
  // Opus and MP3 go straight from the encoder to the client (the player's streams); a client
  // that goes away fails the next write and the copy ends there.
  return EncodeClip(
      plan, format, timecall,
      clip::ClipWriter([&sink](const uint8_t* data, size_t size) {
        return sink(reinterpret_cast<const char*>(data), size);
      }),
      found);
}

bool LoggerArchive::SpoolClip(const clip::ClipPlan& plan, ClipFormat format, bool timecall,
                              platform::SpoolFile& spool, std::vector<clip::SilentStretch>* found) {
  if (format == ClipFormat::kWav) return false;  // streamed: its length is known at once
  // Written into a file its writer may seek in, to complete the header at the end.
  return EncodeClip(plan, format, timecall, spool.Descriptor(), found);
}

}  // namespace web
