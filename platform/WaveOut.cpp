#include "platform/WaveOut.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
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

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

}  // namespace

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

  mutable std::mutex lock;  // guards everything below and every call on pcm
  std::deque<Entry> queue;  // queued and not yet played, in order
  std::vector<void*> finished;  // to be handed back, in order
  uint64_t appended = 0;  // bytes queued since the last reset
  uint64_t written = 0;   // bytes given to ALSA since the last reset
  bool paused = true;
  bool closing = false;
  bool failed = false;  // the device went away: writes fail from now on
  uint64_t underruns = 0;

  void Wake() const {
    const uint64_t one = 1;
    ssize_t ignored = write(wakeFd, &one, sizeof one);
    (void)ignored;
  }

  // Bytes the device has played: written minus what ALSA still holds. Caller holds lock.
  uint64_t PlayedBytes() const {
    if (!pcm) return 0;
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm.get(), &delay) < 0 || delay < 0) delay = 0;  // stopped: all played
    const uint64_t held = static_cast<uint64_t>(delay) * frameBytes;
    return held >= written ? 0 : written - held;
  }

  // Drops what ALSA holds; the device is ready for new writes afterwards. Caller holds lock.
  void DropDevice() {
    snd_pcm_drop(pcm.get());
    snd_pcm_prepare(pcm.get());
  }

  // Every queued buffer goes back as done, in order. Caller holds lock.
  void ReturnAll() {
    for (const Entry& e : queue) finished.push_back(e.cookie);
    queue.clear();
    appended = written = 0;
  }

  // The device cannot be used any more (unplugged card): what is queued goes back, and the
  // queue accepts nothing new, so the feed sees failed writes instead of a silent stall.
  void Fail() {
    failed = true;
    ReturnAll();
  }

  // Writes what the device takes without waiting. True when anything was written.
  bool WriteSome() {
    bool progress = false;
    while (!paused && !failed && written < appended) {
      auto it = std::find_if(queue.begin(), queue.end(),
                             [this](const Entry& e) { return e.end > written; });
      if (it == queue.end()) break;
      const uint64_t offset = written - it->begin;
      const snd_pcm_uframes_t frames =
          std::min<snd_pcm_uframes_t>((it->end - written) / frameBytes, chunkFrames);
      snd_pcm_sframes_t r = snd_pcm_writei(pcm.get(), it->data + offset, frames);
      if (r == -EAGAIN) break;
      if (r < 0) {
        if (r == -EPIPE) ++underruns;
        if (snd_pcm_recover(pcm.get(), static_cast<int>(r), 1) < 0) {
          Fail();
          return true;
        }
        continue;
      }
      written += static_cast<uint64_t>(r) * frameBytes;
      progress = progress || r > 0;
    }
    return progress;
  }

  // Moves every buffer the device has finished to the hand-back list.
  void CollectPlayed() {
    const uint64_t played = PlayedBytes();
    while (!queue.empty() && queue.front().end <= played) {
      finished.push_back(queue.front().cookie);
      queue.pop_front();
    }
  }

  void Run() {
    std::unique_lock<std::mutex> lk(lock);
    bool idleSpin = false;
    for (;;) {
      if (!finished.empty()) {
        std::vector<void*> ready;
        ready.swap(finished);
        lk.unlock();
        for (void* cookie : ready) done(cookie);
        lk.lock();
        continue;
      }
      if (closing) break;

      const bool wrote = WriteSome();
      if (!failed) CollectPlayed();
      if (!finished.empty()) continue;

      const bool wantRoom = !paused && !failed && written < appended;
      int timeoutMs = -1;
      if (wantRoom) {
        // A device whose poll says "ready" without taking data must not make us spin.
        timeoutMs = idleSpin ? 2 : kMaxIdleWaitMs * 5;
      } else if (!paused && !queue.empty()) {
        const uint64_t played = PlayedBytes();
        const uint64_t ahead = queue.front().end > played ? queue.front().end - played : 0;
        timeoutMs = static_cast<int>(std::clamp<uint64_t>(ahead / bytesPerMs, 1, kMaxIdleWaitMs));
      }

      std::vector<pollfd> fds;
      fds.push_back(pollfd{wakeFd, POLLIN, 0});
      if (wantRoom && !idleSpin) {
        const int n = snd_pcm_poll_descriptors_count(pcm.get());
        if (n > 0) {
          fds.resize(1 + n);
          snd_pcm_poll_descriptors(pcm.get(), fds.data() + 1, n);
        }
      }
      lk.unlock();
      const int ready = poll(fds.data(), fds.size(), timeoutMs);
      lk.lock();
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        ssize_t ignored = read(wakeFd, &count, sizeof count);
        (void)ignored;
      }
      // Poll said the device was ready but nothing could be written last round: back off.
      idleSpin = wantRoom && ready > 0 && !(fds[0].revents & POLLIN) && !wrote && !idleSpin;
    }
  }
};

