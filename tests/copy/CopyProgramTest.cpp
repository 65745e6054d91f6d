// velmora2-copy run as a program with Debian's rclone: to a directory, killed in the middle of a
// file, and to an SFTP remote served by Debian's openssh-server on a loopback port that becomes
// unreachable for a while. The copy must be an archive that velmora2ctl reads as the original.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/ChainKeeper.h"
#include "archive/EventLog.h"
#include "platform/FileStamp.h"
#include "platform/Process.h"
#include "tests/support/ArchiveFixture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/web/RawHttp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadBytes;

std::string Program(const std::string& name) { return std::string(VELMORA_ROOT_DIR) + "/" + name; }

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A program in a process group of its own (rclone runs under it), output into `log`.
pid_t Launch(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    FILE* out = std::freopen(log.c_str(), "a", stdout);
    if (out) dup2(fileno(stdout), STDERR_FILENO);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The minute files under a logger tree, by minute index.
std::vector<int> MinutesIn(const std::string& root) {
  std::vector<int> minutes;
  for (int m = 0; m < 60; ++m) {
    if (fs::exists(testsupport::MinuteFile(root, m))) minutes.push_back(m);
  }
  return minutes;
}

class CopyProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    if (platform::FindProgram("rclone").empty()) GTEST_SKIP() << "rclone is not installed";
    root = dir.Path() + "/archive";
    fs::create_directories(root);
    AddMinutes(0, 5);
    archive::EventRecord silence;
    silence.utc = testsupport::MinuteStamp(1) + 100 * platform::kUnitsPerTenth;
    silence.minuteIndex = 1;
    silence.tenth = 100;
    ASSERT_TRUE(archive::AppendEvent(root, 1, silence));
    Chain(0, 5);
  }
  // The recorder's hash chain over the minutes, as its keeper appends it.
  void Chain(int first, int count) {
    archive::ChainKeeperSettings s;
    s.root = root;
    s.resumeMinute = static_cast<uint32_t>(first);
    archive::ChainKeeper keeper(s);
    for (int m = first; m < first + count; ++m) keeper.MinuteCompleted(static_cast<uint32_t>(m), {});
    keeper.Flush();
  }
  // Minutes first .. first + count - 1 recorded (the real codec, each stamped inside its file),
  // and the recorder gone on to the next.
  void AddMinutes(int first, int count) {
    for (int m = first; m < first + count; ++m) {
      ASSERT_NO_FATAL_FAILURE(testsupport::WriteMinutes(root, {m}));
    }
    ASSERT_TRUE(archive::PublishPosition(root, 1, static_cast<uint32_t>(first + count)));
  }
  // velmora2ctl verify over an archive: 0 when every minute is whole by the chain.
  int Verify(const std::string& archiveRoot) {
    const std::string out = dir.Path() + "/verify.txt";
    const std::string command = Program("velmora2ctl") + " --archive '" + archiveRoot +
                                "' verify > '" + out + "' 2>&1";
    const int rc = std::system(command.c_str());
    verifySaid = ReadBytes(out);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string verifySaid;
  std::string Configure(const std::string& remote, int behind = 10) {
    const std::string conf = dir.Path() + "/velmora2.conf";
    testsupport::WriteBytes(conf, "copy_to = " + remote + "\ncopy_behind_minutes = " +
                                      std::to_string(behind) + "\non_event = " + Hook() + "\n");
    return conf;
  }
  // The operator's program: appends its arguments to a file.
  std::string Hook() {
    const std::string hook = dir.Path() + "/hook.sh";
    if (!fs::exists(hook)) {
      testsupport::WriteBytes(hook, "#!/bin/sh\necho \"$@\" >> " + dir.Path() + "/hook.txt\n");
      fs::permissions(hook, fs::perms::owner_all);
    }
    return hook;
  }
  int CopyOnce(const std::string& conf, const std::vector<std::string>& env = {}) {
    return WaitExit(Launch({Program("velmora2-copy"), "--archive", root, "--config", conf,
                            "--once"},
                           env, log));
  }
  // velmora2ctl ranges of an archive: what a reader makes of its time line.
  std::string Ranges(const std::string& archiveRoot) {
    const std::string out = dir.Path() + "/ranges.json";
    const std::string command = "TZ=UTC " + Program("velmora2ctl") + " --archive '" +
                                archiveRoot + "' ranges --json > '" + out + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadBytes(out);
    return ReadBytes(out);
  }
  // Every minute at the copy is the original's file, byte for byte, and no xattr came along:
  // its time is the stamp inside it.
  void ExpectWholeMinutes(const std::string& copy, const std::vector<int>& minutes) {
    EXPECT_EQ(MinutesIn(copy + "/"), minutes);
    for (int m : minutes) {
      const std::string there = testsupport::MinuteFile(copy, m);
      EXPECT_TRUE(ReadBytes(there) == ReadBytes(testsupport::MinuteFile(root, m)))
          << there << " is not the original's minute " << m;
      bool absent = false;
      EXPECT_FALSE(platform::ReadCreationAttribute(there, &absent)) << there;
    }
  }

  testsupport::TemporaryDirectory dir;
  std::string root;
  std::string log = dir.Path() + "/copy.log";
};

