#pragma once
// What the WMA writer and reader share: FFmpeg's objects owned, the library's set-up, and the
// layout of a minute file as the two agree on it. Only archive/Wma*.cpp include this.
//
// How a minute file stays sample-exact. FFmpeg's wmav2 encoder works in frames of 2,048 samples
// and delays its output by one frame (initial_padding 2,048). So every file starts with one
// priming frame: the last 2,048 samples the writer was given for the previous file (silence
// before the first), which also lets consecutive minute files join without a click. Decoded
// from its first packet, such a file yields the input lined up at sample 0, then the silence
// that completes the last frame and one frame more; the writer stores the file's own sample
// count in a header tag and the reader stops there, and never goes past one minute. ASF
// timestamps are whole milliseconds and may be damaged, so the reader numbers packets (one
// frame each) by counting them, takes a packet's timestamp only where the next packet confirms
// it, and counts every sample position in frames.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "archive/ArchiveFormat.h"
#include "platform/BoundedFormat.h"
#include "platform/FileTime.h"

namespace archive::wma {

constexpr int kWmaFormatTag = 353;
constexpr int kMaxChannels = 2;
// wmav2's frame at 44.1 kHz, which is also the encoder's delay (its initial_padding).
constexpr int kFrameSamples = 2048;
using platform::kUnitsPerSecond;
constexpr float kPcmScale = 32768.0f;
// The file's own sample count, written in the ASF header. The header is written again with
// the final count when the file is completed, so the value keeps one width throughout; a file
// that was never completed (the minute being recorded) still carries the placeholder.
constexpr char kSampleCountTag[] = "Velmora/SampleCount";
constexpr char kSampleCountPending[] = "------------";
constexpr int kSampleCountDigits = sizeof(kSampleCountPending) - 1;

struct OutputContextDeleter {
  void operator()(AVFormatContext* context) const {
    if (context->pb != nullptr) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};
struct InputContextDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using InputContextPtr = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// The programs keep no log; FFmpeg's own messages about damaged files would only reach stderr.
inline void SilenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The "file:" prefix keeps a colon in a directory name from being taken for a protocol.
inline std::string LibraryPath(const wchar_t* path) {
  return "file:" + platform::WideToUtf8(path);
}

// 100-ns units of a sample position; consecutive blocks' times and durations tile exactly.
inline uint64_t SampleToUnits(int64_t sample) {
  return static_cast<uint64_t>(sample) * kUnitsPerSecond / kSamplesPerSecond;
}

// The sample nearest to a time in 100-ns units (44,100 / 10^7 = 441 / 100,000).
inline int64_t UnitsToSample(unsigned __int128 units) {
  unsigned __int128 sample = (units * 441 + 50'000) / 100'000;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(sample, kMax));
}

}  // namespace archive::wma
