#pragma once
// The minute encoder for Windows Media Audio: an ASF file writer on FFmpeg, configured from one
// of the system's profiles (archive/WmaProfiles.h). Sample-exact: what is written as N samples
// reads back as exactly those N samples, lined up.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "archive/MinuteCodec.h"
#include "archive/WmaProfiles.h"
#include "platform/Status.h"

namespace archive {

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
  // Or the bytes of the next file go to a stream, never seeked in (a pipe, an HTTP response):
  // the header keeps the sizes of a file still being written, as in a file read while it grows.
  // A false from the writer fails the file. For clips, not minute files.
  using StreamWriter = std::function<bool(const uint8_t* data, size_t size)>;
  [[nodiscard]] HRESULT SetOutputStream(StreamWriter writer);
  // Or to an open descriptor (not taken over): a regular file is completed as a named file is,
  // anything else (a pipe) as a stream.
  [[nodiscard]] HRESULT SetOutputDescriptor(int fd);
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

}  // namespace archive
