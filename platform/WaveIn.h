#pragma once
// Wave input on ALSA, in the shape of the multimedia wave-input interface: buffers described by
// wave headers are queued, filled strictly in queue order by a capture thread straight into
// their own memory, and each full buffer is handed back as MM_WIM_DATA (wParam = the device,
// lParam = the header) posted to the notification window.
//
// The wave mapper and the preferred device are ALSA's "default" PCM. A capture overrun is
// recovered (snd_pcm_recover) and capture goes on; when the device fails for good (a USB card
// unplugged) the handle is closed and opened again every kReopenInterval until the device is
// back, the queued buffers waiting meanwhile.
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

// The ALSA device behind a device identifier: "default" for the wave mapper and for device 0,
// the only one offered.
std::string CaptureDeviceName(uint32_t deviceId);

// The wave mapper's preferred input device (DRVM_MAPPER_PREFERRED_GET): device 0.
MMRESULT WaveInPreferredDevice(uint32_t* deviceId, uint32_t* statusFlags);

class WaveIn {
 public:
  // How long a vanished device waits between attempts to open it again.
  static constexpr std::chrono::milliseconds kReopenInterval{500};

  // waveInOpen with a window callback (CALLBACK_WINDOW). Fails with MMSYSERR_BADDEVICEID for an
  // unknown identifier, WAVERR_BADFORMAT for a format other than 16-bit PCM, and
  // MMSYSERR_NODRIVER or MMSYSERR_ALLOCATED when the device cannot be opened now.
  static MMRESULT Open(std::unique_ptr<WaveIn>* waveIn, uint32_t deviceId,
                       const WAVEFORMATEX& format, HWND callbackWindow);
  // waveInClose: stops the capture thread; buffers still queued are not handed back (use
  // Reset first).
  ~WaveIn();
  WaveIn(const WaveIn&) = delete;
  WaveIn& operator=(const WaveIn&) = delete;

  MMRESULT PrepareHeader(WAVEHDR* header);
  // WAVERR_STILLPLAYING while the buffer is queued.
  MMRESULT UnprepareHeader(WAVEHDR* header);
  // Queues a prepared buffer (WAVERR_UNPREPARED otherwise); bytes recorded start at 0.
  MMRESULT AddBuffer(WAVEHDR* header);
  MMRESULT Start();
  // Stops capture. The buffer being filled, if anything was recorded into it, is handed back as
  // MM_WIM_DATA with its bytes recorded; the other buffers stay queued.
  MMRESULT Stop();
  // Stops capture and takes every buffer off the device: those still queued and those whose
  // MM_WIM_DATA could not be delivered (the window was gone). They are marked done and given to
  // the caller in *returned, in queue order, instead of by message, so that they can be
  // released even after the notification window has been destroyed.
  MMRESULT Reset(std::vector<WAVEHDR*>* returned);

  // Figures for tests and monitoring: overruns recovered, times the device was opened again.
  uint64_t OverrunCount() const;
  uint64_t ReopenCount() const;

  // For tests: the next read from the device fails with this ALSA error (-EPIPE for an
  // overrun, -ENODEV for a card that was pulled), and the recovery runs on the real device.
  // ALSA's file plugin, which stands in for a sound card in tests, never fails a read itself.
  void InjectReadFailure(int alsaError);

 private:
  WaveIn();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
