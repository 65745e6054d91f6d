#pragma once
// Copying the selection out of the archive: as a RIFF WAVE sound in memory (for the clipboard),
// as a WAV file or as a WMA file. Each copy reads the minute files with its own decoder, its own
// walk and its own timecall announcement (the clip copy loop), so playback goes on meanwhile,
// and runs on a thread of its own. Every minute keeps its slot: a missing or unreadable one is
// silence, so the clip keeps the selected length. The copy never touches the channel: what it needs is taken once, on the GUI
// thread, before the thread starts (viewer::TakeExportSelection).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "export/ClipCopy.h"
#include "export/ClipOutput.h"
#include "export/RingValue.h"

namespace clip {

class TimecallVoice;

// Clip formats. Mono: the recording as it is; stereo (timecalls on): left the recording,
// right the spoken time.
constexpr uint32_t kMonoBytesPerTenth = archive::kBytesPerSecond / archive::kTenthsPerSecond;  // 8,820
constexpr uint32_t kStereoBytesPerTenth = 2 * kMonoBytesPerTenth;  // 17,640
// The clipboard's memory block grows in steps of this many bytes past its initial size.
constexpr size_t kMemoryGrowthStep = 4'096;
// A RIFF chunk size is 32 bits: the data chunk can hold at most this many bytes (even, so that
// whole 16-bit frames fit and no pad byte is needed).
constexpr uint64_t kMaxWaveDataBytes = (0xFFFF'FFFFULL - (kWaveHeaderBytes - 8)) & ~3ULL;

// What a copy takes from the channel and the interface state when it starts.
struct ExportSelection {
  RingValue selStart{0, 36'288'000};
  RingValue selEnd{0, 36'288'000};
  uint32_t loggerNumber = 1;
  int ringMinutes = static_cast<int>(archive::kRingMinutes);
  bool timecallsOn = false;
  std::string root;                     // the archive root
  const TimecallVoice* voice = nullptr;  // needed only with timecallsOn

  // T: the shortest signed distance from selStart to selEnd in the ring.
  int32_t Tenths() const { return selEnd.signedDistance(selStart); }
  int32_t StartMinute() const { return selStart.value / 600; }
  int64_t StartOffset() const { return int64_t{selStart.value % kTenthsPerMinute} * kUnitsPerTenth; }
  int Channels() const { return timecallsOn ? 2 : 1; }
  uint32_t BytesPerTenth() const { return timecallsOn ? kStereoBytesPerTenth : kMonoBytesPerTenth; }
};

// Percent done (total × 100 / budget; may pass 100 slightly at the end). Called on the copy's
// thread each time the figure changes.
using ExportProgress = std::function<void(int percent)>;

enum class ExportResult {
  kDone,                // the clip is complete; missing audio is silence (ExportReport::missing)
  kNothingRecorded,     // no minute of the selection has a file: an empty WAV, no WMA file
  kInsufficientMemory,  // the clipboard's block could not be allocated: nothing copied
  kCannotCreateFile,    // the output file could not be created: no file
};

struct ExportReport {
  ExportResult result = ExportResult::kDone;
  uint64_t total = 0;   // bytes of samples (WAV) or 100-ns units (WMA) written
  uint64_t budget = 0;  // the same unit
  uint64_t blocks = 0;  // decoded blocks written
  // Where the clip holds silence for audio the archive does not have.
  std::vector<MissingStretch> missing;
};

// A growable memory block holding a RIFF WAVE sound; the clipboard takes it over.
class WaveMemoryBlock {
 public:
  WaveMemoryBlock() = default;
  ~WaveMemoryBlock();
  WaveMemoryBlock(const WaveMemoryBlock&) = delete;
  WaveMemoryBlock& operator=(const WaveMemoryBlock&) = delete;
  WaveMemoryBlock(WaveMemoryBlock&& other) noexcept;
  WaveMemoryBlock& operator=(WaveMemoryBlock&& other) noexcept;

  // Reserves size bytes; false when they cannot be had (nothing held then).
  [[nodiscard]] bool Allocate(size_t size);
  // Writes at the current end, growing in kMemoryGrowthStep steps; false when it cannot grow.
  [[nodiscard]] bool Append(const void* data, size_t size);
  // Overwrites bytes already written.
  void Patch(size_t offset, const void* data, size_t size);

  const uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }
  size_t Capacity() const { return capacity_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The clipboard copy without the clipboard: the sound in a block of budget bytes that grows
// when the header and the last decoded block run past it.
ExportReport CopyToWaveMemory(const ExportSelection& selection, const ExportProgress& progress,
                              WaveMemoryBlock* block);
// A WAV file (created or truncated).
ExportReport CopyToWaveFile(const ExportSelection& selection, const std::string& path,
                            const ExportProgress& progress);
// A WMA file with the mono profile, or the stereo profile when timecalls are on.
ExportReport CopyToWmaFile(const ExportSelection& selection, const std::string& path,
                           const ExportProgress& progress);

}  // namespace clip
