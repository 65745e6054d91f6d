// Velcap2 and Velboot as programs in a temporary archive root.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "archive/ArchiveFormat.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/recorder/RecorderTestSupport.h"

namespace {

using namespace testsupport;
namespace svc = platform::service;
namespace fs = std::filesystem;

// Runs Velcap2 and Velboot as real processes and judges them from outside: by the files they
// leave, their exit codes, the service control calls and /proc. A test installs the programs in
// the root, launches them and waits with WaitFor for a visible effect before it checks anything.
// Capture data comes from a raw file or from a pipe that the test feeds, so the lengths of the
// peak files can be worked out from the seconds written. Tests that end a recorder in good order
// also check what its teardown removes and what it leaves.
class RecorderProgramTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, and before the root member is destroyed. Looking processes up
  // by program path also finds the service that Velboot detached, whose pid Launch never returned.
  void TearDown() override {
    // No recorder outlives its test.
    for (long pid : ProcessesOf(root.Root() + "/Velcap2")) kill(static_cast<pid_t>(pid), SIGKILL);
  }

  bool Query(svc::SERVICE_STATUS* status) {
    return svc::QueryServiceStatus(root.Root(), svc::kRecorderServiceName, status);
  }
  // A failed query gives 0 instead of reading the unset struct, so a WaitFor on a particular state
  // just goes on polling.
  uint32_t State() {
    svc::SERVICE_STATUS status;
    return Query(&status) ? status.dwCurrentState : 0;
  }

  // Runs the client as the unprivileged user "nobody": the control's result and error.
  std::pair<bool, uint32_t> ControlAsNobody(uint32_t control) {
    // The error code is set in the child's memory only, so both words travel back through this
    // pipe.
    int report[2];
    if (pipe(report) != 0) return {false, 0};
    // Dropping the user is confined to a child because the test could not become its old user
    // again. It works only when the tests run as root: otherwise the child exits without writing
    // and the caller gets {false, 0}.
    const pid_t child = fork();
    if (child == 0) {
      close(report[0]);
      // The group goes first, because a process that has given up root may no longer change its
      // group.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
      svc::SERVICE_STATUS status;
      uint32_t result[2] = {0, 0};
      result[0] = svc::ControlService(root.Root(), svc::kRecorderServiceName, control, &status);
      result[1] = svc::GetLastError();
      [[maybe_unused]] ssize_t n = write(report[1], result, sizeof result);
      // _exit skips the exit handlers and the buffered output inherited from the test, which would
      // otherwise run or appear twice.
      _exit(0);
    }
    // With this end left open, the read below would never see end of file from a child that exits
    // without writing, and the test would hang.
    close(report[1]);
    uint32_t result[2] = {0, 0};
    const ssize_t n = read(report[0], result, sizeof result);
    close(report[0]);
    waitpid(child, nullptr, 0);
    // A short read counts as failure. An error of 0 then tells a broken helper from a refusal,
    // which carries ERROR_ACCESS_DENIED.
    return {n == sizeof result && result[0] != 0, result[1]};
  }

  // Fresh for each test, since gtest builds a new fixture object every time.
  ProgramRoot root;
};

TEST_F(RecorderProgramTest, PlainProgramRecordsAndSigtermRunsTheTeardown) {
  root.Install("Velcap2");
  // Two full minutes and ten seconds, so that minutes 0 and 1 are completed and minute 2 is still
  // open when the signal arrives.
  const auto signal = TestSignal(130);
  CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  const std::string journal = root.Scratch("journal.txt");
  const pid_t recorder = root.Launch("Velcap2", {}, journal);
  ASSERT_GT(recorder, 0);
  std::thread feeder([&] { pipe.Write(signal.data(), signal.size()); });
  feeder.join();
  ASSERT_TRUE(WaitFor([&] {
    // Position 2 names the minute being recorded. Its peak file holds 10 seconds x 10 tenths x 4
    // bytes = 400 bytes, which shows that the last sample written has been taken in.
    return root.StoredPosition() == 2u &&
           fs::exists(root.Minute(0, 0, 2, ".pkm")) &&
           fs::file_size(root.Minute(0, 0, 2, ".pkm")) == 400;
  })) << "the recorder did not take in the 130 seconds: " << ReadBytes(journal);
  EXPECT_FALSE(fs::exists(root.Root() + "/Velmora2.sock")) << "a plain program is no service";

  EXPECT_EQ(StopAndEndTheStream(recorder, pipe, journal), 0)
      << "SIGTERM closes the window and the loop ends: " << ReadBytes(journal);
  EXPECT_FALSE(fs::exists(root.Minute(0, 0, 2, ".wma"))) << "the unfinished minute is deleted";
  // Minute 1 is compared from sample 2,646,000 of the signal. WMA is lossy, so each second must
  // line up at lag 0 and correlate above 0.9 rather than be equal.
  for (int m = 0; m < 2; ++m) {
    ExpectMinuteMatches(DecodeMinute(root.Minute(0, 0, m, ".wma")),
                        signal.data() + m * kSamplesPerMinute, "minute " + std::to_string(m));
  }
  // Stopping does not move the position on: it still names the deleted minute, where a next run
  // begins.
  EXPECT_EQ(root.StoredPosition(), 2u);
}

