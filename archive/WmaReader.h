#pragma once
// The minute decoder for Windows Media Audio: a synchronous reader on FFmpeg that hands out
// decoded 16-bit PCM (or float) blocks of a tenth of a second, sample-exact and on time even in
// a damaged file.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive/MinuteCodec.h"
#include "platform/Status.h"

namespace archive {

class WmaSyncReader final : public MinuteDecoder {
 public:
  // WMCreateSyncReader.
  [[nodiscard]] static HRESULT Create(std::unique_ptr<WmaSyncReader>* reader);
  ~WmaSyncReader() override;
  WmaSyncReader(const WmaSyncReader&) = delete;
  WmaSyncReader& operator=(const WmaSyncReader&) = delete;

  // The first bytes of every file this reader opens (the ASF header object's GUID).
  static bool Recognizes(const uint8_t* head, size_t size);

  MinuteFormat Format() const override { return MinuteFormat::kWma; }
  void SetSampleFormat(SampleFormat format) override;
  // Negative when the file is missing, unreadable or not a WMA file; closes a file already open.
  [[nodiscard]] HRESULT Open(const wchar_t* path) override;
  // Start in 100-ns units from the start of the file; duration 0 = to the end. The first block
  // after it starts on the sample at that time.
  [[nodiscard]] HRESULT SetRange(uint64_t start, int64_t duration) override;
  // Next decoded block of mono (or the file's channel count) PCM at 44,100 Hz in the sample
  // format set, with its presentation time and duration in 100-ns units from the start of the
  // file.
  // NS_E_NO_MORE_SAMPLES at the end of the file, NS_E_INVALID_REQUEST when no file is open,
  // another negative value on a decoding failure.
  [[nodiscard]] HRESULT GetNextSample(uint16_t streamNumber, MediaSamplePtr* sample,
                                      uint64_t* sampleTime, uint64_t* duration) override;
  // Always S_OK: closing gives nothing back that could fail.
  [[nodiscard]] HRESULT Close() override;
  // Channel count of the open file (0 when none).
  int Channels() const override;

 private:
  // Lets go of the file and the decoder; the reader is as new (closing cannot fail).
  void CloseFile();
  WmaSyncReader();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Samples per decoded block handed out by the reader: one tenth of a second.
constexpr uint32_t kReaderBlockSamples = 4410;

}  // namespace archive
