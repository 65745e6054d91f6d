// The viewer as an operator leaves it on a studio PC: the real program under an X server of its
// own (Xvfb), on a fixture archive with an outage and a missing minute, switched on by going to a
// moment with the keyboard (Ctrl+G, a time, Enter) and then left with nothing playing.
// Measured over the same wall time: the viewer's CPU and the X server's, in percent of one core,
// and, when strace is on the machine, the viewer's system calls a second. Reference from the same
// run: the program before Player is switched on.
//
//   bench_viewer_idle [--seconds N] [--keep DIR] [--screenshot FILE.png]
// --keep leaves the archive and the program in DIR (for trying the viewer by hand); --screenshot
// saves the X server's screen once the figures are taken.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "archive/MinuteCodec.h"
#include "archive/PeakFiles.h"
#include "bench/BenchSupport.h"
#include "platform/BoundedFormat.h"
#include "platform/FileStamp.h"
#include "platform/Registry.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = archive::kSamplesPerSecond;
constexpr int kMinutes = 40;      // minutes 0 .. 39 recorded, 40 live
constexpr int kOutageAfter = 19;  // the stamps jump 21 minutes after minute 19
constexpr int kOutageMinutes = 21;
constexpr int kMissing = 30;      // minute 30's file is gone

platform::FILETIME StampOf(int minute) {
  const int shifted = minute > kOutageAfter ? minute + kOutageMinutes : minute;
  return platform::FileTimeFromUnix(bench::kFirstMinuteUnix + shifted * 60LL, 0);
}

// Minute files and the four peak files, as the recorder writes them.
bool WriteArchive(const std::string& root) {
  std::unique_ptr<archive::MinuteEncoder> writer;
  if (Failed(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer))) {
    return false;
  }
  archive::MediaSamplePtr sample;
  if (Failed(writer->AllocateSample(2 * kRate, &sample))) return false;
  archive::PeakFileWriter peaks;
  int64_t n = 0;
  for (int minute = 0; minute < kMinutes; ++minute) {
    const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
    const std::string path = bench::MinuteFile(root, minute);
    fs::create_directories(fs::path(path).parent_path());
    if (minute == 0) {
      peaks.OpenAtStartUp(root, 1, p.daySlot, p.hour, p.minute);
    } else {
      peaks.OpenAtBoundary(root, 1, p.daySlot, p.hour, p.minute);
    }
    const std::wstring wide = platform::Utf8ToWide(path.c_str());
    if (Failed(writer->SetOutputFilename(wide.c_str())) || Failed(writer->BeginWriting())) {
      return false;
    }
    for (int s = 0; s < 60; ++s) {
      auto* pcm = reinterpret_cast<int16_t*>(sample->GetBuffer());
      for (int i = 0; i < kRate; ++i) pcm[i] = bench::Programme(n++);
      (void)sample->SetLength(2 * kRate);
      if (Failed(writer->WriteSample(0, uint64_t(s) * 10'000'000, 0, sample))) return false;
      if (!peaks.WriteSecond(archive::ComputeTenthEntries(pcm), p.minute * 60 + s)) return false;
    }
    if (Failed(writer->EndWriting())) return false;
    if (!platform::SetCreationTime(path, StampOf(minute))) return false;
  }
  peaks.CloseAll();
  fs::remove(bench::MinuteFile(root, kMissing));
  using namespace platform::registry;
  return CreateKey(root, kLocalMachine, archive::kPositionKeyLogger1).opened &&
         SetDword(root, kLocalMachine, archive::kPositionKeyLogger1, archive::kPositionValue,
                  kMinutes);
}

std::string Run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

