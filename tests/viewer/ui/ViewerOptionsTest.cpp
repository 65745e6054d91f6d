// Velmora2's command line: answered before any window system is reached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

// Starts the built program as a child process for each set of options and compares its exit status
// and the start of its output with the expected ones. RunViewer prepares environment and
// arguments, sends both output streams to one file and waits with a time limit. The cases share
// one directory, so each run overwrites the capture before it.
extern char** environ;

namespace {

// Runs the built viewer with no display at all; its exit status and its stdout and stderr.
struct Outcome {
  // Stays -1 when the spawn fails and is also set for a child ended by a signal, so neither can
  // pass for an expected 0 or 2.
  int status = -1;
  std::string out;
};
Outcome RunViewer(std::vector<std::string> args, const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        entry.rfind("QT_QPA_PLATFORM=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  // The pointers are taken only once env is complete, because growing the vector could move its
  // strings. A null pointer must end this list, and argv too.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = std::string(VELMORA_ROOT_DIR) + "/Velmora2";
  std::vector<char*> argv = {path.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outFile = dir + "/out.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open above: descriptor 2 then copies the file, not the inherited stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  Outcome o;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        // The blocking wait collects the killed child, whose status then normally reports a signal
        // and gives -1 below.
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  o.out = testsupport::ReadBytes(outFile);
  return o;
}

TEST(ViewerOptionsTest, AnswersWithoutADisplay) {
  testsupport::TemporaryDirectory dir;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string start;
  } cases[] = {
      {{"--version"}, 0, "Velmora2 2.03\n"},
      {{"--help"}, 0, "Usage: Velmora2 [OPTION]... [QT-OPTION]...\n"},
      {{"--archive", dir.Path() + "/none"}, 2,
       "Velmora2: the archive directory " + dir.Path() + "/none (--archive) does not exist\n"},
      {{"--device", "hw:0"}, 2, "Velmora2: unknown option \"--device\""},
  };
  for (const auto& c : cases) {
    const Outcome o = RunViewer(c.args, dir.Path());
    EXPECT_EQ(o.status, c.status) << c.args.front() << ": " << o.out;
    EXPECT_EQ(o.out.rfind(c.start, 0), 0u) << c.args.front() << ": " << o.out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/none"));
}

}  // namespace
