// Wave output through ALSA's real file plugin over "null", opened by name, so what the device
// played ends up in a file that the test reads back.
#include "platform/WaveOut.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/WaveOutTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using waveouttest::Cookie;
using waveouttest::kStereo;

// Buffer n: frames of a ramp that differs from every other buffer's.
std::vector<int16_t> Frames(int n, int frames) {
  // Samples are interleaved, left then right, so 4410 frames make 8820 samples, or 17,640 bytes.
  std::vector<int16_t> out(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    // Buffer 2 at frame 5 holds 2005 on the left and -2005 on the right, so swapped channels show
    // up too. The largest value used here is 8565, in buffer 6, which fits 16 bits.
    out[2 * i] = static_cast<int16_t>(n * 1000 + i);
    out[2 * i + 1] = static_cast<int16_t>(-(n * 1000 + i));
  }
  return out;
}

// Takes the samples' memory as it stands, so a comparison with the played file also covers byte
// order.
std::string Bytes(const std::vector<int16_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(int16_t));
}

// Each test gets its own directory and log. The device is a local of the test body, so it is
// destroyed before the log its callback points to.
class WaveOutTest : public ::testing::Test {
 protected:
  // The raw format writes no header, so the file holds samples alone and can be compared byte for
  // byte.
  std::string Device() const { return "file:'" + Played() + "',raw"; }
  std::string Played() const { return dir.Path() + "/played.raw"; }
  testsupport::TemporaryDirectory dir;
  waveouttest::ReturnLog log{5s};
};

