#pragma once
// The recorder's wave input: one open capture device, reference counted. The channel holds one
// reference and every CaptureBuffer one more, so the device closes only when the last buffer is
// gone. Everything here runs on the thread that owns the recorder's hidden window.
//
// Behind the device is one input: the sound card through ALSA (platform/WaveIn), or a network
// stream (recorder/StreamInput) when the configured device is a URL. Both fill the queued
// one-second buffers in queue order and hand each back as MM_WIM_DATA, so that everything
// downstream of the device is the same for both.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "platform/MessageQueue.h"
#include "platform/WaveIn.h"

namespace recorder {

// Where a network stream was lost or came back, told with the buffer it falls in (or, for a loss
// noticed only later, with the first buffer delivered after it was noticed).
struct InputMark {
  enum class Kind { kLost, kBack };
  Kind kind = Kind::kLost;
  // Samples from the start of the buffer it comes with; negative for a place in an earlier one.
  int64_t offsetSamples = 0;
  // kBack: the samples missing since the loss (silence in the archive).
  int64_t missingSamples = 0;
  std::string reason;  // kLost: why ("the server closed the connection")
};

// The input behind a CaptureDevice: the wave-input calls the device and its buffers make.
class CaptureInput {
 public:
  virtual ~CaptureInput() = default;
  [[nodiscard]] virtual platform::MMRESULT PrepareHeader(platform::WAVEHDR* header) = 0;
  [[nodiscard]] virtual platform::MMRESULT UnprepareHeader(platform::WAVEHDR* header) = 0;
  [[nodiscard]] virtual platform::MMRESULT AddBuffer(platform::WAVEHDR* header) = 0;
  [[nodiscard]] virtual platform::MMRESULT Start() = 0;
  [[nodiscard]] virtual platform::MMRESULT Reset(std::vector<platform::WAVEHDR*>* returned) = 0;
  virtual platform::CaptureStatus Status() const = 0;
  // The capturing thread's last sign of life.
  virtual std::chrono::steady_clock::time_point LastActivity() const = 0;
  // The losses and returns that come with a buffer handed back (a sound card has none).
  virtual std::vector<InputMark> TakeMarks(const platform::WAVEHDR* header) {
    (void)header;
    return {};
  }
};

// The archive's PCM (archive/ArchiveFormat.h), one capture buffer a second.
platform::WAVEFORMATEX CaptureFormat();

// The preferred input device of the wave mapper, or the wave mapper itself when the query fails.
uint32_t PreferredCaptureDevice();

class CaptureDevice {
 public:
  // Opens the device with notifications to the window; refCount 1 (the creator's). The device
  // is not open (waveIn null) when the open failed.
  static CaptureDevice* Create(platform::HWND window, uint32_t deviceId,
                               const platform::WAVEFORMATEX& format);
  // The configured source (platform::CaptureDeviceName): a network stream when it is a URL
  // (IsStreamSource), else the wave mapper's preferred device in the capture format.
  static CaptureDevice* CreateForSource(platform::HWND window);
  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;

  void AddRef() { ++refCount; }
  // Closes the device and frees it at the last release.
  void Release();

  bool IsOpen() const { return input != nullptr; }
  // ALSA's words for an open that failed ("No such file or directory"); empty when open.
  const std::string& OpenError() const { return openError; }
  // The sound card's wave input; null for a stream or when the open failed.
  platform::WaveIn* WaveIn() const { return waveIn; }
  // The input of either kind; null when the open failed.
  CaptureInput* Input() const { return input.get(); }
  // Once, after the first buffers are queued; the result is not looked at.
  void Start();
  // Shutdown: stops capture and takes every buffer off the device, queued or not yet
  // delivered; the caller releases the device's reference to each.
  std::vector<platform::WAVEHDR*> StopAndReset();

  int32_t RefCount() const { return refCount; }

 private:
  CaptureDevice() = default;
  ~CaptureDevice() = default;

  std::unique_ptr<CaptureInput> input;  // null when opening failed
  platform::WaveIn* waveIn = nullptr;   // the sound card's, inside input
  std::string openError;
  int32_t refCount = 1;
};

}  // namespace recorder
