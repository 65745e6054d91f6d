#pragma once
// A sound card made of a named pipe: ALSA's file plugin writes what it plays into the pipe, and
// a thread takes it out no faster than a card plays it (176,400 bytes a second, stereo 16-bit
// at 44,100 Hz), so that the file plugin's writes block as a card's would. Time without data
// is not banked: after a silence the card goes on at its pace, it does not catch up.
//
// The reading end is opened first and without blocking, so the device's open of the pipe
// never waits and a device that never opens it never holds the test up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class PacedDrain {
 public:
  static constexpr int64_t kBytesPerSecond = 176'400;

  // Makes the pipe at path (it must not exist) and starts draining it.
  explicit PacedDrain(std::string path) : path_(std::move(path)) {
    made_ = mkfifo(path_.c_str(), 0600) == 0;
    fd_ = made_ ? open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    // About 90 ms: a card's own buffer, not a reservoir.
    if (fd_ >= 0) fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
    thread_ = std::thread([this] { Run(); });
  }
  ~PacedDrain() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
    if (made_) unlink(path_.c_str());
  }
  PacedDrain(const PacedDrain&) = delete;
  PacedDrain& operator=(const PacedDrain&) = delete;

  bool Ready() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  // Bytes the card has taken so far.
  uint64_t Drained() const { return drained_; }

 private:
  static constexpr int kPipeBytes = 16'384;
  // What the card may take at once after a pause in its loop: a few ms of audio.
  static constexpr int64_t kMaxCredit = 4'096;

  void Run() {
    using Clock = std::chrono::steady_clock;
    std::vector<char> buf(kMaxCredit);
    int64_t credit = kMaxCredit;
    auto last = Clock::now();
    while (!stop_) {
      const auto now = Clock::now();
      const double elapsed = std::chrono::duration<double>(now - last).count();
      last = now;
      credit = std::min<int64_t>(kMaxCredit, credit + static_cast<int64_t>(elapsed * kBytesPerSecond));
      if (fd_ >= 0 && credit > 0) {
        const ssize_t n = read(fd_, buf.data(), static_cast<size_t>(credit));
        if (n > 0) {
          credit -= n;
          drained_ += static_cast<uint64_t>(n);
        } else {
          credit = 0;  // an empty card does not bank the time it waits
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::string path_;
  bool made_ = false;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> drained_{0};
};

}  // namespace testsupport