TEST_F(WaveOutTest, PlaysQueuedBuffersInOrderOnlyAfterRestart) {
  WaveOut out;
  ASSERT_TRUE(out.Open(Device().c_str(), kStereo, log.Callback())) << "file plugin did not open";
  std::vector<std::vector<int16_t>> buffers;
  std::string expected;
  for (int n = 1; n <= 6; ++n) {
    // From 1011 frames for buffer 1 to 2566 for buffer 6.
    buffers.push_back(Frames(n, 700 + 311 * n));  // lengths that are not whole periods
    expected += Bytes(buffers.back());
  }
  for (int n = 1; n <= 6; ++n) {
    const auto& b = buffers[n - 1];
    ASSERT_TRUE(out.Write(b.data(), static_cast<uint32_t>(b.size() * 2), Cookie(n)));
  }
  // Gives the device thread time to play if it is going to; the checks below would prove little
  // straight after the writes.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(log.Cookies().empty()) << "a device opened paused played before Restart";
  EXPECT_EQ(out.GetPositionBytes(), 0u);

  ASSERT_TRUE(out.Restart());
  ASSERT_TRUE(log.WaitFor(6)) << "not every buffer came back";
  EXPECT_EQ(log.Cookies(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // The position counts bytes: 10,731 frames of 4 bytes are 42,924.
  EXPECT_EQ(out.GetPositionBytes(), expected.size());
  // The file is read only after the close, so audio still on its way through the plugin is not
  // missed.
  out.Close();
  EXPECT_EQ(testsupport::ReadBytes(Played()), expected) << "played audio differs from the queue";
}

TEST_F(WaveOutTest, ResetReturnsEveryQueuedBufferInOrderAndRestartsThePosition) {
  WaveOut out;
  ASSERT_TRUE(out.Open(Device().c_str(), kStereo, log.Callback()));
  const auto b = Frames(1, 4410);
  for (int n = 1; n <= 4; ++n) ASSERT_TRUE(out.Write(b.data(), 4410 * 4, Cookie(n)));
  // The device is still paused from Open, so none of the four buffers has played when the reset
  // drops them.
  ASSERT_TRUE(out.Reset());
  // There is no WaitFor here on purpose: the cookies must already be in the log when Reset
  // returns.
  EXPECT_EQ(log.Cookies(), (std::vector<int>{1, 2, 3, 4}))
      << "the reset returned before every buffer was handed back";
  EXPECT_EQ(out.GetPositionBytes(), 0u);

  // Like waveOutReset, the reset takes the device out of the pause it was opened in: the next
  // buffer plays without a Restart and counts from 0.
  ASSERT_TRUE(out.Write(b.data(), 4410 * 4, Cookie(5)));
  ASSERT_TRUE(log.WaitFor(5)) << "the reset left the device paused";
  EXPECT_EQ(out.GetPositionBytes(), 4410u * 4);
  out.Close();
  // All five buffers hold the same samples, so the length tells them apart: 17,640 bytes if only
  // the fifth played, 88,200 if all did.
  EXPECT_EQ(testsupport::ReadBytes(Played()), Bytes(b)) << "dropped audio reached the device";
}

TEST_F(WaveOutTest, PauseHoldsBackWritesAndLosesNothing) {
  WaveOut out;
  ASSERT_TRUE(out.Open(Device().c_str(), kStereo, log.Callback()));
  const auto first = Frames(1, 3000);
  const auto second = Frames(2, 5000);
  ASSERT_TRUE(out.Write(first.data(), 3000 * 4, Cookie(1)));
  ASSERT_TRUE(out.Restart());
  // Buffer 1 must be back before the pause, so that the log and the position stand still at known
  // values.
  ASSERT_TRUE(log.WaitFor(1));
  ASSERT_TRUE(out.Pause());
  ASSERT_TRUE(out.Write(second.data(), 5000 * 4, Cookie(2)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Cookies().size(), 1u) << "a paused device went on playing";
  // Pausing keeps the position at the 12,000 bytes of the first buffer, where a reset would return
  // it to 0.
  EXPECT_EQ(out.GetPositionBytes(), 3000u * 4);
  ASSERT_TRUE(out.Restart());
  ASSERT_TRUE(log.WaitFor(2));
  out.Close();
  EXPECT_EQ(testsupport::ReadBytes(Played()), Bytes(first) + Bytes(second));
}

TEST_F(WaveOutTest, CloseReturnsWhatIsStillQueued) {
  WaveOut out;
  ASSERT_TRUE(out.Open(Device().c_str(), kStereo, log.Callback()));
  const auto b = Frames(3, 1000);
  ASSERT_TRUE(out.Write(b.data(), 4000, Cookie(7)));
  // Without a Restart both buffers are still queued when Close comes, and Close must hand them
  // back before it returns.
  ASSERT_TRUE(out.Write(b.data(), 4000, Cookie(8)));
  out.Close();
  EXPECT_EQ(log.Cookies(), (std::vector<int>{7, 8}));
  EXPECT_FALSE(out.IsOpen());
  EXPECT_FALSE(out.Write(b.data(), 4000, Cookie(9))) << "a closed device took a buffer";
}

TEST_F(WaveOutTest, QueuedBuffersCountsWhatTheDeviceHoldsUntilItIsHandedBack) {
  WaveOut out;
  EXPECT_EQ(out.QueuedBuffers(), 0) << "a device never opened holds nothing";
  ASSERT_TRUE(out.Open(Device().c_str(), kStereo, log.Callback()));
  EXPECT_EQ(out.QueuedBuffers(), 0);
  const auto b = Frames(4, 2000);
  for (int n = 1; n <= 3; ++n) {
    // The pause makes the count exact: no buffer can play and come back between the write and the
    // check.
    ASSERT_TRUE(out.Write(b.data(), 8000, Cookie(n)));
    EXPECT_EQ(out.QueuedBuffers(), n) << "written on a paused device";
  }
  // The reset returns only once every buffer has been handed back.
  ASSERT_TRUE(out.Reset());
  EXPECT_EQ(out.QueuedBuffers(), 0) << "buffers still held after the reset handed them back";
  // The reset left the device running; without this pause buffer 4 could be handed back before it
  // is counted.
  ASSERT_TRUE(out.Pause());
  ASSERT_TRUE(out.Write(b.data(), 8000, Cookie(4)));
  EXPECT_EQ(out.QueuedBuffers(), 1);
  out.Close();
  EXPECT_EQ(out.QueuedBuffers(), 0) << "a closed device holds nothing";
  // The reset returned 1 to 3 and the close returned 4.
  EXPECT_EQ(log.Cookies(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(WaveOutTest, ADeviceThatCannotBeOpenedRefusesEveryWrite) {
  WaveOut out;
  EXPECT_FALSE(out.Open("velmora_no_such_device", kStereo, log.Callback()));
  EXPECT_FALSE(out.IsOpen());
  const auto b = Frames(1, 100);
  // A refused write leaves the buffer with the caller, so its cookie must not reach the callback
  // either.
  EXPECT_FALSE(out.Write(b.data(), 400, Cookie(1)));
  EXPECT_FALSE(out.Restart());
  EXPECT_FALSE(out.Reset());
  EXPECT_EQ(out.GetPositionBytes(), 0u);
  EXPECT_EQ(out.QueuedBuffers(), 0) << "a refused buffer counted as held";
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.Cookies().empty()) << "a refused buffer came back as done";
}

}  // namespace
}  // namespace platform
