// The steps, Stop and re-seek of the channel, through the playback engine's seek (with no
// wave-out device, so nothing is queued).
#include <gtest/gtest.h>

#include "tests/viewer/model/ChannelFixture.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

using testsupport::ChannelFixture;

constexpr int kTenths = kTenthsPerMinute;

class StepMinutesTest : public ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    OpenForTest();
  }
};

TEST_F(StepMinutesTest, StepsStopAtTheLiveEdgeOnBothSides) {
  struct Case {
    const char* what;
    int span;
    int32_t live, playMinute;
    int n;
    int32_t wantMinute;
  };
  // A step may not reach or cross the live minute. From 995 ten on would be 1005, so it stops at
  // 999. The test must hold across the ring's end too: 60478 + 10 wraps to 8, past live minute 5,
  // so it stops at 4. Going back the limit is live + 1, which wraps to 0 when live is 60479.
  const Case cases[] = {
      {"one minute on", 1, 1000, 500, 1, 501},
      {"forward stops at live - 1", 10, 1000, 995, 10, 999},
      {"forward from live - 1 stays", 1, 1000, 999, 1, 999},
      {"forward round the ring end", 10, 5, 60478, 10, 4},
      {"one minute back", 1, 1000, 500, -1, 499},
      {"back over minute 0", 1, 30000, 0, -1, 60479},
      {"backward stops at live + 1 at span day", 1440, 100, 500, -1440, 101},
      {"backward from live + 1 stays", 60, 100, 101, -60, 101},
      {"backward limit round the ring end", 60, 60479, 10, -60, 0},
  };
  for (const Case& c : cases) {
    host.ClearCalls();
    ui.SpanMinutes = c.span;
    testsupport::Arrange(*channel).live.liveMinute.value = c.live;
    testsupport::Arrange(*channel).playback.playMinute.value = c.playMinute;
    // The offset within the minute survives a step in whole tenths, so 123 is what must come back
    // in the positions below.
    testsupport::Arrange(*channel).playback.playOffset =
        123 * kUnitsPerTenth + 999'999;  // a part of a tenth is dropped
    // A selection that differs from the target, so that finding both its ends there proves the
    // step collapsed it.
    testsupport::Arrange(*channel).selection.selStart.value = 7;
    testsupport::Arrange(*channel).selection.selEnd.value = 9;
    channel->StepMinutes(c.n);
    const int32_t want = c.wantMinute * kTenths + 123;
    EXPECT_EQ(channel->view().startPos.value, want) << c.what;
    EXPECT_EQ(channel->view().currentPos.value, want) << c.what;
    EXPECT_EQ(channel->selection().selStart.value, want)
        << c.what << ": nothing selected after a step";
    EXPECT_EQ(channel->selection().selEnd.value, want)
        << c.what << ": nothing selected after a step";
    // Guards the two indexed reads below. With nothing selected, both save commands must be
    // disabled, and before any other change of state.
    ASSERT_GE(host.enables.size(), 2u) << c.what;
    EXPECT_EQ(host.enables[0], std::make_pair(int{kSaveToClipboardId}, false)) << c.what;
    EXPECT_EQ(host.enables[1], std::make_pair(int{kSaveToFileId}, false)) << c.what;
    // Each case has its own span, and blocks cached for one must not be left for the next.
    channel->ClearPeakCache();
  }
}

TEST_F(StepMinutesTest, StopSeeksBackToTheStartOnlyWithAChannel) {
  testsupport::Arrange(*channel).view.startPos.value = 5000;
  testsupport::Arrange(*channel).view.currentPos.value = 7000;
  testsupport::Arrange(*channel).playback.playing = true;
  channel->selectedChannel = 0;
  // Without a channel the playing flag stays set as well, yet the timecall control is still
  // enabled.
  channel->ReturnToStart();
  EXPECT_EQ(channel->view().currentPos.value, 7000) << "no channel: no seek";
  EXPECT_TRUE(channel->playback().playing);
  EXPECT_EQ(host.enables.back(), std::make_pair(int{kTimecallId}, true));

  // Otherwise back() could return the call recorded by the first half of the test.
  host.ClearCalls();
  channel->selectedChannel = 1;
  channel->ReturnToStart();
  EXPECT_EQ(channel->view().currentPos.value, 5000);
  EXPECT_FALSE(channel->playback().playing);
  EXPECT_EQ(host.enables.back(), std::make_pair(int{kTimecallId}, true));
}

TEST_F(StepMinutesTest, RestartSeeksToTheStartPosition) {
  testsupport::Arrange(*channel).view.startPos.value = 12345;
  // Differs from the start position, so that a restart that did nothing would fail.
  testsupport::Arrange(*channel).view.currentPos.value = 20000;
  channel->RestartFromStart();
  EXPECT_EQ(channel->view().currentPos.value, 12345);
  // 12345 tenths is 20 minutes of 600 tenths with 345 left over.
  EXPECT_EQ(channel->playback().startMinute.value, 20);
  EXPECT_EQ(channel->playback().startOffset, 345 * kUnitsPerTenth);
}

TEST_F(StepMinutesTest, SeekAcrossTheRingEndSlidesTheCacheByOne) {
  ui.SpanMinutes = 1440;
  // Fifty tenths into block 41, the last one at this span, so the fill holds blocks 39, 40, 41, 0
  // and 1.
  testsupport::Arrange(*channel).view.currentPos.value = 41 * 1440 * kTenths + 50;
  testsupport::Arrange(*channel).view.startPos = channel->view().currentPos;
  channel->FillPeakCache();
  const std::array<PeakBlock*, kPeakCacheSlots> before = channel->peaks().Slots();

  (void)channel->Seek(RingValue(0, kRingTenths));
  // Position 0 lies in block 0, one step on, so every kept block moves down one slot. The fill
  // afterwards completes the five with block 2.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(channel->peaks()[k], before[k + 1]) << "slot " << k;
  EXPECT_EQ(channel->peaks()[4], nullptr) << "the new block is left to the next fill";
  channel->FillPeakCache();
  EXPECT_EQ(channel->peaks()[4]->blockIndex, 2);
}

}  // namespace
}  // namespace viewer