TEST_F(CopyProgram, ADirectoryRemoteIsAnArchiveReadAsTheOriginal) {
  const std::string remote = dir.Path() + "/offsite";
  const std::string conf = Configure(remote);
  ASSERT_EQ(CopyOnce(conf), 0) << ReadBytes(log);
  ExpectWholeMinutes(remote, {0, 1, 2, 3, 4});
  EXPECT_EQ(Ranges(remote), Ranges(root));
  EXPECT_EQ(ReadBytes(remote + "/logger1/events.tsv"), ReadBytes(root + "/logger1/events.tsv"));
  EXPECT_EQ(ReadBytes(remote + "/logger1/chain.tsv"), ReadBytes(root + "/logger1/chain.tsv"));
  EXPECT_EQ(Verify(remote), 0) << verifySaid;
  EXPECT_NE(ReadBytes(root + "/copy/logger1.status").find("pending 0\n"), std::string::npos);

  // Two more minutes: only they go, after the others.
  AddMinutes(5, 2);
  Chain(5, 2);
  ASSERT_EQ(CopyOnce(conf), 0) << ReadBytes(log);
  ExpectWholeMinutes(remote, {0, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(Ranges(remote), Ranges(root));
  EXPECT_EQ(Verify(remote), 0) << verifySaid;
  EXPECT_NE(ReadBytes(log).find("copying logger 1 to " + remote), std::string::npos) << ReadBytes(log);
}

TEST_F(CopyProgram, KilledMidFileLeavesNoPartialMinuteAtTheRemote) {
  const std::string remote = dir.Path() + "/offsite";
  const std::string conf = Configure(remote);
  // rclone slowed to a few seconds a minute file, so that the kill lands inside one.
  const pid_t copy = Launch({Program("velmora2-copy"), "--archive", root, "--config", conf},
                            {"RCLONE_BWLIMIT=60k"}, log);
  const auto partial = [&] {
    std::error_code e;
    for (const auto& f : fs::recursive_directory_iterator(remote, e)) {
      if (f.path().string().ends_with(".wma.partial") && f.file_size(e) > 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(partial, 60s)) << ReadBytes(log);
  kill(-copy, SIGKILL);
  WaitExit(copy);
  // Whatever stands at the remote under a minute's name is that minute whole.
  const std::vector<int> there = MinutesIn(remote + "/");
  for (int m : there) {
    EXPECT_TRUE(ReadBytes(testsupport::MinuteFile(remote, m)) ==
                ReadBytes(testsupport::MinuteFile(root, m)))
        << "minute " << m << " at the remote is not whole";
  }
  EXPECT_LT(there.size(), 5u);
  // Started again, it finishes the copy.
  ASSERT_EQ(CopyOnce(conf), 0) << ReadBytes(log);
  ExpectWholeMinutes(remote, {0, 1, 2, 3, 4});
  EXPECT_EQ(Ranges(remote), Ranges(root));
}

// A central server: two stations' copies under one folder, served on one page by their names,
// each read as its own archive.
TEST_F(CopyProgram, SeveralStationsCopiesAreServedOnOnePage) {
  const std::string central = dir.Path() + "/central";
  ASSERT_EQ(CopyOnce(Configure(central + "/Radio-A")), 0) << ReadBytes(log);
  // The second station: the same archive two minutes on, copied afresh (its own copy state).
  AddMinutes(5, 2);
  fs::remove_all(root + "/copy");
  ASSERT_EQ(CopyOnce(Configure(central + "/Radio-B")), 0) << ReadBytes(log);
  const std::string serverLog = dir.Path() + "/web.log";
  const pid_t web = Launch({Program("velmora2-web"), "--archive", central + "/Radio-A", "--archive",
                            central + "/Radio-B", "--listen", "127.0.0.1:0"},
                           {"TZ=UTC"}, serverLog);
  int port = 0;
  ASSERT_TRUE(WaitFor([&] {
    const std::string said = ReadBytes(serverLog);
    const size_t at = said.find("listening on http://127.0.0.1:");
    if (at != std::string::npos) port = std::atoi(said.c_str() + at + 30);
    return port > 0;
  }, 20s)) << ReadBytes(serverLog);
  const auto get = [&](const std::string& path) {
    webtest::RawConnection c(port);
    EXPECT_TRUE(c.Send(webtest::GetRequest(path)));
    return c.Read().body;
  };
  const std::string loggers = get("/api/loggers");
  EXPECT_NE(loggers.find("\"name\":\"Radio-A\""), std::string::npos) << loggers;
  EXPECT_NE(loggers.find("\"name\":\"Radio-B\""), std::string::npos) << loggers;
  // Each station's time line is its copy's: five minutes at A, seven at B.
  const std::string a = get("/api/ranges?logger=0"), b = get("/api/ranges?logger=1");
  EXPECT_NE(a.find("\"minutes\":5"), std::string::npos) << a;
  EXPECT_NE(b.find("\"minutes\":7"), std::string::npos) << b;
  kill(-web, SIGTERM);
  WaitExit(web);
}

// Debian's sshd on a loopback port of the test's own, its own host key and configuration, a
// key-only login.
class SftpServer {
 public:
  explicit SftpServer(const std::string& dir) : dir_(dir) {
    std::error_code e;
    fs::create_directories("/run/sshd", e);  // sshd's privilege separation directory
    const std::string keys = "ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host_key && "
                             "ssh-keygen -q -t ed25519 -N '' -f " + dir + "/client_key && "
                             "cp " + dir + "/client_key.pub " + dir + "/authorized_keys";
    ok_ = std::system((keys + " > /dev/null 2>&1").c_str()) == 0;
    port_ = FreePort();
    testsupport::WriteBytes(
        dir + "/sshd_config",
        "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir +
            "/host_key\nAuthorizedKeysFile " + dir +
            "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nStrictModes no\n"
            "UsePAM no\nPidFile " + dir + "/sshd.pid\nSubsystem sftp internal-sftp\n");
  }
  ~SftpServer() { Stop(); }
  bool Start() {
    if (!ok_) return false;
    testsupport::WriteBytes(dir_ + "/sshd.log", "");
    pid_ = Launch({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"}, {}, dir_ + "/sshd.log");
    return WaitFor([&] { return ReadBytes(dir_ + "/sshd.log").find("Server listening") != std::string::npos; },
                   10s);
  }
  void Stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      WaitExit(pid_);
      pid_ = -1;
    }
  }
  // An rclone connection string: no configuration file needed.
  std::string Remote(const std::string& path) const {
    return ":sftp,host=127.0.0.1,port=" + std::to_string(port_) + ",user=" + User() +
           ",key_file=" + dir_ + "/client_key,shell_type=unix,md5sum_command=none,sha1sum_command=none:" + path;
  }
  static std::string User() {
    const char* user = std::getenv("USER");
    return user && *user ? user : "root";
  }

 private:
  static int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
  }
  std::string dir_;
  bool ok_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The remote unreachable for five minutes (VELMORA2_TEST_OUTAGE_SECONDS makes it shorter
// while working on the test) while the recording goes on.
TEST_F(CopyProgram, AnSftpRemoteGoneForMinutesGetsEverythingInOrderOnceBack) {
  if (!fs::exists("/usr/sbin/sshd") || geteuid() != 0) {
    GTEST_SKIP() << "needs Debian's openssh-server and root (sshd's privilege separation)";
  }
  SftpServer server(dir.Path());
  ASSERT_TRUE(server.Start()) << ReadBytes(dir.Path() + "/sshd.log");
  const std::string remotePath = dir.Path() + "/nas";
  const std::string conf = Configure(server.Remote(remotePath), 2);
  const pid_t copy = Launch({Program("velmora2-copy"), "--archive", root, "--config", conf},
                            {"VELMORA2_COPY_LONGEST_RETRY_MS=5000"}, log);
  ASSERT_TRUE(WaitFor([&] { return MinutesIn(remotePath + "/").size() == 5; }, 60s))
      << ReadBytes(log) << ReadBytes(dir.Path() + "/sshd.log");

  // The first five went in a burst, more than copy_behind_minutes: told and ended already.
  const auto toldAfter = [&](const std::string& file, size_t from, const std::string& what) {
    return WaitFor([&] { return ReadBytes(file).find(what, from) != std::string::npos; }, 90s);
  };
  ASSERT_TRUE(toldAfter(log, 0, "copy-behind ended")) << ReadBytes(log);
  const std::string hook = dir.Path() + "/hook.txt";
  ASSERT_TRUE(toldAfter(hook, 0, "copy-behind-end")) << ReadBytes(hook);
  const size_t logMark = ReadBytes(log).size(), hookMark = ReadBytes(hook).size();
  server.Stop();
  int outage = 300;
  if (const char* v = std::getenv("VELMORA2_TEST_OUTAGE_SECONDS")) outage = std::atoi(v);
  const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(outage);
  AddMinutes(5, 5);
  EXPECT_TRUE(toldAfter(log, logMark, "copy-behind:")) << ReadBytes(log);
  EXPECT_TRUE(toldAfter(hook, hookMark, "copy-behind-start")) << ReadBytes(hook);
  EXPECT_NE(ReadBytes(root + "/copy/logger1.status").find("behind 1\n"), std::string::npos);
  std::this_thread::sleep_until(back);
  EXPECT_EQ(MinutesIn(remotePath + "/").size(), 5u);

  ASSERT_TRUE(server.Start()) << ReadBytes(dir.Path() + "/sshd.log");
  ASSERT_TRUE(toldAfter(log, logMark, "copy-behind ended")) << ReadBytes(log);
  EXPECT_TRUE(toldAfter(hook, hookMark, "copy-behind-end")) << ReadBytes(hook);
  kill(-copy, SIGTERM);
  EXPECT_EQ(WaitExit(copy), 0) << ReadBytes(log);
  ExpectWholeMinutes(remotePath, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // In order: each minute was renamed into place after the one before it.
  struct stat previous {};
  for (int m = 0; m < 10; ++m) {
    struct stat now {};
    ASSERT_EQ(stat(testsupport::MinuteFile(remotePath, m).c_str(), &now), 0);
    if (m > 0) {
      EXPECT_TRUE(now.st_ctim.tv_sec > previous.st_ctim.tv_sec ||
                  (now.st_ctim.tv_sec == previous.st_ctim.tv_sec &&
                   now.st_ctim.tv_nsec >= previous.st_ctim.tv_nsec))
          << "minute " << m << " reached the remote before minute " << m - 1;
    }
    previous = now;
  }
  EXPECT_EQ(Ranges(remotePath), Ranges(root));
}

}  // namespace
