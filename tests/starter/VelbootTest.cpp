// Velboot as a program in a temporary directory, with and without a service beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

// Each test copies the Velboot binary into a fresh temporary directory, runs it there as a child
// process and judges it by its exit status and by the files that appear. A shell script written
// under the name Velcap2 takes the recorder's place and notes its environment, descriptors or
// arguments in a file. Since that script runs detached from Velboot, the tests poll for its file
// after Velboot has returned. The script must be complete, closed and executable before Velboot is
// run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::ReadBytes;

// Runs Velboot from dir without systemd; its exit status (-1 when it did not end in 5 s).
int RunVelboot(const std::string& dir, std::vector<std::string> args = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Inherited VELMORA2_ variables are dropped so the caller's environment cannot decide a
    // result: a leaked VELMORA2_SERVICE=1, for example, would satisfy the flag check without
    // Velboot setting it.
    if (std::string(*e).rfind("VELMORA2_", 0) != 0) env.push_back(*e);
  }
  env.push_back("VELMORA2_NO_SYSTEMD=1");
  // The pointers refer into the strings of env, so they are taken only once env is complete; a
  // later push_back could move the strings and leave them dangling. The closing null ends the list
  // for posix_spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = dir + "/Velboot";
  std::vector<char*> argv = {path.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  // 500 polls of 10 ms make the 5 s limit. A child ended by a signal also gives -1, as does a
  // failed spawn.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // This wait blocks, which is fine after SIGKILL, and reaps the child so no zombie stays behind.
  waitpid(pid, &status, 0);
  return -1;
}

void CopyVelboot(const std::string& dir) {
  fs::copy_file(std::string(VELMORA_ROOT_DIR) + "/Velboot", dir + "/Velboot");
}

// Sorted, because directory iteration has no fixed order and two listings are compared whole. Only
// paths are compared, not contents.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(VelbootTest, WithNoServiceBesideItExitsZeroAndDoesNothing) {
  testsupport::TemporaryDirectory dir;
  CopyVelboot(dir.Path());
  const auto before = Listing(dir.Path());
  EXPECT_EQ(RunVelboot(dir.Path()), 0);
  EXPECT_EQ(Listing(dir.Path()), before);
}

