// A sound card for machines without one: empties the named pipe that ALSA's file plugin plays
// into no faster than a card plays (176,400 bytes a second: 16-bit stereo at 44,100 Hz), so
// that the viewer's playback runs at a desk's pace (the play head moves in real time, a pause
// holds the audio, a selection ends on time), and keeps what was played as a WAV file: each
// time playback starts afresh (the device opens the pipe) the file starts again, holding the
// first minutes of that playing.
//
//   velmora-paced-sink <pipe> <wav file> [minutes kept, default 10]
//
// The pipe is made when missing. Its reading end is opened without blocking and held for the
// sink's whole life, so the viewer's open of the device never waits. SIGTERM or SIGINT ends it
// with the WAV file's sizes written.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 44'100;
constexpr int kChannels = 2;
constexpr int kFrameBytes = kChannels * 2;
constexpr int64_t kBytesPerSecond = int64_t{kRate} * kFrameBytes;  // 176,400
// About 90 ms in the pipe: a card's own buffer, not a reservoir.
constexpr int kPipeBytes = 16'384;
// What the card may take at once after a pause in its loop: a few ms of audio. Time without
// data is not banked: after a silence the card goes on at its pace, it does not catch up.
constexpr int64_t kMaxCredit = 4'096;
constexpr auto kTick = std::chrono::milliseconds(2);
// With no writer the pipe reads as ended; the sink looks again this often.
constexpr auto kIdle = std::chrono::milliseconds(20);
constexpr int kWaveHeaderBytes = 44;

volatile sig_atomic_t stopping = 0;
void OnSignal(int) { stopping = 1; }

void PutLe16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 44-byte RIFF WAVE header of `dataBytes` bytes of 16-bit stereo at 44,100 Hz.
void WaveHeader(uint32_t dataBytes, uint8_t* h) {
  std::memcpy(h, "RIFF", 4);
  PutLe32(h + 4, 36 + dataBytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLe32(h + 16, 16);
  PutLe16(h + 20, 1);  // PCM
  PutLe16(h + 22, kChannels);
  PutLe32(h + 24, kRate);
  PutLe32(h + 28, static_cast<uint32_t>(kBytesPerSecond));
  PutLe16(h + 32, kFrameBytes);
  PutLe16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  PutLe32(h + 40, dataBytes);
}

// The WAV file of the latest playing: started afresh by Begin, sizes kept right as it grows.
class PlayedFile {
 public:
  PlayedFile(std::string path, int64_t limitBytes)
      : path_(std::move(path)), limit_(limitBytes - limitBytes % kFrameBytes) {}
  ~PlayedFile() { Finish(); }

  void Begin() {
    Finish();
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      std::fprintf(stderr, "velmora-paced-sink: cannot write %s: %s\n", path_.c_str(),
                   std::strerror(errno));
      return;
    }
    bytes_ = 0;
    // The audio follows the header; WriteHeader rewrites it in place (pwrite) as it grows.
    uint8_t h[kWaveHeaderBytes];
    WaveHeader(0, h);
    if (write(fd_, h, sizeof h) != static_cast<ssize_t>(sizeof h)) {
      std::fprintf(stderr, "velmora-paced-sink: writing %s failed: %s\n", path_.c_str(),
                   std::strerror(errno));
      close(fd_);
      fd_ = -1;
      return;
    }
    headerBytes_ = 0;
  }
  // Keeps what fits under the limit; the rest of a long playing is taken and not kept.
  void Append(const char* data, int64_t n) {
    if (fd_ < 0 || bytes_ >= limit_) return;
    const int64_t kept = std::min(n, limit_ - bytes_);
    if (write(fd_, data, static_cast<size_t>(kept)) != kept) {
      std::fprintf(stderr, "velmora-paced-sink: writing %s failed: %s\n", path_.c_str(),
                   std::strerror(errno));
      Finish();
      return;
    }
    bytes_ += kept;
    // The sizes about once a second, so the file can be opened while it grows.
    if (bytes_ - headerBytes_ >= kBytesPerSecond || bytes_ >= limit_) WriteHeader();
  }
  void Finish() {
    if (fd_ < 0) return;
    WriteHeader();
    close(fd_);
    fd_ = -1;
  }

 private:
  void WriteHeader() {
    uint8_t h[kWaveHeaderBytes];
    const int64_t whole = bytes_ - bytes_ % kFrameBytes;
    WaveHeader(static_cast<uint32_t>(whole), h);
    if (pwrite(fd_, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return;
    headerBytes_ = bytes_;
  }

  std::string path_;
  int64_t limit_;
  int fd_ = -1;
  int64_t bytes_ = 0;
  int64_t headerBytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: velmora-paced-sink <pipe> <wav file> [minutes kept]\n");
    return 2;
  }
  const std::string pipe = argv[1];
  const int minutes = argc == 4 ? std::atoi(argv[3]) : 10;
  if (minutes <= 0) {
    std::fprintf(stderr, "velmora-paced-sink: minutes kept must be a positive number\n");
    return 2;
  }
  struct stat st;
  if (stat(pipe.c_str(), &st) != 0) {
    if (mkfifo(pipe.c_str(), 0600) != 0) {
      std::fprintf(stderr, "velmora-paced-sink: cannot make the pipe %s: %s\n", pipe.c_str(),
                   std::strerror(errno));
      return 1;
    }
  } else if (!S_ISFIFO(st.st_mode)) {
    std::fprintf(stderr, "velmora-paced-sink: %s is not a named pipe\n", pipe.c_str());
    return 1;
  }
  const int fd = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "velmora-paced-sink: cannot open %s: %s\n", pipe.c_str(),
                 std::strerror(errno));
    return 1;
  }
  fcntl(fd, F_SETPIPE_SZ, kPipeBytes);

  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  PlayedFile played(argv[2], int64_t{minutes} * 60 * kBytesPerSecond);
  std::vector<char> buf(kMaxCredit);
  using Clock = std::chrono::steady_clock;
  int64_t credit = kMaxCredit;
  auto last = Clock::now();
  bool writer = false;  // a device has the pipe open and is playing into it
  while (!stopping) {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - last).count();
    last = now;
    credit = std::min<int64_t>(kMaxCredit, credit + static_cast<int64_t>(elapsed * kBytesPerSecond));
    if (credit <= 0) {
      std::this_thread::sleep_for(kTick);
      continue;
    }
    const ssize_t n = read(fd, buf.data(), static_cast<size_t>(credit));
    if (n > 0) {
      if (!writer) played.Begin();  // a new playing
      writer = true;
      credit -= n;
      played.Append(buf.data(), n);
      std::this_thread::sleep_for(kTick);
    } else if (n == 0) {
      // No writer: the device has closed the pipe (the channel was switched off).
      if (writer) played.Finish();
      writer = false;
      credit = 0;
      std::this_thread::sleep_for(kIdle);
    } else {
      credit = 0;  // an empty card does not bank the time it waits
      std::this_thread::sleep_for(kTick);
    }
  }
  played.Finish();
  close(fd);
  return 0;
}
