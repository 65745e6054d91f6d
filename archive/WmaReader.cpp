// The minute files' reader: FFmpeg's ASF demuxer and WMA decoder, with the packet numbering
// that keeps damaged files on time (see archive/WmaInternal.h and doc/archive-format.md).
#include "archive/WmaReader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/dict.h>
}

#include "archive/WmaInternal.h"

namespace archive {

using namespace wma;

namespace {

// A range start up to this many frames ahead of the decoding position is reached by decoding
// on; anything else seeks.
constexpr int64_t kDecodeAheadFrames = 8;
// A minute file's slot: the most samples the reader takes from one file.
constexpr int64_t kMaxFileSamples = kSamplesPerMinute;
// Consecutive packets the container may fail to read before the rest of the file is given up.
constexpr int kMaxReadFailures = 64;

// The decoder's planar float samples [offset, offset + count) as interleaved 16-bit PCM,
// rounded and clipped as FFmpeg's own conversion does.
void PlanarToPcm(uint8_t* const* planes, int offset, int count, int channels, uint8_t* pcm) {
  const float* left = reinterpret_cast<const float*>(planes[0]) + offset;
  if (channels == 1) {
    FloatToPcm16(left, static_cast<size_t>(count), reinterpret_cast<int16_t*>(pcm));
    return;
  }
  const float* right = reinterpret_cast<const float*>(planes[1]) + offset;
  int i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(kPcmScale);
  for (; i + 4 <= count; i += 4) {
    __m128i l = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(left + i), scale));
    __m128i r = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(right + i), scale));
    __m128i frames = _mm_unpacklo_epi16(_mm_packs_epi32(l, l), _mm_packs_epi32(r, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + 4 * i), frames);
  }
#endif
  for (; i < count; ++i) {
    const int16_t frame[2] = {FloatSampleToPcm16(left[i]), FloatSampleToPcm16(right[i])};
    std::memcpy(pcm + 4 * i, frame, sizeof frame);
  }
}

// A decoded sample clipped to the range the 16-bit conversion keeps (-32,768 .. 32,767 over
// 32,768); what is not a number is the lowest, as it is there.
float ClipToPcmRange(float x) {
  constexpr float kLowest = -1.0f;
  constexpr float kHighest = 32767.0f / kPcmScale;
  return x > kLowest ? (x < kHighest ? x : kHighest) : kLowest;
}

// The decoder's planar float samples [offset, offset + count) as interleaved floats, clipped
// as the 16-bit ones are.
void PlanarToFloat(uint8_t* const* planes, int offset, int count, int channels, uint8_t* out) {
  float* to = reinterpret_cast<float*>(out);
  const float* left = reinterpret_cast<const float*>(planes[0]) + offset;
  if (channels == 1) {
    for (int i = 0; i < count; ++i) to[i] = ClipToPcmRange(left[i]);
    return;
  }
  const float* right = reinterpret_cast<const float*>(planes[1]) + offset;
  for (int i = 0; i < count; ++i) {
    to[2 * i] = ClipToPcmRange(left[i]);
    to[2 * i + 1] = ClipToPcmRange(right[i]);
  }
}

}  // namespace

struct WmaSyncReader::Impl {
  std::string libraryPath;
  InputContextPtr input;
  AVStream* stream = nullptr;
  CodecContextPtr decoder;
  FramePtr frame;
  PacketPtr packet;     // the packet being placed or decoded
  PacketPtr lookahead;  // the packet after it, read to judge a jump in the times
  bool hasLookahead = false;
  int lookaheadResult = 0;
  int channels = 0;
  SampleFormat format = SampleFormat::kPcm16;  // kept from file to file
  int64_t totalSamples = -1;  // the file's own sample count; -1 when it does not say
  int64_t firstPts = 0;
  // `packet` was read and placed at frame `pendingFrame` but not yet given to the decoder.
  bool pendingPacket = false;
  int64_t pendingFrame = 0;
  bool packetsEnded = false;   // no packet follows
  int64_t expectedFrame = 0;   // frame number the next packet should carry
  // The decoder works on a run of consecutive packets: it yields frame runStart first and
  // holds a frame or two back until it is told the run has ended (`draining`). A gap in the
  // frame numbers, or a damaged packet, ends the run; the next one starts afresh.
  int64_t runStart = 0;
  int64_t runSent = 0;         // packets of the run given to the decoder
  int64_t runOut = 0;          // samples the run has yielded
  bool draining = false;
  int64_t framePos = 0;        // sample position of `frame`
  int frameOffset = 0;         // samples of `frame` already used
  int frameSamples = 0;        // samples in `frame`; 0 when none is held
  int64_t nextSample = 0;      // the next sample handed out
  int64_t rangeEnd = std::numeric_limits<int64_t>::max();
  HRESULT deferred = S_OK;  // a failure met after part of a block was filled

