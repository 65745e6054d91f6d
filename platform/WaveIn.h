#pragma once
// Wave input on ALSA, in the shape of the multimedia wave-input interface: buffers described by
// wave headers are queued, filled strictly in queue order by a capture thread straight into
// their own memory, and each full buffer is handed back as MM_WIM_DATA (wParam = the device,
// lParam = the header) posted to the notification window.
//
// The wave mapper and the preferred device are one ALSA PCM, "default" unless the program names
// another (SetCaptureDeviceName). The capture always comes back, whatever the device does:
// - an overrun is recovered (snd_pcm_recover) and capture goes on;
// - a device that hangs up (POLLHUP, -ENODEV, -EBADFD, -EIO), cannot be resumed after a
//   suspend (-ESTRPIPE), delivers nothing for kStallTimeout while it should be running, or
//   delivers audio much faster than real time, is closed and opened again every
//   kReopenInterval until it is back, the queued buffers waiting meanwhile;
// - no state waits without a real wait: a descriptor that wakes without data is rested on.
// Each change of state is one journal line (platform/Journal.h), repeats rate-limited.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/MessageQueue.h"

namespace platform {

using MMRESULT = uint32_t;
constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

constexpr uint32_t WAVE_MAPPER = 0xFFFFFFFFu;
constexpr uint16_t WAVE_FORMAT_PCM = 1;

constexpr uint32_t MM_WIM_OPEN = 0x3BE;
constexpr uint32_t MM_WIM_CLOSE = 0x3BF;
constexpr uint32_t MM_WIM_DATA = 0x3C0;

constexpr uint32_t WHDR_DONE = 0x1;
constexpr uint32_t WHDR_PREPARED = 0x2;
constexpr uint32_t WHDR_INQUEUE = 0x10;

struct WAVEFORMATEX {
  uint16_t wFormatTag = 0;
  uint16_t nChannels = 0;
  uint32_t nSamplesPerSec = 0;
  uint32_t nAvgBytesPerSec = 0;
  uint16_t nBlockAlign = 0;
  uint16_t wBitsPerSample = 0;
  uint16_t cbSize = 0;
};

struct WAVEHDR {
  uint8_t* lpData = nullptr;
  uint32_t dwBufferLength = 0;
  uint32_t dwBytesRecorded = 0;
  uintptr_t dwUser = 0;
  uint32_t dwFlags = 0;
  uint32_t dwLoops = 0;
  WAVEHDR* lpNext = nullptr;
  uintptr_t reserved = 0;
};

// The ALSA device behind a device identifier: the capture device name for the wave mapper and
// for device 0, the only one offered; "" for any other identifier.
std::string CaptureDeviceName(uint32_t deviceId);
// The ALSA PCM that the wave mapper opens from now on ("default" until set); set once at start.
void SetCaptureDeviceName(const std::string& name);

// Which inputs of a multichannel device the wave mapper records, 1-based: channel `first` alone,
// or channels first..last mixed (their mean) into the buffers' channel(s). {0, 0}, the start:
// the device is opened in the buffers' own format, as ALSA's default routing gives it. With a
// selection the device is opened with `device` channels when that is given (a source that takes
// any count, as ALSA's plugins do, read at the count its audio has), otherwise with the fewest it
// offers that hold `last` (a card's own count), and must offer them. Set once at start, like the
// device's name.
struct CaptureChannels {
  unsigned first = 0;
  unsigned last = 0;
  unsigned device = 0;
  bool Selected() const { return first != 0; }
};
void SetCaptureChannels(CaptureChannels channels);
CaptureChannels CaptureChannelSelection();

// What the device is doing, for the service's status line.
struct CaptureStatus {
  bool capturing = false;  // open and delivering (or waiting for buffers)
  std::string problem;     // when not: why ("No such file or directory", "no audio for 2 s")
  // A network stream: how far the archive lags behind the audio's arrival (seconds; the audio
  // waiting to take its place), negative while nothing is known.
  bool stream = false;
  double latencySeconds = -1;
};

// The wave mapper's preferred input device (DRVM_MAPPER_PREFERRED_GET): device 0.
[[nodiscard]] MMRESULT WaveInPreferredDevice(uint32_t* deviceId, uint32_t* statusFlags);

class WaveIn {
 public:
  // How long a vanished device waits between attempts to open it again.
  static constexpr std::chrono::milliseconds kReopenInterval{500};
  // A running device that delivers nothing for this long counts as lost.
  static constexpr std::chrono::milliseconds kStallTimeout{2000};
  // The pace check: audio is accepted up to real time (by the monotonic clock) with this much
  // allowance for bursts (a sound server catching up, the device's own buffer) and this much
  // for clock drift; beyond that the device is refused and opened again.
  static constexpr std::chrono::seconds kPaceAllowance{4};
  static constexpr double kPaceTolerance = 0.02;
  // Setting this environment variable to "off" turns the pace check off in the processes that
  // inherit it: tests that capture minutes from files in milliseconds.
  static constexpr const char* kPaceCheckVariable = "VELMORA2_CAPTURE_PACE";

