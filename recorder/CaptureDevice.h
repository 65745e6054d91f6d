#pragma once
// The recorder's wave input: one open capture device, reference counted. The channel holds one
// reference and every CaptureBuffer one more, so the device closes only when the last buffer is
// gone. Everything here runs on the thread that owns the recorder's hidden window.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "platform/MessageQueue.h"
#include "platform/WaveIn.h"

namespace recorder {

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
  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;

  void AddRef() { ++refCount; }
  // Closes the device and frees it at the last release.
  void Release();

  bool IsOpen() const { return waveIn != nullptr; }
  // ALSA's words for an open that failed ("No such file or directory"); empty when open.
  const std::string& OpenError() const { return openError; }
  platform::WaveIn* WaveIn() const { return waveIn.get(); }
  // Once, after the first buffers are queued; the result is not looked at.
  void Start();
  // Shutdown: stops capture and takes every buffer off the device, queued or not yet
  // delivered; the caller releases the device's reference to each.
  std::vector<platform::WAVEHDR*> StopAndReset();

  int32_t RefCount() const { return refCount; }

 private:
  CaptureDevice() = default;
  ~CaptureDevice() = default;

  std::unique_ptr<platform::WaveIn> waveIn;  // null when opening failed
  std::string openError;
  int32_t refCount = 1;
};

}  // namespace recorder
