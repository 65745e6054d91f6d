/*
 * Exercises the service control layer from both ends within one test process: a dispatcher thread
 * runs a miniature service while the test thread queries and controls it through a socket under a
 * temporary root. The service main and its control handler share namespace globals, and the
 * fixture clears the recorded controls and the stop flag before each test. A program file must be
 * installed under the root before a service counts as existing, and the service flag variable must
 * be set before a dispatcher starts. Further tests cover the mapping between logger numbers and
 * names, and the locks that keep two recorders off one logger's tree.
 */
#include "platform/ServiceControl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace platform::service;
namespace fs = std::filesystem;

// A small service: reports running, notes every control, stops on SERVICE_CONTROL_STOP.
std::mutex mutex;
std::condition_variable changed;
std::vector<uint32_t> controls;
bool stopAsked = false;
// Filled by TestServiceMain before it first reports running; Handler needs it for every status it
// sets.
SERVICE_STATUS_HANDLE handle = 0;

SERVICE_STATUS Status(uint32_t state, uint32_t checkPoint = 0, uint32_t waitHint = 0) {
  return SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, state,
                        SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0, checkPoint,
                        waitHint};
}

// Reports STOP_PENDING before raising stopAsked, all under the mutex. TestServiceMain cannot leave
// its wait until the mutex is free, so its STOPPED report always follows the pending one.
void Handler(uint32_t control) {
  std::lock_guard lock(mutex);
  controls.push_back(control);
  if (control == SERVICE_CONTROL_STOP) {
    EXPECT_TRUE(SetServiceStatus(handle, Status(SERVICE_STOP_PENDING, 1, 5000)));
    stopAsked = true;
    changed.notify_all();
  } else {
    EXPECT_TRUE(SetServiceStatus(handle, Status(SERVICE_RUNNING)));
  }
}

void TestServiceMain() {
  handle = RegisterServiceCtrlHandler("TestService", Handler);
  EXPECT_TRUE(SetServiceStatus(handle, Status(SERVICE_RUNNING)));
  std::unique_lock lock(mutex);
  // The predicate also covers a stop that arrived before this wait began, whose notification would
  // otherwise be missed.
  changed.wait(lock, [] { return stopAsked; });
  EXPECT_TRUE(SetServiceStatus(handle, Status(SERVICE_STOPPED)));
}

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Others need search permission along the path, because one test connects from a child running
    // as uid 65534.
    chmod(dir.Path().c_str(), 0755);
    // A root longer than a socket address can hold: the socket is reached through the
    // directory's descriptor.
    root = dir.Path() + "/" + std::string(120, 'r');
    // The 120 characters of the last component alone exceed the 108 bytes Linux gives sun_path.
    fs::create_directories(root);
    chmod(root.c_str(), 0755);
    controls.clear();
    // The globals outlive a test: a flag left true would let the next TestServiceMain stop as soon
    // as it started.
    stopAsked = false;
  }
  // The presence of this file turns ERROR_SERVICE_DOES_NOT_EXIST into SERVICE_STOPPED. The
  // temporary stream closes at the end of its statement, so the script is complete before it is
  // made executable.
  void InstallProgram() {
    std::ofstream(root + "/" + kRecorderProgramName) << "#!/bin/sh\n";
    chmod((root + "/" + kRecorderProgramName).c_str(), 0755);
  }

  testsupport::TemporaryDirectory dir;
  std::string root;
};

