#pragma once
// The Windows Media Audio codec layer on FFmpeg: an ASF file writer configured from a profile
// XML text, and a synchronous reader that hands out decoded 16-bit PCM blocks. Sample-exact:
// what is written as N samples reads back as exactly those N samples, lined up.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "archive/MinuteCodec.h"
#include "platform/Status.h"

namespace archive {

// The settings a profile XML text gives the writer.
struct WmaProfile {
  int formatTag = 0;      // 353 (0x161), Windows Media Audio 9 Standard / wmav2
  int channels = 0;       // 1 or 2
  int samplesPerSec = 0;  // 44100
  int bitsPerSample = 0;  // 16 (of the PCM input)
  int bitrate = 0;        // bits per second of the stream: 32024 or 64024
  int streamNumber = 0;   // 1
  std::string language;   // rfc1766langid
};

// The recorder's mono profile and the export's stereo profile, as UTF-16 profile XML texts.
extern const std::u16string_view kMonoProfileXml;
extern const std::u16string_view kStereoProfileXml;

// IWMProfileManager::LoadProfileByData: parses the text; E_INVALIDARG when the text is not a
// profile with one audio stream of a supported format.
[[nodiscard]] HRESULT LoadProfileByData(std::u16string_view xml, WmaProfile* profile);

class WmaWriter final : public MinuteEncoder {
 public:
  // WMCreateWriter.
  [[nodiscard]] static HRESULT Create(std::unique_ptr<WmaWriter>* writer);
  ~WmaWriter() override;
  WmaWriter(const WmaWriter&) = delete;
  WmaWriter& operator=(const WmaWriter&) = delete;

  [[nodiscard]] HRESULT SetProfile(const WmaProfile& profile);
  // IWMWriterAdvanced::SetLiveSource.
  [[nodiscard]] HRESULT SetLiveSource(bool live);
  // The file written by the next BeginWriting (a wide path, as the platform layer formats it).
  [[nodiscard]] HRESULT SetOutputFilename(const wchar_t* path) override;
  [[nodiscard]] HRESULT BeginWriting() override;
  // A sample of maxLength bytes; its memory may be filled directly (the capture device does).
  [[nodiscard]] HRESULT AllocateSample(uint32_t maxLength, MediaSamplePtr* sample) override;
  // 16-bit PCM in the profile's channel count at 44,100 Hz; presentationTime in 100-ns units
  // from the start of the file. A sample received from the reader may be written directly.
  [[nodiscard]] HRESULT WriteSample(uint32_t input, uint64_t presentationTime, uint32_t flags,
                                    const MediaSamplePtr& sample) override;
  // Completes the file: flushes the encoder and writes the trailer. BeginWriting may follow
  // for a new file name, with times restarting at 0.
  [[nodiscard]] HRESULT EndWriting() override;
  // The system's error (errno) behind the last failure of the current file (a full disk, a
  // read-only archive), or 0 when none is known; cleared by BeginWriting.
  int SystemError() const override;

 private:
  WmaWriter();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WmaSyncReader final : public MinuteDecoder {
 public:
  // WMCreateSyncReader.
  [[nodiscard]] static HRESULT Create(std::unique_ptr<WmaSyncReader>* reader);
  ~WmaSyncReader() override;
  WmaSyncReader(const WmaSyncReader&) = delete;
  WmaSyncReader& operator=(const WmaSyncReader&) = delete;

  // Negative when the file is missing, unreadable or not a WMA file; closes a file already open.
  // The first bytes of every file this reader opens (the ASF header object's GUID).
  static bool Recognizes(const uint8_t* head, size_t size);

  MinuteFormat Format() const override { return MinuteFormat::kWma; }
  [[nodiscard]] HRESULT Open(const wchar_t* path) override;
  // Start in 100-ns units from the start of the file; duration 0 = to the end. The first block
  // after it starts on the sample at that time.
  [[nodiscard]] HRESULT SetRange(uint64_t start, int64_t duration) override;
  // Next decoded block of 16-bit mono (or the file's channel count) PCM at 44,100 Hz, with its
  // presentation time and duration in 100-ns units from the start of the file.
  // NS_E_NO_MORE_SAMPLES at the end of the file, NS_E_INVALID_REQUEST when no file is open,
  // another negative value on a decoding failure.
  [[nodiscard]] HRESULT GetNextSample(uint16_t streamNumber, MediaSamplePtr* sample,
                                      uint64_t* sampleTime, uint64_t* duration) override;
  // Always S_OK: closing gives nothing back that could fail.
  HRESULT Close() override;
  // Channel count of the open file (0 when none).
  int Channels() const override;

 private:
  WmaSyncReader();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Samples per decoded block handed out by the reader: one tenth of a second.
constexpr uint32_t kReaderBlockSamples = 4410;

}  // namespace archive
