#include "platform/WaveIn.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/Journal.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kDefaultDevice = "default";
// The device's own ring: long enough to ride out a stalled recorder thread for a while.
constexpr unsigned kAlsaBufferMicroseconds = 2'000'000;
constexpr unsigned kAlsaPeriodMicroseconds = 100'000;
// How long the thread rests when a device delivers nothing although it woke the thread (a
// capture file at its end, a sound server's descriptor that signals without data).
constexpr milliseconds kIdleRest{20};
constexpr int kPollTimeoutMs = 500;
// How often the stall watch looks at the capture thread.
constexpr milliseconds kWatchInterval{250};
// A device that has delivered steadily this long since it came back ends a run of repeated
// journal lines (their untold count is written then).
constexpr std::chrono::seconds kSteadyAfter{60};
// A suspended device is asked to resume this often, and counts as lost after kStallTimeout.
constexpr milliseconds kResumeRetry{100};

std::mutex& NameMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::string& ConfiguredName() {
  static std::string* name = new std::string(kDefaultDevice);
  return *name;
}

CaptureChannels& ConfiguredChannels() {
  static CaptureChannels channels;
  return channels;
}

std::atomic<int> injectedOpenError{0};
std::atomic<int> injectedOpenTimes{0};

// ALSA prints its errors on stderr by default; a device that is retried every half second
// would fill the service's journal with the same line. The journal lines below say it once.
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

std::string Seconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

