// The on_event program: its arguments as given (no shell), one instance at a time, and a
// program that hangs, fails or does not exist.
#include "platform/EventHook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Journal.h"
#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::EventHook;
using testsupport::WaitFor;
namespace fs = std::filesystem;

// Drives a real EventHook with throwaway shell scripts and judges it by two traces: the text each
// script appends to its ".args" file and the lines the journal sink collects in memory. Tell hands
// over an event, and the tests then call Poll in a loop until RunningPid changes. The fixture
// notes the pids it sees through Track, so that TearDown can end a script that is still asleep.
class EventHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::journal::SetSink([this](std::string_view line) { journal.emplace_back(line); });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it is replaced before the journal vector is
    // destroyed.
    platform::journal::SetSink({});
    for (int pid : started) kill(pid, SIGKILL);
  }

  // A program that writes its arguments, one a line, to "<name>.args" and then does `then`.
  std::string Script(const std::string& name, const std::string& then) {
    const std::string path = dir.Path() + "/" + name;
    // Appending keeps earlier runs, and the bare echo closes each run with an empty line:
    // arguments a and b leave "a\nb\n\n". The temporary stream closes at the end of this
    // statement, which matters because Linux refuses to execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " << path
                        << ".args\necho >> " << path << ".args\n" << then << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string Args(const std::string& program) const {
    // Before the first run there is no such file; the failed stream then gives an empty string, so
    // this can be polled.
    std::ifstream in(program + ".args");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool Journal(const std::string& part) const {
    for (const std::string& line : journal) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string AllJournal() const {
    std::string all;
    for (const std::string& line : journal) all += line;
    return all;
  }
  void Track(const EventHook& hook) {
    // Only positive pids are kept: kill with 0 or a negative number would signal a whole group of
    // processes.
    if (hook.RunningPid() > 0) started.push_back(hook.RunningPid());
  }

  testsupport::TemporaryDirectory dir;
  std::vector<std::string> journal;
  std::vector<int> started;
};

TEST_F(EventHookTest, TheProgramGetsItsArgumentsAsTheyAreWithoutAShell) {
  const std::string program = Script("hook", "exit 0");
  EventHook hook(program);
  hook.Tell({"silence-start", "2026-12-18T14:32:05.3+01:00", "10.0"});
  Track(hook);
  ASSERT_TRUE(WaitFor([&] {
    hook.Poll();
    return hook.RunningPid() < 0;
  }));
  EXPECT_EQ(Args(program), "silence-start\n2026-12-18T14:32:05.3+01:00\n10.0\n\n");
  // Text that a shell would act on reaches the program untouched.
  hook.Tell({"$(touch " + dir.Path() + "/x)", "a b;c", "*"});
  Track(hook);
  ASSERT_TRUE(WaitFor([&] {
    hook.Poll();
    return hook.RunningPid() < 0;
  }));
  // The first run's record ends at the first empty line, so the comparison starts two characters
  // after it.
  EXPECT_EQ(Args(program).substr(Args(program).find("\n\n") + 2),
            "$(touch " + dir.Path() + "/x)\na b;c\n*\n\n");
  EXPECT_FALSE(fs::exists(dir.Path() + "/x"));
  EXPECT_TRUE(journal.empty()) << AllJournal();
}

TEST_F(EventHookTest, AHangingProgramRunsAloneAndTheLatestEventWaitsForIt) {
  // With exec the sleep takes over the shell's pid, so the SIGKILL below hits the sleep itself and
  // leaves no child behind.
  const std::string program = Script("hang", "exec sleep 600");
  EventHook hook(program);
  const auto t0 = EventHook::Clock::now();
  hook.Tell({"silence-start", "T1", "10.0"}, t0);
  Track(hook);
  const int first = hook.RunningPid();
  ASSERT_GT(first, 0);
  hook.Tell({"silence-end", "T2", "12.0"}, t0);
  hook.Tell({"clipping", "T3", "3.0"}, t0);
  EXPECT_EQ(hook.RunningPid(), first) << "never two at a time";
  EXPECT_TRUE(Journal("\"" + program + " silence-end T2 12.0\" follows when it has ended"))
      << AllJournal();
  EXPECT_TRUE(Journal("\"" + program + " silence-end T2 12.0\" is dropped for the later \"" +
                      program + " clipping T3 3.0\""))
      << AllJournal();
  // Handing in the time makes the run look long without waiting for it.
  hook.Poll(t0 + EventHook::kLongRun);
  EXPECT_TRUE(Journal("has run for 60 s (process " + std::to_string(first) + ")")) << AllJournal();

  kill(first, SIGKILL);
  ASSERT_TRUE(WaitFor([&] {
    hook.Poll();
    return hook.RunningPid() != first;
  }));
  Track(hook);
  EXPECT_TRUE(Journal("was ended by signal 9")) << AllJournal();
  EXPECT_GT(hook.RunningPid(), 0) << "the kept event runs once the first has ended";
  // A new pid does not mean that the script has written yet, so its file is polled.
  ASSERT_TRUE(WaitFor([&] { return Args(program).find("clipping\nT3\n3.0\n") != std::string::npos; }))
      << Args(program);
  EXPECT_EQ(Args(program).find("silence-end"), std::string::npos) << "the replaced one never ran";
}

TEST_F(EventHookTest, AFailingOrMissingProgramIsAJournalWarning) {
  struct Case {
    const char* name;
    std::string program;
    std::string warning;
  };
  const Case cases[] = {
      {"fails", Script("fail", "exit 3"), "failed, exit status 3"},
      {"does not exist", dir.Path() + "/no-such-program",
       "cannot run \"" + dir.Path() + "/no-such-program silence-start T 0.0\": No such file"},
      {"not found along PATH", "velmora-no-such-hook", "cannot run \"velmora-no-such-hook"},
      {"not executable", dir.Path() + "/plain", "Permission denied"},
  };
  std::ofstream(dir.Path() + "/plain") << "not a program\n";
  for (const Case& c : cases) {
    // Without this a warning from an earlier case could satisfy the next one.
    journal.clear();
    EventHook hook(c.program);
    hook.Tell({"silence-start", "T", "0.0"});
    Track(hook);
    WaitFor([&] {
      hook.Poll();
      return hook.RunningPid() < 0;
    });
    EXPECT_TRUE(Journal(c.warning)) << c.name << ": " << AllJournal();
  }
}

}  // namespace