  bool IsOpen() const { return input != nullptr; }
  // A minute file never yields more than its slot, whatever its count tag says.
  int64_t FileLimit() const {
    return totalSamples >= 0 ? std::min(totalSamples, kMaxFileSamples) : kMaxFileSamples;
  }
  int64_t Limit() const { return std::min(FileLimit(), rangeEnd); }
  // Packets that can hold a sample of the file, with the two after the last sample's that the
  // decoder needs to complete it: a packet time beyond them is damage.
  int64_t FrameBound() const { return (FileLimit() + kFrameSamples - 1) / kFrameSamples + 2; }
  int64_t DecodePos() const {
    if (frameOffset < frameSamples) return framePos + frameOffset;
    return runSent > 0 ? runStart * kFrameSamples + runOut : expectedFrame * kFrameSamples;
  }
  HRESULT OpenInput();
  int ReadStreamPacket(AVPacket* into);
  int NextPacket();
  int64_t PeekFrame();
  int64_t PacketFrame(const AVPacket* p) const;
  int PlacePacket(int64_t* placed);
  HRESULT NextFrame();
  HRESULT SeekToFrame(int64_t target);
  void ResetDecoding();
};

HRESULT WmaSyncReader::Impl::OpenInput() {
  input.reset();
  stream = nullptr;
  const AVInputFormat* asf = av_find_input_format("asf");
  if (asf == nullptr) return E_FAIL;
  AVFormatContext* rawInput = nullptr;
  if (avformat_open_input(&rawInput, libraryPath.c_str(), asf, nullptr) < 0)
    return NS_E_FILE_OPEN_FAILED;
  InputContextPtr opened(rawInput);
  for (unsigned i = 0; i < opened->nb_streams && stream == nullptr; ++i) {
    const AVCodecParameters* par = opened->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO &&
        (par->codec_id == AV_CODEC_ID_WMAV2 || par->codec_id == AV_CODEC_ID_WMAV1) &&
        par->sample_rate == kSamplesPerSecond && par->ch_layout.nb_channels >= 1 &&
        par->ch_layout.nb_channels <= kMaxChannels)
      stream = opened->streams[i];
  }
  if (stream == nullptr) return NS_E_FILE_OPEN_FAILED;
  input = std::move(opened);
  return S_OK;
}

// The next packet of the audio stream. A packet the container cannot read is passed over, so
// that damage in the middle does not end the file; the end, or a run of failures that makes no
// headway, does.
int WmaSyncReader::Impl::ReadStreamPacket(AVPacket* into) {
  int failures = 0;
  for (;;) {
    int result = av_read_frame(input.get(), into);
    if (result == AVERROR_EOF || (result < 0 && input->pb != nullptr && avio_feof(input->pb)))
      return AVERROR_EOF;
    if (result < 0) {
      if (++failures > kMaxReadFailures) return AVERROR_EOF;
      continue;
    }
    if (into->stream_index == stream->index) return 0;
    av_packet_unref(into);
  }
}

int WmaSyncReader::Impl::NextPacket() {
  if (!hasLookahead) return ReadStreamPacket(packet.get());
  hasLookahead = false;
  if (lookaheadResult == 0) av_packet_move_ref(packet.get(), lookahead.get());
  return lookaheadResult;
}

// The frame number the packet after the current one says it has; -1 when it says none, -2
// when there is none.
int64_t WmaSyncReader::Impl::PeekFrame() {
  if (!hasLookahead) {
    lookaheadResult = ReadStreamPacket(lookahead.get());
    hasLookahead = true;
  }
  return lookaheadResult == 0 ? PacketFrame(lookahead.get()) : -2;
}

// The frame number of a packet, from its millisecond timestamp.
int64_t WmaSyncReader::Impl::PacketFrame(const AVPacket* p) const {
  if (p->pts == AV_NOPTS_VALUE) return -1;
  double samples = static_cast<double>(p->pts - firstPts) * stream->time_base.num * kSamplesPerSecond /
                   stream->time_base.den;
  return std::llround(samples / kFrameSamples);
}