TEST_F(ServiceControlTest, ClientSeesAbsentAndStoppedServices) {
  SERVICE_STATUS status;
  EXPECT_FALSE(QueryServiceStatus(root, kRecorderServiceName, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST) << "no program: no service";
  EXPECT_FALSE(StartService(root, kRecorderServiceName));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  InstallProgram();
  ASSERT_TRUE(QueryServiceStatus(root, kRecorderServiceName, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_FALSE(ControlService(root, kRecorderServiceName, 128, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_FALSE(QueryServiceStatus(root, "OtherService", &status));
}

TEST_F(ServiceControlTest, DispatcherRefusesAProgramNotStartedAsAService) {
  // Both variables are cleared because the test runner may itself have inherited them from a
  // service manager.
  unsetenv(kServiceFlagVariable);
  unsetenv("NOTIFY_SOCKET");
  const SERVICE_TABLE_ENTRY table[] = {{"TestService", TestServiceMain}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcher(root, table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandler("TestService", Handler), 0u);
}

TEST_F(ServiceControlTest, DispatcherAnswersQueriesAndControlsWithPeerChecks) {
  InstallProgram();
  setenv(kServiceFlagVariable, "1", 1);
  const SERVICE_TABLE_ENTRY table[] = {{"TestService", TestServiceMain}, {nullptr, nullptr}};
  std::atomic<bool> returned{false};
  std::thread dispatcher([&] {
    EXPECT_TRUE(StartServiceCtrlDispatcher(root, table));
    returned = true;
  });

  SERVICE_STATUS status;
  // Waits at most about 5 s (500 tries of 10 ms). Success alone is not enough: with the program
  // installed, a query also succeeds with SERVICE_STOPPED before the dispatcher is up.
  for (int i = 0; i < 500; ++i) {
    if (QueryServiceStatus(root, kRecorderServiceName, &status) &&
        status.dwCurrentState == SERVICE_RUNNING) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(getenv(kServiceFlagVariable), nullptr) << "programs the service starts are not it";
  struct stat st {};
  ASSERT_EQ(stat(ServiceSocketPath(root, kRecorderServiceName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "every local user may connect";

  ASSERT_TRUE(ControlService(root, kRecorderServiceName, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(root, kRecorderServiceName, 128, &status));
  ASSERT_TRUE(ControlService(root, kRecorderServiceName, 200, &status));

  // An unprivileged user may interrogate but not stop or shut down.
  const auto asNobody = [&](uint32_t control) {
    // The check needs a peer with other credentials, hence a separate process. It leaves through
    // _exit so that the fixture and gtest are not torn down twice, and hands its result back as
    // the exit code: 0 for success, 90 if the identity change failed, otherwise the error, which
    // must fit in 8 bits.
    const pid_t child = fork();
    if (child == 0) {
      // The group goes first, since a process that has given up root may no longer change it. The
      // test therefore has to run with the privilege to switch users.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(90);
      SERVICE_STATUS s;
      _exit(ControlService(root, kRecorderServiceName, control, &s) ? 0
                                                                   : static_cast<int>(GetLastError()));
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  };
  EXPECT_EQ(asNobody(SERVICE_CONTROL_INTERROGATE), 0);
  EXPECT_EQ(asNobody(SERVICE_CONTROL_STOP), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(asNobody(SERVICE_CONTROL_SHUTDOWN), static_cast<int>(ERROR_ACCESS_DENIED));
  {
    std::lock_guard lock(mutex);
    // Four entries: the three controls sent by this process, then the child's interrogate. Its
    // stop and shutdown leave no trace.
    EXPECT_EQ(controls, (std::vector<uint32_t>{SERVICE_CONTROL_INTERROGATE, 128, 200,
                                               SERVICE_CONTROL_INTERROGATE}))
        << "refused controls never reach the handler";
  }

  ASSERT_TRUE(ControlService(root, kRecorderServiceName, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
  // Checkpoint 1 and hint 5000 are the values Handler passed, so the reply carries the status the
  // handler set.
  EXPECT_EQ(status.dwCheckPoint, 1u);
  EXPECT_EQ(status.dwWaitHint, 5000u);
  // The socket may only be checked once the dispatcher has returned. The program file stays, so
  // the last query finds a stopped service, not an absent one.
  dispatcher.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(fs::exists(ServiceSocketPath(root, kRecorderServiceName)));
  ASSERT_TRUE(QueryServiceStatus(root, kRecorderServiceName, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ServiceControlTest, InstanceLockIsHeldOnceAndNamesItsHolder) {
  {
    // Both locks belong to one process and must still conflict, which classic fcntl record locks
    // would not do.
    InstanceLock first(root);
    ASSERT_EQ(first.result(), InstanceLock::Result::kAcquired);
    InstanceLock second(root);
    EXPECT_EQ(second.result(), InstanceLock::Result::kHeldByAnother);
    EXPECT_EQ(second.holderPid(), getpid());
  }
  InstanceLock again(root);
  EXPECT_EQ(again.result(), InstanceLock::Result::kAcquired) << "released with its holder";
}

}  // namespace

// Logger 1 has the bare service name and loggers 2 to 8 add "@n".
TEST(RecorderServiceNameTest, EachLoggerHasItsOwnNameAndUnit) {
  struct Case {
    int logger;
    const char* service;
    const char* unit;
  };
  for (const Case& c : {Case{1, "Velmora2", "velmora2.service"},
                        Case{2, "Velmora2@2", "velmora2@2.service"},
                        Case{8, "Velmora2@8", "velmora2@8.service"}}) {
    EXPECT_EQ(RecorderServiceName(c.logger), c.service);
    EXPECT_EQ(RecorderUnitName(c.logger), c.unit);
    EXPECT_EQ(RecorderLoggerOf(c.service), c.logger);
  }
  // Only the exact spelling maps back: "@1" is refused because logger 1 has no suffix, "@02" and
  // "@2x" are not canonical, and 9 and 10 are out of range. As numbering starts at 1, 0 can mean
  // no logger.
  for (const char* other : {"", "Velmora2@", "Velmora2@1", "Velmora2@9", "Velmora2@02",
                            "Velmora2@2x", "velmora2", "Velmora2@10", "TestService"}) {
    EXPECT_EQ(RecorderLoggerOf(other), 0) << '"' << other << '"';
  }
  EXPECT_EQ(RecorderLoggerOf(nullptr), 0);
  // Stream units carry the number even for logger 1.
  EXPECT_EQ(RecorderUnitName(1, true), "velmora2-stream@1.service") << "a stream logger's unit";
  EXPECT_EQ(RecorderUnitName(3, true), "velmora2-stream@3.service");
}

TEST_F(ServiceControlTest, LoggersOfOneArchiveLockSideBySideButEachOnlyOnce) {
  InstanceLock one(root, 1);
  InstanceLock two(root, 2);
  InstanceLock three(root, 3);
  EXPECT_EQ(one.result(), InstanceLock::Result::kAcquired);
  EXPECT_EQ(two.result(), InstanceLock::Result::kAcquired);
  EXPECT_EQ(three.result(), InstanceLock::Result::kAcquired);
  EXPECT_EQ(two.path(), root + "/Velcap2@2.lock");
  EXPECT_TRUE(fs::is_directory(root + "/logger2")) << "logger 2 holds its own tree";
  InstanceLock twoAgain(root, 2);
  EXPECT_EQ(twoAgain.result(), InstanceLock::Result::kHeldByAnother);
  EXPECT_EQ(twoAgain.holderPid(), getpid());
  // Logger 2's lock file deleted: the lock on its tree still keeps a second recorder off.
  fs::remove(two.path());
  // A lock file created anew at the deleted path would be a different inode, free to lock, so that
  // file alone could not refuse this.
  InstanceLock afterDelete(root, 2);
  EXPECT_EQ(afterDelete.result(), InstanceLock::Result::kHeldByAnother);
}

TEST_F(ServiceControlTest, ALoggersServiceAnswersOnlyUnderItsOwnName) {
  InstallProgram();
  setenv(kServiceFlagVariable, "1", 1);
  const SERVICE_TABLE_ENTRY table[] = {{"TestService", TestServiceMain}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcher(root, "Velmora2@9", table));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "no such logger";
  // Clients address the name passed here; the table's "TestService" is the name TestServiceMain
  // registers its handler under.
  std::thread dispatcher([&] { EXPECT_TRUE(StartServiceCtrlDispatcher(root, "Velmora2@3", table)); });

  SERVICE_STATUS status{};
  for (int i = 0; i < 500; ++i) {
    if (QueryServiceStatus(root, "Velmora2@3", &status) && status.dwCurrentState == SERVICE_RUNNING) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_TRUE(fs::exists(root + "/Velmora2@3.sock"));
  // One installed program makes every logger's service known, so those without a dispatcher read
  // as stopped.
  ASSERT_TRUE(QueryServiceStatus(root, kRecorderServiceName, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED) << "logger 1's recorder does not run";
  ASSERT_TRUE(QueryServiceStatus(root, "Velmora2@2", &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  ASSERT_TRUE(ControlService(root, "Velmora2@3", SERVICE_CONTROL_STOP, &status));
  dispatcher.join();
  EXPECT_FALSE(fs::exists(root + "/Velmora2@3.sock"));
}
