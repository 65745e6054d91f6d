#include "recorder/CaptureDevice.h"

namespace recorder {

platform::WAVEFORMATEX CaptureFormat() {
  platform::WAVEFORMATEX format;
  format.wFormatTag = platform::WAVE_FORMAT_PCM;
  format.nChannels = archive::kChannels;
  format.nSamplesPerSec = archive::kSamplesPerSecond;
  format.nAvgBytesPerSec = archive::kBytesPerSecond;
  format.nBlockAlign = archive::kChannels * archive::kBytesPerSample;
  format.wBitsPerSample = archive::kBitsPerSample;
  format.cbSize = 0;
  return format;
}

uint32_t PreferredCaptureDevice() {
  uint32_t deviceId = platform::WAVE_MAPPER;
  uint32_t statusFlags = 0;
  if (platform::WaveInPreferredDevice(&deviceId, &statusFlags) != platform::MMSYSERR_NOERROR) {
    deviceId = platform::WAVE_MAPPER;
  }
  return deviceId;
}

CaptureDevice* CaptureDevice::Create(platform::HWND window, uint32_t deviceId,
                                     const platform::WAVEFORMATEX& format) {
  auto* device = new CaptureDevice();
  // A device that does not open leaves waveIn null; the channel then stays idle.
  // (openError says why, for the channel's report.)
  (void)platform::WaveIn::Open(&device->waveIn, deviceId, format, window, &device->openError);
  return device;
}

void CaptureDevice::Release() {
  if (--refCount == 0) delete this;  // the WaveIn closes with it
}

void CaptureDevice::Start() {
  // Starting an open device cannot fail: trouble reading from the card shows in its status.
  if (waveIn) (void)waveIn->Start();
}

std::vector<platform::WAVEHDR*> CaptureDevice::StopAndReset() {
  std::vector<platform::WAVEHDR*> returned;
  if (waveIn) (void)waveIn->Reset(&returned);  // always succeeds; the headers are the result
  return returned;
}

}  // namespace recorder
