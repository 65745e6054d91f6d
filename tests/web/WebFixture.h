#pragma once
// The web server as its users run it: the program velmora2-web started on 127.0.0.1 with a port
// it picks itself, over a fixture archive written by our own codec, with minute peak files and
// the coarser ones written as the recorder writes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "archive/Loudness.h"
#include "archive/MinuteCodec.h"
#include "archive/PeakFiles.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "tests/support/ArchiveFixture.h"
#include "tests/support/TemporaryDirectory.h"

namespace webtest {

using platform::FILETIME;
constexpr int kRate = archive::kSamplesPerSecond;
constexpr FILETIME kSecond = 10'000'000;
constexpr FILETIME kMinute = 60 * kSecond;

// The fixture's sound: noise whose loudness changes every tenth, so peak entries differ.
inline int16_t Sample(int64_t n) {
  const int64_t tenth = n / 4'410;
  const int level = static_cast<int>((tenth * 37) % 97) + 3;  // 3..99 percent
  return static_cast<int16_t>(testsupport::Signal(n) * level / 100 * 4);
}

// One minute of the fixture: the ring minute it lies in and its stamp.
struct FixtureMinute {
  int minute;
  FILETIME stamp;
};

// Writes each minute's file, its peak entries (minute file, and the ten-minute, hour and day
// files at that minute's place) and its loudness file (one measurement running on over
// consecutive minutes, as the recorder's), stamps it, and publishes `live` as the recorder's position.
// The error, or "" when all was written. Logger N's minute m holds Sample() from
// testsupport::LoggerSignalStart(N) + m × 2,646,000 on.
inline std::string WriteArchiveFiles(const std::string& root,
                                     const std::vector<FixtureMinute>& minutes, int live,
                                     int logger = 1) {
  std::unique_ptr<archive::MinuteEncoder> writer;
  if (Failed(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer))) {
    return "no minute encoder";
  }
  archive::LoudnessMeter meter;
  int previous = -2;
  for (const FixtureMinute& m : minutes) {
    const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(m.minute));
    const bool continues = m.minute == previous + 1;
    if (!continues) meter.Restart();
    previous = m.minute;
    archive::MakeMinuteDirectories(root, logger, p.daySlot, p.hour, true);
    const std::string path = testsupport::MinuteFile(root, m.minute, logger);
    const std::wstring wide = platform::Utf8ToWide(path.c_str());
    if (Failed(writer->SetOutputFilename(wide.c_str())) || Failed(writer->BeginWriting())) {
      return "cannot begin " + path;
    }
    archive::PeakFileWriter peaks;
    peaks.OpenAtStartUp(root, logger, p.daySlot, p.hour, p.minute);
    archive::LoudnessFileWriter loudness;
    if (!loudness.Open(root, logger, p.daySlot, p.hour, p.minute, continues)) {
      return "cannot create the loudness file";
    }
    int64_t n = testsupport::LoggerSignalStart(logger) + int64_t{m.minute} * 60 * kRate;
    for (int s = 0; s < 60; ++s) {
      archive::MediaSamplePtr sample;
      if (Failed(writer->AllocateSample(kRate * 2, &sample))) return "no sample";
      auto* pcm = reinterpret_cast<int16_t*>(sample->GetBuffer());
      for (int i = 0; i < kRate; ++i) pcm[i] = Sample(n++);
      (void)sample->SetLength(kRate * 2);
      if (!peaks.WriteSecond(archive::ComputeTenthEntries(pcm), p.minute * 60 + s)) return "cannot write the peak files";
      if (!loudness.WriteSecond(meter.TakeSecond(pcm))) return "cannot write the loudness file";
      if (Failed(writer->WriteSample(0, uint64_t(s) * kSecond, 0, sample))) return "cannot write " + path;
    }
    peaks.CloseAll();
    if (!loudness.Complete()) return "cannot complete the loudness file";
    loudness.Close();
    if (Failed(writer->EndWriting())) return "cannot end " + path;
    if (!platform::SetCreationTime(path, m.stamp)) return "cannot stamp " + path;
  }
  if (!archive::PublishPosition(root, logger, static_cast<uint32_t>(live))) return "cannot publish";
  return {};
}

inline void WriteArchive(const std::string& root, const std::vector<FixtureMinute>& minutes,
                         int live, int logger = 1) {
  const std::string error = WriteArchiveFiles(root, minutes, live, logger);
  ASSERT_EQ(error, "");
}

// A configuration file for the server in dir; its path.
inline std::string WriteConfig(const std::string& dir, const std::string& text) {
  const std::string path = dir + "/velmora2.conf";
  std::ofstream(path) << text;
  return path;
}

inline std::string BuiltProgram() { return std::string(VELMORA_ROOT_DIR) + "/velmora2-web"; }

// A running velmora2-web; its journal lines (stderr) are read as they come, by a thread of the
// fixture, so that a chatty server never blocks on a full pipe.
class WebProcess {
 public:
  WebProcess() = default;
  ~WebProcess() { Stop(); }
  WebProcess(const WebProcess&) = delete;
  WebProcess& operator=(const WebProcess&) = delete;

  // Starts the program with the arguments and waits (generously) for its "listening" line or
  // its exit. True when it listens; Port() is then the port it chose.
  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err[1], STDERR_FILENO);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      unsetenv("JOURNAL_STREAM");
      std::vector<char*> argv;
      const std::string program = BuiltProgram();
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(err[1]);
    const int fd = err[0];
    reader_ = std::thread([this, fd] {
      char buf[4096];
      for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        journal_.append(buf, static_cast<size_t>(n));
      }
      close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    });
    const std::string mark = "listening on http://127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t at = journal_.find(mark);
        const size_t slash = at == std::string::npos ? at : journal_.find('/', at + mark.size());
        if (slash != std::string::npos) {
          port_ = std::stoi(journal_.substr(at + mark.size(), slash - at - mark.size()));
          return true;
        }
        if (ended_) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for the program to end by itself; its exit status, or -1.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // The journal so far.
  std::string Journal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
  }
  // Waits (generously) until the journal holds text; false when it never came.
  bool WaitForJournal(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Journal().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::string journal_;
  bool ended_ = false;
};

// 100-ns units as an ISO 8601 UTC time for a query.
inline std::string Iso(FILETIME t) {
  const time_t s = static_cast<time_t>(platform::UnixSecondsFromFileTime(t));
  struct tm tm{};
  gmtime_r(&s, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lluZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned long long>(t % kSecond));
  return text;
}

}  // namespace webtest
