#include "platform/WaveOut.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// ALSA's own ring stays short: the queue of buffers is the real reserve, and a short ring keeps
// a pause, a reset and the position close to what is heard.
constexpr unsigned kBufferTimeUs = 100'000;
constexpr unsigned kPeriodTimeUs = 25'000;
// While buffers are playing out with nothing left to write, the thread looks at the position
// at least this often to hand finished buffers back.
constexpr int kMaxIdleWaitMs = 20;
// Frames per write: small, so that a device whose writes block until it has room (a plugin
// writing into a pipe) answers a reset or a pause within a few milliseconds.
constexpr snd_pcm_uframes_t kChunkFrames = 256;
// A device whose poll says "ready" without taking data is polled again only after this.
constexpr int kBusyBackoffMs = 2;

// ALSA tells why an open failed only through its error handler ("Unknown PCM default"); the
// return code alone would say "No such file or directory". While this thread opens a device the
// handler keeps what ALSA says for it; what other threads' ALSA calls say meanwhile goes to
// stderr as ALSA's own handler would print it.
thread_local std::string* alsaMessages = nullptr;

void KeepAlsaError(const char* file, int line, const char* function, int err, const char* fmt,
                   ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::string message = text;
  if (err != 0) message += std::string(": ") + snd_strerror(err);
  if (alsaMessages == nullptr) {
    std::fprintf(stderr, "ALSA lib %s:%i:(%s) %s\n", file, line, function, message.c_str());
    return;
  }
  if (!alsaMessages->empty()) *alsaMessages += "; ";
  *alsaMessages += message;
}

// Keeps what ALSA says on this thread for as long as it lives, and puts the handler that was
// in place back at its end.
class AlsaErrorCapture {
 public:
  AlsaErrorCapture() : previous_(snd_lib_error) {
    alsaMessages = &messages_;
    snd_lib_error_set_handler(KeepAlsaError);
  }
  ~AlsaErrorCapture() {
    snd_lib_error_set_handler(previous_);
    alsaMessages = nullptr;
  }
  AlsaErrorCapture(const AlsaErrorCapture&) = delete;
  AlsaErrorCapture& operator=(const AlsaErrorCapture&) = delete;

  // What ALSA said, else the text of the code it returned.
  std::string Reason(int err) const {
    if (!messages_.empty()) return messages_;
    return err < 0 ? snd_strerror(err) : "the device refused the playback format";
  }

 private:
  snd_lib_error_handler_t previous_;
  std::string messages_;
};

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

}  // namespace

// Two locks: `lock` guards the queue and the counters and is never held across a call that may
// block; `pcmLock` serialises the calls on the ALSA handle. Every call that changes the device
// (write, drop, prepare, recover) is made by the device thread; the API only changes state and
// wakes it, so Pause, Reset and the position query never wait for a write that blocks (a
// plugin writing into a pipe blocks inside snd_pcm_writei).
struct WaveOut::Impl {
  struct Entry {
    const uint8_t* data = nullptr;
    uint64_t begin = 0;  // stream bytes since the last reset
    uint64_t end = 0;
    void* cookie = nullptr;
  };

  PcmHandle pcm;
  int wakeFd = -1;
  std::thread thread;
  DoneCallback done;
  uint32_t frameBytes = 4;
  uint32_t bytesPerMs = 176;
  snd_pcm_uframes_t chunkFrames = 1024;

  mutable std::mutex pcmLock;

  mutable std::mutex lock;
  std::deque<Entry> queue;      // queued and not yet played, in order
  std::vector<void*> finished;  // to be handed back, in order
  uint64_t queuedForHandBack = 0;  // buffers ever put on `finished`
  uint64_t handedBack = 0;         // buffers whose callback has returned
  std::condition_variable handedBackChanged;
  uint64_t appended = 0;        // bytes queued since the last reset
  uint64_t written = 0;         // bytes given to ALSA since the last reset
  uint64_t generation = 0;      // counts resets: a write begun before one counts for nothing
  bool resetPending = false;    // ALSA still holds audio from before the last reset
  bool paused = true;
  bool pauseApplied = true;     // ALSA has been emptied for the current pause
  bool closing = false;
  bool failed = false;          // the device went away: writes fail from now on
  std::string error;            // why the device failed (or, before an open, why that failed)
  uint64_t underruns = 0;
  // The position last worked out, for a query that finds the handle busy.
  mutable std::atomic<uint64_t> lastPlayed{0};

  void Wake() const {
    const uint64_t one = 1;
    ssize_t ignored = write(wakeFd, &one, sizeof one);
    (void)ignored;
  }

