/*
 * Turns a stream of PCM frames into a clip in one of several formats, behind the ClipSink
 * interface. Both OpenClipOutput overloads lead to one template that picks the sink: WAV goes
 * straight out behind a header made from the announced length, WMA goes through the archive's ASF
 * writer, and the rest go through a clip encoder. Frames must arrive in order, since WMA
 * timestamps come from the count already written, and Finish comes last. One table ties each
 * format to its name and MIME type.
 */
#include "export/ClipOutput.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "archive/ClipEncoder.h"
#include "archive/WmaProfiles.h"
#include "archive/WmaWriter.h"
#include "platform/BoundedFormat.h"
#include "platform/OutputFile.h"

namespace clip {
namespace {

struct FormatInfo {
  ClipFormat format;
  const char* name;  // also the file extension
  const char* mimeType;
};
constexpr FormatInfo kFormatTable[] = {
    {ClipFormat::kWav, "wav", "audio/wav"},     {ClipFormat::kWma, "wma", "audio/x-ms-wma"},
    {ClipFormat::kFlac, "flac", "audio/flac"},  {ClipFormat::kMp3, "mp3", "audio/mpeg"},
    {ClipFormat::kOpus, "opus", "audio/ogg"},
};
// A format added to kClipFormats without a row in the table stops the build; Info would otherwise
// describe it as WAV.
static_assert(std::size(kFormatTable) == std::size(kClipFormats));

const FormatInfo& Info(ClipFormat format) {
  for (const FormatInfo& f : kFormatTable) {
    if (f.format == format) return f;
  }
  // A value with no row gets the first one, WAV, so the reference returned always points into the
  // table.
  return kFormatTable[0];
}

constexpr uint16_t kPcmFormatTag = 1;
// The largest data size a 32-bit RIFF chunk can announce beside the rest of the header.
constexpr uint64_t kLargestWaveData = 0xFFFF'FFFFULL - (kWaveHeaderBytes - 8);

void PutLe16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
// Least significant byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34
// 12.
void PutLe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The bytes of a clip to a writer or to a descriptor.
class Destination {
 public:
  explicit Destination(ClipWriter writer) : writer_(std::move(writer)) {}
  explicit Destination(int fd) : fd_(fd) {}
  // The writer is used when one was given, otherwise the descriptor, which is written to but never
  // closed here.
  bool Put(const uint8_t* data, size_t size) const {
    return writer_ ? writer_(data, size) : platform::WriteAll(fd_, data, size);
  }

 private:
  ClipWriter writer_;
  int fd_ = -1;
};

// WAV with its sizes known before the first sample: the header goes first.
class WaveOutput final : public ClipSink {
 public:
  WaveOutput(Destination to, int channels) : to_(std::move(to)), channels_(channels) {}
  // Must run before the first Write, as the header is never gone back to. A frame takes 2 bytes
  // per channel, so 1000 stereo frames announce 4000 bytes of data.
  bool Begin(uint64_t frames) {
    uint8_t header[kWaveHeaderBytes];
    FormatWaveHeader(channels_, frames * 2 * static_cast<uint64_t>(channels_), header);
    return to_.Put(header, sizeof header);
  }
  bool Write(const int16_t* frames, uint32_t count) override {
    return to_.Put(reinterpret_cast<const uint8_t*>(frames),
                   size_t{count} * 2 * static_cast<size_t>(channels_));
  }

 private:
  Destination to_;
  int channels_;
};

// FLAC, MP3 and Opus through the clip encoders, which write where they were made to write.
class EncoderOutput final : public ClipSink {
 public:
  explicit EncoderOutput(std::unique_ptr<archive::ClipEncoder> encoder)
      : encoder_(std::move(encoder)) {}
  // Passes on the encoder's own choice of sample format, which tells the caller whether to use
  // Write or WriteFloat.
  archive::SampleFormat Format() const override { return encoder_->InputFormat(); }
  bool Write(const int16_t* frames, uint32_t count) override {
    return Succeeded(encoder_->Write(frames, count));
  }
  bool WriteFloat(const float* frames, uint32_t count) override {
    return Succeeded(encoder_->Write(frames, count));
  }
  bool Finish() override { return Succeeded(encoder_->Finish()); }

