#pragma once
// Reading the archive's audio back as one stream of decoded blocks that starts at any tenth of
// any minute and runs on through consecutive minute files, each block with its wall-clock time.
// Playback keeps the walk's state in fields of the channel; each export keeps its own.
//
// Every minute is a fixed time slot of 2,646,000 samples: a file that holds more is cut to its
// slot, a short or damaged one is padded with silence to it, so nothing after it moves. A
// minute without a readable file is silence of its whole slot when the walk pads missing
// minutes (the exports); otherwise (playback) the walk ends there and retries it. Silence that
// stands in for audio the archive does not have is marked on its blocks (`missing`).
#include <cstdint>
#include <memory>
#include <string>

#include "archive/MinuteCodec.h"
#include "platform/FileTime.h"
#include "export/RingValue.h"

namespace clip {

// One minute slot of mono 16-bit samples.
constexpr int64_t kSlotSamples = archive::kSamplesPerMinute;
constexpr uint32_t kSlotBytes = archive::kBytesPerMinute;
// Silence blocks are at most a tenth and end on tenths of the slot.
constexpr uint32_t kSilenceBlockSamples = archive::kSamplesPerTenth;

// The walk over the state it is given (references into the channel, or an export's own).
struct MinuteWalkState {
  std::unique_ptr<archive::MinuteDecoder>& reader;
  uint32_t loggerNumber;
  RingValue& minute;              // minutes, modulus 60,480
  platform::FILETIME& fileTime;   // stamp of the minute being read (its slot time without one)
  int64_t& sampleTime;            // presentation time of the last block taken
  uint32_t& bytesTaken;           // bytes of the current slot passed (2 per sample, in either
                                  // sample format)
};

struct DecodedBlock {
  archive::MediaSamplePtr sample;  // mono samples in the walk's sample format
  uint64_t presentationTime = 0;   // from the start of the minute's slot
  uint64_t duration = 0;
  bool missing = false;            // silence where the archive has no audio
  int minute = 0;                  // the minute slot the block belongs to
  uint32_t samples = 0;            // in `sample`
};

class ArchiveTimeline;

enum class MissingMinutes {
  kPad,  // a minute without a readable file is silence of its slot
  kEnd,  // the walk ends before it (and tries it again at the next call)
  // Playback: silence of its slot when the timeline counts it inside the recording (a missing
  // minute keeps its place in time), else as kEnd (the minutes after the newest recorded one).
  kPadInsideRecording,
};

class MinuteWalk {
 public:
  // liveMinute: for playback the channel's live minute (never rolled into); null for exports.
  // timeline, when given, supplies the slot time of a minute without a stamp.
  MinuteWalk(const std::string& root, MinuteWalkState state, const RingValue* liveMinute,
             MissingMinutes missing = MissingMinutes::kPad,
             const ArchiveTimeline* timeline = nullptr);

  // The samples of the blocks from the next one on (kPcm16 until set).
  void SetSampleFormat(archive::SampleFormat format);

  // The wide path "%S/logger%d/%d/%d/%d.wma"; false when formatting failed (a missing file).
  bool FormatMinutePath(int minute, wchar_t* path) const;
  // fileTime := the file's creation stamp; unchanged when the file cannot be reached.
  void ReadFileTime(const wchar_t* path);
  // Opens at a minute and an offset (100-ns units) in it, on the tenth or sample it names;
  // false when no file could be opened (or the offset could not be set), and then no file is
  // open (a padding walk goes on with silence).
  [[nodiscard]] bool OpenAt(int minute, int64_t offset);
  // The next block; false at the end of the walk (never for a padding walk without a live
  // minute: it runs on through the ring).
  [[nodiscard]] bool TakeBlock(DecodedBlock* block);

  platform::FILETIME WallClock(const DecodedBlock& block) const {
    return state_.fileTime + block.presentationTime;
  }

 private:
  // Into the next minute's slot; false (nothing changed) when that is the live minute.
  bool EnterNextSlot();
  bool OpenFile();
  void SlotTimeOf(int minute, const wchar_t* path, bool previousKnown);
  bool Silence(DecodedBlock* block);
  bool EndsAtMissingMinute() const;

  std::string root_;
  MinuteWalkState state_;
  const RingValue* liveMinute_;
  MissingMinutes missing_;
  const ArchiveTimeline* timeline_;
  archive::SampleFormat format_ = archive::SampleFormat::kPcm16;
};

// An export's own walk state with the walk over it.
struct OwnedMinuteWalk {
  explicit OwnedMinuteWalk(const std::string& root, uint32_t loggerNumber,
                           const ArchiveTimeline* timeline = nullptr);
  // The walk holds references to the fields beside it.
  OwnedMinuteWalk(const OwnedMinuteWalk&) = delete;
  OwnedMinuteWalk& operator=(const OwnedMinuteWalk&) = delete;
  std::unique_ptr<archive::MinuteDecoder> reader;
  RingValue minute{0, static_cast<int32_t>(archive::kRingMinutes)};
  platform::FILETIME fileTime = 0;
  int64_t sampleTime = 0;
  uint32_t bytesTaken = 0;
  MinuteWalk walk;
};

// The wall-clock instant as local calendar time in the machine's current time zone.
platform::SYSTEMTIME ToLocalTime(platform::FILETIME ft);

}  // namespace clip
