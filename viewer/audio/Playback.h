#pragma once
// The playback engine's objects: the reference-counted wave-out device of an open channel and
// the playback buffers queued on it. A buffer holds its device and its session's owner; the
// device closes with its last buffer, so a channel that is switched off can still take back the
// buffers its reset returned. All counts are plain: everything here runs on the GUI thread.
#include <cstdint>
#include <memory>

#include "archive/ArchiveFormat.h"
#include "archive/MediaSample.h"
#include "platform/FileTime.h"
#include "platform/RefPtr.h"
#include "platform/WaveOut.h"

namespace clip {
class TimecallVoice;
}  // namespace clip

namespace viewer {

class PlaybackOwner;
class PlaybackSession;

// Stereo playback format: the archive's rate and sample size, 2 channels.
constexpr int kPlaybackChannels = 2;
constexpr int kPlaybackBitsPerSample = archive::kBitsPerSample;
constexpr uint32_t kPlaybackBytesPerTenth = 17'640;
// Buffers the feed keeps queued at the device.
constexpr int kMaxPlaybackBuffers = 32;
// Buffers of one device not yet taken back by the GUI thread: those queued and those the device
// has handed back whose completions have not run yet. A device that takes audio faster than it
// plays (ALSA's null device) never fills its queue; this bound keeps the feed from decoding the
// rest of the archive into completions the GUI thread has still to run.
constexpr int kMaxBuffersOut = 2 * kMaxPlaybackBuffers;
// The device's byte position wraps at 2^32: a new position below the low mark after one above
// the high mark has gone round once.
constexpr uint32_t kWrapHighMark = 0xF000'0000;
constexpr uint32_t kWrapLowMark = 0x1000'0000;

class WaveOutDevice {
 public:
  WaveOutDevice() = default;
  WaveOutDevice(const WaveOutDevice&) = delete;
  WaveOutDevice& operator=(const WaveOutDevice&) = delete;

  void AddRef() { ++refCount; }
  // At 0 the device is closed and the object freed.
  void Release();

  // Returns every queued buffer; unless keepRunning, the device is paused as well. The
  // position counts from 0 again.
  void Reset(bool keepRunning);
  // Tenths played since the last reset, counting the 32-bit byte position's wraps.
  uint64_t TenthsSinceReset();
  // The wrap rule on one byte position (TenthsSinceReset's bookkeeping); bytes since the reset.
  uint64_t CountBytes(uint32_t position);

  platform::WaveOut handle;
  uint64_t wrapBase = 0;
  uint32_t lastBytes = 0;
  int32_t refCount = 1;
  // Buffers made for this device and not yet let go (each also holds a reference).
  int32_t buffersOut = 0;

 private:
  ~WaveOutDevice() = default;
};

// The wave header of a buffer: the stereo audio and, in its user word, the session.
struct WaveHeader {
  uint8_t* data = nullptr;
  uint32_t bufferLength = 0;
  PlaybackSession* user = nullptr;
  uint32_t flags = 0;
};
constexpr uint32_t kHeaderPrepared = 0x2;

class PlaybackBuffer {
 public:
  PlaybackBuffer(const PlaybackBuffer&) = delete;
  PlaybackBuffer& operator=(const PlaybackBuffer&) = delete;

  void AddRef() { ++refCount; }
  void Release();  // destroys the buffer at 0

  // Declared first, so let go of last: the owner's last reference takes the session with it.
  platform::RefPtr<PlaybackOwner> owner;
  platform::RefPtr<WaveOutDevice> device;
  int32_t refCount = 1;
  platform::FILETIME fileTime;
  uint64_t sampleTime;
  int32_t minute;
  int32_t ringMinutes;
  WaveHeader header;

 protected:
  // Takes a reference on the device and on the session's owner, and counts itself out.
  PlaybackBuffer(WaveOutDevice* device, PlaybackSession* session, platform::FILETIME fileTime,
                 uint64_t sampleTime, int32_t minute, int32_t ringMinutes);
  // Lets go of the device and of the session's owner (the owner's last reference tears it
  // down, session and all).
  virtual ~PlaybackBuffer();
};

class WMPlaybackBuffer final : public PlaybackBuffer {
 public:
  // One stereo frame per mono sample of the block: (s, s), or (s, voice) with voice given,
  // where voice hands out the pending announcement (silence when none).
  WMPlaybackBuffer(WaveOutDevice* device, const archive::MediaSample& block,
                   PlaybackSession* session, platform::FILETIME fileTime, uint64_t sampleTime,
                   int32_t minute, int32_t ringMinutes, clip::TimecallVoice* voice);

 private:
  ~WMPlaybackBuffer() override;
  std::unique_ptr<int16_t[]> audio_;
};

}  // namespace viewer