// Opens and configures the capture PCM; a negative ALSA error when it cannot. *periodFrames
// receives the period the device settled on, *deviceChannels the channels it delivers (the
// format's, unless inputs are selected).
int OpenPcm(const std::string& name, const WAVEFORMATEX& format, CaptureChannels selection,
            snd_pcm_t** out, snd_pcm_uframes_t* periodFrames, unsigned* deviceChannels) {
  if (injectedOpenTimes.load() > 0 && injectedOpenTimes.fetch_sub(1) > 0) {
    return injectedOpenError.load();
  }
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) return err;
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned rate = format.nSamplesPerSec;
  unsigned bufferTime = kAlsaBufferMicroseconds;
  unsigned periodTime = kAlsaPeriodMicroseconds;
  unsigned channels = selection.Selected() ? selection.last : format.nChannels;
  const auto setChannels = [&] {
    if (!selection.Selected()) return snd_pcm_hw_params_set_channels(pcm, hw, channels);
    if (selection.device >= selection.last) {
      channels = selection.device;
      return snd_pcm_hw_params_set_channels(pcm, hw, channels);
    }
    // The fewest channels the device offers that hold the selected ones.
    const int e = snd_pcm_hw_params_set_channels_min(pcm, hw, &channels);
    return e < 0 ? e : snd_pcm_hw_params_set_channels_first(pcm, hw, &channels);
  };
  if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
      (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
      (err = setChannels()) < 0 ||
      (err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0) {
    snd_pcm_close(pcm);
    return err;
  }
  *deviceChannels = channels;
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

// ALSA's file plugin hands back as many frames as its slave counted, whatever its input file
// gave: at the end of the input (a file at its end, a pipe whose writer has gone) or in a short
// read of a pipe, the frames it did not fill keep what the buffer held before, stale audio that
// comes as fast as it is read. The room of each read is therefore marked with a pattern no
// capture produces; frames that still hold it after the read were never delivered.
constexpr size_t kUndeliveredMinimum = 64;  // frames; a shorter run counts as audio

int16_t UndeliveredMark(size_t sample) {
  return static_cast<int16_t>(static_cast<uint16_t>(0xA5A5u ^ ((sample * 0x9E37u) & 0xFFFFu)));
}

void MarkUndelivered(uint8_t* data, size_t samples) {
  for (size_t i = 0; i < samples; ++i) {
    const int16_t mark = UndeliveredMark(i);
    std::memcpy(data + i * sizeof mark, &mark, sizeof mark);
  }
}

// The frames of a read that the device filled: all of them, but for a run of at least
// kUndeliveredMinimum marked frames at the end.
snd_pcm_uframes_t DeliveredFrames(const uint8_t* data, snd_pcm_uframes_t frames, unsigned channels) {
  snd_pcm_uframes_t delivered = frames;
  while (delivered > 0) {
    bool marked = true;
    for (unsigned c = 0; c < channels && marked; ++c) {
      const size_t sample = (delivered - 1) * channels + c;
      int16_t value;
      std::memcpy(&value, data + sample * sizeof value, sizeof value);
      marked = value == UndeliveredMark(sample);
    }
    if (!marked) break;
    --delivered;
  }
  return frames - delivered >= kUndeliveredMinimum ? delivered : frames;
}

// ALSA's words for a failed open, and what a refused format means with inputs selected.
std::string OpenProblem(int err, CaptureChannels selection) {
  if (err == -EINVAL && selection.Selected()) {
    return std::string(snd_strerror(err)) + " (does the device offer " +
           std::to_string(std::max(selection.last, selection.device)) +
           " channels of 16-bit audio?)";
  }
  return snd_strerror(err);
}

// Errors after which the device is gone until it is opened again.
bool HangUp(int err) {
  switch (-err) {
    case ENODEV:
    case EBADFD:
    case EIO:
    case ENXIO:
    case ENOTTY:
    case ESHUTDOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CaptureDeviceName(uint32_t deviceId) {
  if (deviceId != WAVE_MAPPER && deviceId != 0) return "";
  std::lock_guard lock(NameMutex());
  return ConfiguredName();
}

void SetCaptureDeviceName(const std::string& name) {
  std::lock_guard lock(NameMutex());
  ConfiguredName() = name.empty() ? kDefaultDevice : name;
}

void SetCaptureChannels(CaptureChannels channels) {
  std::lock_guard lock(NameMutex());
  ConfiguredChannels() = channels.first == 0 || channels.last < channels.first
                             ? CaptureChannels{}
                             : channels;
}

CaptureChannels CaptureChannelSelection() {
  std::lock_guard lock(NameMutex());
  return ConfiguredChannels();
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
  // The inputs recorded (none selected: the device delivers the buffers' format) and the
  // channels the device delivers; with a selection each read lands in `scratch` first.
  CaptureChannels selection;
  unsigned deviceChannels = 1;
  std::vector<int16_t> scratch;
  int wakeFd = -1;
  std::thread thread;
  std::thread watch;  // the stall watch

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<WAVEHDR*> queue;         // filled from the front
  std::vector<WAVEHDR*> undelivered;  // full, but the window was gone
  bool started = false;
  bool quit = false;
  uint64_t stopRequests = 0;  // Stop/Reset handshakes with the thread
  uint64_t stopsSeen = 0;

  // The capture thread's state as the stall watch and the status see it (under mutex).
  bool capturing = false;         // open, started, with a buffer to fill
  Clock::time_point lastAudio{};  // last frames read, or the start of this capture
  bool stalled = false;           // the watch found no audio for kStallTimeout
  bool lost = false;              // closed after a failure, to be opened again
  Clock::time_point lostSince{};  // when the audio stopped
  Clock::time_point backSince{};  // when it came back (for kSteadyAfter)
  bool quietRuns = true;          // the repeated lines have been cleared since
  std::string problem;            // why it is not capturing
  std::atomic<int64_t> activity{0};  // the capture thread's last sign of life

  journal::RateLimited lostLog{journal::Priority::kError};
  journal::RateLimited unavailableLog{journal::Priority::kWarning};
  journal::RateLimited backLog{journal::Priority::kInfo};
  journal::RateLimited overrunLog{journal::Priority::kWarning};

  // The pace check: audio credit in frames, refilled by the monotonic clock.
  std::atomic<bool> paceCheck{true};
  double paceCredit = 0;
  Clock::time_point paceRefilled{};
  Clock::time_point lastRead{};  // the last read that brought frames (for overrun losses)
  Clock::time_point nextOpen{};  // the capture thread's next attempt to open a lost device

  std::atomic<int> injectedFailure{0};
  std::atomic<int> injectedFailures{0};
  std::atomic<short> injectedRevents{0};
  std::atomic<int> injectedPolls{0};
  std::atomic<uint64_t> overruns{0};
  std::atomic<uint64_t> reopens{0};
  std::atomic<uint64_t> losses{0};
  std::atomic<uint64_t> refusals{0};

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
  }
  void DrainWake() {
    uint64_t value;
    [[maybe_unused]] ssize_t n = read(wakeFd, &value, sizeof value);
  }
  void Alive() { activity.store(Clock::now().time_since_epoch().count()); }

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
  bool Rest(milliseconds span) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, span, [&] { return quit || !started || stopsSeen < stopRequests; });
    return !quit && started && stopsSeen >= stopRequests;
  }

  void CloseDevice() {
    if (pcm) snd_pcm_close(pcm);
    pcm = nullptr;
  }

  bool PaceAllows(snd_pcm_uframes_t frames, Clock::time_point now);
  // The device is closed and will be opened again; the journal says why (under mutex).
  void LoseLocked(const std::string& reason, Clock::time_point since);
  void Lose(const std::string& reason, Clock::time_point since) {
    std::lock_guard lock(mutex);
    LoseLocked(reason, since);
  }
  bool Reopen();
  bool Resume(Clock::time_point since);
  // The selected inputs of `frames` frames in `scratch`, their mean, into every channel of the
  // buffer's frames at `into`.
  void MixSelected(size_t frames, uint8_t* into) const {
    const unsigned count = selection.last - selection.first + 1;
    for (size_t f = 0; f < frames; ++f) {
      const int16_t* frame = scratch.data() + f * deviceChannels + (selection.first - 1);
      int sum = 0;
      for (unsigned c = 0; c < count; ++c) sum += frame[c];
      const auto mixed = static_cast<int16_t>(sum / static_cast<int>(count));
      for (unsigned c = 0; c < format.nChannels; ++c) {
        std::memcpy(into + (f * format.nChannels + c) * sizeof mixed, &mixed, sizeof mixed);
      }
    }
  }
  void Run();
  void Capture(WAVEHDR* head);
  void Watch();
};