  // Frames ALSA still holds; 0 when it has stopped (everything played). Caller holds pcmLock.
  snd_pcm_sframes_t DelayFrames() const {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm.get(), &delay) < 0 || delay < 0) delay = 0;
    return delay;
  }

  // Written minus what ALSA holds, never less than the last figure since the reset (a look
  // taken between a write and its count would otherwise step back). Caller holds lock.
  uint64_t PlayedFrom(snd_pcm_sframes_t delayFrames) const {
    const uint64_t held = static_cast<uint64_t>(delayFrames) * frameBytes;
    const uint64_t played = std::max(held >= written ? 0 : written - held, lastPlayed.load());
    lastPlayed = played;
    return played;
  }

  // Every queued buffer goes back as done, in order. Caller holds lock.
  void ReturnAll() {
    for (const Entry& e : queue) finished.push_back(e.cookie);
    queuedForHandBack += queue.size();
    queue.clear();
    appended = written = 0;
    lastPlayed = 0;
    ++generation;
  }

  // Device thread, with lk held on entry and exit: runs fn on the handle without the state lock.
  template <typename Fn>
  auto OnHandle(std::unique_lock<std::mutex>& lk, Fn fn) {
    lk.unlock();
    std::unique_lock<std::mutex> handle(pcmLock);
    auto result = fn(pcm.get());
    handle.unlock();
    lk.lock();
    return result;
  }

  // Applies a reset or a pause that the API asked for. True when it did anything.
  bool ApplyRequests(std::unique_lock<std::mutex>& lk) {
    if (resetPending) {
      resetPending = false;
      OnHandle(lk, [](snd_pcm_t* p) { snd_pcm_drop(p); return snd_pcm_prepare(p); });
      return true;
    }
    if (paused && !pauseApplied) {
      // What ALSA still holds is dropped and written again after the restart.
      pauseApplied = true;
      const uint64_t gen = generation;
      const snd_pcm_sframes_t delay = OnHandle(lk, [this](snd_pcm_t* p) {
        const snd_pcm_sframes_t d = DelayFrames();
        snd_pcm_drop(p);
        snd_pcm_prepare(p);
        return d;
      });
      if (gen == generation) written = PlayedFrom(delay);
      return true;
    }
    return false;
  }

  // Hands back every buffer that lies wholly before the played position.
  void CollectUpTo(uint64_t played) {
    while (!queue.empty() && queue.front().end <= played) {
      finished.push_back(queue.front().cookie);
      ++queuedForHandBack;
      queue.pop_front();
    }
  }

  // Writes one piece of the queue if the device takes it, and takes the position with it.
  // Returns frames written, 0 when the device had no room or there was nothing to write.
  snd_pcm_sframes_t WriteOnce(std::unique_lock<std::mutex>& lk) {
    if (paused || failed || written >= appended) return 0;
    auto it = std::find_if(queue.begin(), queue.end(),
                           [this](const Entry& e) { return e.end > written; });
    if (it == queue.end()) return 0;
    const uint8_t* data = it->data + (written - it->begin);
    const snd_pcm_uframes_t frames =
        std::min<snd_pcm_uframes_t>((it->end - written) / frameBytes, chunkFrames);
    const uint64_t gen = generation;
    bool lost = false;
    bool underrun = false;
    std::string lostReason;
    snd_pcm_sframes_t delay = 0;
    const snd_pcm_sframes_t r = OnHandle(lk, [&](snd_pcm_t* p) {
      const snd_pcm_sframes_t n = snd_pcm_writei(p, data, frames);
      if (n == -EAGAIN) return snd_pcm_sframes_t{0};
      if (n < 0) {
        underrun = n == -EPIPE;
        const int recovered = snd_pcm_recover(p, static_cast<int>(n), 1);
        lost = recovered < 0;
        if (lost) lostReason = snd_strerror(recovered);
        return snd_pcm_sframes_t{0};
      }
      delay = DelayFrames();
      return n;
    });
    if (underrun) ++underruns;
    if (lost) {
      // The card went away: what is queued goes back, and the queue takes nothing new, so the
      // feed sees refused writes instead of a silent stall.
      failed = true;
      error = lostReason.empty() ? "the device stopped taking audio" : lostReason;
      ReturnAll();
      return 0;
    }
    if (gen != generation || r <= 0) return r;
    written += static_cast<uint64_t>(r) * frameBytes;
    CollectUpTo(PlayedFrom(delay));
    return r;
  }

  // Looks at the position and hands back what the device has finished.
  void CollectPlayed(std::unique_lock<std::mutex>& lk) {
    if (queue.empty()) return;
    const uint64_t gen = generation;
    const snd_pcm_sframes_t delay = OnHandle(lk, [this](snd_pcm_t*) { return DelayFrames(); });
    if (gen == generation) CollectUpTo(PlayedFrom(delay));
  }

  void Run() {
    std::unique_lock<std::mutex> lk(lock);
    bool busyDevice = false;
    for (;;) {
      if (!finished.empty()) {
        std::vector<void*> ready;
        ready.swap(finished);
        lk.unlock();
        for (void* cookie : ready) done(cookie);
        lk.lock();
        handedBack += ready.size();
        handedBackChanged.notify_all();
        continue;
      }
      if (closing) break;
      if (ApplyRequests(lk)) continue;

      // One piece at a time, so that finished buffers go back and requests are seen between
      // writes even while the device takes everything (or blocks in each write).
      const bool wrote = WriteOnce(lk) > 0;
      if (wrote) {
        busyDevice = false;
        continue;
      }
      if (!failed) CollectPlayed(lk);
      if (!finished.empty() || resetPending || (paused && !pauseApplied) || closing) continue;

      const bool wantRoom = !paused && !failed && written < appended;
      int timeoutMs = -1;
      if (wantRoom) {
        timeoutMs = busyDevice ? kBusyBackoffMs : kMaxIdleWaitMs * 5;
      } else if (!paused && !queue.empty()) {
        const uint64_t played = lastPlayed.load();
        const uint64_t ahead = queue.front().end > played ? queue.front().end - played : 0;
        timeoutMs = static_cast<int>(std::clamp<uint64_t>(ahead / bytesPerMs, 1, kMaxIdleWaitMs));
      }

      std::vector<pollfd> fds;
      fds.push_back(pollfd{wakeFd, POLLIN, 0});
      if (wantRoom && !busyDevice) {
        std::lock_guard<std::mutex> handle(pcmLock);
        const int n = snd_pcm_poll_descriptors_count(pcm.get());
        if (n > 0) {
          fds.resize(1 + n);
          snd_pcm_poll_descriptors(pcm.get(), fds.data() + 1, n);
        }
      }
      lk.unlock();
      const int ready = poll(fds.data(), fds.size(), timeoutMs);
      lk.lock();
      const bool woken = (fds[0].revents & POLLIN) != 0;
      if (woken) {
        uint64_t count;
        ssize_t ignored = read(wakeFd, &count, sizeof count);
        (void)ignored;
      }
      // The device said "ready" but took nothing last round: wait a little instead of spinning.
      busyDevice = wantRoom && ready > 0 && !woken && !wrote && !busyDevice;
    }
  }
};

