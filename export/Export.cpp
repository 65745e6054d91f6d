#include "export/Export.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/WmaCodec.h"
#include "platform/BoundedFormat.h"
#include "platform/File.h"
#include "platform/FileTime.h"
#include "platform/Status.h"
#include "export/MinuteWalk.h"
#include "export/TimecallVoice.h"

namespace clip {
namespace {

constexpr uint16_t kPcmFormatTag = 1;

void PutLe16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The decoding side of every copy: its own reader and walk from the selection's start, and its
// own announcement, composed at each wall-clock minute mark when timecalls are on.
class ClipReader {
 public:
  explicit ClipReader(const ExportSelection& selection)
      : selection_(selection), owned_(selection.root, selection.loggerNumber) {
    if (selection.ringMinutes > 0) owned_.minute = RingValue(0, selection.ringMinutes);
  }
  ClipReader(const ClipReader&) = delete;
  ClipReader& operator=(const ClipReader&) = delete;
  ~ClipReader() {
    if (owned_.reader) owned_.reader->Close();
    announcement_.Discard();
  }

  // False when the first minute file cannot be opened (at the start offset).
  bool Open() {
    announcement_.Discard();
    const int tenthInMinute = selection_.selStart.value % kTenthsPerMinute;
    owned_.bytesTaken = static_cast<uint32_t>(tenthInMinute) * kExportBytesTakenPerTenth;
    return owned_.walk.OpenAt(selection_.StartMinute(), selection_.StartOffset());
  }

  // The next decoded block; false at the end of the walk (the first failure of any kind).
  bool Next(DecodedBlock* block) {
    if (!owned_.walk.TakeBlock(block)) return false;
    if (selection_.timecallsOn && selection_.voice != nullptr) {
      const platform::FILETIME wallClock = owned_.walk.WallClock(*block);
      if (AtMinuteMark(wallClock)) {
        selection_.voice->ComposeAnnouncement(wallClock, announcement_);
      }
    }
    return true;
  }

  // The block as stereo frames with the voice on the right; out holds twice the block.
  void Mix(const archive::MediaSample& mono, uint8_t* out) {
    MixWithVoice(reinterpret_cast<const int16_t*>(mono.GetBuffer()), mono.GetLength() / 2,
                 announcement_, reinterpret_cast<int16_t*>(out));
  }