// Reads the next packet into `packet` and decides which frame of the minute it is. Packets
// follow each other one frame apart, and that count is trusted over a single timestamp: a
// packet whose time jumps is taken as the next frame unless the packet after it confirms the
// jump. A confirmed jump ahead within the minute is a stretch the container lost (it reads as
// silence); a confirmed jump back is a stretch given again, and is dropped. A time beyond the
// minute is never believed.
int WmaSyncReader::Impl::PlacePacket(int64_t* placed) {
  for (;;) {
    const int result = NextPacket();
    if (result < 0) return result;
    const int64_t index = PacketFrame(packet.get());
    int64_t frameNumber = expectedFrame;
    if (index >= 0 && index != expectedFrame && index < FrameBound()) {
      const int64_t next = PeekFrame();
      if (next == index + 1) {
        if (index < expectedFrame) {
          av_packet_unref(packet.get());
          continue;
        }
        frameNumber = index;
      }
    }
    expectedFrame = frameNumber + 1;
    *placed = frameNumber;
    return 0;
  }
}

HRESULT WmaSyncReader::Impl::NextFrame() {
  frameOffset = frameSamples = 0;
  for (;;) {
    int result = avcodec_receive_frame(decoder.get(), frame.get());
    if (result == 0) {
      if (frame->nb_samples <= 0) continue;
      if (frame->format != AV_SAMPLE_FMT_FLTP || frame->ch_layout.nb_channels != channels)
        return NS_E_INVALID_DATA;
      // A run yields no more than one frame per packet; anything beyond is not placed.
      const int64_t position = runStart * kFrameSamples + runOut;
      const int64_t end = (runStart + runSent) * kFrameSamples;
      runOut += frame->nb_samples;
      if (position >= end) continue;
      framePos = position;
      frameSamples = static_cast<int>(std::min<int64_t>(frame->nb_samples, end - position));
      return S_OK;
    }
    if (result == AVERROR_EOF || (result != AVERROR(EAGAIN)) || draining) {
      // The run has ended (or a packet could not be decoded, which loses the frames still
      // held): the decoder starts afresh with the next packet, the rest reads as silence.
      avcodec_flush_buffers(decoder.get());
      draining = false;
      runSent = runOut = 0;
      if (packetsEnded && !pendingPacket) return S_FALSE;
    }
    int64_t frameNumber = 0;
    if (pendingPacket) {
      pendingPacket = false;
      frameNumber = pendingFrame;
    } else if (packetsEnded || expectedFrame >= FrameBound() || PlacePacket(&frameNumber) < 0) {
      // The end of the packets, or the minute is complete and what else the file holds is not
      // its own.
      packetsEnded = true;
      av_packet_unref(packet.get());
      if (runSent == 0) return S_FALSE;
      avcodec_send_packet(decoder.get(), nullptr);
      draining = true;
      continue;
    }
    if (runSent > 0 && frameNumber != runStart + runSent) {
      // A gap: the frames held back come out first, then a new run begins at this packet.
      pendingPacket = true;
      pendingFrame = frameNumber;
      avcodec_send_packet(decoder.get(), nullptr);
      draining = true;
      continue;
    }
    if (runSent == 0) {
      runStart = frameNumber;
      runOut = 0;
    }
    result = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    // A packet the decoder refuses is not counted: the next one then starts after a gap.
    if (result >= 0) ++runSent;
  }
}

void WmaSyncReader::Impl::ResetDecoding() {
  avcodec_flush_buffers(decoder.get());
  av_packet_unref(packet.get());
  pendingPacket = false;
  packetsEnded = false;
  draining = false;
  runStart = runSent = runOut = 0;
  frameOffset = frameSamples = 0;
  deferred = S_OK;
}

// Positions the reader so that its next frame is the packet placed at frame `target` (or the
// first one after it). Decoding that begins at packet n yields, once the decoder has settled,
// exactly the samples that a decode from the start gives from n * kFrameSamples on. Packets
// are placed by counting from the start, so going back means reading the file again from its
// first packet; going ahead reads on without decoding.
HRESULT WmaSyncReader::Impl::SeekToFrame(int64_t target) {
  if (pendingPacket && pendingFrame == target && runSent == 0) {
    frameOffset = frameSamples = 0;
    return S_OK;
  }
  const bool back = pendingPacket ? target < pendingFrame : target < expectedFrame;
  ResetDecoding();
  if (back) {
    hasLookahead = false;
    av_packet_unref(lookahead.get());
    HRESULT hr = OpenInput();
    if (Failed(hr)) return hr;
    if (ReadStreamPacket(packet.get()) != 0) return NS_E_INVALID_DATA;
    expectedFrame = 1;
    if (target == 0) {
      pendingPacket = true;
      pendingFrame = 0;
      return S_OK;
    }
    av_packet_unref(packet.get());
  }
  for (;;) {
    int64_t frameNumber = 0;
    if (expectedFrame >= FrameBound() || PlacePacket(&frameNumber) < 0) {
      packetsEnded = true;  // the target lies beyond the last packet: nothing is left
      return S_OK;
    }
    if (frameNumber >= target) {
      pendingPacket = true;
      pendingFrame = frameNumber;
      return S_OK;
    }
    av_packet_unref(packet.get());
  }
}

