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
  platform::WaveIn::Open(&device->waveIn, deviceId, format, window, &device->openError);
  return device;
}

void CaptureDevice::Release() {
  if (--refCount == 0) delete this;  // the WaveIn closes with it
}

void CaptureDevice::Start() {
  if (waveIn) waveIn->Start();
}

std::vector<platform::WAVEHDR*> CaptureDevice::StopAndReset() {
  std::vector<platform::WAVEHDR*> returned;
  if (waveIn) waveIn->Reset(&returned);
  return returned;
}

}  // namespace recorder
