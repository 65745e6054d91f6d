#pragma once
// The archive's minute files as the rest of the system sees them: an encoder that writes one
// minute file after another and a decoder that reads one back as blocks of 16-bit PCM at
// 44,100 Hz, whatever the format of the file. Both are sample-exact: what is written as N
// samples reads back as exactly those N samples, lined up at the start of the file.
//
// The decoder for a file is chosen by the file's own first bytes, never by its name, so that
// minutes of different formats can be read side by side in one ring. Today every minute is
// Windows Media Audio (archive/WmaWriter.h, archive/WmaReader.h).
#include <cstdint>
#include <memory>

#include "archive/MediaSample.h"
#include "platform/Status.h"

namespace archive {

enum class MinuteFormat {
  kWma,  // Windows Media Audio 9 Standard in an ASF file
};

// The format the recorder writes its minute files in.
constexpr MinuteFormat kRecordedMinuteFormat = MinuteFormat::kWma;

// Writes mono 16-bit PCM at 44,100 Hz as minute files, one after another. Times restart at 0
// with every file; consecutive files join without a gap or a doubled sample.
class MinuteEncoder {
 public:
  virtual ~MinuteEncoder() = default;

  // The file written by the next BeginWriting (a wide path, as the platform layer formats it).
  // E_INVALIDARG for an empty name, NS_E_INVALID_REQUEST while a file is being written.
  [[nodiscard]] virtual HRESULT SetOutputFilename(const wchar_t* path) = 0;
  // Creates the file. NS_E_INVALID_REQUEST while a file is being written; a file that cannot be
  // created fails here (SystemError says why) and the samples until EndWriting are refused.
  [[nodiscard]] virtual HRESULT BeginWriting() = 0;
  // A sample of maxLength bytes; its memory may be filled directly (the capture device does).
  [[nodiscard]] virtual HRESULT AllocateSample(uint32_t maxLength, MediaSamplePtr* sample) = 0;
  // Input 0; presentationTime in 100-ns units from the start of the file. A sample whose time
  // lies beyond the end of what was written (by up to a minute) is preceded by silence up to
  // its time. A sample received from a decoder may be written directly.
  [[nodiscard]] virtual HRESULT WriteSample(uint32_t input, uint64_t presentationTime,
                                            uint32_t flags, const MediaSamplePtr& sample) = 0;
  // Completes the file. NS_E_INVALID_REQUEST when no file was begun.
  [[nodiscard]] virtual HRESULT EndWriting() = 0;
  // The system's error (errno) behind the last failure of the current file (a full disk, a
  // read-only archive), or 0 when none is known; cleared by BeginWriting.
  virtual int SystemError() const = 0;
};

// An encoder for minute files of `format`, set up for the recorder's mono minutes.
[[nodiscard]] HRESULT CreateMinuteEncoder(MinuteFormat format,
                                          std::unique_ptr<MinuteEncoder>* encoder);

class MinuteDecoder;

// Opens the minute file at `path` with a decoder for the file's format, told by its first
// bytes. The decoder in *decoder is used when it reads that format (its file, if any, is closed
// first); otherwise a new one takes its place. NS_E_FILE_OPEN_FAILED when the file is missing,
// unreadable or of no known format (E_INVALIDARG without a path); on any failure *decoder, if
// there is one, has no file open.
[[nodiscard]] HRESULT OpenMinuteFile(const wchar_t* path, std::unique_ptr<MinuteDecoder>* decoder);

// Reads one minute file at a time as blocks of 16-bit PCM at 44,100 Hz in the file's channel
// count (or, when asked, the same samples as floats: archive/MediaSample.h). A damaged file
// never shifts time: what cannot be decoded reads as silence in its place, and every block's
// time follows the previous block's end.
class MinuteDecoder {
 public:
  virtual ~MinuteDecoder() = default;

  virtual MinuteFormat Format() const = 0;
  // The samples of the blocks from the next GetNextSample on, for this file and the next ones
  // this decoder opens; kPcm16 until set.
  virtual void SetSampleFormat(SampleFormat format) = 0;
  // Start in 100-ns units from the start of the file; duration 0 = to the end. The first block
  // after it starts on the sample at that time. NS_E_INVALID_REQUEST when no file is open.
  [[nodiscard]] virtual HRESULT SetRange(uint64_t start, int64_t duration) = 0;
  // The next decoded block with its presentation time and duration in 100-ns units from the
  // start of the file; stream 0 or 1. NS_E_NO_MORE_SAMPLES at the end of the file (or of the
  // range), NS_E_INVALID_REQUEST when no file is open, another negative value on a decoding
  // failure.
  [[nodiscard]] virtual HRESULT GetNextSample(uint16_t streamNumber, MediaSamplePtr* sample,
                                              uint64_t* sampleTime, uint64_t* duration) = 0;
  // Always S_OK: closing gives nothing back that could fail.
  [[nodiscard]] virtual HRESULT Close() = 0;
  // Channel count of the open file (0 when none).
  virtual int Channels() const = 0;

 private:
  // Opens a file of this decoder's own format; closes a file already open. Reached only
  // through OpenMinuteFile, which has looked at the file first.
  friend HRESULT OpenMinuteFile(const wchar_t* path, std::unique_ptr<MinuteDecoder>* decoder);
  [[nodiscard]] virtual HRESULT Open(const wchar_t* path) = 0;
};

// A decoder of `format` with no file open.
[[nodiscard]] HRESULT CreateMinuteDecoder(MinuteFormat format,
                                          std::unique_ptr<MinuteDecoder>* decoder);

}  // namespace archive
