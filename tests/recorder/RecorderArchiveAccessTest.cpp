// Velcap2 and the archive it must own: one it cannot write is refused at start, and its lock
// cannot be taken from under it by deleting the lock file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/recorder/RecorderTestSupport.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

class RecorderArchiveAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { root.Install("Velcap2"); }
  void TearDown() override {
    for (long pid : ProcessesOf(root.Root() + "/Velcap2")) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ProgramRoot root;
};

TEST_F(RecorderArchiveAccessTest, AnArchiveItCannotWriteIsRefusedAtStart) {
  // Run as "nobody", as a service user would be: root may write anywhere. The archive root
  // itself (the programs' directory, not given), or a logger tree a root run left behind.
  const std::string open = root.Scratch("open");
  fs::create_directories(open + "/logger1/0/0");
  chmod(open.c_str(), 0777);
  chmod((open + "/logger1/0").c_str(), 0755);
  const struct {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {{{}, root.Root()}, {{"--archive", open}, open + "/logger1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string err = root.Scratch("nobody.err");
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     root.Root() + "/Velcap2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const pid_t pid = root.LaunchFile("/usr/bin/setpriv", {}, err, args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(5)), 2) << "it started: " << ReadBytes(err);
    EXPECT_NE(ReadBytes(err).find("cannot write to "), std::string::npos) << ReadBytes(err);
    EXPECT_NE(ReadBytes(err).find(c.named), std::string::npos) << "not named: " << ReadBytes(err);
    EXPECT_FALSE(fs::exists(open + "/logger1/0/0/0.wma"));
  }
}

TEST_F(RecorderArchiveAccessTest, ADeletedLockFileIsToldAndKeepsNoSecondRecorderIn) {
  CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  const std::string journal = root.Scratch("first.err");
  const pid_t first = root.Launch("Velcap2", {}, journal);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(root.Minute(0, 0, 0, ".wma")); }));
  ASSERT_TRUE(fs::remove(root.Root() + "/Velcap2.lock"));
  const auto told = [&] { return ReadBytes(journal).find("Velcap2.lock was deleted") != std::string::npos; };
  EXPECT_TRUE(WaitFor(told, std::chrono::milliseconds(3'000))) << "the first recorder said nothing: "
                                                              << ReadBytes(journal);
  // Whether or not the file is back yet, the second recorder keeps off.
  const std::string errors = root.Scratch("second.err");
  const pid_t second = root.Launch("Velcap2", {}, errors);
  EXPECT_EQ(WaitExit(second, std::chrono::seconds(5)), 2) << "a second recorder took the archive";
  EXPECT_NE(ReadBytes(errors).find("another recorder"), std::string::npos) << ReadBytes(errors);
  EXPECT_TRUE(ProcessAlive(first));
  EXPECT_TRUE(WaitFor([&] { return root.LockHolder() == first; })) << "the lock file was not made again";
  EXPECT_EQ(StopAndEndTheStream(first, pipe, journal), 0) << ReadBytes(journal);
}

}  // namespace
