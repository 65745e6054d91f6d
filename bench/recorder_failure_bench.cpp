// The recorder's CPU in each failure state, beside its CPU while it records normally, measured in
// the same run: Velcap2 as a program, its CPU from /proc over the same stretch of wall time in
// each state (30 s by default; the first argument gives another length).
//
//   recording     a named pipe fed at real-time pace (88,200 bytes a second): the reference
//   no device     the capture device cannot be opened at start (set up again every 2 s)
//   device gone   the device disappears while recording (opened again every 0.5 s)
//   stalled       the device stops delivering and waits in a read that does not return
//   disk full     the archive (a 2 MB tmpfs, needs root) is full while the audio goes on
//
// Goal: no failure state costs more than recording normally (ratio <= 1).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "bench/BenchSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::Clock;

constexpr size_t kRate = archive::kSamplesPerSecond;
constexpr int kWarmUpSeconds = 4;

// A tone with a slow change of level, so that the encoder has something to do.
std::vector<int16_t> Tone(size_t seconds) {
  std::vector<int16_t> samples(seconds * kRate);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double level = 0.3 + 0.6 * (0.5 + 0.5 * std::sin(i * 2e-5));
    samples[i] = static_cast<int16_t>(level * 20000 * std::sin(i * 2 * M_PI * 440 / kRate));
  }
  return samples;
}

