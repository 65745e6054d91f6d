#pragma once
// What the wave-output tests share: the stereo format they open, the cookies that name their
// buffers, and a log of the cookies the device hands back from its thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/WaveOut.h"

namespace platform::waveouttest {

inline const WaveFormat kStereo{2, 44100, 16};

inline void* Cookie(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

// Keeps, from the device thread, the cookies in the order they came back and how often each
// came back; waits for them up to the timeout it was made with.
class ReturnLog {
 public:
  explicit ReturnLog(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  WaveOut::DoneCallback Callback() {
    return [this](void* cookie) {
      std::lock_guard<std::mutex> lk(lock_);
      const int n = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
      ++times_[n];
      cookies_.push_back(n);
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lk(lock_);
    return cv_.wait_for(lk, timeout_, [&] { return cookies_.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(lock_);
    return cookies_.size();
  }
  std::vector<int> Cookies() {
    std::lock_guard<std::mutex> lk(lock_);
    return cookies_;
  }
  std::map<int, int> Times() {
    std::lock_guard<std::mutex> lk(lock_);
    return times_;
  }

 private:
  const std::chrono::milliseconds timeout_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<int> cookies_;
  std::map<int, int> times_;
};

}  // namespace platform::waveouttest
