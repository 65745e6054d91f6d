// After a power cut the stored position must never name a minute whose predecessor did not
// reach the disk: Velcap2, run as a program with a preloaded library that notes its syncs and
// renames in order, syncs each completed minute file, its directory and the peak files before
// the rename that publishes the next minute.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/recorder/RecorderTestSupport.h"

namespace {

using namespace testsupport;

TEST(SyncOrderTest, EachCompletedMinuteIsOnTheDiskBeforeThePositionNamesTheNext) {
#ifdef VELMORA_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer runtime must come first; no library can be preloaded before it";
#endif
  ProgramRoot root;
  root.Install("Velcap2");
  const auto signal = TestSignal(130);
  CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  const std::string log = root.Scratch("sync.log");
  const std::string journal = root.Scratch("journal.txt");
  const pid_t recorder = root.Launch(
      "Velcap2", {std::string("LD_PRELOAD=") + VELMORA_SYNC_LOG_SHIM, "VELMORA_SYNC_LOG=" + log},
      journal);
  ASSERT_GT(recorder, 0);
  std::thread feeder([&] { pipe.Write(signal.data(), signal.size()); });
  feeder.join();
  ASSERT_TRUE(WaitFor([&] { return root.StoredPosition() == 2u; })) << ReadBytes(journal);
  EXPECT_EQ(StopAndEndTheStream(recorder, pipe, journal), 0) << ReadBytes(journal);

  std::vector<std::string> lines;
  {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const std::string tree = root.Root() + "/logger1";
  for (int completed = 0; completed < 2; ++completed) {
    // The rename that publishes minute completed + 1: the first into the value after the
    // syncs of minute `completed`.
    const std::string m = std::to_string(completed);
    const std::vector<std::string> due = {
        "sync " + tree + "/0/0/" + m + ".wma", "sync " + tree + "/0/0",
        "sync " + tree + "/0/0/" + m + ".pkm", "sync " + tree + "/0/0/0.pkt",
        "sync " + tree + "/0/0.pkh",           "sync " + tree + "/0.pkd"};
    size_t publish = lines.size();
    size_t firstSync = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == due[0] && firstSync == lines.size()) firstSync = i;
      if (firstSync < lines.size() && i > firstSync && lines[i].rfind("rename ", 0) == 0 &&
          lines[i].find("/currentposition") != std::string::npos) {
        publish = i;
        break;
      }
    }
    ASSERT_LT(firstSync, lines.size()) << "minute " << m << " was never synced";
    ASSERT_LT(publish, lines.size()) << "no position was published after minute " << m;
    for (const std::string& d : due) {
      bool found = false;
      for (size_t i = firstSync; i < publish; ++i) found = found || lines[i] == d;
      EXPECT_TRUE(found) << "before minute " << completed + 1 << " was published: no '" << d << "'";
    }
  }
}

}  // namespace
