// Wave output into a card that takes audio at real-time pace (ALSA's file plugin writing into a
// named pipe drained at 176,400 bytes a second), so that the device thread's writes block as
// they do on a sound card while pause, restart and reset come from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/WaveOut.h"
#include "tests/platform/WaveOutTestSupport.h"
#include "tests/support/PacedDrain.h"
#include "tests/support/TemporaryDirectory.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::PacedDrain;
using waveouttest::Cookie;
using waveouttest::kStereo;

constexpr uint32_t kTenthBytes = 17'640;
// A quarter of a second: clearly more than ALSA's ring, the file plugin and the pipe hold.
constexpr uint64_t kQuarterSecond = PacedDrain::kBytesPerSecond / 4;

class WaveOutPacedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drain.Ready()) << "cannot make the card's pipe"; }
  std::string Device() const { return "file:'" + drain.Path() + "',raw"; }

  bool Open() { return out.Open(Device().c_str(), kStereo, log.Callback()); }
  // Queues one tenth of audio under the next cookie.
  void WriteTenth() { ASSERT_TRUE(out.Write(tenth.data(), kTenthBytes, Cookie(++written))); }
  void WriteTenths(int n) {
    for (int i = 0; i < n; ++i) WriteTenth();
  }
  // The card takes another quarter second within a generous time.
  bool CardTakesAudio() {
    const uint64_t from = drain.Drained();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (drain.Drained() < from + kQuarterSecond) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  testsupport::TemporaryDirectory dir;
  PacedDrain drain{dir.Path() + "/card.pipe"};
  waveouttest::ReturnLog log{10s};
  std::vector<int16_t> tenth = std::vector<int16_t>(kTenthBytes / 2, 1000);
  int written = 0;
  // Declared last: closes first, while the card still drains what the plugin writes out.
  WaveOut out;
};

TEST_F(WaveOutPacedTest, NothingReachesTheCardFromOpenUntilRestart) {
  ASSERT_TRUE(Open()) << "file plugin did not open the pipe";
  WriteTenths(10);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(drain.Drained(), 0u) << "a device opened paused played";
  EXPECT_EQ(log.Count(), 0u) << "buffers came back from a device opened paused";
  EXPECT_EQ(out.GetPositionBytes(), 0u);
  ASSERT_TRUE(out.Restart());
  EXPECT_TRUE(log.WaitFor(10)) << "Restart did not play the queue";
}

// Each row is what the viewer does to the device around a reset: the selection press resets
// and pauses, its release resets keeping it running (and so on).
TEST_F(WaveOutPacedTest, AfterEachResetTheDevicePlaysOrHoldsAsAsked) {
  struct Step {
    const char* name;
    bool pauseBefore;  // the device is paused when the reset comes
    bool pauseAfter;   // and paused again right after it (a reset "not running")
    bool restart;      // then Restart (Play)
    bool plays;
  };
  const Step steps[] = {
      {"reset while running", false, false, false, true},
      {"reset while paused", true, false, false, true},
      {"reset and pause while running", false, true, false, false},
      {"reset and pause while paused", true, true, false, false},
      {"reset and pause, then restart", false, true, true, true},
      {"reset while paused, then restart", true, false, true, true},
  };
  ASSERT_TRUE(Open());
  ASSERT_TRUE(out.Restart());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Playing, with the device thread blocked on the card.
    WriteTenths(32);
    ASSERT_TRUE(out.Restart());
    ASSERT_TRUE(CardTakesAudio()) << "the device did not play before the step";
    if (s.pauseBefore) {
      ASSERT_TRUE(out.Pause());
    }

    const size_t before = log.Count();
    ASSERT_TRUE(out.Reset());
    EXPECT_EQ(log.Count(), static_cast<size_t>(written))
        << "the reset returned before every buffer had come back (" << before << " before it)";
    EXPECT_EQ(out.GetPositionBytes(), 0u);
    if (s.pauseAfter) {
      ASSERT_TRUE(out.Pause());
    }
    WriteTenths(32);
    if (s.restart) {
      ASSERT_TRUE(out.Restart());
    }

    if (s.plays) {
      EXPECT_TRUE(CardTakesAudio()) << "the device stalled after the reset";
      EXPECT_TRUE(log.WaitFor(written - 20)) << "played buffers did not come back";
    } else {
      std::this_thread::sleep_for(300ms);  // what the plugin held trickles out
      const uint64_t held = drain.Drained();
      const size_t back = log.Count();
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(drain.Drained(), held) << "a paused device played";
      EXPECT_EQ(log.Count(), back) << "buffers came back from a paused device";
    }
    ASSERT_TRUE(out.Reset());  // next row from an empty queue
  }
}

TEST_F(WaveOutPacedTest, EveryBufferComesBackExactlyOnceInQueueOrderWhateverTheCallsInterleave) {
  ASSERT_TRUE(Open());
  std::mt19937 random(20140301);
  for (int i = 0; i < 300; ++i) {
    switch (random() % 8) {
      case 0:
        ASSERT_TRUE(out.Pause());
        break;
      case 1:
      case 2:
        ASSERT_TRUE(out.Restart());
        break;
      case 3:
        ASSERT_TRUE(out.Reset());
        EXPECT_EQ(log.Count(), static_cast<size_t>(written)) << "a reset kept buffers";
        if (random() % 2 == 0) {
          ASSERT_TRUE(out.Pause());
        }
        break;
      default:
        WriteTenth();
        break;
    }
    out.GetPositionBytes();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 4));
  }
  out.Close();
  const std::map<int, int> times = log.Times();
  ASSERT_EQ(times.size(), static_cast<size_t>(written)) << "buffers never came back";
  for (const auto& [cookie, n] : times) EXPECT_EQ(n, 1) << "buffer " << cookie << " came back " << n << " times";
  const std::vector<int> order = log.Cookies();
  for (size_t i = 1; i < order.size(); ++i) {
    ASSERT_LT(order[i - 1], order[i]) << "buffers came back out of queue order";
  }
}

}  // namespace
}  // namespace platform
