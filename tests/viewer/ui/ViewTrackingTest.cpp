// The 25 ms refresh and the ruler drag step on a channel over a fake host. The device position
// comes from a real wave-out device on ALSA's file plugin that has played an exact amount.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/PlaybackFixture.h"
#include "viewer/audio/Playback.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"
#include "tests/viewer/model/ChannelParts.h"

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
    testsupport::Arrange(*channel).live.liveMinute.assign(300);
    testsupport::Arrange(*channel).view.startPos.assign(kStart);
    testsupport::Arrange(*channel).view.currentPos.assign(kStart);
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
    ASSERT_TRUE(device->handle.Restart());
    for (int i = 0; i < 5000 && device->handle.GetPositionBytes() < audio.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(device->handle.GetPositionBytes(), audio.size()) << "the device did not play it all";
    testsupport::Arrange(*channel).playback.waveOut =
        platform::RefPtr<WaveOutDevice>::Adopt(device);
  }

  // Stop ran: the channel presses it itself, and it shows Stop as the active transport.
  bool StopPressed() const { return ui.ActiveTransportId == kStopId; }

  std::vector<uint8_t> audio;
  std::atomic<int> returned{0};
};

TEST_F(ViewTrackingTest, CursorFollowsThePlayedTenthsAndTheViewPagesAtColumn600) {
  UseDeviceThatPlayed(600);
  channel->RefreshView();
  EXPECT_EQ(channel->view().playedTenths, 600);
  EXPECT_EQ(channel->view().currentPos.value, kStart + 600);
  // The cursor is moved to 600, then the scroll of the display carries it to 599.
  EXPECT_EQ(host.cursors, (std::vector<CursorCall>{{Wnd::CurrentCursor, 600, true}}));
  EXPECT_EQ(host.scrolls, (std::vector<ScrollCall>{{Wnd::Display, -1},
                                                   {Wnd::Preview, -1},
                                                   {Wnd::Postview, -1},
                                                   {Wnd::Ruler, -1}}));
  EXPECT_EQ(channel->view().currentX, 599);
  EXPECT_EQ(channel->view().startX, -1) << "the start cursor moves left with the page";
  EXPECT_FALSE(StopPressed()) << "without a selection playback runs on";

  // The next refresh at the same position neither moves nor scrolls any more.
  host.scrolls.clear();
  channel->RefreshView();
  EXPECT_EQ(channel->view().currentX, 599);
  EXPECT_TRUE(host.scrolls.empty());
}

TEST_F(ViewTrackingTest, PlayedBaseIsTakenOffTheDevicePosition) {
  UseDeviceThatPlayed(250);
  testsupport::Arrange(*channel).view.playedBase = 50;
  channel->RefreshView();
  EXPECT_EQ(channel->view().playedTenths, 200);
  EXPECT_EQ(channel->view().currentX, 200);
  EXPECT_TRUE(host.scrolls.empty());
}

TEST_F(ViewTrackingTest, TheCacheFollowsTheCurrentPositionIntoTheNextBlock) {
  UseDeviceThatPlayed(700);  // span 1: from block 100 into block 101
  channel->RefreshView();
  for (int k = 0; k < 5; ++k) {
    ASSERT_NE(channel->peaks()[k], nullptr) << "slot " << k << " left empty";
    EXPECT_EQ(channel->peaks()[k]->blockIndex, 99 + k) << "slot " << k;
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selTo);
    // Stop resets the device: each case has a device of its own that has played 600 tenths.
    testsupport::Arrange(*channel).playback.waveOut.reset();
    UseDeviceThatPlayed(600);
    ui.ActiveTransportId = 0;
    testsupport::Arrange(*channel).view.startPos.assign(kStart);
    testsupport::Arrange(*channel).view.currentPos.assign(kStart);
    testsupport::Arrange(*channel).view.startX = testsupport::Arrange(*channel).view.currentX = 0;
    testsupport::Arrange(*channel).playback.playing = c.playing;
    testsupport::Arrange(*channel).selection.selStart.assign(kStart + c.selFrom);
    testsupport::Arrange(*channel).selection.selEnd.assign(kStart + c.selTo);
    host.clicks.clear();
    channel->RefreshView();
    EXPECT_EQ(StopPressed(), c.stop);
    EXPECT_TRUE(host.clicks.empty()) << "Stop is the channel's own call, not a click";
  }
  testsupport::Arrange(*channel).playback.playing = false;
}

