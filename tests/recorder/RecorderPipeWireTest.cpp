// The recorder on the desktop audio stack: ALSA "default" -> PipeWire, in a private session of
// the test's own (its own XDG_RUNTIME_DIR and D-Bus session bus, pipewire, wireplumber and
// pipewire-pulse started here), a null sink whose monitor is the default source, and a known
// tone played into it with paplay. The recorder records the tone; the sound server is killed
// in the middle of a minute and started again; the recorder comes back by itself and records
// the tone again, at next to no CPU meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/support/CpuUsage.h"

extern char** environ;

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPipeWireAlsaConf = "/usr/share/alsa/alsa.conf.d/50-pipewire.conf";
constexpr const char* kNullSink = "velmora_test_null";

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// What is missing of the stack on this machine; empty when everything is there.
std::string MissingParts() {
  std::string missing;
  for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse", "pactl", "paplay",
                              "dbus-daemon"}) {
    if (!OnPath(program)) missing += std::string(missing.empty() ? "" : ", ") + program;
  }
  if (access(kPipeWireAlsaConf, R_OK) != 0) {
    missing += std::string(missing.empty() ? "" : ", ") + kPipeWireAlsaConf + " (pipewire-alsa)";
  }
  return missing;
}

// A program started with the session's environment, in a process group of its own so that it
// and its children go together.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& output) {
  std::vector<char*> args;
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void KillGroup(pid_t& pid, int signal = SIGKILL) {
  if (pid <= 0) return;
  kill(-pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

// A private PipeWire session: its own runtime directory and session bus; the servers can be
// killed and started again.
class PipeWireSession {
 public:
  explicit PipeWireSession(const std::string& dir) : dir_(dir), runtime_(dir + "/runtime") {
    fs::create_directories(runtime_);
    chmod(runtime_.c_str(), 0700);
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("DBUS_SESSION_BUS", 0) == 0 ||
          entry.rfind("PIPEWIRE_", 0) == 0 || entry.rfind("PULSE_", 0) == 0 ||
          entry.rfind("HOME=", 0) == 0) {
        continue;
      }
      env_.push_back(entry);
    }
    env_.push_back("XDG_RUNTIME_DIR=" + runtime_);
    env_.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_ + "/bus");
    env_.push_back("HOME=" + dir + "/session-home");
    fs::create_directories(dir + "/session-home");
  }
  ~PipeWireSession() {
    StopPlayer();
    StopServers();
    KillGroup(dbus_);
  }

  const std::string& Runtime() const { return runtime_; }
  std::vector<std::string> Environment() const { return env_; }
  std::string Log() const { return dir_ + "/session.log"; }

  // The servers, the null sink as the default source's owner; false when they did not come up.
  bool Start() {
    if (dbus_ < 0) {
      dbus_ = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--address=unix:path=" + runtime_ + "/bus"},
                    env_, Log());
    }
    pipewire_ = Spawn({"pipewire"}, env_, Log());
    if (!WaitFor([&] { return fs::exists(runtime_ + "/pipewire-0"); },
                 std::chrono::seconds(20))) {
      return false;
    }
    wireplumber_ = Spawn({"wireplumber"}, env_, Log());
    pulse_ = Spawn({"pipewire-pulse"}, env_, Log());
    if (!WaitFor([&] { return Run({"pactl", "info"}) == 0; }, std::chrono::seconds(20))) {
      return false;
    }
    if (Run({"pactl", "load-module", "module-null-sink", std::string("sink_name=") + kNullSink}) !=
        0) {
      return false;
    }
    return WaitFor(
        [&] { return Run({"pactl", "set-default-source", std::string(kNullSink) + ".monitor"}) == 0; },
        std::chrono::seconds(20));
  }

  // The sound server goes away at once, as in a crash or a restart under an upgrade.
  void StopServers() {
    KillGroup(pulse_);
    KillGroup(wireplumber_);
    KillGroup(pipewire_);
  }

  // paplay plays the tone into the null sink, again and again.
  void StartPlayer(const std::string& wav) {
    player_ = Spawn({"sh", "-c",
                     "while :; do paplay --device=" + std::string(kNullSink) + " '" + wav +
                         "' || sleep 0.2; done"},
                    env_, Log());
  }
  void StopPlayer() { KillGroup(player_); }

  int Run(const std::vector<std::string>& argv) const {
    const pid_t pid = Spawn(argv, env_, Log());
    if (pid < 0) return -1;
    return WaitExit(pid, std::chrono::seconds(20));
  }

 private:
  std::string dir_, runtime_;
  std::vector<std::string> env_;
  pid_t dbus_ = -1, pipewire_ = -1, wireplumber_ = -1, pulse_ = -1, player_ = -1;
};