WaveOut::WaveOut() : impl_(std::make_unique<Impl>()) {}

WaveOut::~WaveOut() { Close(); }

bool WaveOut::Open(const char* device, const WaveFormat& format, DoneCallback done) {
  Close();
  // Why an open fails stays with the closed device for LastError.
  const auto refuse = [this](std::string why) {
    std::lock_guard<std::mutex> lk(impl_->lock);
    impl_->error = std::move(why);
    return false;
  };
  if (format.bitsPerSample != 16 || format.channels < 1 || format.samplesPerSec <= 0) {
    return refuse("only 16-bit audio is played");
  }

  AlsaErrorCapture alsa;
  snd_pcm_t* raw = nullptr;
  const int opened = snd_pcm_open(&raw, device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (opened < 0) return refuse(alsa.Reason(opened));
  PcmHandle pcm(raw);

  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  unsigned bufferTime = kBufferTimeUs;
  unsigned periodTime = kPeriodTimeUs;
  int err = 0;
  const auto fails = [&err](int result) {
    if (result < 0) err = result;
    return result < 0;
  };
  if (fails(snd_pcm_hw_params_any(pcm.get(), hw)) ||
      fails(snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED)) ||
      fails(snd_pcm_hw_params_set_format(pcm.get(), hw, SND_PCM_FORMAT_S16_LE)) ||
      fails(snd_pcm_hw_params_set_channels(pcm.get(), hw, static_cast<unsigned>(format.channels))) ||
      fails(snd_pcm_hw_params_set_rate(pcm.get(), hw, static_cast<unsigned>(format.samplesPerSec),
                                       0))) {
    return refuse("it does not play " + std::to_string(format.channels) + "-channel 16-bit audio at " +
                  std::to_string(format.samplesPerSec) + " Hz (" + alsa.Reason(err) + ")");
  }
  snd_pcm_hw_params_set_buffer_time_near(pcm.get(), hw, &bufferTime, nullptr);
  snd_pcm_hw_params_set_period_time_near(pcm.get(), hw, &periodTime, nullptr);
  if (fails(snd_pcm_hw_params(pcm.get(), hw))) return refuse(alsa.Reason(err));

  snd_pcm_uframes_t bufferFrames = 0;
  snd_pcm_uframes_t periodFrames = 0;
  if (fails(snd_pcm_get_params(pcm.get(), &bufferFrames, &periodFrames))) {
    return refuse(alsa.Reason(err));
  }

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if (fails(snd_pcm_sw_params_current(pcm.get(), sw)) ||
      // Start on the first frame: the whole ring is filled at once from the queue anyway.
      fails(snd_pcm_sw_params_set_start_threshold(pcm.get(), sw, 1)) ||
      fails(snd_pcm_sw_params_set_avail_min(pcm.get(), sw, periodFrames)) ||
      fails(snd_pcm_sw_params(pcm.get(), sw))) {
    return refuse(alsa.Reason(err));
  }
  if (fails(snd_pcm_prepare(pcm.get()))) return refuse(alsa.Reason(err));

  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return refuse(std::string("no event descriptor: ") + std::strerror(errno));

  impl_ = std::make_unique<Impl>();
  impl_->pcm = std::move(pcm);
  impl_->wakeFd = wakeFd;
  impl_->done = std::move(done);
  impl_->frameBytes = static_cast<uint32_t>(format.BlockAlign());
  impl_->bytesPerMs =
      std::max<uint32_t>(1, static_cast<uint32_t>(format.samplesPerSec) * impl_->frameBytes / 1000);
  impl_->chunkFrames = std::clamp<snd_pcm_uframes_t>(periodFrames, 1, kChunkFrames);
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  return true;
}

