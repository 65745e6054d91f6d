#pragma once
// The one copy loop of every clip taken out of the archive (the viewer's clipboard, WAV and WMA
// copies, velmora2ctl's exports, the web server's audio): a plan of pieces in clip order, read
// through the fixed-slot minute walk, mixed with the timecall voice on the right channel when
// asked, and pushed block by block into a sink (an encoder, a file, a memory block). Memory
// stays flat in the clip's length: one decoded block at a time.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/MediaSample.h"
#include "export/ArchiveTimeline.h"
#include "platform/FileTime.h"

namespace clip {

class TimecallVoice;

// A piece of a clip: the ring's audio from a position on, or silence for time the archive has no
// slot for (an outage, time before the recording).
struct ClipPiece {
  bool fromRing = true;
  RingPosition start;                // fromRing
  int64_t samples = 0;
  platform::FILETIME wallClock = 0;  // silence pieces: the time they stand for
};

struct ClipPlan {
  std::string root;
  uint32_t loggerNumber = 1;
  int ringMinutes = static_cast<int>(archive::kRingMinutes);
  std::vector<ClipPiece> pieces;
  int64_t Samples() const;
};

// The viewer's selection: `tenths` tenths of the ring from `start` on.
ClipPlan PlanForTenths(const std::string& root, uint32_t loggerNumber, int ringMinutes,
                       RingValue start, int32_t tenths);
// The wall-clock stretch [from, to) through the time line: its recorded and missing slots from
// the ring, outages and time outside the recording as silence. Between two outages the slots
// are read as consecutive samples, as they were recorded: the clip has the stretch's length
// (a few samples less when the stamps of the run's end ran more than 60 s a minute), never
// silence in place of recorded samples, and no gap shorter than kShortestOutage.
// Shorter than this, a gap between the time of a run of minutes and the next is the jitter of
// the minute stamps (a millisecond or so a minute), not an outage.
constexpr int64_t kShortestOutage = kSamplesPerSecond / 2;
ClipPlan PlanForTime(const ArchiveTimeline& timeline, const std::string& root,
                     uint32_t loggerNumber, platform::FILETIME from, platform::FILETIME to);

// A stretch of the clip where the archive has no audio: a missing or unreadable minute (or the
// part of one that could not be decoded), an outage, time outside the recording.
struct MissingStretch {
  int64_t clipSample = 0;  // where it starts in the clip
  int64_t samples = 0;
  platform::FILETIME wallClock = 0;  // the time it stands for
  bool inRing = false;               // a minute slot (position valid), else an outage
  RingPosition position;
};

// Receives the clip as interleaved frames of the copy's channel count: 16-bit ones, or float
// ones (archive/MediaSample.h) for a sink that asks for them (an encoder computing in floating
// point), read from the minute decoder as floats. A sink that passes the clip on to another (a
// hash over the samples on its way to the encoder) asks for what the other asks for, and gets
// the clip's 16-bit samples from float frames through archive::FloatToPcm16.
class ClipSink {
 public:
  virtual ~ClipSink() = default;
  virtual archive::SampleFormat Format() const { return archive::SampleFormat::kPcm16; }
  // False ends the clip there (a full disk, a closed pipe).
  [[nodiscard]] virtual bool Write(const int16_t* frames, uint32_t count) = 0;
  // The same for a sink of kFloat, the only one it is called on.
  [[nodiscard]] virtual bool WriteFloat(const float* /*frames*/, uint32_t /*count*/) {
    return false;
  }
  // Completes the output (an encoder flushed, a trailer written); false when that failed.
  // Nothing is written after it. A sink with nothing to complete has nothing to fail.
  [[nodiscard]] virtual bool Finish() { return true; }
};

struct ClipOptions {
  bool timecalls = false;                // stereo: the recording left, the spoken time right
  const TimecallVoice* voice = nullptr;  // needed only with timecalls
  const ArchiveTimeline* timeline = nullptr;  // slot times of minutes without a stamp
  // Called after each block with the samples done and the plan's samples.
  std::function<void(int64_t done, int64_t total)> progress;
  int Channels() const { return timecalls ? 2 : 1; }
};

struct ClipResult {
  int64_t samples = 0;  // frames written
  int64_t blocks = 0;   // blocks written
  bool sinkFailed = false;
  std::vector<MissingStretch> missing;
};

ClipResult CopyClip(const ClipPlan& plan, const ClipOptions& options, ClipSink& sink);

// Whether any minute a plan reads from the ring has a file with a stamp.
bool PlanTouchesRecording(const ClipPlan& plan);

}  // namespace clip