TEST_F(RecorderProgramTest, SecondRecorderOfTheSameArchiveExitsTouchingNothing) {
  root.Install("Velcap2");
  // Nothing is written to this pipe, so the first recorder has no audio to add and its files can
  // come to rest.
  CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  const std::string journal = root.Scratch("first.err");
  const pid_t first = root.Launch("Velcap2", {}, journal);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(root.Minute(0, 0, 0, ".wma")); }));
  // Paths with their write times show files added, removed or rewritten. They are sorted because
  // directory iteration has no fixed order.
  const auto listing = [&] {
    std::vector<std::pair<std::string, fs::file_time_type>> entries;
    for (const auto& e : fs::recursive_directory_iterator(root.Root())) {
      entries.emplace_back(e.path().string(), fs::last_write_time(e.path()));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  // The first recorder goes on setting up (peak files, the encoder's header) after its minute
  // file appears; the archive is compared only once it has settled.
  auto before = listing();
  // Two equal listings 100 ms apart count as settled; after 50 rounds, about five seconds, the
  // latest one is used.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = listing();
    if (now == before) break;
    before = std::move(now);
  }

  const std::string errors = root.Scratch("second.err");
  const pid_t second = root.Launch("Velcap2", {}, errors);
  EXPECT_EQ(WaitExit(second, std::chrono::seconds(5)), 2) << "the second recorder exits at once";
  const std::string message = ReadBytes(errors);
  EXPECT_NE(message.find("another recorder"), std::string::npos) << message;
  EXPECT_NE(message.find(std::to_string(first)), std::string::npos) << "names the holder";
  EXPECT_EQ(listing(), before) << "the second recorder touched the archive";
  EXPECT_TRUE(ProcessAlive(first));

  EXPECT_EQ(StopAndEndTheStream(first, pipe, journal, SIGINT), 0)
      << "SIGINT ends a plain program as SIGTERM does: " << ReadBytes(journal);
}

// SIGKILL cannot be caught, so no teardown runs, and whatever is checked here was already written
// in the ordinary course of recording.
TEST_F(RecorderProgramTest, KillNineAtAnyMomentResumesAtTheStoredMinute) {
  root.Install("Velcap2");
  const auto signal = TestSignal(300);
  WriteRaw(root.Scratch("signal.raw"), signal);
  root.UseCapture(root.Scratch("signal.raw"));
  // The fixed seed gives the same sequence of delays, 0 to 39 ms, in every execution of the test.
  std::mt19937 random(20240501);
  // Which minute of the signal each minute file should hold: each run starts the signal
  // from its beginning at the stored minute.
  std::map<uint32_t, uint32_t> signalMinuteOf;
  for (int run = 0; run < 3; ++run) {
    // The first run finds no stored position yet and starts at minute 0.
    const uint32_t start = root.StoredPosition().value_or(0);
    const pid_t recorder = root.Launch("Velcap2");
    ASSERT_TRUE(WaitFor([&] { return root.StoredPosition().value_or(0) >= start + 2; }))
        << "run " << run;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    kill(recorder, SIGKILL);
    // The next recorder may start only when this one is gone, or it would be turned away as the
    // second of its archive.
    WaitExit(recorder);
    const uint32_t stored = root.StoredPosition().value_or(0);
    ASSERT_GE(stored, start + 2);
    // If run 0 ends with position 3, minutes 0 to 2 hold signal minutes 0 to 2. Run 1 then starts
    // at 3, and minute 3 holds signal minute 0 again.
    for (uint32_t m = start; m < stored; ++m) signalMinuteOf[m] = m - start;
    // Every minute before the stored one is complete and readable; only the stored one may be
    // cut short, and the next run records it again.
    for (const auto& [m, s] : signalMinuteOf) {
      // The signal has only five minutes, so a later one has nothing to be compared with. Minutes
      // of earlier runs are decoded again after every run, which shows whether a restart damaged
      // them.
      if (m >= stored || s >= 5) continue;
      ExpectMinuteMatches(DecodeMinute(root.Minute(0, 0, static_cast<int>(m), ".wma")),
                          signal.data() + s * kSamplesPerMinute,
                          "run " + std::to_string(run) + ", minute " + std::to_string(m));
    }
  }
}

