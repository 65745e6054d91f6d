#pragma once
// Running the real programs in a temporary archive root: Velcap2 and Velboot are copied from
// the build's program directory, HOME holds an .asoundrc whose default capture device reads
// "<home>/capture.raw" (a link to a raw file or a named pipe, see CapturePipe).
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "platform/Registry.h"
#include "tests/platform/WaveInCaptureHome.h"
#include "tests/support/CapturePipe.h"
#include "tests/support/TemporaryDirectory.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

// Polls until the condition holds or the time has passed; the condition's last value.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// "JOURNAL_STREAM=DEVICE:INODE" for a program whose stderr goes into the file (made here when
// missing; a program's stderr opened on it with O_TRUNC is the same file): the program writes
// its lines as it does for systemd, each with its priority.
inline std::string JournalStreamFor(const std::string& file) {
  if (!fs::exists(file)) std::ofstream(file) << "";
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return "JOURNAL_STREAM=";
  return "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// systemd's end of the notify protocol: the recorder runs as the service and tells its state.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { close(fd_); }
  bool Bound() const { return bound_; }
  const std::string& Path() const { return path_; }
  // Waits for a notification that starts with the text; the whole notification, or "".
  std::string WaitFor(const std::string& start, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char text[512] = {};
      const ssize_t n = recv(fd_, text, sizeof text - 1, 0);
      const std::string message(text, n > 0 ? static_cast<size_t>(n) : 0);
      seen_ += message + "\n";
      if (message.rfind(start, 0) == 0) return message;
    }
    return "";
  }
  const std::string& Seen() const { return seen_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::string seen_;
};

class ProgramRoot {
 public:
  ProgramRoot() {
    // Other users (the "nobody" client of the tests) must reach the socket in the root.
    chmod(dir_.Path().c_str(), 0755);
    root_ = dir_.Path() + "/velmora2";
    home_ = dir_.Path() + "/home";
    bin_ = dir_.Path() + "/bin";
    fs::create_directories(root_);
    fs::create_directories(home_);
    fs::create_directories(bin_);
    chmod(root_.c_str(), 0755);
    std::ofstream(home_ + "/.asoundrc") << AsoundrcFor(home_ + "/capture.raw");
    Unplug();
  }

  // No program started from this root outlives it, whatever the test did (an assertion that
  // returned early, a program that ignored its stop): a leftover would hold the test runner's
  // output open and keep writing into a removed archive.
  ~ProgramRoot();
  ProgramRoot(const ProgramRoot&) = delete;
  ProgramRoot& operator=(const ProgramRoot&) = delete;

  const std::string& Root() const { return root_; }
  const std::string& Home() const { return home_; }
  const std::string& Bin() const { return bin_; }
  std::string Scratch(const std::string& name) const { return dir_.Path() + "/" + name; }

  void Install(const std::string& program) const {
    fs::copy_file(std::string(VELMORA_ROOT_DIR) + "/" + program, root_ + "/" + program,
                  fs::copy_options::overwrite_existing);
  }

  void UseCapture(const std::string& target) const {
    const std::string link = home_ + "/capture.raw";
    fs::remove(link + ".new");
    fs::create_symlink(target, link + ".new");
    fs::rename(link + ".new", link);
  }
  void Unplug() const { UseCapture(home_ + "/no-such-device"); }

