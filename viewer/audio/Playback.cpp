#include "viewer/audio/Playback.h"

#include "export/Export.h"
#include "export/TimecallVoice.h"
#include "viewer/audio/PlaybackSession.h"

namespace viewer {
namespace {

constexpr uint64_t kWrapSpan = uint64_t{1} << 32;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Wave-out device

void WaveOutDevice::Release() {
  if (--refCount == 0) delete this;  // the handle closes with the object
}

// The wrap state is cleared along with the device: a lastBytes left above the high mark would make
// the first small position look like a wrap.
void WaveOutDevice::Reset(bool keepRunning) {
  // (void): both fail only on a device that is not open, which holds no audio to drop or hold.
  (void)handle.Reset();
  if (!keepRunning) (void)handle.Pause();
  wrapBase = 0;
  lastBytes = 0;
}

// Changes state, so readings must come in order and often enough that one lands above the high
// mark before a wrap and the next below the low mark. From lastBytes 4,294,967,000, a position of
// 704 gives 4,294,968,000. Smaller steps back add nothing.
uint64_t WaveOutDevice::CountBytes(uint32_t position) {
  if (position < kWrapLowMark && lastBytes > kWrapHighMark) wrapBase += kWrapSpan;
  lastBytes = position;
  return wrapBase + position;
}

uint64_t WaveOutDevice::TenthsSinceReset() {
  return CountBytes(handle.GetPositionBytes()) / kPlaybackBytesPerTenth;
}

// ---------------------------------------------------------------------------------------------
// Playback buffers

PlaybackBuffer::PlaybackBuffer(WaveOutDevice* device, PlaybackSession* session,
                               platform::FILETIME fileTime, uint64_t sampleTime, int32_t minute,
                               int32_t ringMinutes)
    : owner(session->owner_),
      device(device),
      fileTime(fileTime),
      sampleTime(sampleTime),
      minute(minute),
      ringMinutes(ringMinutes) {
  ++device->buffersOut;
  ++session->buffersOut_;
  header.user = session;
}

PlaybackBuffer::~PlaybackBuffer() {
  PlaybackSession* session = header.user;
  --session->buffersOut_;
  header.flags &= ~kHeaderPrepared;
  --device->buffersOut;
  // The members let go of the device, then of the owner.
}

void PlaybackBuffer::Release() {
  if (--refCount == 0) delete this;
}

WMPlaybackBuffer::WMPlaybackBuffer(WaveOutDevice* device, const archive::MediaSample& block,
                                   PlaybackSession* session, platform::FILETIME fileTime,
                                   uint64_t sampleTime, int32_t minute, int32_t ringMinutes,
                                   clip::TimecallVoice* voice)
    : PlaybackBuffer(device, session, fileTime, sampleTime, minute, ringMinutes) {
  const uint32_t length = block.GetLength();
  // An odd last byte is dropped: 8,821 bytes give 4,410 samples and a bufferLength of 17,640.
  const uint32_t samples = length / sizeof(int16_t);
  audio_ = std::make_unique<int16_t[]>(size_t{samples} * 2);
  header.data = reinterpret_cast<uint8_t*>(audio_.get());
  header.bufferLength = samples * 2 * sizeof(int16_t);

  const auto* in = reinterpret_cast<const int16_t*>(block.GetBuffer());
  int16_t* out = audio_.get();
  // Both branches fill the doubled buffer; without a voice, each sample is simply written twice.
  if (voice != nullptr) {
    clip::MixWithVoice(in, samples, voice->playback, out);
  } else {
    for (uint32_t i = 0; i < samples; ++i) {
      *out++ = in[i];
      *out++ = in[i];
    }
  }
}

WMPlaybackBuffer::~WMPlaybackBuffer() {
  // The audio goes before the base lets go of the device and the owner.
  audio_.reset();
  header.data = nullptr;
}

}  // namespace viewer
