// The minute files' writer: FFmpeg's wmav2 encoder into an ASF file, with the priming frame
// and the sample count that make a file read back sample-exact (see archive/WmaInternal.h).
#include "archive/WmaWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "archive/WmaInternal.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"

namespace archive {

using namespace wma;

namespace {

constexpr int kMinBitrate = 24000;  // the wmav2 encoder refuses less
// The longest stretch of silence the writer puts in for a sample whose time lies ahead: a
// minute file's length. A time further ahead is not taken for one.
constexpr int64_t kMaxGapSamples = kSamplesPerMinute;

bool SupportedProfile(const WmaProfile& profile) {
  return profile.formatTag == kWmaFormatTag && profile.channels >= 1 &&
         profile.channels <= kMaxChannels && profile.samplesPerSec == kSamplesPerSecond &&
         profile.bitsPerSample == kBitsPerSample && profile.bitrate >= kMinBitrate;
}

int16_t LoadPcm(const uint8_t* bytes) {
  int16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Interleaved 16-bit PCM into the encoder's planar float frame, from sample `offset` on.
void PcmToPlanar(const uint8_t* pcm, int count, int channels, uint8_t* const* planes, int offset) {
  constexpr float kScale = 1.0f / kPcmScale;
  if (channels == 1) {
    float* out = reinterpret_cast<float*>(planes[0]) + offset;
    for (int i = 0; i < count; ++i) out[i] = LoadPcm(pcm + 2 * i) * kScale;
    return;
  }
  float* left = reinterpret_cast<float*>(planes[0]) + offset;
  float* right = reinterpret_cast<float*>(planes[1]) + offset;
  for (int i = 0; i < count; ++i) {
    left[i] = LoadPcm(pcm + 4 * i) * kScale;
    right[i] = LoadPcm(pcm + 4 * i + 2) * kScale;
  }
}

}  // namespace

struct WmaWriter::Impl {
  enum class State { kIdle, kWriting, kFailed };

  WmaProfile profile;
  bool hasProfile = false;
  // Kept as the caller sets it. It changes nothing here: with one input there are no streams
  // to interleave or wait for, and every sample is encoded as it comes.
  bool liveSource = false;
  std::string outputPath;  // as FFmpeg takes it ("file:" and the path)
  std::string filePath;    // the path itself
  // Instead of a named file: a stream writer, or a descriptor; and the I/O context made for it.
  StreamWriter streamWriter;
  int streamFd = -1;
  AVIOContext* streamIo = nullptr;
  State state = State::kIdle;

  OutputContextPtr output;
  AVStream* stream = nullptr;
  bool headerWritten = false;
  CodecContextPtr encoder;
  FramePtr frame;
  PacketPtr packet;
  int frameFill = 0;     // samples in `frame` so far
  int64_t framePts = 0;  // encoder time (1 / 44,100 s) of `frame`
  uint64_t fileSamples = 0;
  int systemError = 0;  // errno behind the last failure of the file, 0 when none is known

  // Keeps the system's error behind an FFmpeg result (AVERROR(errno)), for the recorder's report.
  int Note(int result) {
    if (result < 0 && result > -4096) systemError = -result;
    return result;
  }
  // The last kFrameSamples samples given to the writer, interleaved: the next file's priming.
  std::vector<int16_t> priming;
  std::vector<int16_t> silence;  // one frame of it, for gaps in the input

