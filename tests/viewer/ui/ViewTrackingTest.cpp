// The 25 ms refresh and the ruler drag step on a channel over a fake host. The device position
// comes from a real wave-out device on ALSA's file plugin that has played an exact amount.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/PlaybackFixture.h"
#include "viewer/audio/Playback.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/model/LoggerChannel.h"

namespace viewer {
namespace {

using testsupport::CursorCall;
using testsupport::ScrollCall;

constexpr int32_t kStart = 60'000;  // minute 100, a block boundary at every span but the day

class ViewTrackingTest : public testsupport::PlaybackFixture {
 protected:
  void SetUp() override {
    PlaybackFixture::SetUp();
    channel->selectedChannel = 1;
    channel->active = true;
    channel->liveMinute.assign(300);
    channel->startPos.assign(kStart);
    channel->currentPos.assign(kStart);
  }

  // A device of the channel's own kind that has played exactly that many tenths since its
  // reset; it becomes the channel's waveOut.
  void UseDeviceThatPlayed(int tenths) {
    auto* device = new WaveOutDevice;
    ASSERT_TRUE(device->handle.Open(platform::WaveOut::kDefaultDevice,
                                    platform::WaveFormat{2, 44'100, 16},
                                    [this](void*) { ++returned; }));
    audio.assign(size_t(tenths) * kPlaybackBytesPerTenth, 0);
    ASSERT_TRUE(device->handle.Write(audio.data(), static_cast<uint32_t>(audio.size()), nullptr));
    device->handle.Restart();
    for (int i = 0; i < 5000 && device->handle.GetPositionBytes() < audio.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(device->handle.GetPositionBytes(), audio.size()) << "the device did not play it all";
    channel->waveOut = device;
  }

  bool StopClicked() const {
    for (int id : host.clicks) {
      if (id == kStopId) return true;
    }
    return false;
  }

  std::vector<uint8_t> audio;
  std::atomic<int> returned{0};
};

TEST_F(ViewTrackingTest, CursorFollowsThePlayedTenthsAndTheViewPagesAtColumn600) {
  UseDeviceThatPlayed(600);
  channel->RefreshView();
  EXPECT_EQ(channel->playedTenths, 600);
  EXPECT_EQ(channel->currentPos.value, kStart + 600);
  // The cursor is moved to 600, then the scroll of the display carries it to 599.
  EXPECT_EQ(host.cursors, (std::vector<CursorCall>{{Wnd::CurrentCursor, 600, true}}));
  EXPECT_EQ(host.scrolls, (std::vector<ScrollCall>{{Wnd::Display, -1},
                                                   {Wnd::Preview, -1},
                                                   {Wnd::Postview, -1},
                                                   {Wnd::Ruler, -1}}));
  EXPECT_EQ(channel->currentX, 599);
  EXPECT_EQ(channel->startX, -1) << "the start cursor moves left with the page";
  EXPECT_FALSE(StopClicked()) << "without a selection playback runs on";

  // The next refresh at the same position neither moves nor scrolls any more.
  host.scrolls.clear();
  channel->RefreshView();
  EXPECT_EQ(channel->currentX, 599);
  EXPECT_TRUE(host.scrolls.empty());
}

TEST_F(ViewTrackingTest, PlayedBaseIsTakenOffTheDevicePosition) {
  UseDeviceThatPlayed(250);
  channel->playedBase = 50;
  channel->RefreshView();
  EXPECT_EQ(channel->playedTenths, 200);
  EXPECT_EQ(channel->currentX, 200);
  EXPECT_TRUE(host.scrolls.empty());
}

TEST_F(ViewTrackingTest, TheCacheFollowsTheCurrentPositionIntoTheNextBlock) {
  UseDeviceThatPlayed(700);  // span 1: from block 100 into block 101
  channel->RefreshView();
  for (int k = 0; k < 5; ++k) {
    ASSERT_NE(channel->peakCache[k], nullptr) << "slot " << k << " left empty";
    EXPECT_EQ(channel->peakCache[k]->blockIndex, 99 + k) << "slot " << k;
  }
}

TEST_F(ViewTrackingTest, StopIsPressedOnceTheCurrentPositionReachesTheSelectionEnd) {
  struct Case {
    bool playing;
    int32_t selFrom, selTo;  // offsets from the start
    bool stop;
  };
  const Case cases[] = {
      {true, 0, 100, true},     // passed
      {true, 0, 600, true},     // reached exactly
      {true, 0, 601, false},    // not yet
      {true, 100, 100, false},  // no selection: plays on
      {false, 0, 100, false},   // not playing
  };
  UseDeviceThatPlayed(600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selTo);
    channel->startPos.assign(kStart);
    channel->currentPos.assign(kStart);
    channel->startX = channel->currentX = 0;
    channel->playing = c.playing;
    channel->selStart.assign(kStart + c.selFrom);
    channel->selEnd.assign(kStart + c.selTo);
    host.clicks.clear();
    channel->RefreshView();
    EXPECT_EQ(StopClicked(), c.stop);
  }
  channel->playing = false;
}

TEST_F(ViewTrackingTest, WhileSelectingTheCurrentPositionSitsOnTheMovingEnd) {
  channel->selecting = true;
  channel->startIsMoving = false;
  channel->selStart.assign(kStart);
  channel->selEnd.assign(kStart + 250);
  channel->RefreshView();
  EXPECT_EQ(channel->playedTenths, 250);
  EXPECT_EQ(channel->currentPos.value, kStart + 250);
  EXPECT_EQ(channel->currentX, 250);

  // The auto-scroll runs the moving end on by 76 columns per refresh, and the view follows.
  channel->selEnd.assign(kStart + 599);
  channel->autoScroll = 76;
  host.columns.clear();
  channel->RefreshView();
  EXPECT_EQ(channel->selEnd.value, kStart + 599 + 76);
  EXPECT_EQ(channel->currentPos.value, kStart + 675);
  EXPECT_EQ(channel->currentX, 599);
  EXPECT_EQ(channel->startX, -76);
  EXPECT_EQ(host.columns,
            (std::vector<testsupport::ColumnsCall>{{Wnd::Display, 599, 675, false}}));
  channel->selecting = false;
  channel->autoScroll = 0;
}

TEST_F(ViewTrackingTest, WithoutAChannelOnlyTheDateAndTimeAreRedrawn) {
  // Once when the channel has closed (the box goes blank, the readout empty), then nothing.
  channel->RefreshView();
  channel->selectedChannel = 0;
  channel->ClearPeakCache();
  host.cursors.clear();
  host.invalidations.clear();
  channel->RefreshView();
  EXPECT_EQ(host.invalidations, (std::vector<testsupport::InvalidateCall>{
                                    {Wnd::DateTime, false}, {Wnd::Readout, true}}));
  host.invalidations.clear();
  channel->RefreshView();
  EXPECT_TRUE(host.invalidations.empty()) << "nothing changed, nothing is drawn";
  EXPECT_TRUE(host.cursors.empty());
  for (PeakBlock* block : channel->peakCache) EXPECT_EQ(block, nullptr);
}

TEST_F(ViewTrackingTest, RulerDragStepsMoveTheStartPositionWithinItsLimits) {
  struct Case {
    const char* what;
    int span;
    int32_t start;
    int32_t selFrom, selTo;  // absolute tenths; equal for no selection
    int dragX, x;
    int32_t expectedStart;
    int expectedScroll;  // 0: no scroll at all
  };
  const int32_t live = 300 * 600;     // first tenth of the live minute
  const int32_t oldest = 301 * 600;   // first tenth of the oldest intact minute
  const Case cases[] = {
      {"10 px right at span 10", 10, kStart, 0, 0, 400, 410, kStart - 100, 10},
      {"10 px left at span 10", 10, kStart, 0, 0, 400, 390, kStart + 100, -10},
      {"below 50 acts as 50", 1, kStart, 0, 0, 60, 10, kStart + 10, -10},
      {"above 800 acts as 800", 1, kStart, 0, 0, 790, 900, kStart - 10, 10},
      {"stops short of the live minute", 10, live - 25, 0, 0, 400, 390, live - 5, -2},
      {"stays after the oldest minute", 10, oldest + 25, 0, 0, 400, 410, oldest + 5, 2},
      {"inside the selection", 1, kStart, kStart - 50, kStart + 50, 400, 420, kStart - 20, 20},
      {"would leave the selection", 1, kStart, kStart - 50, kStart + 50, 400, 460, kStart, 0},
      {"onto the selection end", 1, kStart, kStart - 50, kStart + 50, 400, 350, kStart, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpanMinutes = c.span;
    channel->ClearPeakCache();
    channel->startPos.assign(c.start);
    channel->currentPos.assign(c.start);
    channel->startMinute.assign(c.start / 600);
    channel->startTime = 1'000'000'000'000;
    channel->selStart.assign(c.selFrom);
    channel->selEnd.assign(c.selTo);
    channel->currentX = channel->startX = 300;
    channel->draggingStart = true;
    channel->dragX = c.dragX;
    host.scrolls.clear();
    host.cursors.clear();

    channel->DragStartPosition(c.x);
    EXPECT_EQ(channel->dragX, std::clamp(c.x, 50, 800));
    EXPECT_EQ(channel->startPos.value, c.expectedStart);
    if (c.expectedScroll == 0) {
      EXPECT_TRUE(host.scrolls.empty()) << "an ignored step scrolled";
      continue;
    }
    const int32_t moved = c.expectedStart - c.start;
    EXPECT_EQ(channel->currentPos.value, c.expectedStart);
    EXPECT_EQ(channel->startMinute.value, c.expectedStart / 600);
    EXPECT_EQ(channel->startOffset, int64_t{c.expectedStart % 600} * kUnitsPerTenth);
    EXPECT_EQ(channel->startTime, 1'000'000'000'000 + int64_t{moved} * kUnitsPerTenth);
    EXPECT_EQ(host.scrolls, (std::vector<ScrollCall>{{Wnd::Display, c.expectedScroll},
                                                     {Wnd::Preview, c.expectedScroll},
                                                     {Wnd::Postview, c.expectedScroll}}));
    EXPECT_EQ(host.cursors, (std::vector<CursorCall>{{Wnd::StartCursor, 300, true},
                                                     {Wnd::PostviewStartCursor, 375, true}}))
        << "the start cursors belong under the fixed current column";
  }
  channel->draggingStart = false;
}

TEST_F(ViewTrackingTest, DragStepOutsideADragDoesNothing) {
  channel->dragX = 400;
  channel->DragStartPosition(500);
  EXPECT_EQ(channel->startPos.value, kStart);
  EXPECT_EQ(channel->dragX, 400);
  EXPECT_TRUE(host.scrolls.empty());
}

TEST_F(ViewTrackingTest, ADragAcrossABlockBoundaryKeepsTheBlocksThatStay) {
  channel->FillPeakCache();  // blocks 98 .. 102 around minute 100
  PeakBlock* block99 = channel->peakCache[1];
  channel->draggingStart = true;
  channel->dragX = 400;
  channel->DragStartPosition(410);  // 10 tenths earlier: into minute 99
  EXPECT_EQ(channel->startMinute.value, 99);
  EXPECT_EQ(channel->peakCache[2], block99) << "the block was not moved to the centre";
  EXPECT_EQ(channel->peakCache[0], nullptr);
  channel->draggingStart = false;
}

TEST_F(ViewTrackingTest, FlushEmptiesTheCacheAndRedrawsTheContainer) {
  channel->FillPeakCache();
  host.invalidations.clear();
  channel->FlushPeakCache();
  for (PeakBlock* block : channel->peakCache) EXPECT_EQ(block, nullptr);
  EXPECT_EQ(host.invalidations,
            (std::vector<testsupport::InvalidateCall>{{Wnd::Container, true}}));
}

// End to end: real playback of a selection stops by itself at the selection's end.
TEST_F(ViewTrackingTest, PlayingASelectionPressesStopAtItsEnd) {
  channel->selectedChannel = 0;
  channel->active = false;
  testsupport::WriteMinutes(dir.Path(), {11});
  StorePosition(12);
  ASSERT_EQ(channel->OpenChannel(1), S_OK);
  channel->selStart.assign(6'650);
  channel->selEnd.assign(6'700);
  ASSERT_EQ(channel->Seek(RingValue(6'650, kRingTenths)), S_OK);
  channel->Resume();
  ASSERT_TRUE(RunUntil([this] { return StopClicked(); }, [this] { channel->RefreshView(); }))
      << "Stop never pressed";
  EXPECT_GE(channel->currentPos.signedDistance(channel->selEnd), 0)
      << "Stop pressed before the selection end";
}

}  // namespace
}  // namespace viewer
