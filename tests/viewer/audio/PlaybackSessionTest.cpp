// The playback session on its own, without a channel: an owner of the test's that counts its
// references and hears the buffers' times, the real ALSA file plugin as the device, minute
// files written with our own codec.
#include "viewer/audio/PlaybackSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/PlaybackFixture.h"

namespace viewer {
namespace {

using testsupport::MinuteStamp;
using testsupport::WriteMinutes;

struct DoneCall {
  platform::FILETIME fileTime;
  int64_t offset;
  int32_t minute;
  bool operator==(const DoneCall&) const = default;
};

class RecordingOwner final : public PlaybackOwner {
 public:
  void AddRef() override { ++references; }
  void Release() override { --references; }
  void OnBufferDone(platform::FILETIME fileTime, int64_t offset, int32_t minute) override {
    done.push_back({fileTime, offset, minute});
  }
  void OnPlayedOut() override { ++playedOut; }
  int references = 1;
  std::vector<DoneCall> done;
  int playedOut = 0;
};

class PlaybackSessionTest : public testsupport::TemporaryArchiveTest {
 protected:
  void SetUp() override {
    TemporaryArchiveTest::SetUp();
    if (HasFatalFailure()) return;
    testsupport::PlaybackHome::Get().Plug();
    testsupport::PlaybackHome::Get().PlayInto(dir.Path() + "/played.raw");
    timeline = std::make_shared<clip::ArchiveTimeline>(dir.Path(), 1, kRingMinutes);
    session = std::make_unique<PlaybackSession>(&owner, &host, &ui, nullptr, dir.Path(),
                                                timeline, &liveMinute);
  }

  testsupport::PlaybackHost host;
  InterfaceState ui;
  RecordingOwner owner;
  RingValue liveMinute{12, kRingMinutes};
  std::shared_ptr<clip::ArchiveTimeline> timeline;
  std::unique_ptr<PlaybackSession> session;
};

TEST_F(PlaybackSessionTest, EveryBufferHoldsTheOwnerAndReportsItsTimeOnlyWhenHandedBack) {
  WriteMinutes(dir.Path(), {11});
  timeline->Refresh(liveMinute.value);
  session->OpenDevice(1);
  ASSERT_EQ(session->OpenMinute(11, 0, false), S_OK);
  session->Feed();  // the device is opened paused: it holds what it is given

  ASSERT_EQ(session->BuffersOut(), kMaxPlaybackBuffers);
  EXPECT_EQ(session->waveOut->handle.QueuedBuffers(), kMaxPlaybackBuffers)
      << "the feed stops at a full device queue";
  EXPECT_EQ(owner.references, 1 + kMaxPlaybackBuffers) << "each buffer out holds the owner";
  EXPECT_TRUE(owner.done.empty()) << "a buffer reported before the device handed it back";

  // Switched off: the reset hands every buffer back; their completions run on the GUI thread.
  session->CloseDevice();
  EXPECT_TRUE(owner.done.empty()) << "reported before the completions ran";
  host.Pump();
  EXPECT_EQ(session->BuffersOut(), 0);
  EXPECT_EQ(owner.references, 1) << "a buffer taken back still holds the owner";
  ASSERT_EQ(owner.done.size(), size_t{kMaxPlaybackBuffers});
  for (int i = 0; i < kMaxPlaybackBuffers; ++i) {
    EXPECT_EQ(owner.done[i], (DoneCall{MinuteStamp(11), int64_t{i} * kUnitsPerTenth, 11}))
        << "buffer " << i << ": the stamp of its minute and its own offset, in queue order";
  }
  EXPECT_EQ(session->playMinute.value, 0) << "the session leaves the heard minute to its owner";
  EXPECT_EQ(owner.playedOut, 0) << "played out while not playing";
}

TEST_F(PlaybackSessionTest, ARefusedBufferIsReportedAtOnceAndHoldsNothing) {
  WriteMinutes(dir.Path(), {11});
  timeline->Refresh(liveMinute.value);
  testsupport::PlaybackHome::Get().Unplug();
  session->OpenDevice(1);  // the device cannot be opened: every write is refused
  ASSERT_EQ(session->OpenMinute(11, 0, false), S_OK);
  session->Feed();
  testsupport::PlaybackHome::Get().Plug();
  EXPECT_EQ(session->BuffersOut(), 0);
  EXPECT_EQ(owner.references, 1);
  ASSERT_FALSE(owner.done.empty()) << "a refused buffer was not reported";
  EXPECT_EQ(owner.done.front(), (DoneCall{MinuteStamp(11), 0, 11}));
  EXPECT_EQ(host.PostedCount(), 0u) << "a refused buffer came back through the device";
}

TEST_F(PlaybackSessionTest, TheOwnerHearsOnceWhenThereIsNoMoreToPlay) {
  WriteMinutes(dir.Path(), {11});
  timeline->Refresh(liveMinute.value);
  session->OpenDevice(1);
  ASSERT_EQ(session->OpenMinute(11, 0, false), S_OK);
  session->Resume();  // the null device takes the audio as fast as it comes
  for (int i = 0; i < 20'000 && (owner.playedOut == 0 || session->BuffersOut() > 0); ++i) {
    if (host.Pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(owner.playedOut, 1) << "the minute before the live one played out";
  EXPECT_EQ(owner.done.size(), size_t{kTenthsPerMinute}) << "every tenth of the minute reported";
  EXPECT_EQ(session->BuffersOut(), 0);
  EXPECT_EQ(owner.references, 1);
  session->CloseDevice();
  host.Pump();
}

TEST_F(PlaybackSessionTest, ADeviceFasterThanRealTimeIsFedNoFurtherAheadThanTheBoundOut) {
  // ALSA's null device takes audio as fast as it comes, so its queue never fills: what bounds
  // the feed is the buffers the GUI thread has not taken back yet (no completion runs here
  // until the test pumps).
  WriteMinutes(dir.Path(), {9, 10, 11});
  timeline->Refresh(liveMinute.value);
  session->OpenDevice(1);
  ASSERT_EQ(session->OpenMinute(9, 0, false), S_OK);
  session->Resume();
  EXPECT_LE(session->BuffersOut(), kMaxBuffersOut)
      << "the feed decoded ahead of what the GUI thread took back";
  EXPECT_GE(session->BuffersOut(), kMaxPlaybackBuffers);

  // Pumped, the completions feed again, a bound at a time, until the three minutes are done.
  for (int i = 0; i < 50'000 && (owner.playedOut == 0 || session->BuffersOut() > 0); ++i) {
    EXPECT_LE(session->BuffersOut(), kMaxBuffersOut);
    if (host.Pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(owner.playedOut, 1);
  EXPECT_EQ(owner.done.size(), size_t{3 * kTenthsPerMinute}) << "every tenth reported once";
  for (size_t i = 1; i < owner.done.size(); ++i) {
    const DoneCall& a = owner.done[i - 1];
    const DoneCall& b = owner.done[i];
    ASSERT_TRUE(b.minute == a.minute ? b.offset == a.offset + kUnitsPerTenth
                                     : b.minute == a.minute + 1 && b.offset == 0)
        << "buffer " << i << " does not follow the one before";
  }
  session->CloseDevice();
  host.Pump();
}

}  // namespace
}  // namespace viewer
