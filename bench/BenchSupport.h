#pragma once
// What the benchmarks share: a temporary directory, wall and CPU clocks, the resident memory of
// a process, runs of the ffmpeg tool as the reference, and a fixture archive of minute files
// written the way the recorder writes them.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "archive/MinuteCodec.h"
#include "platform/BoundedFormat.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "platform/Process.h"

extern char** environ;

namespace bench {

// A step that fails would leave the figures measuring nothing: the run stops, saying so.
inline void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}
inline void Must(HRESULT result, const char* what) {
  if (Failed(result)) {
    std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(result));
    std::exit(1);
  }
}

using Clock = std::chrono::steady_clock;

// A fresh directory "<temp>/<prefix>XXXXXX", or "" when none could be made. The benchmark
// removes it when it is done.
inline std::string MakeTemporaryDirectory(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User plus system CPU seconds so far of RUSAGE_SELF, RUSAGE_THREAD or RUSAGE_CHILDREN (the
// children waited for).
inline double CpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec * 1e-6;
}

// User plus system CPU seconds so far of another process, from /proc/<pid>/stat (0 when it is
// gone).
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t i = text.rfind(')');
  if (i == std::string::npos) return 0;
  std::vector<std::string> fields;
  for (i += 2; i < text.size();) {
    size_t end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  if (fields.size() < 13) return 0;
  // utime and stime, fields 14 and 15 of proc(5), are the 12th and 13th after the name.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Name:  value kB" field of /proc/<pid>/status in kB, -1 when absent; pid 0 is this process.
// "VmRSS" is resident now, "VmHWM" the peak since the start or the last ResetPeakMemory().
inline long StatusKb(const char* field, pid_t pid = 0) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// Lets this process's VmHWM start again from its present resident size.
inline void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// What a run cost: CPU and wall seconds, both -1 when it failed.
struct Cost {
  double cpu = -1;
  double wall = -1;
};

// Runs a program (the ffmpeg tool, found along PATH) with its arguments, without a shell and with
// its standard streams on /dev/null, and waits for it; a failure is an exit status other than 0.
inline Cost RunTool(const std::vector<std::string>& argv) {
  const double before = CpuSeconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  const int status = platform::RunAndWait(argv);
  Cost cost;
  if (status != 0) return cost;
  cost.wall = SecondsSince(start);
  cost.cpu = CpuSeconds(RUSAGE_CHILDREN) - before;
  return cost;
}

// A child program's own cost, from wait4: CPU and wall seconds and peak resident memory; all -1
// when it could not be started or did not exit with status 0.
struct ChildCost {
  double cpu = -1;
  double wall = -1;
  long peakKb = -1;
};

// Runs a program (looked up along PATH) without a shell, its output streams on /dev/null, and
// waits for it.
inline ChildCost RunMeasured(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ChildCost cost;
  pid_t pid = -1;
  const auto start = Clock::now();
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return cost;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return cost;
  }
  cost.wall = SecondsSince(start);
  cost.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
             usage.ru_stime.tv_usec * 1e-6;
  cost.peakKb = usage.ru_maxrss;
  return cost;
}

// The cheaper of two runs by CPU (a failed one never wins).
inline ChildCost Best(const ChildCost& a, const ChildCost& b) {
  if (a.cpu < 0) return b;
  if (b.cpu < 0) return a;
  return b.cpu < a.cpu ? b : a;
}

// Starts a program without waiting: the environment without HOME and JOURNAL_STREAM, plus
// extraEnv; its standard error on stderrFd when that is given. -1 when it could not start.
inline pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                   int stderrFd = -1) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string s = *e;
    if (s.rfind("HOME=", 0) != 0 && s.rfind("JOURNAL_STREAM=", 0) != 0) env.push_back(s);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// "2014-03-01T10:00:00.000Z".
