// Several loggers recording at once: the CPU and memory of 1, 4 and 8 Velcap2 processes (one
// per logger, as the units run them) recording in real time, against as many ffmpeg processes
// doing the same job in the same run (ALSA capture through the same kind of device, encoded to
// WMA at 32 kbit/s, cut into one-minute files).
//
// Each process captures from ALSA's file plugin reading a named pipe of its own that a feeder
// thread here fills at 88,200 bytes a second, a tenth at a time on an absolute schedule: the
// pace of a sound card. After a warm-up, the CPU seconds of every process over the window are
// summed (per cent of one core), and their resident memory (RSS, and PSS: the shared libraries
// counted once across the processes) is read at the end.
//
// Figures: per count, the loggers' CPU and memory, ffmpeg's, and the ratios loggers / ffmpeg.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

constexpr int kWarmUpSeconds = 4;
constexpr int kWindowSeconds = 24;
constexpr size_t kTenthBytes = archive::kSamplesPerTenth * 2;

// One second of two tones, repeated.
std::vector<int16_t> Second(int seed) {
  std::vector<int16_t> samples(archive::kSamplesPerSecond);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / archive::kSamplesPerSecond;
    samples[i] = static_cast<int16_t>(std::lround(9000.0 * std::sin(2 * M_PI * (220.0 + 40 * seed) * t) +
                                                  6000.0 * std::sin(2 * M_PI * 1250.0 * t)));
  }
  return samples;
}

// A paced source per process: its pipe, its device in the shared .asoundrc, its feeder.
class PacedSources {
 public:
  PacedSources(const std::string& dir, int count) {
    std::ofstream asoundrc(dir + "/home/.asoundrc");
    for (int i = 0; i < count; ++i) {
      const std::string fifo = dir + "/source" + std::to_string(i) + ".fifo";
      mkfifo(fifo.c_str(), 0600);
      const int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      bench::Must(fd >= 0, "opening a source pipe");
      fcntl(fd, F_SETPIPE_SZ, 1 << 20);
      fds_.push_back(fd);
      asoundrc << "pcm.source" << i << " {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
               << "  infile \"" << fifo << "\"\n  format \"raw\"\n}\n";
    }
    feeder_ = std::thread([this] {
      std::vector<std::vector<int16_t>> seconds;
      for (size_t i = 0; i < fds_.size(); ++i) seconds.push_back(Second(static_cast<int>(i)));
      const auto start = Clock::now();
      for (size_t tenth = 0; feeding_; ++tenth) {
        for (size_t i = 0; i < fds_.size(); ++i) {
          const auto* p = reinterpret_cast<const char*>(seconds[i].data()) + (tenth % 10) * kTenthBytes;
          if (write(fds_[i], p, kTenthBytes) != static_cast<ssize_t>(kTenthBytes)) return;
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (tenth + 1)));
      }
    });
  }
  ~PacedSources() {
    feeding_ = false;
    feeder_.join();
    for (int fd : fds_) close(fd);
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> feeding_{true};
  std::thread feeder_;
};

struct Figures {
  double cpuPercent = 0;  // of one core, all processes together
  double rssMb = 0;       // summed
  double pssMb = 0;       // summed: shared pages counted once
  int running = 0;        // processes still running at the end (all of them, or the run failed)
};

long SmapsRollupKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

Figures Measure(const std::vector<pid_t>& pids) {
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
  double before = 0;
  for (pid_t pid : pids) before += bench::ProcessCpuSeconds(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(kWindowSeconds));
  Figures f;
  double after = 0;
  for (pid_t pid : pids) {
    after += bench::ProcessCpuSeconds(pid);
    f.rssMb += static_cast<double>(bench::StatusKb("VmRSS", pid)) / 1024.0;
    f.pssMb += static_cast<double>(SmapsRollupKb(pid, "Pss")) / 1024.0;
    f.running += kill(pid, 0) == 0 && bench::StatusKb("VmRSS", pid) > 0;
  }
  f.cpuPercent = 100.0 * (after - before) / bench::SecondsSince(start);
  return f;
}

void StopAll(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) kill(pid, SIGTERM);
}

void ReapAll(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

Figures RunLoggers(const std::string& dir, int count) {
  const std::string root = dir + "/archive";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  std::ofstream config(dir + "/velmora2.conf");
  config << "archive = " << root << "\ndevice = source0\n";
  for (int i = 1; i < count; ++i) config << "[logger " << i + 1 << "]\ndevice = source" << i << "\n";
  config.close();
  PacedSources sources(dir, count);
  std::vector<pid_t> pids;
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (int i = 0; i < count; ++i) {
    pids.push_back(bench::Spawn({std::string(VELMORA_ROOT_DIR) + "/Velcap2", "--config",
                                 dir + "/velmora2.conf", "--logger", std::to_string(i + 1)},
                                {"HOME=" + dir + "/home"}, quiet));
  }
  const Figures f = Measure(pids);
  StopAll(pids);
  ReapAll(pids);  // each ends its minute at once; the feeder still runs until here
  close(quiet);
  return f;
}

Figures RunFfmpeg(const std::string& dir, int count) {
  PacedSources sources(dir, count);
  std::vector<pid_t> pids;
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (int i = 0; i < count; ++i) {
    const std::string out = dir + "/ffmpeg" + std::to_string(i);
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    pids.push_back(bench::Spawn({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "alsa", "-ac",
                                 "1", "-ar", "44100", "-i", "source" + std::to_string(i), "-c:a",
                                 "wmav2", "-b:a", "32k", "-f", "segment", "-segment_time", "60",
                                 out + "/%05d.wma"},
                                {"HOME=" + dir + "/home"}, quiet));
  }
  const Figures f = Measure(pids);
  StopAll(pids);
  ReapAll(pids);
  close(quiet);
  return f;
}

}  // namespace

int main() {
  const std::string dir = bench::MakeTemporaryDirectory("velmora-loggers-bench-");
  bench::Must(!dir.empty(), "making a temporary directory");
  fs::create_directories(dir + "/home");
  std::printf("Loggers recording at once in real time, against as many ffmpeg processes "
              "(ALSA capture -> WMA 32 kbit/s, one-minute files), %d s windows\n",
              kWindowSeconds);
  std::printf("  %-7s  %-28s  %-28s  %s\n", "loggers", "Velcap2: CPU   RSS    PSS",
              "ffmpeg: CPU   RSS    PSS", "ratio CPU  RSS  PSS");
  for (int count : {1, 4, 8}) {
    std::fflush(stdout);
    const Figures ours = RunLoggers(dir, count);
    const Figures theirs = RunFfmpeg(dir, count);
    std::printf("  %-7d  %6.2f %%  %5.1f MB %5.1f MB  %6.2f %%  %5.1f MB %5.1f MB   %5.2f  %4.2f  %4.2f%s\n",
                count, ours.cpuPercent, ours.rssMb, ours.pssMb, theirs.cpuPercent, theirs.rssMb,
                theirs.pssMb, ours.cpuPercent / theirs.cpuPercent, ours.rssMb / theirs.rssMb,
                ours.pssMb / theirs.pssMb,
                ours.running == count && theirs.running == count ? "" : "  [a process ended early]");
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
