/*
 * Turns interleaved samples into a finished FLAC, MP3 or Opus stream by way of FFmpeg. Create
 * builds the whole chain and writes the stream header; both forms of Write then put samples into
 * one fifo, the 16-bit one through the resampler, and Drain cuts the fifo into frames of the size
 * the codec wants. Encode passes each frame to the codec and its packets to the muxer, whose bytes
 * leave through WritePacket. Finish has to come last: it empties resampler, fifo, codec and muxer
 * in that order.
 */
#include "archive/ClipEncoder.h"
#include "archive/ArchiveFormat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace archive {
namespace {

// The muxer's bytes gather in a buffer of this size before WritePacket is called.
constexpr int kIoBufferBytes = 64 * 1024;

struct Names {
  const char* encoder;
  const char* muxer;
  int rate;
  // The sample formats the encoder works fastest with, best first. LAME computes in floating
  // point: given planar floats it takes them as they are, while 16-bit samples cost it a
  // conversion of its own on top of ours.
  AVSampleFormat preferred[2];
  // Fed the decoder's floats rather than 16-bit samples. LAME spends about a third more time
  // on audio made 16-bit: the rounding noise fills the band above the archive's WMA cutoff,
  // which is otherwise empty, and has to be analysed and coded.
  bool floatInput;
};

// The encoder and muxer names are the ones FFmpeg looks them up by in Create. The rate is that of
// the encoded stream, so Opus at 48,000 Hz makes the resampler change the rate, while the others
// keep the archive's.
Names NamesOf(ClipFormat format) {
  switch (format) {
    case ClipFormat::kFlac:
      return {"flac", "flac", kSamplesPerSecond, {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE}, false};
    case ClipFormat::kMp3:
      return {"libmp3lame", "mp3", kSamplesPerSecond, {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S16P},
              true};
    case ClipFormat::kOpus:
      return {"libopus", "ogg", 48'000, {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE}, false};
  }
  // Reached only with a value that is none of the three enumerators.
  return {"", "", kSamplesPerSecond, {AV_SAMPLE_FMT_NONE, AV_SAMPLE_FMT_NONE}, false};
}

// The first of the preferred formats the encoder takes, else its own first.
AVSampleFormat SampleFormatFor(const AVCodec* codec, const Names& names) {
  const AVSampleFormat* offered = codec->sample_fmts;
  // An encoder that publishes no list gets 16-bit interleaved samples.
  if (offered == nullptr) return AV_SAMPLE_FMT_S16;
  // The outer loop runs over the wishes, so their order decides and not the encoder's: one that
  // lists S16P before FLTP still gets FLTP for MP3.
  for (const AVSampleFormat wanted : names.preferred) {
    for (const AVSampleFormat* f = offered; *f != AV_SAMPLE_FMT_NONE; ++f) {
      if (wanted != AV_SAMPLE_FMT_NONE && *f == wanted) return wanted;
    }
  }
  // None of the wishes is on offer; the resampler is set up for whatever format is chosen here.
  return offered[0];
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Where the stream's bytes go. A writer, when set, takes precedence over the descriptor.
struct Output {
  int fd = -1;
  ClipEncoder::Writer writer;
};

// FFmpeg's write callback: returns the full size or a negative error code, so a writer's false
// becomes EIO and ends the encoding.
int WritePacket(void* opaque, uint8_t* data, int size) {
  const Output& out = *static_cast<Output*>(opaque);
  if (out.writer) return out.writer(data, static_cast<size_t>(size)) ? size : AVERROR(EIO);
  const int fd = out.fd;
  int done = 0;
  // write() may take fewer bytes than offered, as on a pipe, so the rest is offered again; an
  // interrupted call is simply repeated.
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(errno != 0 ? errno : EIO);
    done += static_cast<int>(n);
  }
  return size;
}

// FFmpeg's seek callback, installed only for a descriptor that can seek. It lets the muxer go back
// and complete headers it wrote at the start.
int64_t SeekFd(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<Output*>(opaque)->fd;
  // Not a seek but a question for the file's size; the position must stay where it is.
  if (whence == AVSEEK_SIZE) {
    struct stat st{};
    return fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  // AVSEEK_FORCE is a flag of FFmpeg's own that lseek does not know, so it is masked out.
  const off_t at = lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

}  // namespace

int DefaultClipBitrate(ClipFormat format, int channels) {
  switch (format) {
    case ClipFormat::kFlac:
      // Zero makes Create leave the codec's bit rate alone.
      return 0;
    case ClipFormat::kMp3:
      return channels == 2 ? 128'000 : 96'000;
    case ClipFormat::kOpus:
      return channels == 2 ? 64'000 : 48'000;
  }
  return 0;
}

// Owns every FFmpeg object of one clip. The contexts keep pointers into it (io holds the address
// of out), so it stays at one heap address while the ClipEncoder around it changes hands.
struct ClipEncoder::Impl {
  Output out;
  int channels = 1;
  bool floatInput = false;  // Write(const float*) feeds the encoder's planar floats directly
  std::vector<float> planar;  // a stereo block taken apart into its two planes
  AVFormatContext* output = nullptr;
  AVIOContext* io = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  SwrContext* resampler = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // Counts samples at the codec's rate, which is its time base: after two frames of 1,152 samples
  // the third starts at 2,304.
  int64_t nextPts = 0;
  bool headerWritten = false;
  bool finished = false;

  // Also runs on a half-built encoder when Create fails, hence the null checks where the FFmpeg
  // call does not make its own.
  ~Impl() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    if (fifo != nullptr) av_audio_fifo_free(fifo);
    swr_free(&resampler);
    avcodec_free_context(&codec);
    if (output != nullptr) avformat_free_context(output);
    if (io != nullptr) {
      // The buffer is freed through io because FFmpeg may have replaced the one Create allocated.
      // With custom I/O, freeing the format context does not free it.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  // Sends one frame (nullptr: the flush) and writes every packet the encoder has ready.
  int Encode(AVFrame* in) {
    int rc = avcodec_send_frame(codec, in);
    if (rc < 0) return rc;
    for (;;) {
      rc = avcodec_receive_packet(codec, packet);
      // EAGAIN means the codec wants more input, EOF that the flush is complete; both are the
      // normal end of the loop.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
      if (rc < 0) return rc;
      // The muxer may choose another time base for the stream when the header is written, so
      // timestamps counted in samples are converted to it.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // Takes over the packet's data and leaves the packet blank, ready for the next round.
      rc = av_interleaved_write_frame(output, packet);
      if (rc < 0) return rc;
    }
  }

  // Encodes whole frames from the fifo (and, at the end, the short last one).
  int Drain(bool last) {
    // A codec that accepts frames of any length reports 0, and then gets 4,096 samples at a time.
    // With a frame size of 1,152 and 3,000 samples waiting, two frames go out and 696 samples stay
    // until more arrive or last is set.
    const int size = codec->frame_size > 0 ? codec->frame_size : 4'096;
    while (av_audio_fifo_size(fifo) >= size || (last && av_audio_fifo_size(fifo) > 0)) {
      const int n = std::min(size, av_audio_fifo_size(fifo));
      // The codec may still hold a reference to the previous frame's samples, so each frame gets a
      // buffer of its own. This also clears the fields, which is why all of them are set again.
      av_frame_unref(frame);
      frame->nb_samples = n;
      frame->format = codec->sample_fmt;
      frame->sample_rate = codec->sample_rate;
      av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
      int rc = av_frame_get_buffer(frame, 0);
      if (rc < 0) return rc;
      if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), n) != n) return AVERROR(EIO);
      frame->pts = nextPts;
      nextPts += n;
      rc = Encode(frame);
      if (rc < 0) return rc;
    }
    return 0;
  }
};

ClipEncoder::ClipEncoder() : impl_(std::make_unique<Impl>()) {}
ClipEncoder::~ClipEncoder() = default;

HRESULT ClipEncoder::Create(ClipFormat format, int channels, int bitrate, int fd,
                            std::unique_ptr<ClipEncoder>* encoder, std::string* error) {
  return Create(format, channels, bitrate, fd, Writer(), encoder, error);
}

HRESULT ClipEncoder::Create(ClipFormat format, int channels, int bitrate, Writer writer,
                            std::unique_ptr<ClipEncoder>* encoder, std::string* error) {
  return Create(format, channels, bitrate, -1, std::move(writer), encoder, error);
}

HRESULT ClipEncoder::Create(ClipFormat format, int channels, int bitrate, int fd, Writer writer,
                            std::unique_ptr<ClipEncoder>* encoder, std::string* error) {
  // From here on made owns all that is allocated, so any early return frees it; *encoder is not
  // touched until the header has been written.
  std::unique_ptr<ClipEncoder> made(new ClipEncoder);
  Impl& d = *made->impl_;
  d.out.fd = fd;
  d.out.writer = std::move(writer);
  // Any count other than 2 is taken as mono.
  d.channels = channels == 2 ? 2 : 1;
  const Names names = NamesOf(format);
  auto fail = [&](const std::string& what, int code = 0) {
    if (error != nullptr) *error = code != 0 ? what + ": " + AvError(code) : what;
    return E_FAIL;
  };

  const AVCodec* codec = avcodec_find_encoder_by_name(names.encoder);
  if (codec == nullptr) return fail(std::string("FFmpeg has no ") + names.encoder + " encoder");
  d.codec = avcodec_alloc_context3(codec);
  d.frame = av_frame_alloc();
  d.packet = av_packet_alloc();
  if (d.codec == nullptr || d.frame == nullptr || d.packet == nullptr) return E_OUTOFMEMORY;
  av_channel_layout_default(&d.codec->ch_layout, d.channels);
  d.codec->sample_rate = names.rate;
  d.codec->time_base = AVRational{1, names.rate};
  d.codec->sample_fmt = SampleFormatFor(codec, names);
  const int rate = bitrate > 0 ? bitrate : DefaultClipBitrate(format, d.channels);
  if (rate > 0) d.codec->bit_rate = rate;

  if (avformat_alloc_output_context2(&d.output, nullptr, names.muxer, nullptr) < 0 ||
      d.output == nullptr) {
    return fail(std::string("FFmpeg has no ") + names.muxer + " muxer");
  }
  // Some containers want the codec's setup data in their header and not in the stream. The flag
  // has to be set before the codec is opened.
  if (d.output->oformat->flags & AVFMT_GLOBALHEADER) d.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int rc = avcodec_open2(d.codec, codec, nullptr);
  if (rc < 0) return fail(std::string("cannot open the ") + names.encoder + " encoder", rc);

  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  // lseek fails on a pipe, which selects the plain stream. A writer is not asked, as it has no
  // descriptor.
  const bool seekable = !d.out.writer && lseek(fd, 0, SEEK_CUR) >= 0;
  d.io = avio_alloc_context(buffer, kIoBufferBytes, 1, &d.out, nullptr, WritePacket,
                            seekable ? SeekFd : nullptr);
  if (d.io == nullptr) {
    av_free(buffer);
    return E_OUTOFMEMORY;
  }
  d.io->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
  d.output->pb = d.io;
  d.output->flags |= AVFMT_FLAG_CUSTOM_IO;

  d.stream = avformat_new_stream(d.output, nullptr);
  if (d.stream == nullptr) return E_OUTOFMEMORY;
  d.stream->time_base = d.codec->time_base;
  // Must follow avcodec_open2, which fills in the setup data copied here.
  rc = avcodec_parameters_from_context(d.stream->codecpar, d.codec);
  if (rc < 0) return fail("cannot describe the stream", rc);

  AVChannelLayout inLayout;
  av_channel_layout_default(&inLayout, d.channels);
  // Needed even where rate and layout are the same, since the codec's sample format may not be
  // interleaved 16-bit.
  rc = swr_alloc_set_opts2(&d.resampler, &d.codec->ch_layout, d.codec->sample_fmt,
                           d.codec->sample_rate, &inLayout, AV_SAMPLE_FMT_S16, kSamplesPerSecond, 0,
                           nullptr);
  if (rc < 0 || (rc = swr_init(d.resampler)) < 0) return fail("cannot set up the resampler", rc);
  // Float input goes to the encoder without a resampler (taken apart into planes when stereo);
  // at 44,100 Hz the encoder needs nothing else done to it.
  d.floatInput = names.floatInput && d.codec->sample_fmt == AV_SAMPLE_FMT_FLTP &&
                 d.codec->sample_rate == kSamplesPerSecond;
  // The 8,192 samples are only the starting size: the fifo grows when more is written.
  d.fifo = av_audio_fifo_alloc(d.codec->sample_fmt, d.channels, 8'192);
  if (d.fifo == nullptr) return E_OUTOFMEMORY;

  rc = avformat_write_header(d.output, nullptr);
  if (rc < 0) return fail("cannot write the stream header", rc);
  d.headerWritten = true;
  *encoder = std::move(made);
  return S_OK;
}

HRESULT ClipEncoder::Write(const int16_t* frames, uint32_t count) {
  Impl& d = *impl_;
  if (d.finished) return E_FAIL;
  if (count == 0) return S_OK;
  // An upper bound that includes samples the resampler still holds. For Opus, 441 frames in come
  // to about 480 out.
  const int room = swr_get_out_samples(d.resampler, static_cast<int>(count));
  if (room < 0) return E_FAIL;
  uint8_t** converted = nullptr;
  if (av_samples_alloc_array_and_samples(&converted, nullptr, d.channels, room, d.codec->sample_fmt,
                                         0) < 0) {
    return E_OUTOFMEMORY;
  }
  // Interleaved samples form a single plane, in stereo too.
  const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(frames)};
  const int n = swr_convert(d.resampler, converted, room, in, static_cast<int>(count));
  int rc = n < 0 ? n : av_audio_fifo_write(d.fifo, reinterpret_cast<void**>(converted), n);
  // The first plane's pointer holds the one block that all planes share; the array of pointers is
  // freed after it.
  av_freep(&converted[0]);
  av_freep(&converted);
  if (rc >= 0) rc = d.Drain(false);
  return rc < 0 ? E_FAIL : S_OK;
}

SampleFormat ClipEncoder::InputFormat() const {
  return impl_->floatInput ? SampleFormat::kFloat : SampleFormat::kPcm16;
}

HRESULT ClipEncoder::Write(const float* frames, uint32_t count) {
  Impl& d = *impl_;
  if (!d.floatInput) return E_INVALIDARG;
  if (d.finished) return E_FAIL;
  if (count == 0) return S_OK;
  // The fifo only reads the samples; its interface merely lacks the const. A mono block is already
  // a plane and needs no copy.
  void* planes[2] = {const_cast<float*>(frames), nullptr};
  if (d.channels == 2) {
    d.planar.resize(size_t{count} * 2);
    float* left = d.planar.data();
    // Two stereo frames L0 R0 L1 R1 become L0 L1 R0 R1, with right starting at left + 2.
    float* right = left + count;
    for (uint32_t i = 0; i < count; ++i) {
      left[i] = frames[2 * i];
      right[i] = frames[2 * i + 1];
    }
    planes[0] = left;
    planes[1] = right;
  }
  int rc = av_audio_fifo_write(d.fifo, planes, static_cast<int>(count));
  if (rc >= 0) rc = d.Drain(false);
  return rc < 0 ? E_FAIL : S_OK;
}

HRESULT ClipEncoder::Finish() {
  Impl& d = *impl_;
  if (d.finished) return S_OK;
  // Set before any work, so a second call does nothing and returns S_OK: only the first call's
  // result tells whether the clip is complete.
  d.finished = true;
  // The resampler's last samples, then the encoder's.
  int rc = 0;
  const int room = swr_get_out_samples(d.resampler, 0);
  if (room > 0) {
    uint8_t** converted = nullptr;
    if (av_samples_alloc_array_and_samples(&converted, nullptr, d.channels, room,
                                           d.codec->sample_fmt, 0) >= 0) {
      // Null input makes the resampler give up the samples it held back for its filter.
      const int n = swr_convert(d.resampler, converted, room, nullptr, 0);
      if (n > 0) av_audio_fifo_write(d.fifo, reinterpret_cast<void**>(converted), n);
      av_freep(&converted[0]);
      av_freep(&converted);
    }
  }
  // The short last frame must reach the codec before the null frame, after which it takes no more
  // input.
  rc = d.Drain(true);
  if (rc >= 0) rc = d.Encode(nullptr);
  // Written even when encoding failed, as long as there is a header, so that the muxer can close
  // what it has.
  const int trailer = d.headerWritten ? av_write_trailer(d.output) : 0;
  avio_flush(d.io);
  // A write that fails while the buffer is flushed shows up only in io->error, so it is checked
  // beside the two return codes.
  return rc < 0 || trailer < 0 || d.io->error < 0 ? E_FAIL : S_OK;
}

}  // namespace archive