TEST_F(ViewTrackingTest, WhileSelectingTheCurrentPositionSitsOnTheMovingEnd) {
  testsupport::Arrange(*channel).view.selecting = true;
  testsupport::Arrange(*channel).view.startIsMoving = false;
  testsupport::Arrange(*channel).selection.selStart.assign(kStart);
  testsupport::Arrange(*channel).selection.selEnd.assign(kStart + 250);
  channel->RefreshView();
  EXPECT_EQ(channel->view().playedTenths, 250);
  EXPECT_EQ(channel->view().currentPos.value, kStart + 250);
  EXPECT_EQ(channel->view().currentX, 250);

  // The auto-scroll runs the moving end on by 76 columns per refresh, and the view follows.
  testsupport::Arrange(*channel).selection.selEnd.assign(kStart + 599);
  testsupport::Arrange(*channel).view.autoScroll = 76;
  host.columns.clear();
  channel->RefreshView();
  EXPECT_EQ(channel->selection().selEnd.value, kStart + 599 + 76);
  EXPECT_EQ(channel->view().currentPos.value, kStart + 675);
  EXPECT_EQ(channel->view().currentX, 599);
  EXPECT_EQ(channel->view().startX, -76);
  EXPECT_EQ(host.columns,
            (std::vector<testsupport::ColumnsCall>{{Wnd::Display, 599, 675, false}}));
  testsupport::Arrange(*channel).view.selecting = false;
  testsupport::Arrange(*channel).view.autoScroll = 0;
}

TEST_F(ViewTrackingTest, WithoutAChannelOnlyTheDateAndTimeAreRedrawn) {
  // Each refresh has the date box and the readout look at what they show (they draw again only
  // when it has changed: MainWindowTest); nothing else is moved, drawn or loaded.
  channel->RefreshView();
  channel->selectedChannel = 0;
  channel->ClearPeakCache();
  host.cursors.clear();
  host.invalidations.clear();
  host.textRefreshes = 0;
  channel->RefreshView();
  channel->RefreshView();
  EXPECT_EQ(host.textRefreshes, 2);
  EXPECT_TRUE(host.invalidations.empty()) << "no window but the texts is drawn";
  EXPECT_TRUE(host.columns.empty());
  EXPECT_TRUE(host.cursors.empty());
  for (PeakBlock* block : channel->peaks().Slots()) EXPECT_EQ(block, nullptr);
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
    ui.SpanMinutes = c.span;
    channel->ClearPeakCache();
    testsupport::Arrange(*channel).view.startPos.assign(c.start);
    testsupport::Arrange(*channel).view.currentPos.assign(c.start);
    testsupport::Arrange(*channel).playback.startMinute.assign(c.start / 600);
    testsupport::Arrange(*channel).view.startTime = 1'000'000'000'000;
    testsupport::Arrange(*channel).selection.selStart.assign(c.selFrom);
    testsupport::Arrange(*channel).selection.selEnd.assign(c.selTo);
    testsupport::Arrange(*channel).view.currentX = testsupport::Arrange(*channel).view.startX = 300;
    testsupport::Arrange(*channel).view.draggingStart = true;
    testsupport::Arrange(*channel).view.dragX = c.dragX;
    host.scrolls.clear();
    host.cursors.clear();

    channel->DragStartPosition(c.x);
    EXPECT_EQ(channel->view().dragX, std::clamp(c.x, 50, 800));
    EXPECT_EQ(channel->view().startPos.value, c.expectedStart);
    if (c.expectedScroll == 0) {
      EXPECT_TRUE(host.scrolls.empty()) << "an ignored step scrolled";
      continue;
    }
    const int32_t moved = c.expectedStart - c.start;
    EXPECT_EQ(channel->view().currentPos.value, c.expectedStart);
    EXPECT_EQ(channel->playback().startMinute.value, c.expectedStart / 600);
    EXPECT_EQ(channel->playback().startOffset, int64_t{c.expectedStart % 600} * kUnitsPerTenth);
    EXPECT_EQ(channel->view().startTime, 1'000'000'000'000 + int64_t{moved} * kUnitsPerTenth);
    EXPECT_EQ(host.scrolls, (std::vector<ScrollCall>{{Wnd::Display, c.expectedScroll},
                                                     {Wnd::Preview, c.expectedScroll},
                                                     {Wnd::Postview, c.expectedScroll}}));
    EXPECT_EQ(host.cursors, (std::vector<CursorCall>{{Wnd::StartCursor, 300, true},
                                                     {Wnd::PostviewStartCursor, 375, true}}))
        << "the start cursors belong under the fixed current column";
  }
  testsupport::Arrange(*channel).view.draggingStart = false;
}