inline std::string IsoUtc(platform::FILETIME t) {
  const time_t s = static_cast<time_t>(platform::UnixSecondsFromFileTime(t));
  struct tm tm{};
  gmtime_r(&s, &tm);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(t % 10'000'000 / 10'000));
  return text;
}

// The p-quantile (0 .. 1) of the values, 0 when there are none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// A programme-like signal at 44,100 samples a second: speech-rate bursts of a wandering tone
// over a quiet bed.
inline int16_t Programme(int64_t n) {
  const double t = static_cast<double>(n) / archive::kSamplesPerSecond;
  const double envelope = 0.25 + 0.75 * std::pow(std::sin(t * 1.7) * std::sin(t * 0.31), 2.0);
  const double tone = std::sin(2 * M_PI * (220 + 80 * std::sin(t * 0.5)) * t) +
                      0.3 * std::sin(2 * M_PI * 1234.5 * t);
  return static_cast<int16_t>(9000 * envelope * tone);
}

// velmora2-web started on a free loopback port. Its journal is read up to the line that names
// the port, and after that read and dropped by `drain`, so that it never blocks on it.
struct WebServerProcess {
  pid_t pid = -1;
  int port = 0;
  std::string journal;  // up to the listening line
  std::thread drain;
};

// False (the journal so far in server.journal) when it did not start listening within 30 s.
inline bool StartWebServer(const std::string& build, const std::string& root,
                           const std::vector<std::string>& extraEnv, WebServerProcess& server) {
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return false;
  server.pid = Spawn({build + "/velmora2/velmora2-web", "--archive", root, "--listen", "127.0.0.1:0"},
                     extraEnv, errPipe[1]);
  close(errPipe[1]);
  for (auto until = Clock::now() + std::chrono::seconds(30);
       server.port == 0 && Clock::now() < until;) {
    char buf[512];
    const ssize_t n = read(errPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    server.journal.append(buf, static_cast<size_t>(n));
    const size_t at = server.journal.find("http://127.0.0.1:");
    if (at != std::string::npos && server.journal.find('/', at + 17) != std::string::npos) {
      server.port = std::stoi(server.journal.substr(at + 17));
    }
  }
  server.drain = std::thread([fd = errPipe[0]] {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  });
  return server.pid > 0 && server.port != 0;
}

// The fixture archive's minute 0 starts at 1 March 2014 10:00:00 UTC.
constexpr int64_t kFirstMinuteUnix = 1'393'668'000;

// The path of the minute file at `minute` (an index into the ring) of logger 1 under root.
inline std::string MinuteFile(const std::string& root, int minute) {
  const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  return archive::MinuteFilePath(root, archive::kLoggerNumber, p.daySlot, p.hour, p.minute).Utf8();
}

// A fixture archive as the recorder leaves it: minutes 0 .. minutes - 1, one writer writing them
// one after the other, sixty one-second samples of next() each, every file stamped with its
// minute's start. With progressEvery > 0 a line is printed after each that many files.
template <typename Next>
bool WriteMinuteFiles(const std::string& root, int minutes, Next next, int progressEvery = 0) {
  constexpr int kRate = archive::kSamplesPerSecond;
  std::unique_ptr<archive::MinuteEncoder> writer;
  if (Failed(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer))) {
    return false;
  }
  archive::MediaSamplePtr sample;
  if (Failed(writer->AllocateSample(2 * kRate, &sample))) return false;
  for (int minute = 0; minute < minutes; ++minute) {
    const std::string path = MinuteFile(root, minute);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::wstring wide = platform::Utf8ToWide(path.c_str());
    if (Failed(writer->SetOutputFilename(wide.c_str())) || Failed(writer->BeginWriting())) {
      return false;
    }
    for (int s = 0; s < 60; ++s) {
      auto* pcm = reinterpret_cast<int16_t*>(sample->GetBuffer());
      for (int i = 0; i < kRate; ++i) pcm[i] = next();
      (void)sample->SetLength(2 * kRate);
      if (Failed(writer->WriteSample(0, uint64_t(s) * 10'000'000, 0, sample))) return false;
    }
    if (Failed(writer->EndWriting())) return false;
    if (!platform::SetCreationTime(
            path, platform::FileTimeFromUnix(kFirstMinuteUnix + minute * 60LL, 0))) {
      return false;
    }
    if (progressEvery > 0 && (minute + 1) % progressEvery == 0) {
      std::printf("  written %d of %d minute files\n", minute + 1, minutes);
      std::fflush(stdout);
    }
  }
  return true;
}

}  // namespace bench
