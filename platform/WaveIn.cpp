#include "platform/WaveIn.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {
namespace {

constexpr const char* kDefaultDevice = "default";
// The device's own ring: long enough to ride out a stalled recorder thread for a while.
constexpr unsigned kAlsaBufferMicroseconds = 2'000'000;
constexpr unsigned kAlsaPeriodMicroseconds = 100'000;
// How long the thread rests when a device delivers nothing (a capture file at its end).
constexpr std::chrono::milliseconds kIdleRest{20};
constexpr int kPollTimeoutMs = 1000;

// ALSA prints its errors on stderr by default; a device that is retried every half second
// would fill the service's journal with the same line.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

void SilenceAlsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(QuietAlsaErrors); });
}

bool FormatSupported(const WAVEFORMATEX& f) {
  return f.wFormatTag == WAVE_FORMAT_PCM && f.wBitsPerSample == 16 &&
         (f.nChannels == 1 || f.nChannels == 2) && f.nSamplesPerSec >= 8000 &&
         f.nSamplesPerSec <= 192000 && f.nBlockAlign == f.nChannels * 2 &&
         f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

MMRESULT FromAlsaError(int err) {
  switch (-err) {
    case EBUSY:
      return MMSYSERR_ALLOCATED;
    case EINVAL:
      return WAVERR_BADFORMAT;
    default:
      return MMSYSERR_NODRIVER;
  }
}

// Opens and configures the capture PCM; a negative ALSA error when it cannot. *periodFrames
// receives the period the device settled on.
int OpenPcm(const std::string& name, const WAVEFORMATEX& format, snd_pcm_t** out,
            snd_pcm_uframes_t* periodFrames) {
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) return err;
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned rate = format.nSamplesPerSec;
  unsigned bufferTime = kAlsaBufferMicroseconds;
  unsigned periodTime = kAlsaPeriodMicroseconds;
  if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
      (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
      (err = snd_pcm_hw_params_set_channels(pcm, hw, format.nChannels)) < 0 ||
      (err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0) {
    snd_pcm_close(pcm);
    return err;
  }
  if (rate != format.nSamplesPerSec) {
    snd_pcm_close(pcm);
    return -EINVAL;
  }
  // Sizes are wishes: a device that cannot meet them keeps its own.
  snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferTime, nullptr);
  snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodTime, nullptr);
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0 || (err = snd_pcm_prepare(pcm)) < 0) {
    snd_pcm_close(pcm);
    return err;
  }
  snd_pcm_uframes_t period = 0;
  if (snd_pcm_hw_params_get_period_size(hw, &period, nullptr) < 0 || period == 0) {
    period = format.nSamplesPerSec / 10;
  }
  *periodFrames = period;
  *out = pcm;
  return 0;
}

}  // namespace

std::string CaptureDeviceName(uint32_t deviceId) {
  return deviceId == WAVE_MAPPER || deviceId == 0 ? kDefaultDevice : "";
}

MMRESULT WaveInPreferredDevice(uint32_t* deviceId, uint32_t* statusFlags) {
  if (deviceId == nullptr) return MMSYSERR_INVALPARAM;
  *deviceId = 0;
  if (statusFlags) *statusFlags = 0;
  return MMSYSERR_NOERROR;
}

struct WaveIn::Impl {
  WaveIn* self = nullptr;
  std::string deviceName;
  WAVEFORMATEX format;
  HWND window = 0;

  snd_pcm_t* pcm = nullptr;  // the capture thread's, once it runs
  snd_pcm_uframes_t periodFrames = 0;
  int wakeFd = -1;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<WAVEHDR*> queue;       // filled from the front
  std::vector<WAVEHDR*> undelivered;  // full, but the window was gone
  bool started = false;
  bool quit = false;
  uint64_t stopRequests = 0;  // Stop/Reset handshakes with the thread
  uint64_t stopsSeen = 0;