void WaveIn::Impl::LoseLocked(const std::string& reason, Clock::time_point since) {
  if (lost) return;
  lost = true;
  capturing = false;
  lostSince = since;
  problem = reason;
  losses.fetch_add(1);
  lostLog.Report("capture device " + deviceName + " lost: " + reason + "; opening it again every " +
                 std::to_string(kReopenInterval.count()) + " ms");
}

// Accepts frames up to what the monotonic clock allows since the device began.
bool WaveIn::Impl::PaceAllows(snd_pcm_uframes_t frames, Clock::time_point now) {
  if (!paceCheck) return true;
  const double rate = format.nSamplesPerSec;
  const double capacity = rate * static_cast<double>(kPaceAllowance.count());
  const double elapsed = std::chrono::duration<double>(now - paceRefilled).count();
  paceCredit = std::min(capacity, paceCredit + elapsed * rate * (1.0 + kPaceTolerance));
  paceRefilled = now;
  if (static_cast<double>(frames) > paceCredit) return false;
  paceCredit -= static_cast<double>(frames);
  return true;
}

// One attempt to open the device again; true when it is back.
bool WaveIn::Impl::Reopen() {
  snd_pcm_t* reopened = nullptr;
  const int err = OpenPcm(deviceName, format, selection, &reopened, &periodFrames, &deviceChannels);
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex);
  if (err < 0) {
    problem = OpenProblem(err, selection);
    unavailableLog.Report("capture device " + deviceName + " not available: " + problem +
                          "; retrying every " + std::to_string(kReopenInterval.count()) + " ms");
    return false;
  }
  pcm = reopened;
  reopens.fetch_add(1);
  if (lost) {
    backLog.Report("capture device " + deviceName + " back after " + Seconds(now - lostSince) +
                   "; " + Seconds(now - lostSince) +
                   " of audio missing from the minute in progress");
  }
  lost = false;
  stalled = false;
  problem.clear();
  backSince = now;
  quietRuns = false;
  return true;
}