  HRESULT Open();
  HRESULT Encode(const AVFrame* input);
  HRESULT Append(const uint8_t* pcm, uint32_t samples);
  void KeepPriming(const uint8_t* pcm, uint32_t samples);
  HRESULT Take(const uint8_t* pcm, uint32_t samples);
  HRESULT Finish();
  void Drop();
  bool ToStream() const { return streamWriter || streamFd >= 0; }
  HRESULT OpenStream();
  void FreeStream();
  static int WriteToStream(void* opaque, uint8_t* data, int size);
  static int64_t SeekStream(void* opaque, int64_t offset, int whence);
};

namespace {

// The ASF header's creation date (File Properties), as FFmpeg's muxer takes it: an ISO 8601
// UTC time to the microsecond in the "creation_time" tag, written into the header as a
// FILETIME again. A stamp before 1970 cannot be written so and is left out.
void SetCreationDate(AVFormatContext* output, platform::FILETIME stamp) {
  const platform::FILETIME epoch =
      static_cast<platform::FILETIME>(platform::kEpochDifferenceSeconds) * platform::kUnitsPerSecond;
  if (stamp <= epoch) return;
  const platform::SYSTEMTIME t = platform::FileTimeToSystemTime(stamp);
  const unsigned microseconds = static_cast<unsigned>(stamp % platform::kUnitsPerSecond / 10);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", t.year, t.month, t.day,
                t.hour, t.minute, t.second, microseconds);
  av_dict_set(&output->metadata, "creation_time", text, 0);
}

constexpr int kStreamBufferBytes = 64 * 1024;

}  // namespace

int WmaWriter::Impl::WriteToStream(void* opaque, uint8_t* data, int size) {
  auto& d = *static_cast<WmaWriter::Impl*>(opaque);
  if (d.streamWriter) return d.streamWriter(data, static_cast<size_t>(size)) ? size : AVERROR(EIO);
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(d.streamFd, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
    done += static_cast<int>(n);
  }
  return size;
}

int64_t WmaWriter::Impl::SeekStream(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<WmaWriter::Impl*>(opaque)->streamFd;
  if (whence == AVSEEK_SIZE) {
    struct stat st{};
    return fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  const off_t at = lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

// An I/O context of our own on the stream: seekable only for a descriptor that seeks (a
// regular file), so that the muxer completes the header exactly where a named file gets it.
HRESULT WmaWriter::Impl::OpenStream() {
  const bool seekable = !streamWriter && lseek(streamFd, 0, SEEK_CUR) >= 0;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kStreamBufferBytes));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  streamIo = avio_alloc_context(buffer, kStreamBufferBytes, 1, this, nullptr, WriteToStream,
                                seekable ? SeekStream : nullptr);
  if (streamIo == nullptr) {
    av_free(buffer);
    return E_OUTOFMEMORY;
  }
  streamIo->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
  output->pb = streamIo;
  output->flags |= AVFMT_FLAG_CUSTOM_IO;
  return S_OK;
}

void WmaWriter::Impl::FreeStream() {
  if (streamIo == nullptr) return;
  if (output && output->pb == streamIo) output->pb = nullptr;  // not the muxer's to close
  av_freep(&streamIo->buffer);
  avio_context_free(&streamIo);
}

HRESULT WmaWriter::Impl::Open() {
  AVFormatContext* rawOutput = nullptr;
  if (avformat_alloc_output_context2(&rawOutput, nullptr, "asf",
                                     ToStream() ? nullptr : outputPath.c_str()) < 0 ||
      rawOutput == nullptr)
    return E_FAIL;
  output.reset(rawOutput);

  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
  if (codec == nullptr) return E_FAIL;
  encoder.reset(avcodec_alloc_context3(codec));
  if (!encoder) return E_OUTOFMEMORY;
  encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  encoder->sample_rate = kSamplesPerSecond;
  encoder->bit_rate = profile.bitrate;
  encoder->time_base = AVRational{1, kSamplesPerSecond};
  av_channel_layout_default(&encoder->ch_layout, profile.channels);
  if (output->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(encoder.get(), codec, nullptr) < 0) return E_FAIL;
  // The priming and the reader's frame arithmetic rest on this frame length.
  if (encoder->frame_size != kFrameSamples) return E_FAIL;

  stream = avformat_new_stream(output.get(), nullptr);
  if (stream == nullptr) return E_OUTOFMEMORY;
  if (avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0) return E_FAIL;
  stream->time_base = encoder->time_base;
  av_dict_set(&output->metadata, kSampleCountTag, kSampleCountPending, 0);
  if (!profile.language.empty())
    av_dict_set(&output->metadata, "language", profile.language.c_str(), 0);
  // The file's creation stamp is also kept inside it, so that a copy which loses the extended
  // attribute (cp -r, a FAT stick) keeps its time. The stamp is the one the file was created
  // with; a file that has none (a file system without user attributes, an export) is dated
  // as it is begun.
  SetCreationDate(output.get(), (ToStream() ? std::nullopt : platform::ReadCreationAttribute(filePath))
                                    .value_or(platform::GetSystemTimeAsFileTime()));

  if (ToStream()) {
    if (const HRESULT hr = OpenStream(); Failed(hr)) return hr;
  } else if (Note(avio_open(&output->pb, outputPath.c_str(), AVIO_FLAG_WRITE)) < 0) {
    return NS_E_FILE_OPEN_FAILED;
  }
  // Each finished ASF packet (under a second of audio) goes to the file at once rather than
  // when FFmpeg's 256 KB buffer fills, so the minute in progress is readable as it grows.
  output->flush_packets = 1;
  if (Note(avformat_write_header(output.get(), nullptr)) < 0) return E_FAIL;
  headerWritten = true;

  frame.reset(av_frame_alloc());
  packet.reset(av_packet_alloc());
  if (!frame || !packet) return E_OUTOFMEMORY;
  frame->nb_samples = kFrameSamples;
  frame->format = encoder->sample_fmt;
  frame->sample_rate = kSamplesPerSecond;
  if (av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout) < 0 ||
      av_frame_get_buffer(frame.get(), 0) < 0)
    return E_OUTOFMEMORY;