  // waveInOpen with a window callback (CALLBACK_WINDOW). Fails with MMSYSERR_BADDEVICEID for an
  // unknown identifier, WAVERR_BADFORMAT for a format other than 16-bit PCM, and
  // MMSYSERR_NODRIVER or MMSYSERR_ALLOCATED when the device cannot be opened now.
  // *errorText, when given, receives ALSA's words for a failed open.
  [[nodiscard]] static MMRESULT Open(std::unique_ptr<WaveIn>* waveIn, uint32_t deviceId,
                                     const WAVEFORMATEX& format, HWND callbackWindow,
                                     std::string* errorText = nullptr);
  // waveInClose: stops the capture thread; buffers still queued are not handed back (use
  // Reset first).
  ~WaveIn();
  WaveIn(const WaveIn&) = delete;
  WaveIn& operator=(const WaveIn&) = delete;

  [[nodiscard]] MMRESULT PrepareHeader(WAVEHDR* header);
  // WAVERR_STILLPLAYING while the buffer is queued.
  [[nodiscard]] MMRESULT UnprepareHeader(WAVEHDR* header);
  // Queues a prepared buffer (WAVERR_UNPREPARED otherwise); bytes recorded start at 0.
  [[nodiscard]] MMRESULT AddBuffer(WAVEHDR* header);
  [[nodiscard]] MMRESULT Start();
  // Stops capture. The buffer being filled, if anything was recorded into it, is handed back as
  // MM_WIM_DATA with its bytes recorded; the other buffers stay queued.
  [[nodiscard]] MMRESULT Stop();
  // Stops capture and takes every buffer off the device: those still queued and those whose
  // MM_WIM_DATA could not be delivered (the window was gone). They are marked done and given to
  // the caller in *returned, in queue order, instead of by message, so that they can be
  // released even after the notification window has been destroyed.
  [[nodiscard]] MMRESULT Reset(std::vector<WAVEHDR*>* returned);

  // Figures for tests and monitoring: overruns recovered, times the device was opened again,
  // times it was lost (hang-up, stall, refused pace), reads refused by the pace check.
  uint64_t OverrunCount() const;
  uint64_t ReopenCount() const;
  uint64_t LostCount() const;
  uint64_t RefusedCount() const;
  CaptureStatus Status() const;
  // The capture thread's last sign of life (it wakes at least every second while it runs);
  // a thread stuck inside the driver shows here.
  std::chrono::steady_clock::time_point LastActivity() const;

  // Tests turn the pace check on or off for this device (on by default, see kPaceCheckVariable).
  void SetPaceCheck(bool on);

  // Fault injection for tests. ALSA's file plugin, which stands in for a sound card in tests,
  // never fails by itself, so the failures of real devices are injected at the points where
  // they arise and the recovery runs on the real device:
  // the next `times` reads fail with this ALSA error (-EPIPE overrun, -ESTRPIPE suspend,
  // -ENODEV, -EBADFD, -EIO hang-ups, -EAGAIN nothing there);
  void InjectReadFailure(int alsaError, int times = 1);
  // the next `times` waits return at once with these poll events on the device (0: woken
  // without data, as a sound server's descriptor may be; POLLHUP: hung up);
  void InjectPollEvents(short revents, int times);
  // the next `times` opens of any device in this process fail with this ALSA error (-EBUSY).
  static void InjectOpenFailure(int alsaError, int times);

 private:
  WaveIn();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
