#pragma once
// A network stream as a logger's input: Icecast and Shoutcast (http, https: MP3, AAC, Ogg,
// Opus), HLS (.m3u8), RTP (rtp:// or an SDP file: L16, L24), SRT and UDP, read and decoded with
// FFmpeg's libraries and resampled to the archive's PCM (16-bit mono 44,100 Hz; stereo and more
// are mixed to mono, or the configured `channel` / `channels` taken, as from a sound card).
//
// There is no sound-card clock: the one-second buffers are paced by the monotonic clock from
// the start of capture, buffer k covering second k, and handed back in queue order as the
// sound card's are. Decoded audio takes its place by the time it arrived: it follows the audio
// before it, and when it comes later than that audio's end (a reconnect, a late packet, a
// decoder error) the gap is silence and the new audio starts where its arrival puts it. So
// nothing the network does shifts the archive's time: every minute stays 60 buffers long in
// its slot. The audio waiting to take its place (an Icecast server's burst on connect, an HLS
// segment) is the stream's latency, shown in the status.
//
// A stream that fails is opened again forever, after a jittered back-off that starts at
// kFirstRetry and doubles up to kLongestRetry. The input counts as lost when its connection
// ends or fails, when a connected stream delivers no audio for kSilentLimit, or when a start
// or a reconnect hears nothing for kUnheardLimit; the loss and the return (with the length
// missing) are journal lines and InputMarks of the buffers they fall in (events, status).
// A stream that runs faster than real time beyond a burst of kBurstAllowance is refused:
// the audio beyond is dropped, the connection closed and opened again after the back-off.
//
// Every wait on the network is cut short by FFmpeg's interrupt callback, so that a stop never
// waits for a server; a name lookup (not interruptible) is left behind on its own thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/WaveIn.h"
#include "recorder/CaptureDevice.h"

namespace recorder {

// A device name that names a network stream instead of an ALSA PCM: "http://", "https://",
// "rtp://", "srt://", "udp://", "rtsp://" URLs, an HLS playlist URL, or the path of an SDP file
// ("*.sdp").
bool IsStreamSource(const std::string& device);

// The URL as the journal and the status may show it: a password in it is replaced by "***".
std::string ShownStreamUrl(const std::string& url);

// How to name a stream as `device`, for Velcap2 --list-devices.
std::string StreamNamingHelp();

class StreamInput final : public CaptureInput {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirstRetry{1};
  static constexpr std::chrono::seconds kLongestRetry{10};
  static constexpr std::chrono::seconds kSilentLimit{5};
  static constexpr std::chrono::seconds kUnheardLimit{10};
  // A back-off goes back to kFirstRetry once a connection has delivered audio this long.
  static constexpr std::chrono::seconds kSteadyConnection{30};
  // The pace check: audio up to real time (by the monotonic clock, with kPaceTolerance for the
  // source's clock), plus a burst of this much (an Icecast server sends a few seconds at once
  // on connect; an HLS player fetches a whole segment).
  static constexpr std::chrono::seconds kBurstAllowance{20};
  static constexpr double kPaceTolerance = 0.02;
  // The audio waiting never exceeds this: beyond it (a source whose clock runs a little fast,
  // over days) the oldest waiting audio is skipped, so that the latency stays bounded.
  static constexpr std::chrono::seconds kLongestLatency{30};
  // Audio that arrives after the end of the audio before it starts this far after its arrival,
  // so that the next packet's jitter does not open another gap at once.
  static constexpr std::chrono::milliseconds kJitterMargin{300};

  // Reading starts with Start (buffers are filled from then on); window: where MM_WIM_DATA goes.
  StreamInput(std::string url, platform::HWND window);
  ~StreamInput() override;
  StreamInput(const StreamInput&) = delete;
  StreamInput& operator=(const StreamInput&) = delete;

  platform::MMRESULT PrepareHeader(platform::WAVEHDR* header) override;
  platform::MMRESULT UnprepareHeader(platform::WAVEHDR* header) override;
  platform::MMRESULT AddBuffer(platform::WAVEHDR* header) override;
  platform::MMRESULT Start() override;
  platform::MMRESULT Reset(std::vector<platform::WAVEHDR*>* returned) override;
  platform::CaptureStatus Status() const override;
  Clock::time_point LastActivity() const override;
  std::vector<InputMark> TakeMarks(const platform::WAVEHDR* header) override;

  // Figures for tests and monitoring: connections made, losses, refusals by the pace check,
  // format changes met in mid-stream.
  uint64_t ConnectCount() const;
  uint64_t LostCount() const;
  uint64_t RefusedCount() const;
  uint64_t FormatChangeCount() const;

  struct Shared;  // with the reader and the pacer threads

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace recorder