 private:
  std::unique_ptr<archive::ClipEncoder> encoder_;
};

// Open calls this only for FLAC, MP3 and Opus, so the default stands for Opus alone. Another
// encoder format needs its own case here, or it would be encoded as Opus.
archive::ClipFormat EncoderFormat(ClipFormat format) {
  switch (format) {
    case ClipFormat::kFlac: return archive::ClipFormat::kFlac;
    case ClipFormat::kMp3: return archive::ClipFormat::kMp3;
    default: return archive::ClipFormat::kOpus;
  }
}

// The one factory behind both openings: `to` is a ClipWriter or a descriptor.
template <typename To>
std::unique_ptr<ClipSink> Open(ClipFormat format, int channels, uint64_t frames, To to,
                               std::string* error) {
  // Only one case runs, so `to` is moved from once. A value outside the enum passes the switch and
  // reaches the error at the end.
  switch (format) {
    case ClipFormat::kWav: {
      auto out = std::make_unique<WaveOutput>(Destination(std::move(to)), channels);
      if (!out->Begin(frames)) {
        *error = "cannot write the clip";
        return nullptr;
      }
      return out;
    }
    case ClipFormat::kWma: {
      auto out = std::make_unique<WmaClipSink>();
      if (!out->Open(std::move(to), channels)) {
        *error = "cannot start the WMA writer";
        return nullptr;
      }
      return out;
    }
    case ClipFormat::kFlac:
    case ClipFormat::kMp3:
    case ClipFormat::kOpus: {
      std::unique_ptr<archive::ClipEncoder> encoder;
      // Whatever reason Create leaves in *error is kept behind the prefix.
      if (Failed(archive::ClipEncoder::Create(EncoderFormat(format), channels, 0, std::move(to),
                                              &encoder, error))) {
        *error = "cannot start the encoder: " + *error;
        return nullptr;
      }
      return std::make_unique<EncoderOutput>(std::move(encoder));
    }
  }
  *error = "unknown clip format";
  return nullptr;
}

}  // namespace

std::optional<ClipFormat> ParseClipFormat(std::string_view name) {
  for (const FormatInfo& f : kFormatTable) {
    if (name == f.name) return f.format;
  }
  return std::nullopt;
}

std::optional<ClipFormat> ClipFormatNamed(std::string_view name) {
  std::string lower(name);
  // The cast matters for bytes past 127: they can be negative as char, and tolower is undefined
  // for negative values other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The table knows this format only as "opus", so the other name is caught before the lookup:
  // "OGG" becomes "ogg", then kOpus.
  if (lower == "ogg") return ClipFormat::kOpus;
  return ParseClipFormat(lower);
}

const char* ClipFormatExtension(ClipFormat format) { return Info(format).name; }
const char* ClipFormatMimeType(ClipFormat format) { return Info(format).mimeType; }

void FormatWaveHeader(int channels, uint64_t dataBytes, uint8_t header[kWaveHeaderBytes]) {
  // Clamped before narrowing, as a plain cast would wrap: 5,000,000,000 bytes would become
  // 705,032,704 instead of the limit, 4,294,967,259. At that limit the RIFF size, 36 more, is
  // exactly 0xFFFFFFFF.
  const uint32_t data = static_cast<uint32_t>(dataBytes > kLargestWaveData ? kLargestWaveData
                                                                           : dataBytes);
  // The bytes of one frame across its channels: two channels of 16 bits give 4. The byte rate
  // further down is this times the sample rate.
  const uint16_t blockAlign = static_cast<uint16_t>(channels * archive::kBitsPerSample / 8);
  std::memcpy(header, "RIFF", 4);
  // The RIFF chunk holds the form type, the "fmt " chunk and the "data" chunk.
  PutLe32(header + 4, kWaveHeaderBytes - 8 + data);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  PutLe32(header + 16, kWaveFormatBytes);
  PutLe16(header + 20, kPcmFormatTag);
  PutLe16(header + 22, static_cast<uint16_t>(channels));
  PutLe32(header + 24, archive::kSamplesPerSecond);
  PutLe32(header + 28, archive::kSamplesPerSecond * blockAlign);
  PutLe16(header + 32, blockAlign);
  PutLe16(header + 34, archive::kBitsPerSample);
  std::memcpy(header + 36, "data", 4);
  PutLe32(header + 40, data);
}

std::unique_ptr<ClipSink> OpenClipOutput(ClipFormat format, int channels, uint64_t frames,
                                         ClipWriter writer, std::string* error) {
  return Open(format, channels, frames, std::move(writer), error);
}

std::unique_ptr<ClipSink> OpenClipOutput(ClipFormat format, int channels, uint64_t frames, int fd,
                                         std::string* error) {
  return Open(format, channels, frames, fd, error);
}

// ---- WmaClipSink ---------------------------------------------------------------------------

WmaClipSink::WmaClipSink() = default;

WmaClipSink::~WmaClipSink() { (void)Finish(); }  // a sink let go unfinished is completed

// The start shared by the three Open overloads, which differ only in setOutput. The output and the
// profile are both set before BeginWriting, and the first failure skips the remaining steps.
template <typename SetOutput>
bool WmaClipSink::Begin(int channels, SetOutput setOutput) {
  // Any count but 2 is taken as mono. The stored value picks the profile and later sizes each
  // block in Write, so the two agree.
  channels_ = channels == 2 ? 2 : 1;
  if (Failed(archive::WmaWriter::Create(&writer_))) return false;
  archive::WmaProfile profile;
  if (Failed(archive::LoadProfileByData(
          channels_ == 2 ? archive::kStereoProfileXml : archive::kMonoProfileXml, &profile)) ||
      Failed(setOutput(*writer_)) || Failed(writer_->SetProfile(profile)) ||
      Failed(writer_->BeginWriting())) {
    // open_ is still false here, so Write and Finish refuse and the destructor does not touch the
    // missing writer.
    writer_.reset();
    return false;
  }
  open_ = true;
  return true;
}

bool WmaClipSink::Open(const std::string& path, int channels) {
  const std::wstring widePath = platform::Utf8ToWide(path.c_str());
  return Begin(channels, [&](archive::WmaWriter& w) { return w.SetOutputFilename(widePath.c_str()); });
}

bool WmaClipSink::Open(ClipWriter writer, int channels) {
  // Capturing by reference is enough, since Begin calls the lambda before it returns, and at most
  // once, so the writer is moved only once.
  return Begin(channels, [&](archive::WmaWriter& w) { return w.SetOutputStream(std::move(writer)); });
}

bool WmaClipSink::Open(int fd, int channels) {
  return Begin(channels, [&](archive::WmaWriter& w) { return w.SetOutputDescriptor(fd); });
}

bool WmaClipSink::Write(const int16_t* frames, uint32_t count) {
  if (!open_) return false;
  archive::MediaSamplePtr sample;
  const uint32_t length = count * 2 * static_cast<uint32_t>(channels_);
  if (Failed(writer_->AllocateSample(length, &sample))) return false;
  std::memcpy(sample->GetBuffer(), frames, length);
  (void)sample->SetLength(length);  // the sample was allocated at that length
  // The time comes from the total frame count rather than from adding up block lengths, so
  // rounding does not build up over a long clip. The first block is at 0.
  const uint64_t time = written_ * platform::kUnitsPerSecond / kSamplesPerSecond;
  if (Failed(writer_->WriteSample(0, time, 0, sample))) return false;
  // Counted only after the block was accepted, so a failed write does not shift the time of a
  // later one.
  written_ += count;
  return true;
}

// open_ is cleared before the writer is ended, so a second call, or the destructor after an
// explicit Finish, returns false without ending the file twice. A failed EndWriting is therefore
// not retried.
bool WmaClipSink::Finish() {
  if (!open_) return false;
  open_ = false;
  return Succeeded(writer_->EndWriting());
}

}  // namespace clip