  std::atomic<int> injectedFailure{0};
  std::atomic<uint64_t> overruns{0};
  std::atomic<uint64_t> reopens{0};

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
  }
  void DrainWake() {
    uint64_t value;
    [[maybe_unused]] ssize_t n = read(wakeFd, &value, sizeof value);
  }

  // Stops capture and waits until the thread is out of the buffers.
  void StopThread() {
    std::unique_lock lock(mutex);
    started = false;
    const uint64_t request = ++stopRequests;
    Wake();
    changed.notify_all();
    changed.wait(lock, [&] { return stopsSeen >= request || !thread.joinable(); });
  }

  void Deliver(WAVEHDR* header) {
    if (!PostMessage(window, MM_WIM_DATA, reinterpret_cast<WPARAM>(self),
                     reinterpret_cast<LPARAM>(header))) {
      std::lock_guard lock(mutex);
      undelivered.push_back(header);
    }
  }

  // Rests for a while unless woken; false when the device is to stop or quit.
  bool Rest(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, span, [&] { return quit || !started || stopsSeen < stopRequests; });
    return !quit && started && stopsSeen >= stopRequests;
  }

  void CloseDevice() {
    if (pcm) snd_pcm_close(pcm);
    pcm = nullptr;
  }

  void Run();
  void Capture(WAVEHDR* head);
};

void WaveIn::Impl::Run() {
  bool running = false;  // the PCM has been started since the last stop
  for (;;) {
    WAVEHDR* head = nullptr;
    {
      std::unique_lock lock(mutex);
      for (;;) {
        if (stopsSeen < stopRequests) {
          if (pcm && running) {
            snd_pcm_drop(pcm);
            snd_pcm_prepare(pcm);
          }
          running = false;
          stopsSeen = stopRequests;
          changed.notify_all();
        }
        if (quit) return;
        if (started && !queue.empty()) break;
        changed.wait(lock);
      }
      head = queue.front();
    }
    DrainWake();

    if (pcm == nullptr) {
      snd_pcm_t* reopened = nullptr;
      if (OpenPcm(deviceName, format, &reopened, &periodFrames) < 0) {
        Rest(kReopenInterval);
        continue;
      }
      pcm = reopened;
      running = false;
      reopens.fetch_add(1);
    }
    if (!running) {
      if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm);
      running = true;
    }
    Capture(head);
  }
}

// One read into the buffer at the front of the queue, straight into its memory.
void WaveIn::Impl::Capture(WAVEHDR* head) {
  const uint32_t frameBytes = format.nBlockAlign;
  const uint32_t room = (head->dwBufferLength - head->dwBytesRecorded) / frameBytes;
  if (room == 0) {
    // A buffer too small for one frame: hand it back as it is.
    std::lock_guard lock(mutex);
    queue.pop_front();
    head->dwFlags = (head->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  } else {
    pollfd fds[8];
    int count = snd_pcm_poll_descriptors(pcm, fds, 7);
    if (count < 0) count = 0;
    fds[count] = pollfd{wakeFd, POLLIN, 0};
    if (poll(fds, count + 1, kPollTimeoutMs) <= 0 || (fds[count].revents & POLLIN)) return;
    unsigned short revents = 0;
    snd_pcm_poll_descriptors_revents(pcm, fds, count, &revents);
    if (revents & (POLLERR | POLLNVAL)) {
      // Revents alone do not say whether the device is gone; the read below finds out.
    } else if (!(revents & POLLIN)) {
      return;
    }

    // One period at a time: what a device has ready, and no more than a capture file plugin
    // can be trusted to read whole.
    const snd_pcm_uframes_t want = std::min<snd_pcm_uframes_t>(room, periodFrames);
    const int injected = injectedFailure.exchange(0);
    snd_pcm_sframes_t frames =
        injected != 0 ? injected : snd_pcm_readi(pcm, head->lpData + head->dwBytesRecorded, want);
    if (frames == -EAGAIN) return;
    if (frames < 0) {
      if (frames == -EPIPE) overruns.fetch_add(1);
      if (snd_pcm_recover(pcm, static_cast<int>(frames), 1) < 0) {
        // Gone for good (unplugged): open it again later; the buffer keeps what it has.
        CloseDevice();
      } else {
        snd_pcm_start(pcm);
      }
      return;
    }
    if (frames == 0) {
      Rest(kIdleRest);
      return;
    }
    std::lock_guard lock(mutex);
    head->dwBytesRecorded += static_cast<uint32_t>(frames) * frameBytes;
    if (head->dwBytesRecorded + frameBytes > head->dwBufferLength) {
      queue.pop_front();
      head->dwFlags = (head->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    } else {
      return;
    }
  }
  Deliver(head);
}

WaveIn::WaveIn() : impl_(std::make_unique<Impl>()) {}

WaveIn::~WaveIn() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->quit = true;
  }
  impl_->Wake();
  impl_->changed.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->CloseDevice();
  if (impl_->wakeFd >= 0) close(impl_->wakeFd);
}