bool WaveOut::IsOpen() const {
  std::lock_guard<std::mutex> lk(impl_->lock);
  return impl_->pcm != nullptr;
}

void WaveOut::Close() {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> lk(d.lock);
    if (!d.pcm || d.closing) return;
    d.ReturnAll();
    d.closing = true;
    d.Wake();
  }
  // The thread hands back what is left, then ends.
  if (d.thread.joinable()) d.thread.join();
  std::lock_guard<std::mutex> handle(d.pcmLock);
  snd_pcm_drop(d.pcm.get());
  d.pcm.reset();  // the file plugin writes out what it still buffers here
  close(d.wakeFd);
  d.wakeFd = -1;
  d.closing = false;
}

bool WaveOut::Write(const void* data, uint32_t length, void* cookie) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lk(d.lock);
  if (!d.pcm || d.failed || d.closing) return false;
  // Only whole frames are played; a trailing part of a frame is left out.
  const uint64_t bytes = length - length % d.frameBytes;
  Impl::Entry e;
  e.data = static_cast<const uint8_t*>(data);
  e.begin = d.appended;
  e.end = d.appended + bytes;
  e.cookie = cookie;
  d.queue.push_back(e);
  d.appended = e.end;
  d.Wake();
  return true;
}

bool WaveOut::Pause() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lk(d.lock);
  if (!d.pcm) return false;
  if (!d.paused) {
    d.paused = true;
    d.pauseApplied = false;
    d.Wake();
  }
  return true;
}

bool WaveOut::Restart() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lk(d.lock);
  if (!d.pcm) return false;
  d.paused = false;
  d.pauseApplied = true;  // a pause not yet applied has nothing to undo
  d.Wake();
  return true;
}

bool WaveOut::Reset() {
  Impl& d = *impl_;
  std::unique_lock<std::mutex> lk(d.lock);
  if (!d.pcm) return false;
  d.ReturnAll();
  d.resetPending = true;
  // Out of any pause, as waveOutReset leaves the device: the queue is empty, so nothing plays
  // until the next write, and a pause not yet applied has nothing left to hold.
  d.paused = false;
  d.pauseApplied = true;
  d.Wake();
  // Like waveOutReset, every buffer has been handed back when the call returns (the owner may
  // go away right after); the callback itself may reset without waiting for itself.
  if (std::this_thread::get_id() != d.thread.get_id()) {
    const uint64_t target = d.queuedForHandBack;
    d.handedBackChanged.wait(lk, [&] { return d.handedBack >= target || d.closing; });
  }
  return true;
}

uint32_t WaveOut::GetPositionBytes() const {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lk(d.lock);
  if (!d.pcm) return 0;
  // Fresh from ALSA when the handle is free; otherwise the figure of the last look, which the
  // busy device thread has just taken.
  std::unique_lock<std::mutex> handle(d.pcmLock, std::try_to_lock);
  if (!handle.owns_lock() || d.resetPending) return static_cast<uint32_t>(d.lastPlayed.load());
  return static_cast<uint32_t>(d.PlayedFrom(d.DelayFrames()));
}

int WaveOut::QueuedBuffers() const {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lk(d.lock);
  if (!d.pcm) return 0;
  return static_cast<int>(d.queue.size() + (d.queuedForHandBack - d.handedBack));
}

uint64_t WaveOut::Underruns() const {
  std::lock_guard<std::mutex> lk(impl_->lock);
  return impl_->underruns;
}

std::string WaveOut::LastError() const {
  std::lock_guard<std::mutex> lk(impl_->lock);
  return impl_->error;
}

bool WaveOut::Failed() const {
  std::lock_guard<std::mutex> lk(impl_->lock);
  return impl_->failed;
}

}  // namespace platform
