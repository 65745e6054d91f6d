#pragma once
// Reading the archive's audio back as one stream of decoded blocks that starts at any tenth of
// any minute and runs on through consecutive minute files, each block with its wall-clock time.
// Playback keeps the walk's state in fields of the channel; each export keeps its own.
#include <cstdint>
#include <memory>
#include <string>

#include "archive/WmaCodec.h"
#include "platform/FileTime.h"
#include "export/RingValue.h"

namespace clip {

constexpr uint32_t kPerFileByteLimit = 10'584'000;

// The walk over the state it is given (references into the channel, or an export's own).
struct MinuteWalkState {
  std::unique_ptr<archive::WmaSyncReader>& reader;
  uint32_t loggerNumber;
  RingValue& minute;              // minutes, modulus 60,480
  platform::FILETIME& fileTime;   // creation stamp of the minute file being read
  int64_t& sampleTime;            // presentation time of the last block taken
  uint32_t& bytesTaken;           // bytes taken from the current minute file
};

struct DecodedBlock {
  archive::MediaSamplePtr sample;  // mono 16-bit PCM
  uint64_t presentationTime = 0;
  uint64_t duration = 0;
};

class MinuteWalk {
 public:
  // liveMinute: for playback the channel's live minute (never rolled into); null for exports.
  MinuteWalk(const std::string& root, MinuteWalkState state, const RingValue* liveMinute);

  // The wide path "%S/logger%d/%d/%d/%d.wma"; false when formatting failed (a missing file).
  bool FormatMinutePath(int minute, wchar_t* path) const;
  // fileTime := the file's creation stamp; unchanged when the file cannot be reached.
  void ReadFileTime(const wchar_t* path);
  // Opens at a minute and an offset (100-ns units) in it; false when no file could be opened
  // (or the offset could not be set), and then no file is open. bytesTaken is the caller's:
  // it sets what counts as already taken from that file.
  bool OpenAt(int minute, int64_t offset);
  // The next block; false at the end of the walk.
  bool TakeBlock(DecodedBlock* block);

  platform::FILETIME WallClock(const DecodedBlock& block) const {
    return state_.fileTime + block.presentationTime;
  }

 private:
  bool OpenNextFile();

  std::string root_;
  MinuteWalkState state_;
  const RingValue* liveMinute_;
};

// An export's own walk state with the walk over it.
struct OwnedMinuteWalk {
  explicit OwnedMinuteWalk(const std::string& root, uint32_t loggerNumber);
  // The walk holds references to the fields beside it.
  OwnedMinuteWalk(const OwnedMinuteWalk&) = delete;
  OwnedMinuteWalk& operator=(const OwnedMinuteWalk&) = delete;
  std::unique_ptr<archive::WmaSyncReader> reader;
  RingValue minute{0, 60480};
  platform::FILETIME fileTime = 0;
  int64_t sampleTime = 0;
  uint32_t bytesTaken = 0;
  MinuteWalk walk;
};

// The wall-clock instant as local calendar time in the machine's current time zone.
platform::SYSTEMTIME ToLocalTime(platform::FILETIME ft);

}  // namespace clip
