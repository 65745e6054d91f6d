#include "export/Export.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "platform/BoundedFormat.h"
#include "platform/File.h"
#include "platform/FileTime.h"
#include "platform/Status.h"
#include "export/MinuteWalk.h"
#include "export/TimecallVoice.h"

namespace clip {
namespace {

// The selection as the copy loop's plan and options: exactly the selected tenths, each minute in
// its slot (the band's length is the clip's length).
ClipPlan SelectionPlan(const ExportSelection& selection) {
  return PlanForTenths(selection.root, selection.loggerNumber, selection.ringMinutes,
                       selection.selStart, selection.Tenths());
}

ClipOptions SelectionOptions(const ExportSelection& selection, int64_t budgetSamples,
                             const ExportProgress& progress) {
  ClipOptions options;
  options.timecalls = selection.timecallsOn;
  options.voice = selection.voice;
  if (progress) {
    auto last = std::make_shared<int>(-1);
    options.progress = [progress, budgetSamples, last](int64_t done, int64_t) {
      const int percent = budgetSamples > 0 ? static_cast<int>(done * 100 / budgetSamples) : 100;
      if (percent != *last) progress(percent);
      *last = percent;
    };
  }
  return options;
}

// A WAVE sound's samples into put(bytes, length); a false from put, or a block past the RIFF
// sizes, ends the sound there.
template <typename Put>
class WaveSink : public ClipSink {
 public:
  WaveSink(int channels, Put put) : channels_(channels), put_(std::move(put)) {}
  bool Write(const int16_t* frames, uint32_t count) override {
    const uint64_t length = uint64_t{count} * 2 * channels_;
    // A block is taken whole or not at all, and bytes_ grows only after put accepts it, so Bytes()
    // can go straight into the header.
    if (bytes_ + length > kMaxWaveDataBytes) return false;
    if (!put_(reinterpret_cast<const uint8_t*>(frames), length)) return false;
    bytes_ += length;
    return true;
  }
  uint64_t Bytes() const { return bytes_; }