// A suspended device (-ESTRPIPE) is asked to resume; prepared afresh where it cannot. False
// when it does not come back within kStallTimeout.
bool WaveIn::Impl::Resume(Clock::time_point since) {
  while (Clock::now() - since < kStallTimeout) {
    const int err = snd_pcm_resume(pcm);
    if (err == 0) return true;
    if (err != -EAGAIN) return snd_pcm_prepare(pcm) == 0 && snd_pcm_start(pcm) == 0;
    if (!Rest(kResumeRetry)) return true;  // stopping: the loop takes over
  }
  return false;
}

void WaveIn::Impl::Watch() {
  std::unique_lock lock(mutex);
  while (!quit) {
    changed.wait_for(lock, kWatchInterval);
    if (quit) break;
    const Clock::time_point now = Clock::now();
    if (capturing && !stalled && !lost && now - lastAudio >= kStallTimeout) {
      // The capture thread may be held inside the driver (a read that does not return); the
      // loss is told now and the device closed as soon as the thread is out.
      stalled = true;
      LoseLocked("no audio for " + Seconds(now - lastAudio) + " while running", lastAudio);
      Wake();
    }
    // A device that has delivered steadily for a while ends the runs of repeated lines.
    if (!quietRuns && !lost && now - backSince >= kSteadyAfter) {
      quietRuns = true;
      lostLog.Clear("");
      unavailableLog.Clear("");
      backLog.Clear("");
      overrunLog.Clear("");
    }
  }
}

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
        capturing = false;
        Alive();
        changed.wait(lock);
      }
      head = queue.front();
      if (!capturing && pcm && !lost) {
        capturing = true;
        lastAudio = Clock::now();
      }
    }
    Alive();
    DrainWake();

    bool stallFound;
    {
      std::lock_guard lock(mutex);
      stallFound = stalled && pcm != nullptr;
    }
    if (stallFound) {
      CloseDevice();
      running = false;
      nextOpen = Clock::now();
    }

    if (pcm == nullptr) {
      if (Clock::now() < nextOpen) {
        Rest(std::chrono::duration_cast<milliseconds>(nextOpen - Clock::now()) +
             milliseconds(1));
        continue;
      }
      nextOpen = Clock::now() + kReopenInterval;
      if (!Reopen()) continue;
      running = false;
      std::lock_guard lock(mutex);
      capturing = true;
      lastAudio = Clock::now();
    }
    if (!running) {
      if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm);
      running = true;
    }
    Capture(head);
    if (pcm == nullptr) running = false;
  }
}