TEST(VelbootTest, StartsTheServiceProgramBesideItDetachedAndReturnsAtOnce) {
  testsupport::TemporaryDirectory dir;
  CopyVelboot(dir.Path());
  // A stand-in for the recorder: notes how it was started, then lingers.
  const std::string marker = dir.Path() + "/started.txt";
  {
    std::ofstream script(dir.Path() + "/Velcap2");
    // The descriptors are read into variables first, because inside the braces descriptor 1 is
    // already the output file. The rename at the end makes the marker appear complete, never half
    // written. The 3 s sleep outlasts the 2 s limit below, so a Velboot that waited for its child
    // would fail.
    script << "#!/bin/sh\n"
           << "f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1);"
           << " f2=$(readlink /proc/$$/fd/2)\n"
           << "{ echo \"flag=$VELMORA2_SERVICE\"; echo \"cwd=$(pwd)\";"
           << " echo \"sid=$(ps -o sid= -p $$ | tr -d ' ')\";"
           << " echo \"tty=$(ps -o tty= -p $$ | tr -d ' ')\";"
           << " echo \"fd0=$f0\"; echo \"fd1=$f1\"; echo \"fd2=$f2\"; } > '"
           << marker << ".new'\n"
           << "mv '" << marker << ".new' '" << marker << "'\n"
           << "sleep 3\n";
  }
  chmod((dir.Path() + "/Velcap2").c_str(), 0755);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunVelboot(dir.Path()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
      << "Velboot does not wait for the service";
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string notes = ReadBytes(marker);
  EXPECT_NE(notes.find("flag=1\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("cwd=/\n"), std::string::npos) << notes;
  // getsid(0) is the session of the test itself, which a child keeps unless it starts a new one.
  EXPECT_EQ(notes.find("sid=" + std::to_string(getsid(0)) + "\n"), std::string::npos)
      << "the service must have a session of its own\n" << notes;
  EXPECT_NE(notes.find("tty=?\n"), std::string::npos) << "no controlling terminal\n" << notes;
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_NE(notes.find("fd" + std::to_string(fd) + "=/dev/null\n"), std::string::npos) << notes;
  }
}

// A stand-in recorder that writes its arguments, one a line, into <dir>/args.txt.
void WriteArgumentRecorder(const std::string& dir) {
  std::ofstream script(dir + "/Velcap2");
  script << "#!/bin/sh\n"
         << "for a in \"$@\"; do echo \"$a\"; done > '" << dir << "/args.new'\n"
         << "mv '" << dir << "/args.new' '" << dir << "/args.txt'\n";
  // Closing flushes the script and gives up the write descriptor; Linux refuses to execute a file
  // still open for writing.
  script.close();
  chmod((dir + "/Velcap2").c_str(), 0755);
}

TEST(VelbootTest, PassesItsArchiveDeviceAndConfigurationOnToTheRecorder) {
  testsupport::TemporaryDirectory dir;
  CopyVelboot(dir.Path());
  WriteArgumentRecorder(dir.Path());
  const std::string conf = dir.Path() + "/station.conf";
  std::ofstream(conf) << "device = hw:1\n";
  // Relative paths reach the recorder, which starts in /, as absolute ones.
  const std::string cwd = fs::current_path();
  // The working directory belongs to the whole process and is inherited by the spawned child, so
  // the relative arguments resolve here. It is put back before the temporary directory goes away.
  fs::current_path(dir.Path());
  const int status = RunVelboot(dir.Path(), {"--device=dsnoop:CARD=USB,DEV=0", "--archive",
                                             "archive/", "--config", "station.conf"});
  fs::current_path(cwd);
  EXPECT_EQ(status, 0);
  const std::string args = dir.Path() + "/args.txt";
  for (int i = 0; i < 500 && !fs::exists(args); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The exact match fixes order and form: "--device=X" arrives as two arguments, and "archive/"
  // becomes absolute without its trailing slash.
  EXPECT_EQ(ReadBytes(args), "--device\ndsnoop:CARD=USB,DEV=0\n--archive\n" + dir.Path() +
                                 "/archive\n--config\n" + conf + "\n");
}

TEST(VelbootTest, HelpVersionAndMistakesStartNothing) {
  testsupport::TemporaryDirectory dir;
  CopyVelboot(dir.Path());
  WriteArgumentRecorder(dir.Path());
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{"--start-now"}, 2},
      {{"--config", dir.Path() + "/missing.conf"}, 2},
      {{"extra"}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunVelboot(dir.Path(), c.args), c.status) << c.args.front();
  }
  // A value the recorder would refuse, where nobody would read its word: Velboot says it.
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"silence_seconds = soon\n", "bad.conf:2: \"silence_seconds\" must be a number"},
      {"device = default\nstuck_level = maybe\n", "bad.conf:3: \"stuck_level\" must be yes or no"},
      {"clipping_tenths_per_minute = 9999\n", "bad.conf:2: \"clipping_tenths_per_minute\" must be a whole number"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    std::ofstream(dir.Path() + "/bad.conf") << "archive = " << dir.Path() << "/archive\n" << b.text;
    EXPECT_EQ(RunVelboot(dir.Path(), {"--config", dir.Path() + "/bad.conf"}), 2);
    const std::string err = dir.Path() + "/velboot.err";
    const std::string command = "VELMORA2_NO_SYSTEMD=1 '" + dir.Path() + "/Velboot' --config '" +
                                dir.Path() + "/bad.conf' 2> '" + err + "'";
    // RunVelboot does not capture stderr, so a second run through the shell sends it to a file
    // where the message can be searched.
    const int rc = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2);
    EXPECT_NE(ReadBytes(err).find(b.message), std::string::npos) << ReadBytes(err);
  }
  // A detached recorder would have written its arguments by now; give it a generous moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(dir.Path() + "/args.txt"));
}

}  // namespace
