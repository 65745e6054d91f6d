// The wall clock stepped under a running recorder (an NTP step, an operator's correction): the
// recorder tells it in the journal and in the events file, with its size, and records on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "archive/EventLog.h"
#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/recorder/RecorderTestSupport.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

TEST(ClockStepTest, AStepForwardOrBackIsToldWithItsSize) {
#ifdef VELMORA_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer runtime must come first; no library can be preloaded before it";
#endif
  for (const long long step : {3'600LL, -3'600LL}) {
    SCOPED_TRACE(step);
    ProgramRoot root;
    root.Install("Velcap2");
    const std::string offset = root.Scratch("offset");
    std::ofstream(offset) << 0;
    CapturePipe pipe(root.Scratch("capture.fifo"));
    root.UseCapture(pipe.Path());
    const std::string journal = root.Scratch("journal.txt");
    const pid_t recorder = root.Launch(
        "Velcap2", {std::string("LD_PRELOAD=") + VELMORA_CLOCK_STEP_SHIM, "VELMORA_CLOCK_OFFSET=" + offset},
        journal);
    ASSERT_GT(recorder, 0);
    const auto signal = TestSignal(130);
    // A minute and a half, the step, the rest: the second boundary follows the step.
    pipe.Write(signal.data(), 90 * archive::kSamplesPerSecond);
    ASSERT_TRUE(WaitFor([&] { return root.StoredPosition() == 1u; })) << ReadBytes(journal);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
      std::ofstream out(offset + ".new");
      out << step;
    }
    fs::rename(offset + ".new", offset);
    pipe.Write(signal.data() + 90 * archive::kSamplesPerSecond, 40 * archive::kSamplesPerSecond);
    ASSERT_TRUE(WaitFor([&] { return root.StoredPosition() == 2u; })) << ReadBytes(journal);
    const std::string said = std::string("the wall clock stepped ") + (step > 0 ? "forward" : "back") +
                             " by 3600.";
    EXPECT_TRUE(WaitFor([&] { return ReadBytes(journal).find(said) != std::string::npos; },
                        std::chrono::seconds(5)))
        << ReadBytes(journal);
    EXPECT_EQ(StopAndEndTheStream(recorder, pipe, journal), 0) << ReadBytes(journal);
    int steps = 0;
    for (const archive::EventRecord& r : archive::ReadEvents(root.Root(), 1)) {
      if (r.kind != archive::EventKind::kClockStep) continue;
      ++steps;
      EXPECT_EQ(r.minuteIndex, 2u) << "the step is told at the first minute stamped after it";
      // Within the time the boundary's work took.
      EXPECT_NEAR(static_cast<double>(r.stepTenths), step * 10.0, 10.0);
    }
    EXPECT_EQ(steps, 1) << ReadBytes(root.Root() + "/logger1/events.tsv");
  }
}

}  // namespace