// One read into the buffer at the front of the queue, straight into its memory.
void WaveIn::Impl::Capture(WAVEHDR* head) {
  const uint32_t frameBytes = format.nBlockAlign;
  const uint32_t room = (head->dwBufferLength - head->dwBytesRecorded) / frameBytes;
  if (room == 0) {
    // A buffer too small for one frame: hand it back as it is.
    {
      std::lock_guard lock(mutex);
      queue.pop_front();
      head->dwFlags = (head->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    }
    Deliver(head);
    return;
  }

  pollfd fds[8];
  int count = snd_pcm_poll_descriptors(pcm, fds, 7);
  if (count < 0) count = 0;
  fds[count] = pollfd{wakeFd, POLLIN, 0};
  unsigned short revents = 0;
  if (injectedPolls.load() > 0 && injectedPolls.fetch_sub(1) > 0) {
    revents = static_cast<unsigned short>(injectedRevents.load());
  } else {
    const int ready = poll(fds, count + 1, kPollTimeoutMs);
    if (ready < 0) {
      if (errno != EINTR) Rest(kIdleRest);
      return;
    }
    if (ready == 0) return;                      // the stall watch counts the time
    if (fds[count].revents & POLLIN) return;     // a stop, a quit or the stall watch
    snd_pcm_poll_descriptors_revents(pcm, fds, count, &revents);
  }
  const Clock::time_point now = Clock::now();
  if ((revents & (POLLHUP | POLLNVAL)) ||
      snd_pcm_state(pcm) == SND_PCM_STATE_DISCONNECTED) {
    CloseDevice();
    Lose("the device hung up", now);
    return;
  }
  // POLLERR alone does not say whether the device is gone; the read below finds out. Without
  // POLLIN the read is still tried: some descriptors wake without saying why, and a read that
  // finds nothing rests before the next wait, so that such a descriptor cannot spin the thread.

  // One period at a time: what a device has ready, and no more than a capture file plugin
  // can be trusted to read whole.
  const snd_pcm_uframes_t want = std::min<snd_pcm_uframes_t>(room, periodFrames);
  const int injected =
      injectedFailures.load() > 0 && injectedFailures.fetch_sub(1) > 0 ? injectedFailure.load() : 0;
  uint8_t* into = head->lpData + head->dwBytesRecorded;
  const bool selecting = selection.Selected();
  const unsigned readChannels = selecting ? deviceChannels : format.nChannels;
  uint8_t* readInto = into;
  if (selecting) {
    scratch.resize(static_cast<size_t>(want) * readChannels);
    readInto = reinterpret_cast<uint8_t*>(scratch.data());
  }
  if (injected == 0) MarkUndelivered(readInto, want * readChannels);
  snd_pcm_sframes_t frames = injected != 0 ? injected : snd_pcm_readi(pcm, readInto, want);
  if (frames == -EAGAIN || frames == 0) {
    // Nothing there (a capture file at its end gives 0): the stall watch counts the time.
    Rest(kIdleRest);
    return;
  }
  if (frames == -EINTR) return;
  if (frames < 0) {
    const int err = static_cast<int>(frames);
    if (err == -EPIPE) {
      // The device's buffer was full and was dropped: what came since the last read is lost.
      overruns.fetch_add(1);
      std::lock_guard lock(mutex);
      overrunLog.Report("capture overrun on " + deviceName + ": about " +
                        Seconds(now - lastRead) + " of audio lost");
      quietRuns = false;
      backSince = now;
    }
    if (err == -ESTRPIPE) {
      if (!Resume(now)) {
        CloseDevice();
        Lose("suspended, and it did not resume", now);
      }
      return;
    }
    if (HangUp(err) || snd_pcm_recover(pcm, err, 1) < 0) {
      CloseDevice();
      Lose(snd_strerror(err), now);
      return;
    }
    snd_pcm_start(pcm);
    // A device that fails again at once (a sound server going away gives overrun after
    // overrun) must not turn the recoveries into a busy loop.
    Rest(kIdleRest);
    return;
  }
  // Frames the device counted but did not fill are no audio: a source that has run dry gives
  // nothing, and the stall watch counts the time (a pipe short of a read keeps what came).
  frames = static_cast<snd_pcm_sframes_t>(
      DeliveredFrames(readInto, static_cast<snd_pcm_uframes_t>(frames), readChannels));
  if (frames == 0) {
    Rest(kIdleRest);
    return;
  }
  if (selecting) MixSelected(static_cast<size_t>(frames), into);
  if (!PaceAllows(static_cast<snd_pcm_uframes_t>(frames), now)) {
    // Audio much faster than the clock (a broken driver, a loopback, a file at its end) would
    // write stale or foreign audio over the ring: the read is dropped and the device reopened.
    refusals.fetch_add(1);
    CloseDevice();
    nextOpen = now + kReopenInterval;
    Lose("it delivers audio faster than real time (more than " +
             std::to_string(kPaceAllowance.count()) +
             " s ahead of the clock); the audio is refused",
         now);
    return;
  }

  {
    std::lock_guard lock(mutex);
    lastRead = now;
    lastAudio = now;
    head->dwBytesRecorded += static_cast<uint32_t>(frames) * frameBytes;
    if (head->dwBytesRecorded + frameBytes <= head->dwBufferLength) return;
    queue.pop_front();
    head->dwFlags = (head->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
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
  if (impl_->watch.joinable()) impl_->watch.join();
  impl_->CloseDevice();
  if (impl_->wakeFd >= 0) close(impl_->wakeFd);
}

MMRESULT WaveIn::Open(std::unique_ptr<WaveIn>* waveIn, uint32_t deviceId,
                      const WAVEFORMATEX& format, HWND callbackWindow, std::string* errorText) {
  if (waveIn == nullptr) return MMSYSERR_INVALPARAM;
  waveIn->reset();
  const std::string name = CaptureDeviceName(deviceId);
  if (name.empty()) {
    if (errorText) *errorText = "no such device identifier";
    return MMSYSERR_BADDEVICEID;
  }
  if (!FormatSupported(format)) {
    if (errorText) *errorText = "the format is not 16-bit PCM";
    return WAVERR_BADFORMAT;
  }
  SilenceAlsa();

  std::unique_ptr<WaveIn> device(new WaveIn());
  Impl& impl = *device->impl_;
  impl.self = device.get();
  impl.deviceName = name;
  impl.format = format;
  impl.window = callbackWindow;
  const char* pace = std::getenv(kPaceCheckVariable);
  impl.paceCheck = pace == nullptr || std::strcmp(pace, "off") != 0;
  impl.paceCredit = format.nSamplesPerSec * static_cast<double>(kPaceAllowance.count());
  impl.paceRefilled = Clock::now();
  impl.lastRead = Clock::now();
  impl.backSince = Clock::now();
  {
    std::lock_guard lock(NameMutex());
    impl.selection = ConfiguredChannels();
  }
  if (int err = OpenPcm(name, format, impl.selection, &impl.pcm, &impl.periodFrames,
                        &impl.deviceChannels);
      err < 0) {
    if (errorText) *errorText = OpenProblem(err, impl.selection);
    return FromAlsaError(err);
  }
  impl.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl.wakeFd < 0) {
    if (errorText) *errorText = std::strerror(errno);
    return MMSYSERR_ERROR;
  }
  impl.Alive();
  impl.thread = std::thread([&impl] { impl.Run(); });
  impl.watch = std::thread([&impl] { impl.Watch(); });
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
uint64_t WaveIn::LostCount() const { return impl_->losses.load(); }
uint64_t WaveIn::RefusedCount() const { return impl_->refusals.load(); }

CaptureStatus WaveIn::Status() const {
  std::lock_guard lock(impl_->mutex);
  CaptureStatus status;
  status.capturing = !impl_->lost;
  status.problem = impl_->problem;
  return status;
}

std::chrono::steady_clock::time_point WaveIn::LastActivity() const {
  return Clock::time_point(Clock::duration(impl_->activity.load()));
}

void WaveIn::SetPaceCheck(bool on) { impl_->paceCheck.store(on); }

void WaveIn::InjectReadFailure(int alsaError, int times) {
  impl_->injectedFailure.store(alsaError);
  impl_->injectedFailures.store(times);
}

void WaveIn::InjectPollEvents(short revents, int times) {
  impl_->injectedRevents.store(revents);
  impl_->injectedPolls.store(times);
  impl_->Wake();
}

void WaveIn::InjectOpenFailure(int alsaError, int times) {
  injectedOpenError.store(alsaError);
  injectedOpenTimes.store(times);
}

}  // namespace platform
