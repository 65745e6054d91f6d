/*
 * Builds a CaptureDevice over one of two inputs and passes its calls on. CreateForSource makes a
 * StreamInput when the configured name is a stream source; otherwise it goes through Create, which
 * opens a sound card and wraps it in SoundCardInput. Start and StopAndReset reach either kind
 * through CaptureInput, and do nothing when there is no input.
 */
#include "recorder/CaptureDevice.h"

#include "recorder/StreamInput.h"

namespace recorder {
namespace {

// The sound card through ALSA.
class SoundCardInput final : public CaptureInput {
 public:
  explicit SoundCardInput(std::unique_ptr<platform::WaveIn> waveIn) : waveIn(std::move(waveIn)) {}
  platform::WaveIn* Device() const { return waveIn.get(); }

  platform::MMRESULT PrepareHeader(platform::WAVEHDR* header) override {
    return waveIn->PrepareHeader(header);
  }
  platform::MMRESULT UnprepareHeader(platform::WAVEHDR* header) override {
    return waveIn->UnprepareHeader(header);
  }
  platform::MMRESULT AddBuffer(platform::WAVEHDR* header) override {
    return waveIn->AddBuffer(header);
  }
  platform::MMRESULT Start() override { return waveIn->Start(); }
  platform::MMRESULT Reset(std::vector<platform::WAVEHDR*>* returned) override {
    return waveIn->Reset(returned);
  }
  platform::CaptureStatus Status() const override { return waveIn->Status(); }
  std::chrono::steady_clock::time_point LastActivity() const override {
    return waveIn->LastActivity();
  }

 private:
  std::unique_ptr<platform::WaveIn> waveIn;
};

}  // namespace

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
    // Set again because the query was given the address of deviceId and may have changed it before
    // failing.
    deviceId = platform::WAVE_MAPPER;
  }
  return deviceId;
}

CaptureDevice* CaptureDevice::Create(platform::HWND window, uint32_t deviceId,
                                     const platform::WAVEFORMATEX& format) {
  auto* device = new CaptureDevice();
  // A device that does not open leaves the input null; the channel then stays idle.
  // (openError says why, for the channel's report.)
  std::unique_ptr<platform::WaveIn> waveIn;
  (void)platform::WaveIn::Open(&waveIn, deviceId, format, window, &device->openError);
  if (waveIn) {
    // Taken before the move below, which empties the local pointer. The object itself does not
    // move, so this stays valid for as long as input owns it.
    device->waveIn = waveIn.get();
    device->input = std::make_unique<SoundCardInput>(std::move(waveIn));
  }
  return device;
}

CaptureDevice* CaptureDevice::CreateForSource(platform::HWND window) {
  const std::string source = platform::CaptureDeviceName(platform::WAVE_MAPPER);
  if (!IsStreamSource(source)) return Create(window, PreferredCaptureDevice(), CaptureFormat());
  auto* device = new CaptureDevice();
  // The waveIn member stays null here, so for a stream IsOpen() is true while WaveIn() returns
  // null; code for both kinds must use Input().
  device->input = std::make_unique<StreamInput>(source, window);
  return device;
}

void CaptureDevice::Release() {
  // The count is a plain integer without a lock, so AddRef and Release must stay on one thread.
  // With the creator's reference and two buffers' it stands at 3, and the third release deletes.
  if (--refCount == 0) delete this;  // the WaveIn closes with it
}

void CaptureDevice::Start() {
  // Starting an open device cannot fail: trouble reading from the card shows in its status.
  if (input) (void)input->Start();
}

std::vector<platform::WAVEHDR*> CaptureDevice::StopAndReset() {
  std::vector<platform::WAVEHDR*> returned;
  // Each header leads back to its buffer through CaptureBuffer::FromHeader, and the reference
  // taken in Queue is still held then. A device that never opened gives an empty list.
  if (input) (void)input->Reset(&returned);  // always succeeds; the headers are the result
  return returned;
}

}  // namespace recorder