 private:
  const ExportSelection& selection_;
  OwnedMinuteWalk owned_;
  Announcement announcement_;
};

// Steps 4 of the copy loop: take blocks and write them until the total passes the budget.
// write(block, &measure) writes one block and gives its measure (bytes or 100-ns units); false
// ends the clip there.
template <typename Write>
void RunCopyLoop(ClipReader& reader, const ExportProgress& progress, ExportReport* report,
                 Write write) {
  int lastPercent = -1;
  DecodedBlock block;
  while (reader.Next(&block)) {
    // Past the per-file limit a file yields empty blocks until it ends.
    if (block.sample->GetLength() == 0) continue;
    uint64_t measure = 0;
    if (!write(block, &measure)) break;
    report->total += measure;
    ++report->blocks;
    const int percent = static_cast<int>(report->total * 100 / report->budget);
    if (percent != lastPercent && progress) progress(percent);
    lastPercent = percent;
    if (report->total > report->budget) break;
  }
}

// The copy loop of the WAVE sounds: each block as the sound holds it (the mono samples, or each
// beside a voice sample when timecalls are on) goes to put(bytes, length); a false from put, or
// a block past the RIFF sizes, ends the sound there.
template <typename Put>
void RunWaveCopyLoop(ClipReader& reader, const ExportSelection& selection,
                     const ExportProgress& progress, ExportReport* report, Put put) {
  std::vector<uint8_t> stereo;
  RunCopyLoop(reader, progress, report, [&](const DecodedBlock& b, uint64_t* measure) {
    const archive::MediaSample& mono = *b.sample;
    const uint64_t length = uint64_t(mono.GetLength()) * selection.Channels();
    if (report->total + length > kMaxWaveDataBytes) return false;
    const uint8_t* bytes = mono.GetBuffer();
    if (selection.timecallsOn) {
      stereo.resize(length);
      reader.Mix(mono, stereo.data());
      bytes = stereo.data();
    }
    if (!put(bytes, length)) return false;
    *measure = length;
    return true;
  });
}

uint64_t ByteBudget(const ExportSelection& selection) {
  const int32_t tenths = selection.Tenths();
  return tenths > 0 ? uint64_t(tenths) * selection.BytesPerTenth() : 0;
}

}  // namespace

void FormatWaveHeader(int channels, uint32_t dataBytes, uint8_t header[kWaveHeaderBytes]) {
  const uint16_t blockAlign = static_cast<uint16_t>(channels * kExportBitsPerSample / 8);
  std::memcpy(header, "RIFF", 4);
  // The RIFF chunk holds the form type, the "fmt " chunk and the "data" chunk.
  PutLe32(header + 4, kWaveHeaderBytes - 8 + dataBytes);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  PutLe32(header + 16, kWaveFormatBytes);
  PutLe16(header + 20, kPcmFormatTag);
  PutLe16(header + 22, static_cast<uint16_t>(channels));
  PutLe32(header + 24, kExportSamplesPerSec);
  PutLe32(header + 28, kExportSamplesPerSec * blockAlign);
  PutLe16(header + 32, blockAlign);
  PutLe16(header + 34, kExportBitsPerSample);
  std::memcpy(header + 36, "data", 4);
  PutLe32(header + 40, dataBytes);
}

// ---- WaveMemoryBlock -------------------------------------------------------------------------

WaveMemoryBlock::~WaveMemoryBlock() { std::free(data_); }

WaveMemoryBlock::WaveMemoryBlock(WaveMemoryBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

WaveMemoryBlock& WaveMemoryBlock::operator=(WaveMemoryBlock&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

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
  if (size > capacity_ - size_) {
    // Grow by whole steps only: the block stays close to what it holds.
    const size_t needed = size_ + size;
    const size_t grown = (needed + kMemoryGrowthStep - 1) / kMemoryGrowthStep * kMemoryGrowthStep;
    void* moved = std::realloc(data_, grown);
    if (moved == nullptr) return false;
    data_ = static_cast<uint8_t*>(moved);
    capacity_ = grown;
  }
  std::memcpy(data_ + size_, data, size);
  size_ += size;
  return true;
}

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
  block->Append(header, sizeof header);

  ClipReader reader(selection);
  if (report.budget == 0 || !reader.Open()) {
    if (report.budget != 0) report.result = ExportResult::kNoFirstMinute;
  } else {
    RunWaveCopyLoop(reader, selection, progress, &report,
                    [&](const uint8_t* bytes, uint64_t length) {
                      return block->Append(bytes, length);
                    });
  }
  FormatWaveHeader(selection.Channels(), static_cast<uint32_t>(report.total), header);
  block->Patch(0, header, sizeof header);
  return report;
}

ExportReport CopyToWaveFile(const ExportSelection& selection, const std::string& path,
                            const ExportProgress& progress) {
  ExportReport report;
  report.budget = ByteBudget(selection);
  platform::File file = platform::CreateAlways(path);
  if (!file.IsOpen()) {
    report.result = ExportResult::kCannotCreateFile;
    return report;
  }
  uint8_t header[kWaveHeaderBytes];
  FormatWaveHeader(selection.Channels(), 0, header);
  bool writing = file.Write(header, sizeof header);

  ClipReader reader(selection);
  if (report.budget == 0 || !reader.Open()) {
    if (report.budget != 0) report.result = ExportResult::kNoFirstMinute;
  } else if (writing) {
    // A failed write (a full disk) ends the sound with what was written before it.
    RunWaveCopyLoop(reader, selection, progress, &report,
                    [&](const uint8_t* bytes, uint64_t length) {
                      return file.Write(bytes, length);
                    });
  }
  // The chunk sizes, now that the data is known; an empty clip gets sizes 36 and 0.
  FormatWaveHeader(selection.Channels(), static_cast<uint32_t>(report.total), header);
  if (file.SeekTo(0)) file.Write(header, sizeof header);
  return report;
}

ExportReport CopyToWmaFile(const ExportSelection& selection, const std::string& path,
                           const ExportProgress& progress) {
  ExportReport report;
  const int32_t tenths = selection.Tenths();
  report.budget = tenths > 0 ? uint64_t(tenths) * kUnitsPerTenth : 0;
  if (report.budget == 0) return report;  // nothing selected: no file

  ClipReader reader(selection);
  if (!reader.Open()) {
    report.result = ExportResult::kNoFirstMinute;
    return report;
  }
  std::unique_ptr<archive::WmaWriter> writer;
  if (Failed(archive::WmaWriter::Create(&writer))) {
    report.result = ExportResult::kCannotCreateFile;
    return report;
  }
  const std::wstring widePath = platform::Utf8ToWide(path.c_str());
  writer->SetOutputFilename(widePath.c_str());
  archive::WmaProfile profile;
  archive::LoadProfileByData(
      selection.timecallsOn ? archive::kStereoProfileXml : archive::kMonoProfileXml, &profile);
  writer->SetProfile(profile);
  if (Failed(writer->BeginWriting())) {
    report.result = ExportResult::kCannotCreateFile;
    return report;
  }

  RunCopyLoop(reader, progress, &report, [&](const DecodedBlock& b, uint64_t* measure) {
    HRESULT hr;
    if (!selection.timecallsOn) {
      // The decoder's own buffer goes to the encoder as it is.
      hr = writer->WriteSample(0, report.total, 0, b.sample);
    } else {
      archive::MediaSamplePtr frames;
      const uint32_t length = b.sample->GetLength() * 2;
      hr = writer->AllocateSample(length, &frames);
      if (Succeeded(hr)) {
        reader.Mix(*b.sample, frames->GetBuffer());
        frames->SetLength(length);
        hr = writer->WriteSample(0, report.total, 0, frames);
      }
    }
    // A write that fails (a full disk) ends the clip; the file is completed with what it has.
    if (Failed(hr)) return false;
    *measure = b.duration;
    return true;
  });
  writer->EndWriting();
  return report;
}

}  // namespace clip
