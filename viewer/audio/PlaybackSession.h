#pragma once
// One channel's playback: the minute reader, the wave-out device, the play state and the walk
// position (the minute and offset the next block is read at, and the minute being heard). It
// opens a minute at an offset, feeds decoded blocks to the device while the device holds fewer
// than kMaxPlaybackBuffers, and takes back what the device hands back. GUI thread only.
//
// Its owner (the channel) hears of every buffer that is done with, with the time the buffer
// started at, and is kept alive by the buffers still out: a channel switched off, or let go,
// with audio queued still takes its buffers back safely.
#include <cstdint>
#include <memory>
#include <string>

#include "archive/ArchiveLayout.h"
#include "archive/MinuteCodec.h"
#include "export/ArchiveTimeline.h"
#include "platform/FileTime.h"
#include "platform/Status.h"
#include "viewer/audio/Playback.h"
#include "viewer/model/ChannelGeometry.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/model/RingValue.h"
#include "viewer/model/ViewerHost.h"

namespace clip {
class TimecallVoice;
}  // namespace clip

namespace viewer {

// What a playback session asks of the object it belongs to.
class PlaybackOwner {
 public:
  // Every buffer out holds one reference, so the owner (and the session in it) outlives them.
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  // A buffer is done with (played, dropped by a reset, or refused by the device): the stamp
  // of its minute, its offset in the minute (100-ns units) and the minute.
  virtual void OnBufferDone(platform::FILETIME fileTime, int64_t offset, int32_t minute) = 0;
  // While playing, the walk has run dry and nothing is left out: there is no more to play.
  // Called from inside the feed, so what it does should wait for the GUI thread's next turn.
  virtual void OnPlayedOut() = 0;
  // While playing, the device stopped taking audio (the card went away). Called from inside
  // the feed, like OnPlayedOut.
  virtual void OnDeviceFailed() {}

 protected:
  ~PlaybackOwner() = default;
};

class PlaybackSession {
 public:
  // liveMinute: the minute the walk never rolls into; timeline: the minutes' own stamps;
  // interfaceState: whether timecalls are on. All belong to the owner and outlive the session.
  PlaybackSession(PlaybackOwner* owner, ViewerHost* host, const InterfaceState* interfaceState,
                  clip::TimecallVoice* voice, std::string root,
                  std::shared_ptr<clip::ArchiveTimeline> timeline, const RingValue* liveMinute);
  ~PlaybackSession();
  PlaybackSession(const PlaybackSession&) = delete;
  PlaybackSession& operator=(const PlaybackSession&) = delete;

  // Another logger's time line from now on, on its ring of ringMinutes (no reader is open).
  void UseTimeline(std::shared_ptr<clip::ArchiveTimeline> timeline, int ringMinutes);
  // A new device for logger `loggerNumber` (an old one still open goes first). A device that
  // cannot be opened plays nothing: every write fails; false then, and DeviceProblem says why.
  bool OpenDevice(uint32_t loggerNumber);
  // The device is open and takes audio.
  bool DeviceWorks() const;
  // Why the device does not work, in ALSA's words; empty while it works.
  std::string DeviceProblem() const;
  // The ALSA device played into.
  static const char* DeviceName() { return platform::WaveOut::kDefaultDevice; }
  // The device goes: reset (every queued buffer comes back) and let go; it closes once the
  // buffers the reset handed back have been released.
  void CloseDevice();
  // Drops the queued audio; unless keepRunning the device is paused too.
  void ResetDevice(bool keepRunning);

  // Opens the minute file for a walk from `tenthInMinute` of `minute`: the walk position, the
  // minute's stamp (startFileTime), the reader (made when missing). With `setRange`, the reader
  // starts at the offset; otherwise at the file's start. STRSAFE_E_INSUFFICIENT_BUFFER when the
  // path does not fit (nothing is opened); on another failure the feed retries the minute.
  [[nodiscard]] HRESULT OpenMinute(int32_t minute, int32_t tenthInMinute, bool setRange);
  [[nodiscard]] HRESULT CloseReader();

  // Queues decoded blocks while the device holds fewer than kMaxPlaybackBuffers. When the walk
  // has run dry with nothing left out while playing, the owner hears of it (OnPlayedOut).
  void Feed();
  void Resume();
  void Pause();

  // Tenths the device has played since its last reset; 0 without a device.
  uint64_t TenthsSinceReset() const;
  // Buffers made and not yet taken back (held by the device or on their way back).
  int BuffersOut() const { return buffersOut_; }

  // MM_WOM_DONE for a finished buffer (the header's user word names its session).
  static void OnWaveOutDone(void* finishedBuffer);

  bool playing = false;
  platform::RefPtr<WaveOutDevice> waveOut;  // one reference held while the channel is open
  std::unique_ptr<archive::MinuteDecoder> syncReader;
  uint32_t readerByteOffset = 0;
  // Where the walk reads next: the minute, its stamp and the offset in it (100-ns units).
  RingValue startMinute{0, kRingMinutes};
  platform::FILETIME startFileTime = 0;
  int64_t startOffset = 0;
  // The minute being heard and the offset in it, moved on as buffers finish.
  RingValue playMinute{0, kRingMinutes};
  int64_t playOffset = 0;

 private:
  friend class PlaybackBuffer;

  PlaybackOwner* owner_;
  ViewerHost* host_;
  const InterfaceState* interfaceState_;
  clip::TimecallVoice* voice_;
  std::string root_;
  std::shared_ptr<clip::ArchiveTimeline> timeline_;
  const RingValue* liveMinute_;
  uint32_t loggerNumber_ = archive::kLoggerNumber;  // channel 1's until a device is opened
  int buffersOut_ = 0;
};

}  // namespace viewer