TEST_F(RecorderProgramTest, NoSoundCardRecordsNothingUntilOneIsPluggedIn) {
  root.Install("Velcap2");
  root.Unplug();
  const std::string journal = root.Scratch("journal.txt");
  const pid_t recorder = root.Launch("Velcap2", {}, journal);
  // A fixed wait, because a file that must not appear gives no event to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_TRUE(ProcessAlive(recorder)) << "the recorder keeps running without a card";
  EXPECT_FALSE(fs::exists(root.Root() + "/logger1")) << "no archive file without a card";

  CapturePipe pipe(root.Scratch("capture.fifo"));
  const auto signal = TestSignal(3);
  pipe.Write(signal.data(), signal.size());
  root.UseCapture(pipe.Path());
  // Three seconds x 10 tenths x 4 bytes = 120 bytes.
  EXPECT_TRUE(WaitFor([&] {
    return fs::exists(root.Minute(0, 0, 0, ".pkm")) &&
           fs::file_size(root.Minute(0, 0, 0, ".pkm")) == 120;
  })) << "a card plugged in later is recorded without a restart: " << ReadBytes(journal);
  EXPECT_EQ(StopAndEndTheStream(recorder, pipe, journal), 0) << ReadBytes(journal);
}

TEST_F(RecorderProgramTest, UnderSystemdTheNotifyProtocolReportsReadyAndStopping) {
  root.Install("Velcap2");
  CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  const std::string notifyPath = root.Scratch("notify.sock");
  // A datagram socket keeps each notification whole, so a message can be compared as one string.
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notifyPath.c_str());
  // Bound before the launch, because the recorder can only send to a socket that already exists at
  // this path.
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The next notification other than the status line and the watchdog's pings, which are kept.
  std::vector<std::string> statusLines;
  int pings = 0;
  // Gives an empty string after ten seconds without any message, which fails the caller's
  // comparison instead of hanging. Each ping or status line starts the ten seconds anew.
  const auto receive = [&] {
    for (;;) {
      pollfd p{notify, POLLIN, 0};
      if (poll(&p, 1, 10'000) <= 0) return std::string();
      char text[256] = {};
      const ssize_t n = recv(notify, text, sizeof text - 1, 0);
      const std::string message = n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
      if (message.rfind("STATUS=", 0) == 0) {
        statusLines.push_back(message.substr(7));
      } else if (message == "WATCHDOG=1") {
        ++pings;
      } else {
        return message;
      }
    }
  };

  const pid_t recorder = root.Launch("Velcap2", {"NOTIFY_SOCKET=" + notifyPath});
  EXPECT_EQ(receive(), "READY=1");
  // Ready once the channel is set up: the status line already says what it records.
  ASSERT_FALSE(statusLines.empty());
  EXPECT_EQ(statusLines.back(), "Recording from default, minute 0");
  EXPECT_EQ(State(), svc::SERVICE_RUNNING);
  const auto signal = TestSignal(1);
  pipe.Write(signal.data(), signal.size());
  // One second gives 10 peak entries of 4 bytes.
  ASSERT_TRUE(WaitFor([&] {
    return fs::exists(root.Minute(0, 0, 0, ".pkm")) &&
           fs::file_size(root.Minute(0, 0, 0, ".pkm")) == 40;
  })) << "recording under systemd";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a ping or two
  kill(recorder, SIGTERM);  // systemd's stop
  // Pings sent during the sleep are waiting in the socket and are counted by this call before it
  // returns. The stopping notice is due while the pipe is still open.
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_GE(pings, 1) << "the main loop must tell systemd's watchdog that it runs";
  pipe.Close();
  EXPECT_EQ(WaitExit(recorder), 0);
  EXPECT_EQ(State(), svc::SERVICE_STOPPED);
  close(notify);
}

TEST_F(RecorderProgramTest, VelbootStartsOneDetachedServiceThatAnswersControls) {
  root.Install("Velcap2");
  root.Install("Velboot");
  // The volume control's stand-in: notes its arguments and its parent.
  const std::string marker = root.Scratch("volume-control.txt");
  {
    // The inner scope closes the script before it is run; Linux refuses to execute a file that is
    // open for writing.
    std::ofstream script(root.Bin() + "/" + platform::kRecordingVolumeProgram);
    script << "#!/bin/sh\necho \"$@\" > '" << marker << "'\n";
  }
  chmod((root.Bin() + "/" + platform::kRecordingVolumeProgram).c_str(), 0755);
  CapturePipe pipe(root.Scratch("capture.fifo"));
  const auto signal = TestSignal(2);
  pipe.Write(signal.data(), signal.size());
  root.UseCapture(pipe.Path());

  svc::SERVICE_STATUS status;
  ASSERT_TRUE(Query(&status));
  EXPECT_EQ(status.dwCurrentState, svc::SERVICE_STOPPED) << "installed, not running";
  // An installed service that is not running can be queried, but a control sent to it fails with
  // its own error code.
  EXPECT_FALSE(svc::ControlService(root.Root(), svc::kRecorderServiceName,
                                   svc::SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(svc::GetLastError(), svc::ERROR_SERVICE_NOT_ACTIVE);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitExit(root.Launch("Velboot")), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
      << "Velboot returns at once";
  ASSERT_TRUE(WaitFor([&] { return State() == svc::SERVICE_RUNNING; }));
  // The service is no child of the test, so its pid comes from the holder of the archive's lock.
  const long service = root.LockHolder();
  ASSERT_TRUE(ProcessAlive(service));
  // The numbers are fields of /proc/<pid>/stat: 3 is the state, 4 the parent, 6 the session and 7
  // the terminal.
  EXPECT_NE(StatField(service, 6), std::to_string(getsid(0))) << "a session of its own";
  EXPECT_EQ(StatField(service, 7), "0") << "no controlling terminal";
  EXPECT_NE(StatField(service, 4), std::to_string(getpid())) << "not the test's child";
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(service) + "/fd/" + std::to_string(fd)),
              "/dev/null")
        << "standard stream " << fd;
  }

  // A second start changes nothing.
  EXPECT_EQ(WaitExit(root.Launch("Velboot")), 0);
  // Gives a surplus recorder time to show itself. The list must then hold exactly the first pid,
  // so the service was neither doubled nor replaced.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ProcessesOf(root.Root() + "/Velcap2"), std::vector<long>{service});

  // Status and interrogate, from anyone.
  ASSERT_TRUE(svc::ControlService(root.Root(), svc::kRecorderServiceName,
                                  svc::SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwServiceType, svc::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(status.dwCurrentState, svc::SERVICE_RUNNING);
  EXPECT_EQ(status.dwControlsAccepted, svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_SHUTDOWN);
  // Check point and wait hint are zero in a steady state; the stop below sets them to 1 and 5000.
  EXPECT_EQ(status.dwCheckPoint, 0u);
  EXPECT_EQ(status.dwWaitHint, 0u);
  EXPECT_EQ(ControlAsNobody(svc::SERVICE_CONTROL_INTERROGATE), std::make_pair(true, 0u));

  // 128 starts the volume control, not waited for and leaving no zombie; the state stays.
  ASSERT_TRUE(svc::ControlService(root.Root(), svc::kRecorderServiceName,
                                  archive::kOpenVolumeControl, &status));
  EXPECT_EQ(status.dwCurrentState, svc::SERVICE_RUNNING);
  // The shell creates the marker before echo fills it, so the contents are compared and not just
  // the file's existence.
  ASSERT_TRUE(WaitFor([&] { return ReadBytes(marker) == std::string(platform::kRecordingVolumeArgument) + "\n"; }))
      << "the volume control was not started with its argument";
  // Time for the script to end: only a child that has exited can be a zombie.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Names that are not numbers, such as "self", give 0 and are passed over.
    const long pid = std::strtol(e.path().filename().c_str(), nullptr, 10);
    if (pid > 0 && StatField(pid, 4) == std::to_string(service)) {
      EXPECT_NE(StatField(pid, 3), "Z") << "a zombie child of the service";
    }
  }
  EXPECT_EQ(ControlAsNobody(archive::kOpenVolumeControl), std::make_pair(true, 0u))
      << "128 is open to every user";

  // Stop and shutdown only from root or the service's own user.
  EXPECT_EQ(ControlAsNobody(svc::SERVICE_CONTROL_STOP),
            std::make_pair(false, svc::ERROR_ACCESS_DENIED));
  EXPECT_EQ(ControlAsNobody(svc::SERVICE_CONTROL_SHUTDOWN),
            std::make_pair(false, svc::ERROR_ACCESS_DENIED));
  // The refused controls must leave the service running, not merely report an error.
  EXPECT_EQ(State(), svc::SERVICE_RUNNING);

  ASSERT_TRUE(svc::ControlService(root.Root(), svc::kRecorderServiceName,
                                  svc::SERVICE_CONTROL_STOP, &status));
  // The reply describes the stop under way, so it says pending; the stopped state is waited for
  // separately.
  EXPECT_EQ(status.dwCurrentState, svc::SERVICE_STOP_PENDING);
  EXPECT_EQ(status.dwCheckPoint, 1u);
  EXPECT_EQ(status.dwWaitHint, 5000u);
  pipe.Close();
  EXPECT_TRUE(WaitFor([&] { return State() == svc::SERVICE_STOPPED; }));
  // The process must be gone before the files are checked, so that its teardown is certainly over.
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(service); }));
  EXPECT_FALSE(fs::exists(root.Minute(0, 0, 0, ".wma"))) << "the teardown deleted the minute";
  EXPECT_FALSE(fs::exists(root.Root() + "/Velmora2.sock"));
}

}  // namespace
