// The service's control endpoint against hostile local clients: slow ones, silent ones, a flood
// of connections, control 128 sent without end. Velcap2 runs as a detached service in a
// temporary archive root; the clients are raw sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "recorder/RecorderService.h"
#include "tests/recorder/RecorderProgramSupport.h"

namespace {

using namespace testsupport;
namespace svc = platform::service;
using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A connection to a Unix socket by path, non-blocking; -1 when it could not be made.
int Connect(const std::string& path) {
  // Non-blocking, so connecting to a socket with a full backlog fails at once instead of hanging
  // the test.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

class ControlEndpointTest : public ::testing::Test {
 protected:
  // The process launched here and the service are tracked apart: launched is the child to be
  // reaped, while service is the pid holding the root's lock, read only once the service reports
  // that it is running.
  void SetUp() override {
    root.Install("Velcap2");
    launched = root.Launch("Velcap2", {"VELMORA2_SERVICE=1"});
    ASSERT_GT(launched, 0);
    ASSERT_TRUE(WaitFor([&] { return State() == svc::SERVICE_RUNNING; }));
    service = root.LockHolder();
  }
  // Finds the processes by program path, so it also works when SetUp failed before the service's
  // pid was known. A test that has already reaped the launched process sets launched to -1 to skip
  // the second wait.
  void TearDown() override {
    for (long pid : ProcessesOf(root.Root() + "/Velcap2")) kill(static_cast<pid_t>(pid), SIGKILL);
    if (launched > 0) WaitExit(launched);
  }
  // A failed query reads as 0, so SetUp can keep polling while the socket does not answer yet.
  uint32_t State() {
    svc::SERVICE_STATUS status;
    return svc::QueryServiceStatus(root.Root(), svc::kRecorderServiceName, &status)
               ? status.dwCurrentState
               : 0;
  }
  std::string Socket() const { return svc::ServiceSocketPath(root.Root(), svc::kRecorderServiceName); }

  // Clients that connect and send one byte of a request every 0.9 s, connecting again when the
  // service drops them, plus clients that connect and send nothing at all.
  void StartSlowClients() {
    for (int k = 0; k < 4; ++k) {
      slowClients.emplace_back([this] {
        int fd = -1;
        while (!stopClients) {
          if (fd < 0) fd = Connect(Socket());
          const char byte = 'V';
          // MSG_NOSIGNAL turns a dropped connection into an error rather than a SIGPIPE that would
          // end the test program. After a drop the client reconnects without waiting; after a
          // failed connect it waits out the 0.9 s first.
          if (fd >= 0 && send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
            close(fd);
            fd = -1;
            continue;
          }
          // The wait is cut into nine slices so that a stop is noticed within about 100 ms.
          for (int i = 0; i < 9 && !stopClients; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (fd >= 0) close(fd);
      });
    }
    // Connections that could not be made are kept as -1 and skipped when closing.
    for (int k = 0; k < 20; ++k) silent.push_back(Connect(Socket()));
  }
  void StopSlowClients() {
    // Must come before the joins, since the client threads loop until they see it.
    stopClients = true;
    for (auto& t : slowClients) t.join();
    slowClients.clear();
    for (int fd : silent) {
      if (fd >= 0) close(fd);
    }
    silent.clear();
  }

  ProgramRoot root;
  pid_t launched = -1;
  long service = 0;
  std::atomic<bool> stopClients{false};
  std::vector<std::thread> slowClients;
  std::vector<int> silent;
};

TEST_F(ControlEndpointTest, SlowClientsHoldUpNeitherAStatusQueryNorTheStopSignal) {
  StartSlowClients();
  // Lets the clients connect first, so that the queries have to compete with them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double slowest = 0.0;
  // With the pauses the 20 queries spread over some two seconds, long enough to meet more than one
  // round of the clients' bytes.
  for (int k = 0; k < 20; ++k) {
    const auto start = Clock::now();
    svc::SERVICE_STATUS status;
    const bool answered = svc::QueryServiceStatus(root.Root(), svc::kRecorderServiceName, &status);
    const double ms = MillisecondsSince(start);
    slowest = std::max(slowest, ms);
    EXPECT_TRUE(answered) << "query " << k << " failed, error " << svc::GetLastError();
    EXPECT_EQ(status.dwCurrentState, svc::SERVICE_RUNNING) << "query " << k;
    // The limit lies below the 0.9 s between two bytes of a slow client.
    EXPECT_LT(ms, 500.0) << "query " << k << " waited for a slow client";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const auto stop = Clock::now();
  // The clients stay connected until the exit has been timed, so the signal has to take effect in
  // spite of them.
  ASSERT_EQ(kill(static_cast<pid_t>(service), SIGTERM), 0);
  // The 20 seconds only bound a hang; the real limit is checked at the end, after the figures are
  // printed.
  ASSERT_TRUE(WaitFor([&] { return !ProcessAlive(service); }, std::chrono::seconds(20)));
  const double stopMs = MillisecondsSince(stop);
  StopSlowClients();
  EXPECT_EQ(WaitExit(launched), 0);
  launched = -1;
  std::printf("[ figures  ] with 4 slow and 20 silent clients: slowest of 20 status queries %.1f ms, "
              "SIGTERM to exit %.1f ms\n",
              slowest, stopMs);
  EXPECT_LT(stopMs, 1000.0) << "SIGTERM took effect late";
}

TEST_F(ControlEndpointTest, AFloodOfConnectionsDoesNotShutOutAQuery) {
  std::vector<int> flood;
  // Connects that fail leave -1 in the list; the others stay open and idle, and the query has to
  // get through behind them.
  for (int k = 0; k < 500; ++k) flood.push_back(Connect(Socket()));
  const auto start = Clock::now();
  svc::SERVICE_STATUS status;
  EXPECT_TRUE(svc::QueryServiceStatus(root.Root(), svc::kRecorderServiceName, &status))
      << "error " << svc::GetLastError();
  const double ms = MillisecondsSince(start);
  std::printf("[ figures  ] status query after 500 idle connections: %.1f ms\n", ms);
  EXPECT_LT(ms, 500.0);
  for (int fd : flood) {
    if (fd >= 0) close(fd);
  }
}

TEST_F(ControlEndpointTest, Control128FromAnyUserStartsOneVolumeControlAtATime) {
  // The volume control's stand-in notes each start and stays open for two seconds.
  const std::string marker = root.Scratch("starts.txt");
  {
    // The inner block closes the script before it can be started, as Linux refuses to execute a
    // file still open for writing.
    std::ofstream script(root.Bin() + "/" + platform::kRecordingVolumeProgram);
    // The line is written before the sleep, so a start is counted at once and not when the program
    // ends.
    script << "#!/bin/sh\necho started >> '" << marker << "'\nsleep 2\n";
  }
  chmod((root.Bin() + "/" + platform::kRecordingVolumeProgram).c_str(), 0755);

  // 300 controls from "nobody", as fast as they are answered.
  const auto countStarts = [&] {
    // A marker file that does not exist yet counts as no starts.
    std::ifstream in(marker);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  // A child process gives up its user, so the test itself keeps the rights it needs for the rest.
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first, because after the user change the process may no longer switch groups.
    // The switch needs privileges: without them the child exits with 3, which the parent reports
    // as a failure. _exit keeps the child from running the test program's own exit handlers.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    int refused = 0;
    for (int k = 0; k < 300; ++k) {
      svc::SERVICE_STATUS status;
      // A control counts as answered even when it opens nothing, so all 300 must succeed although
      // only one start is expected.
      if (!svc::ControlService(root.Root(), svc::kRecorderServiceName, archive::kOpenVolumeControl,
                               &status))
        ++refused;
    }
    _exit(refused == 0 ? 0 : 4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "every control is answered";
  ASSERT_TRUE(WaitFor([&] { return countStarts() >= 1; }));
  // Leaves time for surplus starts to be noted before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(countStarts(), 1) << "300 controls started more than one volume control";

  // Once it has closed and a few seconds have passed, the next control opens it again.
  std::this_thread::sleep_for(recorder::kVolumeControlInterval);
  svc::SERVICE_STATUS after;
  ASSERT_TRUE(svc::ControlService(root.Root(), svc::kRecorderServiceName,
                                  archive::kOpenVolumeControl, &after));
  EXPECT_TRUE(WaitFor([&] { return countStarts() == 2; }, std::chrono::seconds(10)));
}

TEST(ControlClientTest, AServiceThatDoesNotAnswerCostsTheCallerItsTimeoutNotMore) {
  // A socket that accepts connections but never answers, and one whose backlog is full.
  TemporaryDirectory dir;
  const std::string root = dir.Path();
  std::ofstream(root + "/Velcap2") << "#!/bin/sh\n";
  chmod((root + "/Velcap2").c_str(), 0755);
  const std::string path = svc::ServiceSocketPath(root, svc::kRecorderServiceName);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a backlog of 0 Linux still queues one connection, so the first of the four connects below
  // succeeds and the others return -1 at once.
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> queued;
  for (int k = 0; k < 4; ++k) queued.push_back(Connect(path));  // fills the backlog of 0

  // The order matters: the first round needs the backlog full, and its last steps empty it for the
  // second. In both, nothing can accept the query's connection while it waits, because this same
  // thread is inside the query.
  for (const char* what : {"full backlog", "never answers"}) {
    const auto start = Clock::now();
    svc::SERVICE_STATUS status;
    EXPECT_FALSE(svc::QueryServiceStatus(root, svc::kRecorderServiceName, &status)) << what;
    // Both cases must look the same to the caller: a timeout, whether the connection was never
    // taken in or its request never answered.
    EXPECT_EQ(svc::GetLastError(), svc::ERROR_SERVICE_REQUEST_TIMEOUT) << what;
    const double ms = MillisecondsSince(start);
    EXPECT_LT(ms, 3000.0) << what;
    std::printf("[ figures  ] %s: the query gave up after %.0f ms\n", what, ms);
    // Room in the backlog for the second case: the connection is taken, never answered.
    for (int fd : queued) {
      // Closing the clients does not free their places; a connection leaves the backlog only when
      // it is accepted, as below.
      if (fd >= 0) close(fd);
    }
    queued.clear();
    while (true) {
      // The listener is non-blocking, so this fails and ends the loop once the backlog is empty.
      const int taken = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
      if (taken < 0) break;
      queued.push_back(taken);
    }
  }
  // By now the list holds only accepted connections, so no check for -1 is needed.
  for (int fd : queued) close(fd);
  close(listener);
}

}  // namespace