  // The priming frame takes the encoder's delay, so the first packet carries time 0.
  frameFill = 0;
  framePts = kFrameSamples;
  fileSamples = 0;
  return Append(reinterpret_cast<const uint8_t*>(priming.data()), kFrameSamples);
}

HRESULT WmaWriter::Impl::Encode(const AVFrame* input) {
  if (avcodec_send_frame(encoder.get(), input) < 0) return E_FAIL;
  for (;;) {
    int result = avcodec_receive_packet(encoder.get(), packet.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return S_OK;
    if (result < 0) return E_FAIL;
    av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    result = Note(av_write_frame(output.get(), packet.get()));
    av_packet_unref(packet.get());
    if (result < 0) return E_FAIL;
  }
}

HRESULT WmaWriter::Impl::Append(const uint8_t* pcm, uint32_t samples) {
  const int bytesPerFrame = 2 * profile.channels;
  while (samples > 0) {
    // The encoder lets go of the previous frame once its packet is out: no copy is made here.
    if (frameFill == 0 && av_frame_make_writable(frame.get()) < 0) return E_OUTOFMEMORY;
    int count = static_cast<int>(std::min<uint32_t>(samples, kFrameSamples - frameFill));
    PcmToPlanar(pcm, count, profile.channels, frame->data, frameFill);
    frameFill += count;
    pcm += static_cast<size_t>(count) * bytesPerFrame;
    samples -= count;
    if (frameFill == kFrameSamples) {
      frame->pts = framePts;
      framePts += kFrameSamples;
      frameFill = 0;
      HRESULT hr = Encode(frame.get());
      if (Failed(hr)) return hr;
    }
  }
  return S_OK;
}

void WmaWriter::Impl::KeepPriming(const uint8_t* pcm, uint32_t samples) {
  const size_t keep = priming.size();
  const size_t given = static_cast<size_t>(samples) * profile.channels;
  int16_t* tail = priming.data();
  if (given >= keep) {
    std::memcpy(tail, pcm + (given - keep) * 2, keep * 2);
  } else {
    std::memmove(tail, tail + given, (keep - given) * 2);
    std::memcpy(tail + keep - given, pcm, given * 2);
  }
}

HRESULT WmaWriter::Impl::Finish() {
  HRESULT hr = S_OK;
  if (state == State::kWriting) {
    // The last frame is filled up with silence, and one more frame of silence follows: a
    // transform frame is only complete once the next one overlaps it, and without that frame
    // the last 2,048 samples of every file would decode faded and aliased. The sample count
    // tells readers where the file's own samples end.
    const int silentFrames = frameFill > 0 ? 2 : 1;
    for (int f = 0; f < silentFrames && Succeeded(hr); ++f) {
      if (av_frame_make_writable(frame.get()) < 0) {
        hr = E_OUTOFMEMORY;
        break;
      }
      for (int c = 0; c < profile.channels; ++c) {
        float* plane = reinterpret_cast<float*>(frame->data[c]);
        std::fill(plane + frameFill, plane + kFrameSamples, 0.0f);
      }
      frame->pts = framePts;
      framePts += kFrameSamples;
      frameFill = 0;
      hr = Encode(frame.get());
    }
    if (Succeeded(hr)) hr = Encode(nullptr);
    char count[kSampleCountDigits + 1];
    if (Succeeded(hr) && fileSamples < 1'000'000'000'000ULL) {
      std::snprintf(count, sizeof count, "%0*llu", kSampleCountDigits,
                    static_cast<unsigned long long>(fileSamples));
      av_dict_set(&output->metadata, kSampleCountTag, count, 0);
    }
  } else {
    hr = E_FAIL;  // the file failed earlier; it is closed as far as it goes
  }
  if (headerWritten && Note(av_write_trailer(output.get())) < 0) hr = E_FAIL;
  if (output && output->pb != nullptr) {
    avio_flush(output->pb);
    if (Note(output->pb->error) < 0) hr = E_FAIL;
    if (streamIo != nullptr) {
      FreeStream();
    } else if (Note(avio_closep(&output->pb)) < 0) {
      hr = E_FAIL;
    }
  }
  Drop();
  return hr;
}

void WmaWriter::Impl::Drop() {
  FreeStream();
  packet.reset();
  frame.reset();
  encoder.reset();
  output.reset();
  stream = nullptr;
  headerWritten = false;
  frameFill = 0;
}

HRESULT WmaWriter::Create(std::unique_ptr<WmaWriter>* writer) {
  if (writer == nullptr) return E_INVALIDARG;
  SilenceLibraryLog();
  try {
    writer->reset(new WmaWriter());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

WmaWriter::WmaWriter() : impl_(std::make_unique<Impl>()) {}

WmaWriter::~WmaWriter() {
  // A writer dropped in the middle of a file completes what it can; nobody is left to tell.
  if (impl_->state != Impl::State::kIdle) (void)EndWriting();
}

HRESULT WmaWriter::SetProfile(const WmaProfile& profile) {
  if (impl_->state == Impl::State::kWriting) return NS_E_INVALID_REQUEST;
  if (!SupportedProfile(profile)) return E_INVALIDARG;
  if (!impl_->hasProfile || impl_->profile.channels != profile.channels) {
    impl_->priming.assign(static_cast<size_t>(kFrameSamples) * profile.channels, 0);
    impl_->silence.assign(static_cast<size_t>(kFrameSamples) * profile.channels, 0);
  }
  impl_->profile = profile;
  impl_->hasProfile = true;
  return S_OK;
}

HRESULT WmaWriter::SetLiveSource(bool live) {
  impl_->liveSource = live;
  return S_OK;
}

HRESULT WmaWriter::SetOutputFilename(const wchar_t* path) {
  if (path == nullptr || *path == L'\0') return E_INVALIDARG;
  if (impl_->state == Impl::State::kWriting) return NS_E_INVALID_REQUEST;
  impl_->outputPath = LibraryPath(path);
  impl_->filePath = platform::WideToUtf8(path);
  impl_->streamWriter = nullptr;
  impl_->streamFd = -1;
  return S_OK;
}

HRESULT WmaWriter::SetOutputStream(StreamWriter writer) {
  if (!writer) return E_INVALIDARG;
  if (impl_->state == Impl::State::kWriting) return NS_E_INVALID_REQUEST;
  impl_->streamWriter = std::move(writer);
  impl_->streamFd = -1;
  impl_->outputPath.clear();
  impl_->filePath.clear();
  return S_OK;
}

HRESULT WmaWriter::SetOutputDescriptor(int fd) {
  if (fd < 0) return E_INVALIDARG;
  if (impl_->state == Impl::State::kWriting) return NS_E_INVALID_REQUEST;
  impl_->streamWriter = nullptr;
  impl_->streamFd = fd;
  impl_->outputPath.clear();
  impl_->filePath.clear();
  return S_OK;
}

HRESULT WmaWriter::BeginWriting() {
  if (impl_->state == Impl::State::kWriting) return NS_E_INVALID_REQUEST;
  if (!impl_->hasProfile || (impl_->outputPath.empty() && !impl_->ToStream())) {
    return NS_E_INVALID_REQUEST;
  }
  impl_->Drop();
  impl_->fileSamples = 0;
  impl_->systemError = 0;
  HRESULT hr = impl_->Open();
  if (Failed(hr)) {
    impl_->Drop();
    impl_->state = Impl::State::kFailed;
    return hr;
  }
  impl_->state = Impl::State::kWriting;
  return S_OK;
}

int WmaWriter::SystemError() const { return impl_->systemError; }

HRESULT WmaWriter::AllocateSample(uint32_t maxLength, MediaSamplePtr* sample) {
  if (sample == nullptr) return E_INVALIDARG;
  try {
    *sample = std::make_shared<MediaSample>(maxLength);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT WmaWriter::Impl::Take(const uint8_t* pcm, uint32_t samples) {
  // The priming follows the input even while a file fails, so the next file joins on.
  KeepPriming(pcm, samples);
  fileSamples += samples;
  if (state != State::kWriting) return E_FAIL;
  HRESULT hr = Append(pcm, samples);
  if (Failed(hr)) state = State::kFailed;
  return hr;
}

HRESULT WmaWriter::WriteSample(uint32_t input, uint64_t presentationTime, uint32_t /*flags*/,
                               const MediaSamplePtr& sample) {
  if (input != 0 || !sample) return E_INVALIDARG;
  if (impl_->state == Impl::State::kIdle) return NS_E_INVALID_REQUEST;
  // Samples follow each other. One whose time lies beyond the end of what was written (after
  // a capture buffer that came back short) is preceded by silence up to its time, so the file
  // keeps the recorder's clock; a time within what was written changes nothing.
  int64_t gap = UnitsToSample(presentationTime) - static_cast<int64_t>(impl_->fileSamples);
  if (gap > kMaxGapSamples) gap = 0;  // not a time this writer was given a file for
  while (gap > 0) {
    const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(gap, kFrameSamples));
    HRESULT hr = impl_->Take(reinterpret_cast<const uint8_t*>(impl_->silence.data()), count);
    if (Failed(hr)) return hr;
    gap -= count;
  }
  return impl_->Take(sample->GetBuffer(), sample->GetLength() / (2 * impl_->profile.channels));
}

HRESULT WmaWriter::EndWriting() {
  if (impl_->state == Impl::State::kIdle) return NS_E_INVALID_REQUEST;
  HRESULT hr = impl_->Finish();
  impl_->state = Impl::State::kIdle;
  return hr;
}

}  // namespace archive