class Pipe {
 public:
  explicit Pipe(const std::string& path) {
    mkfifo(path.c_str(), 0644);
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipe() { Close(); }
  bool Write(const int16_t* samples, size_t count) {
    const auto* p = reinterpret_cast<const char*>(samples);
    size_t left = count * 2;
    while (left > 0) {
      const ssize_t n = write(fd_, p, left);
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Feeds the pipe at real-time pace, a tenth at a time, while it lives.
class Feeder {
 public:
  Feeder(Pipe& pipe, const std::vector<int16_t>& samples) {
    thread_ = std::thread([this, &pipe, &samples] {
      const auto start = Clock::now();
      for (size_t t = 0; (t + 1) * archive::kSamplesPerTenth <= samples.size() && !stop_; ++t) {
        std::this_thread::sleep_until(start + t * std::chrono::milliseconds(100));
        if (!pipe.Write(samples.data() + t * archive::kSamplesPerTenth, archive::kSamplesPerTenth))
          break;
      }
    });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Workspace {
  std::string dir, root, home, archive;
  Workspace() {
    dir = bench::MakeTemporaryDirectory("velmora-failure-bench-");
    if (dir.empty()) std::exit(1);
    root = dir + "/velmora2";
    home = dir + "/home";
    archive = dir + "/archive";
    fs::create_directories(root);
    fs::create_directories(home);
    fs::create_directories(archive);
    fs::copy_file(std::string(VELMORA_ROOT_DIR) + "/Velcap2", root + "/Velcap2");
    std::ofstream(home + "/.asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n"
                                       << "  file \"/dev/null\"\n  infile \"" << Link()
                                       << "\"\n  format \"raw\"\n}\n";
  }
  ~Workspace() {
    umount2(archive.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string Link() const { return home + "/capture.raw"; }
  void Use(const std::string& target) const {
    fs::remove(Link());
    fs::create_symlink(target, Link());
  }
  void Unplug() const { Use(dir + "/no-such-device"); }
  void FreshArchive() const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(archive, ignored)) fs::remove_all(entry, ignored);
  }
};

pid_t StartRecorder(const Workspace& ws) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("HOME=", 0) != 0 && entry.rfind("VELMORA2_", 0) != 0 &&
        entry.rfind("NOTIFY_SOCKET=", 0) != 0) {
      env.push_back(entry);
    }
  }
  env.push_back("HOME=" + ws.home);
  env.push_back("VELMORA2_NO_SYSTEMD=1");
  std::vector<std::string> args = {ws.root + "/Velcap2", "--archive", ws.archive};
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = ws.dir + "/journal.txt";
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void StopRecorder(pid_t pid, Pipe* pipe) {
  kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (pipe) pipe->Close();  // a device waiting in a read of the pipe gets out
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// The recorder's share of one core over `seconds`, after the warm-up.
double Measure(pid_t pid, int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
  const double before = bench::ProcessCpuSeconds(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return (bench::ProcessCpuSeconds(pid) - before) / bench::SecondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  Workspace ws;
  const auto tone = Tone(static_cast<size_t>(seconds + kWarmUpSeconds + 10));
  std::printf("Velcap2's CPU in each state, %d s each after %d s of warm-up:\n", seconds,
              kWarmUpSeconds);

  struct Row {
    const char* state;
    double cpu = -1;  // share of one core; < 0: not measured
    const char* note = "";
  };
  std::vector<Row> rows;

  {  // The reference: recording normally, at real-time pace.
    Pipe pipe(ws.dir + "/normal.fifo");
    ws.Use(ws.dir + "/normal.fifo");
    const pid_t recorder = StartRecorder(ws);
    Feeder feeder(pipe, tone);
    rows.push_back({"recording normally", Measure(recorder, seconds)});
    StopRecorder(recorder, &pipe);
  }
  {  // No device at start.
    ws.FreshArchive();
    ws.Unplug();
    const pid_t recorder = StartRecorder(ws);
    rows.push_back({"no device (set up again every 2 s)", Measure(recorder, seconds)});
    StopRecorder(recorder, nullptr);
  }
  {  // The device goes while recording: it stops delivering, is lost, and cannot be opened.
    ws.FreshArchive();
    Pipe pipe(ws.dir + "/gone.fifo");
    ws.Use(ws.dir + "/gone.fifo");
    const pid_t recorder = StartRecorder(ws);
    pipe.Write(tone.data(), 2 * kRate);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ws.Unplug();
    pipe.Close();  // the open device reads the end of its stream; every open again fails
    rows.push_back({"device gone (opened again every 0.5 s)", Measure(recorder, seconds)});
    StopRecorder(recorder, nullptr);
  }
  {  // Stalled: the device waits in a read that does not return.
    ws.FreshArchive();
    Pipe pipe(ws.dir + "/stalled.fifo");
    ws.Use(ws.dir + "/stalled.fifo");
    const pid_t recorder = StartRecorder(ws);
    pipe.Write(tone.data(), 2 * kRate);
    rows.push_back({"device stalled", Measure(recorder, seconds)});
    StopRecorder(recorder, &pipe);
  }
  {  // Disk full, the audio going on at real-time pace.
    ws.FreshArchive();
    if (mount("tmpfs", ws.archive.c_str(), "tmpfs", 0, "size=2m") != 0) {
      rows.push_back({"disk full", -1, "not measured: mounting a tmpfs needs root"});
    } else {
      Pipe pipe(ws.dir + "/full.fifo");
      ws.Use(ws.dir + "/full.fifo");
      const pid_t recorder = StartRecorder(ws);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      {
        std::ofstream filler(ws.archive + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
      }
      Feeder feeder(pipe, tone);
      rows.push_back({"disk full", Measure(recorder, seconds)});
      StopRecorder(recorder, &pipe);
      umount2(ws.archive.c_str(), MNT_DETACH);
    }
  }

  const double reference = rows.front().cpu;
  std::printf("  %-40s %10s %10s\n", "state", "% of core", "/ normal");
  for (const Row& row : rows) {
    if (row.cpu < 0) {
      std::printf("  %-40s %s\n", row.state, row.note);
      continue;
    }
    std::printf("  %-40s %9.3f%% %10.2f\n", row.state, row.cpu * 100,
                reference > 0 ? row.cpu / reference : 0.0);
  }
  std::printf("  goal: every failure state at or below the cost of recording normally (<= 1.00)\n");
  std::printf("  the recorder's journal of this run:\n");
  std::ifstream journal(ws.dir + "/journal.txt");
  for (std::string line; std::getline(journal, line);) std::printf("    %s\n", line.c_str());
  return 0;
}