bool OnPath(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// utime + stime of a process in seconds.
double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int keepFd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  (void)keepFd;
  execvp(args[0], args.data());
  _exit(127);
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct Load {
  double viewer = 0;  // percent of one core
  double server = 0;
};

Load Measure(pid_t viewer, pid_t server, double seconds) {
  const double v0 = ProcessCpu(viewer), s0 = ProcessCpu(server);
  const auto start = bench::Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = bench::SecondsSince(start);
  return {100.0 * (ProcessCpu(viewer) - v0) / wall, 100.0 * (ProcessCpu(server) - s0) / wall};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  std::string keep, screenshot;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds") seconds = std::atof(argv[i + 1]);
    if (option == "--keep") keep = argv[i + 1];
    if (option == "--screenshot") screenshot = argv[i + 1];
  }
  if (!OnPath("Xvfb") || !OnPath("xdotool")) {
    std::printf("viewer idle: Xvfb or xdotool missing, nothing measured\n");
    return 0;
  }
  const std::string dir = keep.empty() ? bench::MakeTemporaryDirectory("velmora-idle-") : keep;
  fs::create_directories(dir);
  for (const char* file : {"Velmora2", "timecall44k1.raw"}) {
    fs::copy_file(fs::path(VELMORA_ROOT_DIR) / file, fs::path(dir) / file,
                  fs::copy_options::overwrite_existing);
  }
  std::printf("viewer idle: writing a %d-minute fixture archive in %s\n", kMinutes, dir.c_str());
  std::fflush(stdout);
  if (!WriteArchive(dir)) {
    std::printf("viewer idle: the fixture archive could not be written\n");
    return 1;
  }

  // An X server of its own, on the display number it picks.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) {
    close(fds[0]);
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
           "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    std::printf("viewer idle: Xvfb did not start\n");
    Stop(server);
    return 1;
  }
  const std::string display = ":" + number;
  const std::string x = "DISPLAY=" + display + " ";

  // The viewer's own sound goes nowhere: ALSA's null device.
  std::ofstream(dir + "/.asoundrc") << "pcm.!default { type null }\n";
  const pid_t viewer = Spawn({dir + "/Velmora2"}, {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb",
                                                  "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/.config"});
  std::string window;
  for (int i = 0; i < 200 && window.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    window = Run(x + "xdotool search --name '^Velmora 2$' 2>/dev/null");
  }
  if (window.empty()) {
    std::printf("viewer idle: no viewer window\n");
    Stop(viewer);
    Stop(server);
    return 1;
  }
  window = window.substr(0, window.find('\n'));
  std::this_thread::sleep_for(2s);
  const Load off = Measure(viewer, server, seconds / 2);

  // Go to a moment after the outage: Ctrl+G, the time, Enter; Player goes on.
  // Without a window manager the focus is given by hand, and again when the dialog has gone.
  Run(x + "xdotool windowfocus --sync " + window + " 2>/dev/null");
  Run(x + "xdotool key ctrl+g");
  std::this_thread::sleep_for(1s);
  Run(x + "xdotool type --delay 20 '2014-03-01 10:45:30'");
  Run(x + "xdotool key Return");
  std::this_thread::sleep_for(1s);
  Run(x + "xdotool windowfocus --sync " + window + " 2>/dev/null");
  std::this_thread::sleep_for(2s);
  const Load on = Measure(viewer, server, seconds);
  const bool switchedOn =
      Run(x + "xdotool search --name '^Go To$' 2>/dev/null").empty();  // the dialog has closed

  double calls = -1;
  if (OnPath("strace")) {
    const std::string out = Run("timeout -s INT 10 strace -c -f -p " + std::to_string(viewer) +
                                " 2>&1 >/dev/null");
    // The summary's last line: "100.00  seconds  usecs/call  calls  errors  total".
    const size_t total = out.rfind("total");
    if (total != std::string::npos) {
      const size_t lineStart = out.rfind('\n', total);
      std::istringstream line(out.substr(lineStart == std::string::npos ? 0 : lineStart + 1));
      std::string pct, secs, usecs, count;
      line >> pct >> secs >> usecs >> count;
      calls = std::atof(count.c_str()) / 10.0;
    }
  }

  std::printf("viewer idle, %s of each:\n", "the same wall time");
  std::printf("  Player off           viewer %.2f %% of a core, X server %.2f %%\n", off.viewer,
              off.server);
  std::printf("  Player on, stopped   viewer %.2f %% of a core, X server %.2f %%  (goal < 0.3 %%)%s\n",
              on.viewer, on.server, switchedOn ? "" : "  [the Go To dialog is still open]");
  if (calls >= 0) std::printf("  system calls         %.0f a second (strace, Player on)\n", calls);
  std::printf("  ratio on / off       %.2f\n", off.viewer > 0 ? on.viewer / off.viewer : 0.0);

  if (!screenshot.empty()) {
    Run(x + "import -window root '" + screenshot + "' 2>/dev/null");
    std::printf("  screenshot           %s\n", screenshot.c_str());
  }
  Stop(viewer);
  Stop(server);
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