// A mono 16-bit WAV file of a 1 kHz tone at half of full scale.
void WriteTone(const std::string& path, int seconds) {
  const uint32_t samples = 44100u * static_cast<uint32_t>(seconds);
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + samples * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(44100);
  u32(88200);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(samples * 2);
  for (uint32_t i = 0; i < samples; ++i) {
    u16(static_cast<uint16_t>(static_cast<int16_t>(
        std::lround(16384.0 * std::sin(6.283185307179586 * 1000.0 * i / 44100.0)))));
  }
}

// Tenths of the archive whose minute peak entries show the tone (silence reads as about 0).
int LoudTenths(const std::string& root) {
  int loud = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root + "/logger1", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".pkm") continue;
    std::ifstream in(it->path(), std::ios::binary);
    char entry[4];
    while (in.read(entry, 4)) loud += static_cast<int8_t>(entry[0]) >= 32;
  }
  return loud;
}

TEST(RecorderPipeWireTest, RecordsThroughPipeWireAndComesBackAfterTheServerRestarts) {
  const std::string missing = MissingParts();
  if (!missing.empty()) GTEST_SKIP() << "the PipeWire stack is not installed: " << missing;

  ProgramRoot root;
  root.Install("Velcap2");
  // The test's own ALSA set-up: "default" is PipeWire, whatever /etc/alsa/conf.d says.
  std::ofstream(root.Home() + "/.asoundrc")
      << "<" << kPipeWireAlsaConf << ">\n"
      << "pcm.!default { type pipewire playback_node \"-1\" capture_node \"-1\" }\n"
      << "ctl.!default { type pipewire }\n";
  const std::string tone = root.Scratch("tone.wav");
  WriteTone(tone, 20);

  PipeWireSession session(root.Scratch("pipewire"));
  ASSERT_TRUE(session.Start()) << testsupport::ReadBytes(session.Log());
  session.StartPlayer(tone);

  std::vector<std::string> env;
  for (const auto& e : session.Environment()) {
    if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0 || e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) {
      env.push_back(e);
    }
  }
  env.push_back("VELMORA2_CAPTURE_PACE=on");  // a real-time source: the pace check stays on
  const std::string log = root.Scratch("recorder.txt");
  const pid_t recorder = root.Launch("Velcap2", env, log);
  ASSERT_GT(recorder, 0);
  const auto stopRecorder = [&] {
    kill(recorder, SIGTERM);
    return WaitExit(recorder, std::chrono::seconds(30));
  };

  // The tone is recorded.
  const bool recording = WaitFor([&] { return LoudTenths(root.Root()) >= 30; },
                                 std::chrono::seconds(30));
  if (!recording) stopRecorder();
  ASSERT_TRUE(recording) << testsupport::ReadBytes(log) << testsupport::ReadBytes(session.Log());

  // Mid-minute, the sound server goes.
  session.StopPlayer();
  session.StopServers();
  const std::string lostLine = "capture device default lost";
  EXPECT_TRUE(WaitFor([&] { return testsupport::ReadBytes(log).find(lostLine) != std::string::npos; },
                      std::chrono::seconds(10)))
      << testsupport::ReadBytes(log);
  const double cpuWhileGone = CpuShareOver(std::chrono::seconds(10), recorder);
  std::printf("recorder CPU while the sound server is gone: %.2f %% of a core\n",
              cpuWhileGone * 100);
  RecordProperty("cpu_percent_while_server_gone", std::to_string(cpuWhileGone * 100));
  EXPECT_LT(cpuWhileGone, 0.05) << "a recorder waiting for its sound server must not spin";

  // The server comes back; within a minute the recorder records the tone again by itself.
  const int loudBefore = LoudTenths(root.Root());
  const auto restart = Clock::now();
  ASSERT_TRUE(session.Start()) << testsupport::ReadBytes(session.Log());
  session.StartPlayer(tone);
  const bool back = WaitFor([&] { return LoudTenths(root.Root()) >= loudBefore + 20; },
                            std::chrono::seconds(60));
  const double recovery = std::chrono::duration<double>(Clock::now() - restart).count();
  std::printf("recorder records the tone again %.1f s after the sound server was started again\n",
              recovery);
  RecordProperty("recovery_seconds", std::to_string(recovery));
  EXPECT_TRUE(back) << "the recorder did not record the tone within a minute of the restart\n"
                    << testsupport::ReadBytes(log);
  EXPECT_NE(testsupport::ReadBytes(log).find("capture device default back after"),
            std::string::npos)
      << testsupport::ReadBytes(log);

  EXPECT_EQ(testsupport::ReadBytes(log).find("faster than real time"), std::string::npos)
      << "a real sound server's pace must pass the pace check: " << testsupport::ReadBytes(log);

  session.StopPlayer();
  EXPECT_EQ(stopRecorder(), 0) << testsupport::ReadBytes(log);
}

}  // namespace