bool WmaSyncReader::Recognizes(const uint8_t* head, size_t size) {
  return size >= sizeof kAsfHeaderObjectGuid &&
         std::memcmp(head, kAsfHeaderObjectGuid, sizeof kAsfHeaderObjectGuid) == 0;
}

HRESULT WmaSyncReader::Create(std::unique_ptr<WmaSyncReader>* reader) {
  if (reader == nullptr) return E_INVALIDARG;
  SilenceLibraryLog();
  try {
    reader->reset(new WmaSyncReader());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

WmaSyncReader::WmaSyncReader() : impl_(std::make_unique<Impl>()) {}

WmaSyncReader::~WmaSyncReader() = default;

HRESULT WmaSyncReader::Open(const wchar_t* path) {
  CloseFile();
  if (path == nullptr) return E_INVALIDARG;
  Impl& d = *impl_;
  d.libraryPath = LibraryPath(path);
  HRESULT hr = d.OpenInput();
  if (Failed(hr)) {
    CloseFile();
    return hr;
  }
  const AVStream* stream = d.stream;

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) {
    CloseFile();
    return E_FAIL;
  }
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  PacketPtr lookahead(av_packet_alloc());
  if (!decoder || !frame || !packet || !lookahead) {
    CloseFile();
    return E_OUTOFMEMORY;
  }
  if (avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
      (decoder->pkt_timebase = stream->time_base, avcodec_open2(decoder.get(), codec, nullptr)) < 0) {
    CloseFile();
    return NS_E_FILE_OPEN_FAILED;
  }

  int64_t totalSamples = -1;
  if (const AVDictionaryEntry* tag = av_dict_get(d.input->metadata, kSampleCountTag, nullptr, 0)) {
    std::string_view value(tag->value);
    int64_t count = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (ec == std::errc() && ptr == value.data() + value.size() && count >= 0)
      totalSamples = count;
  }

  d.decoder = std::move(decoder);
  d.frame = std::move(frame);
  d.packet = std::move(packet);
  d.lookahead = std::move(lookahead);
  d.hasLookahead = false;
  d.channels = stream->codecpar->ch_layout.nb_channels;
  d.totalSamples = totalSamples;
  d.ResetDecoding();
  d.framePos = d.nextSample = 0;
  d.rangeEnd = std::numeric_limits<int64_t>::max();

  // The first packet fixes the time origin of the packet numbering; a file without one holds
  // no audio and is taken as unreadable unless it says it is empty.
  int result = d.ReadStreamPacket(d.packet.get());
  if (result == 0) {
    d.firstPts = d.packet->pts == AV_NOPTS_VALUE ? 0 : d.packet->pts;
    d.pendingPacket = true;
    d.pendingFrame = 0;
    d.expectedFrame = 1;
  } else if (totalSamples == 0) {
    d.firstPts = 0;
    d.expectedFrame = 0;
    d.packetsEnded = true;
  } else {
    CloseFile();
    return NS_E_FILE_OPEN_FAILED;
  }
  return S_OK;
}

HRESULT WmaSyncReader::SetRange(uint64_t start, int64_t duration) {
  Impl& d = *impl_;
  if (!d.IsOpen()) return NS_E_INVALID_REQUEST;
  if (duration < 0) return E_INVALIDARG;
  int64_t target = UnitsToSample(start);
  d.rangeEnd = duration == 0
                   ? std::numeric_limits<int64_t>::max()
                   : UnitsToSample(static_cast<unsigned __int128>(start) +
                                   static_cast<uint64_t>(duration));
  target = std::min(target, d.FileLimit());
  d.nextSample = target;
  if (target >= d.Limit()) return S_OK;  // nothing to read: the next call reports the end

  const int64_t position = d.DecodePos();
  if (target >= position && target - position <= kDecodeAheadFrames * kFrameSamples)
    return S_OK;  // decoding on and discarding reaches it
  HRESULT hr = d.SeekToFrame(target / kFrameSamples);
  if (Failed(hr)) d.deferred = hr;
  return hr;
}

HRESULT WmaSyncReader::GetNextSample(uint16_t streamNumber, MediaSamplePtr* sample,
                                     uint64_t* sampleTime, uint64_t* duration) {
  Impl& d = *impl_;
  if (!d.IsOpen()) return NS_E_INVALID_REQUEST;
  if (sample == nullptr) return E_INVALIDARG;
  if (streamNumber != 0 && streamNumber != d.stream->id) return E_INVALIDARG;
  if (Failed(d.deferred)) return d.deferred;
  const int64_t limit = d.Limit();
  if (d.nextSample >= limit) return NS_E_NO_MORE_SAMPLES;
  const int wanted = static_cast<int>(std::min<int64_t>(kReaderBlockSamples, limit - d.nextSample));
  const int bytesPerFrame = static_cast<int>(BytesPerSample(d.format)) * d.channels;

  MediaSamplePtr block;
  try {
    block = std::make_shared<MediaSample>(kReaderBlockSamples * bytesPerFrame);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  uint8_t* out = block->GetBuffer();
  int filled = 0;
  while (filled < wanted) {
    if (d.frameOffset >= d.frameSamples) {
      HRESULT hr = d.NextFrame();
      if (hr == S_FALSE) break;
      if (Failed(hr)) {
        if (filled == 0) {
          d.deferred = hr;
          return hr;
        }
        d.deferred = hr;  // hand out what was decoded; the failure follows with the next call
        break;
      }
    }
    const int64_t position = d.framePos + d.frameOffset;
    const int64_t due = d.nextSample + filled;
    if (position < due) {
      // Samples before the range start, left over from seeking to a frame boundary.
      d.frameOffset +=
          static_cast<int>(std::min<int64_t>(due - position, d.frameSamples - d.frameOffset));
      continue;
    }
    if (position > due) {
      // The frames of a damaged stretch: silence in their place keeps the times true.
      const int count = static_cast<int>(std::min<int64_t>(wanted - filled, position - due));
      std::memset(out + static_cast<size_t>(filled) * bytesPerFrame, 0,
                  static_cast<size_t>(count) * bytesPerFrame);
      filled += count;
      continue;
    }
    const int count = std::min(wanted - filled, d.frameSamples - d.frameOffset);
    uint8_t* to = out + static_cast<size_t>(filled) * bytesPerFrame;
    if (d.format == SampleFormat::kFloat) {
      PlanarToFloat(d.frame->data, d.frameOffset, count, d.channels, to);
    } else {
      PlanarToPcm(d.frame->data, d.frameOffset, count, d.channels, to);
    }
    d.frameOffset += count;
    filled += count;
  }
  if (filled == 0) {
    // The audio ended before the count the file gives (a cut file): the end of the file.
    d.rangeEnd = d.nextSample;
    return NS_E_NO_MORE_SAMPLES;
  }
  // (void): filled never passes the frames the block was sized for.
  (void)block->SetLength(static_cast<uint32_t>(filled * bytesPerFrame));
  const uint64_t begin = SampleToUnits(d.nextSample);
  d.nextSample += filled;
  if (sampleTime != nullptr) *sampleTime = begin;
  if (duration != nullptr) *duration = SampleToUnits(d.nextSample) - begin;
  *sample = std::move(block);
  return S_OK;
}

void WmaSyncReader::SetSampleFormat(SampleFormat format) { impl_->format = format; }

HRESULT WmaSyncReader::Close() {
  CloseFile();
  return S_OK;
}

void WmaSyncReader::CloseFile() {
  Impl& d = *impl_;
  d.packet.reset();
  d.lookahead.reset();
  d.hasLookahead = false;
  d.frame.reset();
  d.decoder.reset();
  d.input.reset();
  d.stream = nullptr;
  d.channels = 0;
  d.totalSamples = -1;
  d.pendingPacket = d.packetsEnded = d.draining = false;
  d.runStart = d.runSent = d.runOut = 0;
  d.frameOffset = d.frameSamples = 0;
  d.deferred = S_OK;
}

int WmaSyncReader::Channels() const { return impl_->IsOpen() ? impl_->channels : 0; }

}  // namespace archive