  // The environment of a program started by the tests: HOME for ALSA, PATH with the tests'
  // stand-in programs first, no systemd, the capture's pace check off (the file plugin delivers
  // a minute in milliseconds) unless `extra` sets it.
  std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env;
    const auto givenInExtra = [&extra](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      for (const auto& e : extra) {
        if (e.rfind(name, 0) == 0) return true;
      }
      return false;
    };
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("PATH=", 0) == 0 ||
          entry.rfind("NOTIFY_SOCKET=", 0) == 0 || entry.rfind("VELMORA2_", 0) == 0 ||
          givenInExtra(entry)) {
        continue;
      }
      env.push_back(entry);
    }
    const char* path = getenv("PATH");
    env.push_back("HOME=" + home_);
    env.push_back("PATH=" + bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    env.push_back("VELMORA2_NO_SYSTEMD=1");
    bool paceGiven = false;
    for (const auto& e : extra) paceGiven |= e.rfind("VELMORA2_CAPTURE_PACE=", 0) == 0;
    if (!paceGiven) env.push_back("VELMORA2_CAPTURE_PACE=off");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Starts a program of the root with the arguments given; its stderr goes to the file given,
  // if any.
  pid_t Launch(const std::string& program, const std::vector<std::string>& extraEnv = {},
               const std::string& stderrFile = "", std::vector<std::string> args = {}) const {
    return LaunchFile(root_ + "/" + program, extraEnv, stderrFile, std::move(args));
  }

  // The same for a program of the build's program directory, as an install runs it: the
  // programs in one directory and the archive (this root, given as --archive) in another.
  pid_t LaunchBuilt(const std::string& program, const std::vector<std::string>& extraEnv = {},
                    const std::string& stderrFile = "") {
    const pid_t pid = LaunchFile(std::string(VELMORA_ROOT_DIR) + "/" + program, extraEnv,
                                 stderrFile, {"--archive", root_});
    if (pid > 0) built_.push_back(pid);
    return pid;
  }

  pid_t LaunchFile(std::string path, const std::vector<std::string>& extraEnv,
                   const std::string& stderrFile, std::vector<std::string> args) const {
    std::vector<std::string> env = Environment(extraEnv);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stderrFile.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  std::optional<uint32_t> StoredPosition() const {
    return platform::registry::QueryDword(root_, platform::registry::kLocalMachine,
                                          archive::kPositionKeyLogger1, archive::kPositionValue);
  }

  std::string Minute(int day, int hour, int minute, const char* ext) const {
    return root_ + "/logger1/" + std::to_string(day) + "/" + std::to_string(hour) + "/" +
           std::to_string(minute) + ext;
  }

  // The recorder's process id, as it wrote it into its lock file.
  long LockHolder() const {
    std::ifstream in(root_ + "/Velcap2.lock");
    long pid = 0;
    in >> pid;
    return pid;
  }

 private:
  TemporaryDirectory dir_;
  std::string root_, home_, bin_;
  std::vector<pid_t> built_;  // started by LaunchBuilt: ended with the root
};

// An ALSA file-plugin capture PCM named `name` reading `input` (raw 16-bit mono samples), for
// a home's .asoundrc.
inline std::string FilePluginPcm(const std::string& name, const std::string& input) {
  return "pcm." + name + " {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" +
         input + "\"\n  format \"raw\"\n}\n";
}

// Waits for a child to end: its exit status, or -1 when it did not end in time (it is then
// killed) or was killed by a signal.
inline int WaitExit(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  int status = 0;
  const bool ended = WaitFor(
      [&] {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || r < 0;
      },
      timeout);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A field of /proc/<pid>/stat (1-based as in proc(5)); "" when the process is gone.
inline std::string StatField(long pid, int field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return "";
  std::vector<std::string> fields = {"", "", ""};
  size_t i = close + 2;
  while (i < text.size()) {
    size_t end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return field < static_cast<int>(fields.size()) ? fields[field] : "";
}

// Alive and not a zombie (a detached program's zombie may wait long for a reaper).
inline bool ProcessAlive(long pid) {
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0 && StatField(pid, 3) != "Z";
}

// Stops a recorder whose journal goes into the file given (SIGTERM, as systemd stops it, or the
// signal given) and ends the stream of its capture pipe: the recorder's exit status, as WaitExit
// gives it. The device may be waiting in a read of the pipe, and only the end of the stream lets
// it out; but at the end of its input ALSA's file plugin hands out what its buffer held, as fast
// as it is read, so the stream ends only once the recorder has said that it is stopping. It
// takes in no audio after that.
inline int StopAndEndTheStream(pid_t recorder, CapturePipe& pipe, const std::string& journal,
                               int signal = SIGTERM) {
  kill(recorder, signal);
  WaitFor([&] {
    const std::string text = ReadBytes(journal);
    return text.find("Velcap2: stopping") != std::string::npos ||
           text.find("<6>stopping") != std::string::npos || !ProcessAlive(recorder);
  });
  pipe.Close();
  return WaitExit(recorder);
}

// Processes whose program is the given file.
inline std::vector<long> ProcessesOf(const std::string& program) {
  std::vector<long> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (dirent* e = readdir(proc)) {
    const long pid = std::strtol(e->d_name, nullptr, 10);
    if (pid <= 0) continue;
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe == program && StatField(pid, 3) != "Z") pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

inline ProgramRoot::~ProgramRoot() {
  for (pid_t pid : built_) {
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  for (const char* program : {"Velcap2", "Velboot"}) {
    for (long pid : ProcessesOf(root_ + "/" + program)) {
      kill(static_cast<pid_t>(pid), SIGKILL);
      waitpid(static_cast<pid_t>(pid), nullptr, 0);  // reaps our own children; others are init's
    }
  }
}

}  // namespace testsupport