WaveOut::WaveOut() : impl_(std::make_unique<Impl>()) {}

WaveOut::~WaveOut() { Close(); }

bool WaveOut::Open(const char* device, const WaveFormat& format, DoneCallback done) {
  Close();
  if (format.bitsPerSample != 16 || format.channels < 1 || format.samplesPerSec <= 0) return false;

  snd_pcm_t* raw = nullptr;
  if (snd_pcm_open(&raw, device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return false;
  PcmHandle pcm(raw);

  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  unsigned rate = static_cast<unsigned>(format.samplesPerSec);
  unsigned bufferTime = kBufferTimeUs;
  unsigned periodTime = kPeriodTimeUs;
  if (snd_pcm_hw_params_any(pcm.get(), hw) < 0 ||
      snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm.get(), hw, SND_PCM_FORMAT_S16_LE) < 0 ||
      snd_pcm_hw_params_set_channels(pcm.get(), hw, format.channels) < 0 ||
      snd_pcm_hw_params_set_rate(pcm.get(), hw, rate, 0) < 0) {
    return false;
  }
  snd_pcm_hw_params_set_buffer_time_near(pcm.get(), hw, &bufferTime, nullptr);
  snd_pcm_hw_params_set_period_time_near(pcm.get(), hw, &periodTime, nullptr);
  if (snd_pcm_hw_params(pcm.get(), hw) < 0) return false;

  snd_pcm_uframes_t bufferFrames = 0;
  snd_pcm_uframes_t periodFrames = 0;
  if (snd_pcm_get_params(pcm.get(), &bufferFrames, &periodFrames) < 0) return false;

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(pcm.get(), sw) < 0 ||
      // Start on the first frame: the whole ring is filled at once from the queue anyway.
      snd_pcm_sw_params_set_start_threshold(pcm.get(), sw, 1) < 0 ||
      snd_pcm_sw_params_set_avail_min(pcm.get(), sw, periodFrames) < 0 ||
      snd_pcm_sw_params(pcm.get(), sw) < 0) {
    return false;
  }
  if (snd_pcm_prepare(pcm.get()) < 0) return false;

  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return false;

  impl_ = std::make_unique<Impl>();
  impl_->pcm = std::move(pcm);
  impl_->wakeFd = wakeFd;
  impl_->done = std::move(done);
  impl_->frameBytes = static_cast<uint32_t>(format.BlockAlign());
  impl_->bytesPerMs =
      std::max<uint32_t>(1, static_cast<uint32_t>(format.samplesPerSec) * impl_->frameBytes / 1000);
  impl_->chunkFrames = std::max<snd_pcm_uframes_t>(periodFrames, 1);
  impl_->paused = true;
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
    if (!d.pcm) return;
    d.DropDevice();
    d.ReturnAll();
    d.closing = true;
    d.Wake();
  }
  if (d.thread.joinable()) d.thread.join();
  std::lock_guard<std::mutex> lk(d.lock);
  d.pcm.reset();  // the file plugin writes out what it still buffers here
  close(d.wakeFd);
  d.wakeFd = -1;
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
  if (d.paused) return true;
  // What ALSA still holds is dropped and written again after the restart.
  const uint64_t played = d.PlayedBytes();
  d.DropDevice();
  d.written = played;
  d.paused = true;
  d.Wake();
  return true;
}

bool WaveOut::Restart() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lk(d.lock);
  if (!d.pcm) return false;
  d.paused = false;
  d.Wake();
  return true;
}

bool WaveOut::Reset() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lk(d.lock);
  if (!d.pcm) return false;
  d.DropDevice();
  d.ReturnAll();
  d.Wake();
  return true;
}

uint32_t WaveOut::GetPositionBytes() const {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lk(d.lock);
  return static_cast<uint32_t>(d.PlayedBytes());
}

uint64_t WaveOut::Underruns() const {
  std::lock_guard<std::mutex> lk(impl_->lock);
  return impl_->underruns;
}

}  // namespace platform
