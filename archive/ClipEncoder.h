#pragma once
// Encoders for clips taken out of the archive, beside the archive's own WMA codec: FLAC, MP3
// (LAME) and Opus in Ogg, from FFmpeg. They take interleaved 16-bit PCM at 44,100 Hz (Opus is
// resampled to its 48,000 Hz), MP3 also floats (archive/MediaSample.h), and write to a file
// descriptor: a regular file gets its headers
// completed at the end (FLAC's STREAMINFO, MP3's gapless-playback header), a pipe gets a plain
// stream. One encoded frame is held at a time: memory does not grow with the clip.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "archive/MediaSample.h"
#include "platform/Status.h"

namespace archive {

enum class ClipFormat { kFlac, kMp3, kOpus };

// The bit rate used when none is asked for (0 for the lossless FLAC). The archive is 32 kbit/s
// mono WMA: these rates keep what it holds without adding audible loss.
int DefaultClipBitrate(ClipFormat format, int channels);

class ClipEncoder {
 public:
  // Writes the stream's bytes; false stops the encoder (a closed connection).
  using Writer = std::function<bool(const uint8_t* data, size_t size)>;

  // channels 1 or 2; bitrate 0 for the default. *error says what failed.
  [[nodiscard]] static HRESULT Create(ClipFormat format, int channels, int bitrate, int fd,
                        std::unique_ptr<ClipEncoder>* encoder, std::string* error);
  // The same into a writer (an HTTP response), as into a pipe: nothing is rewritten.
  [[nodiscard]] static HRESULT Create(ClipFormat format, int channels, int bitrate, Writer writer,
                        std::unique_ptr<ClipEncoder>* encoder, std::string* error);
  ~ClipEncoder();
  ClipEncoder(const ClipEncoder&) = delete;
  ClipEncoder& operator=(const ClipEncoder&) = delete;

  // The samples the encoder is best given: kFloat for MP3, kPcm16 for the others. FLAC and
  // Opus take the archive's 16-bit samples, so that their bytes are those of the 16-bit clip.
  SampleFormat InputFormat() const;
  // count frames of `channels` interleaved samples.
  [[nodiscard]] HRESULT Write(const int16_t* frames, uint32_t count);
  // The same as floats; E_INVALIDARG unless InputFormat() is kFloat.
  [[nodiscard]] HRESULT Write(const float* frames, uint32_t count);
  // Flushes the encoder and completes the stream; nothing may be written after it.
  [[nodiscard]] HRESULT Finish();

 private:
  ClipEncoder();
  [[nodiscard]] static HRESULT Create(ClipFormat format, int channels, int bitrate, int fd, Writer writer,
                        std::unique_ptr<ClipEncoder>* encoder, std::string* error);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace archive
