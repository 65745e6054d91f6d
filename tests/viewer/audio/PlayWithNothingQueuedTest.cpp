// Play when the start minute gave nothing to queue (missing or unreadable): the feed runs on
// Play, since no completion will ever call it, so the operator either hears the minute (it has
// appeared meanwhile) or sees Stop pressed, never a "playing" state with nothing happening.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/PlaybackFixture.h"
#include "viewer/audio/Playback.h"

namespace viewer {
namespace {

using testsupport::DecodeMinute;
using testsupport::FirstDifference;
using testsupport::MinuteFile;
using testsupport::ReadStereo;
using testsupport::WriteMinutes;

class PlayWithNothingQueuedTest : public testsupport::PlaybackFixture {};

TEST_F(PlayWithNothingQueuedTest, PlayPressesStopWhenTheMinuteIsMissingOrUnreadable) {
  const struct {
    const char* name;
    const char* fileContent;  // null: no file at all
  } cases[] = {{"missing", nullptr}, {"unreadable", "not a minute file"}, {"empty", ""}};
  StorePosition(12);  // the channel opens on minute 11
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(MinuteFile(dir.Path(), 11));
    if (c.fileContent != nullptr) {
      std::filesystem::create_directories(std::filesystem::path(MinuteFile(dir.Path(), 11)).parent_path());
      testsupport::WriteBytes(MinuteFile(dir.Path(), 11), c.fileContent);
    }
    host.ClearCalls();
    EXPECT_TRUE(Failed(channel->OpenChannel(1)));
    ASSERT_EQ(channel->playback().BuffersOut(), 0);
    EXPECT_FALSE(StopPosted()) << "Stop pressed before Play";

    channel->Resume();
    EXPECT_TRUE(StopPosted()) << "Play on a minute with nothing to queue left Stop unpressed";
    EXPECT_EQ(channel->playback().BuffersOut(), 0);
    (void)channel->CloseChannel();
    ASSERT_TRUE(RunUntil([this] { return BuffersOut() == 0; }));
  }
}

TEST_F(PlayWithNothingQueuedTest, PlayRetriesTheMinuteAndPlaysItOnceItHasAppeared) {
  StorePosition(12);
  EXPECT_TRUE(Failed(channel->OpenChannel(1))) << "minute 11 does not exist yet";
  ASSERT_EQ(channel->playback().BuffersOut(), 0);
  WriteMinutes(dir.Path(), {11});

  channel->Resume();
  // The device plays at once (the null device takes audio as fast as it comes), so the feed may
  // have made more than a queue's worth by the time the device holds a full queue.
  EXPECT_GE(channel->playback().BuffersOut(), kMaxPlaybackBuffers)
      << "Play did not retry the minute";
  EXPECT_LE(channel->playback().waveOut->handle.QueuedBuffers(), kMaxPlaybackBuffers)
      << "the feed ran past the device's queue";
  ASSERT_TRUE(RunUntil([this] { return StopPosted(); })) << "the minute never played out";
  CloseAndDrain();
  EXPECT_EQ(FirstDifference(ReadStereo(Played()).left, DecodeMinute(dir.Path(), 11)), -1)
      << "not the minute from its start";
}

}  // namespace
}  // namespace viewer