TEST_F(ViewTrackingTest, DragStepOutsideADragDoesNothing) {
  testsupport::Arrange(*channel).view.dragX = 400;
  channel->DragStartPosition(500);
  EXPECT_EQ(channel->view().startPos.value, kStart);
  EXPECT_EQ(channel->view().dragX, 400);
  EXPECT_TRUE(host.scrolls.empty());
}

TEST_F(ViewTrackingTest, ADragAcrossABlockBoundaryKeepsTheBlocksThatStay) {
  channel->FillPeakCache();  // blocks 98 .. 102 around minute 100
  PeakBlock* block99 = channel->peaks()[1];
  testsupport::Arrange(*channel).view.draggingStart = true;
  testsupport::Arrange(*channel).view.dragX = 400;
  channel->DragStartPosition(410);  // 10 tenths earlier: into minute 99
  EXPECT_EQ(channel->playback().startMinute.value, 99);
  EXPECT_EQ(channel->peaks()[2], block99) << "the block was not moved to the centre";
  EXPECT_EQ(channel->peaks()[0], nullptr);
  testsupport::Arrange(*channel).view.draggingStart = false;
}

TEST_F(ViewTrackingTest, FlushEmptiesTheCacheAndRedrawsTheContainer) {
  channel->FillPeakCache();
  host.invalidations.clear();
  channel->FlushPeakCache();
  for (PeakBlock* block : channel->peaks().Slots()) EXPECT_EQ(block, nullptr);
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
  testsupport::Arrange(*channel).selection.selStart.assign(6'650);
  testsupport::Arrange(*channel).selection.selEnd.assign(6'700);
  ASSERT_EQ(channel->Seek(RingValue(6'650, kRingTenths)), S_OK);
  // Where the play head stood at the refresh that pressed Stop: Stop goes back to the start, so
  // the last cursor move while playing is the one to look at.
  std::optional<RingValue> lastPlayed;
  host.onMoveCursor = [this, &lastPlayed](Wnd cursor) {
    if (cursor == Wnd::CurrentCursor && channel->playback().playing) {
      lastPlayed = channel->view().currentPos;
    }
  };
  channel->Resume();
  ASSERT_TRUE(RunUntil([this] { return StopPressed(); }, [this] { channel->RefreshView(); }))
      << "Stop never pressed";
  host.onMoveCursor = nullptr;
  ASSERT_TRUE(lastPlayed.has_value());
  EXPECT_GE(lastPlayed->signedDistance(channel->selection().selEnd), 0)
      << "Stop pressed before the selection end";
  EXPECT_FALSE(channel->playback().playing);
}

}  // namespace
}  // namespace viewer