MMRESULT WaveIn::Open(std::unique_ptr<WaveIn>* waveIn, uint32_t deviceId,
                      const WAVEFORMATEX& format, HWND callbackWindow) {
  if (waveIn == nullptr) return MMSYSERR_INVALPARAM;
  waveIn->reset();
  const std::string name = CaptureDeviceName(deviceId);
  if (name.empty()) return MMSYSERR_BADDEVICEID;
  if (!FormatSupported(format)) return WAVERR_BADFORMAT;
  SilenceAlsa();

  std::unique_ptr<WaveIn> device(new WaveIn());
  Impl& impl = *device->impl_;
  impl.self = device.get();
  impl.deviceName = name;
  impl.format = format;
  impl.window = callbackWindow;
  if (int err = OpenPcm(name, format, &impl.pcm, &impl.periodFrames); err < 0) {
    return FromAlsaError(err);
  }
  impl.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl.wakeFd < 0) return MMSYSERR_ERROR;
  impl.thread = std::thread([&impl] { impl.Run(); });
  *waveIn = std::move(device);
  return MMSYSERR_NOERROR;
}

MMRESULT WaveIn::PrepareHeader(WAVEHDR* header) {
  if (header == nullptr || header->lpData == nullptr) return MMSYSERR_INVALPARAM;
  std::lock_guard lock(impl_->mutex);
  header->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WaveIn::UnprepareHeader(WAVEHDR* header) {
  if (header == nullptr) return MMSYSERR_INVALPARAM;
  std::lock_guard lock(impl_->mutex);
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WaveIn::AddBuffer(WAVEHDR* header) {
  if (header == nullptr) return MMSYSERR_INVALPARAM;
  {
    std::lock_guard lock(impl_->mutex);
    if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    header->dwBytesRecorded = 0;
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    impl_->queue.push_back(header);
  }
  impl_->changed.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT WaveIn::Start() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->started = true;
  }
  impl_->changed.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT WaveIn::Stop() {
  impl_->StopThread();
  WAVEHDR* partial = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->queue.empty() && impl_->queue.front()->dwBytesRecorded > 0) {
      partial = impl_->queue.front();
      impl_->queue.pop_front();
      partial->dwFlags = (partial->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    }
  }
  if (partial) impl_->Deliver(partial);
  return MMSYSERR_NOERROR;
}

MMRESULT WaveIn::Reset(std::vector<WAVEHDR*>* returned) {
  impl_->StopThread();
  std::lock_guard lock(impl_->mutex);
  std::vector<WAVEHDR*> all = std::move(impl_->undelivered);
  impl_->undelivered.clear();
  for (WAVEHDR* header : impl_->queue) {
    header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    all.push_back(header);
  }
  impl_->queue.clear();
  if (returned) {
    returned->insert(returned->end(), all.begin(), all.end());
  }
  return MMSYSERR_NOERROR;
}

uint64_t WaveIn::OverrunCount() const { return impl_->overruns.load(); }
uint64_t WaveIn::ReopenCount() const { return impl_->reopens.load(); }

void WaveIn::InjectReadFailure(int alsaError) { impl_->injectedFailure.store(alsaError); }

}  // namespace platform
