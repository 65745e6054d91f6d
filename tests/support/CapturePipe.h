#pragma once
// A named pipe as the input of ALSA's file plugin, with the test holding its writing end.
//
// The file plugin reads its input with one read() per period (a tenth of a second, 4,410 frames,
// as the capture asks for) and does not look at how much the read gave: a read that finds the
// pipe short of a period leaves the rest of the period as the buffer held it before, stale audio
// in the capture, and every sample after it lands late. The device takes audio as fast as it
// can, so a writer that only keeps the pipe topped up loses that race whenever a busy machine
// keeps it waiting for longer than the device takes to empty the pipe.
//
// So the pipe never holds part of a tenth. The stream goes in as pieces of whole tenths, each
// written only once the pipe has room for all of it: the kernel then copies the piece in one go
// while it holds the pipe, and no read sees it half there. A device that has read everything
// waits in its read for the next piece, however late that comes, and never reads short. A tenth
// left incomplete at the end of a Write waits for the samples of the next Write, or for Close.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class CapturePipe {
 public:
  // The capture's period: the most a read of the device asks for at once.
  static constexpr size_t kTenthBytes = 4410 * sizeof(int16_t);

  explicit CapturePipe(const std::string& path) : path_(path) {
    mkfifo(path.c_str(), 0644);
    // Read and write: the pipe has a reader from the start, so that neither this open nor the
    // device's waits, and a write never meets a pipe without a reader.
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    fcntl(fd_, F_SETPIPE_SZ, 1 << 20);  // about 11 s of audio, the most an unprivileged user gets
    const int size = fcntl(fd_, F_GETPIPE_SZ);
    capacityPages_ = size > 0 ? static_cast<size_t>(size) / kPage : 0;
  }
  ~CapturePipe() { Close(); }
  CapturePipe(const CapturePipe&) = delete;
  CapturePipe& operator=(const CapturePipe&) = delete;

  const std::string& Path() const { return path_; }

  // Appends the samples to the stream; returns once all of them but an incomplete last tenth
  // are in the pipe. False when the pipe is closed, or when nothing has been read from a full
  // pipe for half a minute (nobody reads it).
  bool Write(const int16_t* samples, size_t count) {
    std::unique_lock lock(mutex_);
    const auto* bytes = reinterpret_cast<const char*>(samples);
    held_.insert(held_.end(), bytes, bytes + count * sizeof(int16_t));
    size_t done = 0;
    const size_t whole = held_.size() - held_.size() % kTenthBytes;
    bool ok = true;
    auto lastProgress = std::chrono::steady_clock::now();
    while (ok && done < whole) {
      const size_t room = fd_ < 0 ? 0 : Room() / kTenthBytes * kTenthBytes;
      const size_t piece = std::min(whole - done, room);
      if (piece > 0) {
        ok = WritePiece(held_.data() + done, piece);
        done += piece;
        lastProgress = std::chrono::steady_clock::now();
        continue;
      }
      ok = fd_ >= 0 && std::chrono::steady_clock::now() - lastProgress < std::chrono::seconds(30);
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
    // (A Close from another thread may have emptied it meanwhile.)
    const auto written = static_cast<std::ptrdiff_t>(std::min(done, held_.size()));
    held_.erase(held_.begin(), held_.begin() + written);
    return ok;
  }

  // The end of the stream: an incomplete last tenth goes in if there is room for it, then the
  // device reads to the end and no longer waits for data. May be called while another thread
  // writes; that Write then fails.
  void Close() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    if (!held_.empty() && held_.size() < kTenthBytes && held_.size() <= Room()) {
      WritePiece(held_.data(), held_.size());
    }
    held_.clear();
    close(fd_);
    fd_ = -1;
  }

 private:
  static constexpr size_t kPage = 4096;

  // Bytes in the pipe that the device has not read yet.
  size_t Unread() const {
    int queued = 0;
    return ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
  }

  // How many bytes a piece may hold so that the kernel takes it without waiting. The pipe
  // counts pages, not bytes: each piece leaves at most one page part filled, and the page the
  // device is reading is part used, so the pieces still in the pipe and that page count as a
  // page each besides the bytes they hold.
  size_t Room() {
    const size_t unread = Unread();
    const uint64_t readUpTo = written_ - unread;
    while (!pieceEnds_.empty() && pieceEnds_.front() <= readUpTo) pieceEnds_.pop_front();
    const size_t used = (unread + kPage - 1) / kPage + pieceEnds_.size() + 1;
    // The new piece may also leave a part-filled page of its own.
    if (used + 1 >= capacityPages_) return 0;
    return (capacityPages_ - used - 1) * kPage;
  }

  bool WritePiece(const char* p, size_t size) {
    size_t left = size;
    while (left > 0) {
      const ssize_t n = write(fd_, p, left);
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    written_ += size;
    pieceEnds_.push_back(written_);
    return true;
  }

  std::string path_;
  std::mutex mutex_;
  int fd_ = -1;
  size_t capacityPages_ = 0;
  uint64_t written_ = 0;            // bytes of the stream written into the pipe
  std::deque<uint64_t> pieceEnds_;  // where the pieces that may still be in the pipe end
  std::vector<char> held_;          // the incomplete tenth not yet written
};

// Feeds a capture pipe at real-time pace, a tenth at a time, while it lives (or until the
// samples run out or the pipe is closed): a source that does not run dry, for as long as a test
// needs one.
class PacedFeeder {
 public:
  PacedFeeder(CapturePipe& pipe, const std::vector<int16_t>& samples) {
    thread_ = std::thread([this, &pipe, &samples] {
      constexpr size_t kTenth = CapturePipe::kTenthBytes / sizeof(int16_t);
      const auto start = std::chrono::steady_clock::now();
      for (size_t tenth = 0; (tenth + 1) * kTenth <= samples.size() && !stop_; ++tenth) {
        std::this_thread::sleep_until(start + tenth * std::chrono::milliseconds(100));
        if (!pipe.Write(samples.data() + tenth * kTenth, kTenth)) break;
      }
    });
  }
  ~PacedFeeder() {
    stop_ = true;
    thread_.join();
  }
  PacedFeeder(const PacedFeeder&) = delete;
  PacedFeeder& operator=(const PacedFeeder&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
