// Playback into a card that takes audio at real-time pace: ALSA's file plugin writing into a
// named pipe drained at 176,400 bytes a second, so that the device's writes block as they do
// on a sound card. The channel is driven the way the window drives it: the refresh every
// 25 ms, the buffers' completions as posted work, and the mouse gestures on the display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "tests/support/PacedDrain.h"
#include "tests/support/PlaybackFixture.h"
#include "viewer/audio/Playback.h"

namespace viewer {
namespace {

using testsupport::PacedDrain;
using testsupport::WriteMinutes;
using namespace std::chrono_literals;

// Half a second of the card's audio: clearly more than what ALSA and the pipe hold.
constexpr uint64_t kHalfSecondBytes = PacedDrain::kBytesPerSecond / 2;

class PacedPlaybackTest : public testsupport::PlaybackFixture {
 protected:
  void SetUp() override {
    PlaybackFixture::SetUp();
    drain = std::make_unique<PacedDrain>(dir.Path() + "/card.pipe");
    ASSERT_TRUE(drain->Ready()) << "cannot make the card's pipe";
    testsupport::PlaybackHome::Get().PlayInto(drain->Path());
    WriteMinutes(dir.Path(), {10, 11, 12, 13});
    StorePosition(14);
    ASSERT_EQ(channel->OpenChannel(1), S_OK);  // starts at minute 13, column 0
  }
  // The device closes with its last buffer and writes out what the file plugin holds into the
  // pipe: the card keeps draining until then.
  void TearDown() override {
    PlaybackFixture::TearDown();
    drain.reset();
  }

  // The window's loop with the 25 ms refresh, for a while.
  void RunFor(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    RunUntil([end] { return std::chrono::steady_clock::now() >= end; }, Refresh());
  }
  std::function<void()> Refresh() {
    return [this, next = std::chrono::steady_clock::now()]() mutable {
      if (std::chrono::steady_clock::now() < next) return;
      next += std::chrono::milliseconds(kRefreshTimerPeriodMs);
      channel->RefreshView();
    };
  }

  // Audio goes on: the card takes another half second and the current position moves on with
  // it, buffers completing and being replaced all the while.
  bool AudioFlows() {
    const uint64_t drained = drain->Drained();
    const int32_t position = channel->view().currentPos.value;
    return RunUntil(
        [&] {
          return drain->Drained() >= drained + kHalfSecondBytes &&
                 channel->view().currentPos.signedDistance(RingValue(position, kRingTenths)) >= 5;
        },
        Refresh(), 10s);
  }

  // A drag on the display from column `from` to column `to`, slow enough not to be a click.
  void Drag(int from, int to) {
    channel->SelectionPress(from, false);
    RunFor(100ms);
    channel->SelectionMove((from + to) / 2);
    RunFor(150ms);
    channel->SelectionMove(to);
    channel->SelectionRelease(to);
  }

  std::unique_ptr<PacedDrain> drain;
};

TEST_F(PacedPlaybackTest, TheDeviceHoldsEverythingFromOpenUntilPlay) {
  RunFor(400ms);
  EXPECT_EQ(drain->Drained(), 0u) << "a channel switched on but stopped sent audio to the card";
  EXPECT_EQ(channel->playback().waveOut->TenthsSinceReset(), 0u);
  EXPECT_EQ(channel->playback().BuffersOut(), kMaxPlaybackBuffers)
      << "buffers completed on a paused device";

  channel->Resume();
  EXPECT_TRUE(AudioFlows()) << "Play did not start the audio";
}

TEST_F(PacedPlaybackTest, ASelectionDragDuringPlaybackKeepsTheAudioGoing) {
  channel->Resume();
  ASSERT_TRUE(AudioFlows()) << "Play did not start the audio";

  // A drag rightwards, then one leftwards (the start moves with it), each while playing.
  const struct {
    int from, to;
  } drags[] = {{100, 160}, {400, 300}};
  for (const auto& d : drags) {
    SCOPED_TRACE(testing::Message() << "drag " << d.from << " -> " << d.to);
    Drag(d.from, d.to);
    EXPECT_TRUE(channel->playback().playing) << "the gesture did not resume playback";
    EXPECT_TRUE(AudioFlows()) << "audio stalled after the gesture: "
                              << channel->playback().BuffersOut()
                              << " buffers live, device references "
                              << channel->playback().waveOut->refCount;
  }

  // Stop, then Play again.
  channel->ReturnToStart();
  RunFor(300ms);
  const uint64_t stopped = drain->Drained();
  RunFor(300ms);
  // What ALSA and the file plugin held when Stop dropped it may still trickle out.
  EXPECT_LE(drain->Drained(), stopped + kHalfSecondBytes / 2) << "Stop did not stop the audio";
  channel->Resume();
  EXPECT_TRUE(AudioFlows()) << "Play after Stop did not start the audio";
}

TEST_F(PacedPlaybackTest, SeeksWhilePlayingKeepTheAudioGoing) {
  channel->Resume();
  ASSERT_TRUE(AudioFlows());
  // Seeks in quick succession, as the ruler and the step buttons make them, the device's
  // writes blocking on the card all the while.
  for (int i = 0; i < 8; ++i) {
    (void)channel->Seek(RingValue(10 * 600 + i * 290, kRingTenths));
    RunFor(std::chrono::milliseconds(20 * i));
  }
  EXPECT_TRUE(channel->playback().playing);
  EXPECT_TRUE(AudioFlows()) << "audio stalled after the seeks: " << channel->playback().BuffersOut()
                            << " buffers live";
}

}  // namespace
}  // namespace viewer