 private:
  int channels_;
  Put put_;
  uint64_t bytes_ = 0;
};

uint64_t ByteBudget(const ExportSelection& selection) {
  const int32_t tenths = selection.Tenths();
  // A negative count has to be caught before the unsigned cast, which would turn it into a huge
  // budget.
  return tenths > 0 ? uint64_t(tenths) * selection.BytesPerTenth() : 0;
}

// Leaves total to the caller, because the WAVE copies count it in bytes and the WMA copy in time
// units.
void Fill(ExportReport* report, ClipResult&& clip) {
  report->blocks = static_cast<uint64_t>(clip.blocks);
  report->missing = std::move(clip.missing);
}

}  // namespace

// ---- WaveMemoryBlock -------------------------------------------------------------------------

WaveMemoryBlock::~WaveMemoryBlock() { std::free(data_); }

// The source is left with a null pointer and zero sizes, so its destructor frees nothing.
WaveMemoryBlock::WaveMemoryBlock(WaveMemoryBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

WaveMemoryBlock& WaveMemoryBlock::operator=(WaveMemoryBlock&& other) noexcept {
  if (this != &other) {
    // The old block goes first, as nothing else owns it; the self-check above keeps a self-move
    // from freeing the data it is about to take.
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

// Drops the old contents even when the new allocation fails. Size 0 is raised to 1 because
// malloc(0) may return null, which would look like a failure.
bool WaveMemoryBlock::Allocate(size_t size) {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  if (size == 0) size = 1;
  data_ = static_cast<uint8_t*>(std::malloc(size));
  if (data_ == nullptr) return false;
  capacity_ = size;
  return true;
}

bool WaveMemoryBlock::Append(const void* data, size_t size) {
  // Compares with the room left instead of adding first, so a huge size cannot wrap; size_ never
  // exceeds capacity_.
  if (size > capacity_ - size_) {
    // Grow by whole steps only: the block stays close to what it holds.
    const size_t needed = size_ + size;
    // Rounds up to a multiple of the step: one byte more than a full step needs two steps.
    const size_t grown = (needed + kMemoryGrowthStep - 1) / kMemoryGrowthStep * kMemoryGrowthStep;
    void* moved = std::realloc(data_, grown);
    // When realloc fails, the old block stays valid and owned, so what was appended before is
    // kept.
    if (moved == nullptr) return false;
    data_ = static_cast<uint8_t*>(moved);
    capacity_ = grown;
  }
  std::memcpy(data_ + size_, data, size);
  size_ += size;
  return true;
}

// Overwrites bytes already held and never grows the block; a range not wholly inside size_ is
// ignored. Testing offset first keeps the subtraction from wrapping.
void WaveMemoryBlock::Patch(size_t offset, const void* data, size_t size) {
  if (offset > size_ || size > size_ - offset) return;
  std::memcpy(data_ + offset, data, size);
}

// ---- The three copies ------------------------------------------------------------------------

ExportReport CopyToWaveMemory(const ExportSelection& selection, const ExportProgress& progress,
                              WaveMemoryBlock* block) {
  ExportReport report;
  report.budget = ByteBudget(selection);
  // A sound past the 32-bit RIFF sizes cannot be made; nor can one that does not fit in memory.
  if (report.budget > kMaxWaveDataBytes || !block->Allocate(report.budget)) {
    report.result = ExportResult::kInsufficientMemory;
    return report;
  }
  uint8_t header[kWaveHeaderBytes];
  FormatWaveHeader(selection.Channels(), 0, header);
  (void)block->Append(header, sizeof header);  // room for it was allocated just above

  const ClipPlan plan = SelectionPlan(selection);
  if (report.budget != 0 && !PlanTouchesRecording(plan)) {
    report.result = ExportResult::kNothingRecorded;
  } else if (report.budget != 0) {
    auto put = [&](const uint8_t* bytes, uint64_t length) { return block->Append(bytes, length); };
    WaveSink<decltype(put)> sink(selection.Channels(), put);
    const int64_t budgetSamples = int64_t(selection.Tenths()) * kSamplesPerTenth;
    Fill(&report, CopyClip(plan, SelectionOptions(selection, budgetSamples, progress), sink));
    report.total = sink.Bytes();
  }
  FormatWaveHeader(selection.Channels(), static_cast<uint32_t>(report.total), header);
  block->Patch(0, header, sizeof header);
  return report;
}

ExportReport CopyToWaveFile(const ExportSelection& selection, const std::string& path,
                            const ExportProgress& progress) {
  ExportReport report;
  report.budget = ByteBudget(selection);
  // The file is created before the stamps are checked, so a selection with nothing recorded leaves
  // a file holding only a header.
  platform::File file = platform::CreateAlways(path);
  if (!file.IsOpen()) {
    report.result = ExportResult::kCannotCreateFile;
    return report;
  }
  uint8_t header[kWaveHeaderBytes];
  FormatWaveHeader(selection.Channels(), 0, header);
  // Without its header in place, the samples would start at the wrong offset, so a failed write
  // here skips the copy.
  const bool writing = file.Write(header, sizeof header);

  const ClipPlan plan = SelectionPlan(selection);
  if (report.budget != 0 && !PlanTouchesRecording(plan)) {
    report.result = ExportResult::kNothingRecorded;
  } else if (report.budget != 0 && writing) {
    // A failed write (a full disk) ends the sound with what was written before it.
    auto put = [&](const uint8_t* bytes, uint64_t length) { return file.Write(bytes, length); };
    WaveSink<decltype(put)> sink(selection.Channels(), put);
    const int64_t budgetSamples = int64_t(selection.Tenths()) * kSamplesPerTenth;
    Fill(&report, CopyClip(plan, SelectionOptions(selection, budgetSamples, progress), sink));
    report.total = sink.Bytes();
  }
  // The chunk sizes, now that the data is known; an empty clip gets sizes 36 and 0.
  FormatWaveHeader(selection.Channels(), static_cast<uint32_t>(report.total), header);
  // Written over the first header's bytes in place, so a full disk cannot refuse it.
  if (file.SeekTo(0)) (void)file.Write(header, sizeof header);
  return report;
}

ExportReport CopyToWmaFile(const ExportSelection& selection, const std::string& path,
                           const ExportProgress& progress) {
  ExportReport report;
  const int32_t tenths = selection.Tenths();
  report.budget = tenths > 0 ? uint64_t(tenths) * kUnitsPerTenth : 0;
  if (report.budget == 0) return report;  // nothing selected: no file

  const ClipPlan plan = SelectionPlan(selection);
  if (!PlanTouchesRecording(plan)) {
    report.result = ExportResult::kNothingRecorded;
    return report;
  }
  WmaClipSink sink;
  if (!sink.Open(path, selection.Channels())) {
    report.result = ExportResult::kCannotCreateFile;
    return report;
  }
  // A write that fails (a full disk) ends the clip; the file is completed with what it has.
  ClipResult clip =
      CopyClip(plan, SelectionOptions(selection, int64_t(tenths) * kSamplesPerTenth, progress), sink);
  report.total = uint64_t(clip.samples) * platform::kUnitsPerSecond / kSamplesPerSecond;
  Fill(&report, std::move(clip));
  // (void): as the clip's writes, a failed completion leaves the file with what it has.
  (void)sink.Finish();
  return report;
}

}  // namespace clip
