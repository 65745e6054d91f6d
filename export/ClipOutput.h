#pragma once
// A clip's output in the format asked for, the same for every front end (velmora2ctl, the web
// server, the viewer's WMA copy): one list of formats with their names, file extensions and
// MIME types, and one factory that opens an output of a format on a writer (an HTTP response,
// which never seeks) or on a file descriptor (a file, whose headers are completed at the end,
// or a pipe). The copy loop (export/ClipCopy.h) pushes the clip into it; Finish() completes it.
//
// WAV: the 44-byte header first, with the sizes of the frames announced, then the PCM; no
// seeking back, so a pipe or a response gets the same bytes as a file. WMA: the archive's own
// mono or stereo profile, written by the minute writer's ASF muxer into the stream. FLAC, MP3,
// Opus: the clip encoders (archive/ClipEncoder.h).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "export/ClipCopy.h"

namespace archive {
class ClipEncoder;
class WmaWriter;
}  // namespace archive

namespace clip {

enum class ClipFormat { kWav, kWma, kFlac, kMp3, kOpus };
inline constexpr ClipFormat kClipFormats[] = {ClipFormat::kWav, ClipFormat::kWma,
                                              ClipFormat::kFlac, ClipFormat::kMp3,
                                              ClipFormat::kOpus};

// The format's name as the web API takes it: "wav", "wma", "flac", "mp3", "opus", exactly.
std::optional<ClipFormat> ParseClipFormat(std::string_view name);
// The same as a person types it or a file name ends: any case, and "ogg" for Opus.
std::optional<ClipFormat> ClipFormatNamed(std::string_view name);
// "wav", "wma", "flac", "mp3", "opus".
const char* ClipFormatExtension(ClipFormat format);
// "audio/wav", "audio/x-ms-wma", "audio/flac", "audio/mpeg", "audio/ogg".
const char* ClipFormatMimeType(ClipFormat format);

// Where an output's bytes go, in order; false stops the clip (a client that went away).
using ClipWriter = std::function<bool(const uint8_t* data, size_t size)>;

// The 44-byte RIFF WAVE header: RIFF chunk, "fmt " chunk of 16 bytes, "data" chunk header.
constexpr uint32_t kWaveHeaderBytes = 44;
constexpr uint32_t kWaveFormatBytes = 16;
// The header of a sound of 16-bit PCM at the archive's rate with dataBytes bytes of samples
// (sizes past the 32-bit RIFF fields are held at their largest).
void FormatWaveHeader(int channels, uint64_t dataBytes, uint8_t header[kWaveHeaderBytes]);

// An output of `format` for `channels` (1, or 2 with the timecall voice) channels; `frames` is
// the clip's length, announced in a WAV header. Null, with *error saying why, when it cannot be
// opened. Finish() must be called to complete it; one let go unfinished is cut where it stands.
std::unique_ptr<ClipSink> OpenClipOutput(ClipFormat format, int channels, uint64_t frames,
                                         ClipWriter writer, std::string* error);
// The same on an open descriptor, which stays the caller's.
std::unique_ptr<ClipSink> OpenClipOutput(ClipFormat format, int channels, uint64_t frames, int fd,
                                         std::string* error);

// A WMA clip: the archive's mono profile, or the stereo one for two channels. WMA is here the
// export's chosen format, not the archive's minute format, so the sink takes the WMA writer
// itself rather than a minute encoder: a new minute format leaves it as is.
class WmaClipSink : public ClipSink {
 public:
  WmaClipSink();
  ~WmaClipSink() override;
  // Creates the file at `path` (the viewer's WMA copy).
  [[nodiscard]] bool Open(const std::string& path, int channels);
  // Into a stream or a descriptor (velmora2ctl, the web server).
  [[nodiscard]] bool Open(ClipWriter writer, int channels);
  [[nodiscard]] bool Open(int fd, int channels);
  bool Write(const int16_t* frames, uint32_t count) override;
  [[nodiscard]] bool Finish() override;

 private:
  template <typename SetOutput>
  bool Begin(int channels, SetOutput setOutput);

  std::unique_ptr<archive::WmaWriter> writer_;
  int channels_ = 1;
  uint64_t written_ = 0;  // frames
  bool open_ = false;
};

}  // namespace clip
