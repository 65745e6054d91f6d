/*
 * Pins how a LoggerChannel is set up and torn down, and what a newly polled live minute does to
 * the selection, positions and peak cache of an open channel. Most tests take one path: Arrange
 * places the state, StorePosition writes a minute, PollLivePosition reads it, and the outcome is
 * read from the channel's parts, the interface state and the fake host's lists. A position inside
 * the new live minute has to leave it, since that minute is being overwritten. Cases in a loop
 * share one channel and host, so each sets its own state again before polling.
 */
#include "viewer/timeline/LoggerChannel.h"

#include <gtest/gtest.h>

#include "tests/viewer/model/ChannelFixture.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

using testsupport::ButtonCall;
using testsupport::ChannelFixture;
using testsupport::CursorCall;
using testsupport::FakeHost;
using testsupport::InvalidateCall;
using testsupport::TimerCall;

// Positions are counted in tenths of a second: tenth t of minute m is m * 600 + t, so minute 1000
// covers 600000 to 600599.
constexpr int kTenths = kTenthsPerMinute;

using LoggerChannelTest = ChannelFixture;

TEST_F(LoggerChannelTest, ConstructionMakesTheButtonsReaderAndTimer) {
  const std::vector<ButtonCall> expected = {
      {ButtonClass::Channel, "Player", 726, 460, 10, 80, 30},
      {ButtonClass::Recorder, "Recorder", 755, 260, 10, 80, 30},
  };
  EXPECT_EQ(host.buttons, expected) << "Player then Recorder, with their geometry";
  EXPECT_EQ(host.timers, (std::vector<TimerCall>{{555, 1000}})) << "timer 555 every second";
  EXPECT_NE(channel->playback().syncReader, nullptr) << "the synchronous reader";
  EXPECT_EQ(channel->channels[1].loggerNumber, 1);
  EXPECT_EQ(channel->channels[1].peakMode, 0);
  EXPECT_EQ(channel->channelCount, 1);
  EXPECT_EQ(channel->channelButtons[0], kPlayerButtonId);
  EXPECT_EQ(channel->recorderButton, kRecorderButtonId);
  EXPECT_EQ(channel->ringMinutes, 60480);
  EXPECT_EQ(channel->RefCount(), 1);
  EXPECT_EQ(channel->view().startPos.modulus, kRingTenths);
  EXPECT_EQ(channel->live().liveMinute.modulus, kRingMinutes);
  for (PeakBlock* slot : channel->peaks().Slots())
    EXPECT_EQ(slot, nullptr) << "the cache starts empty";
}

// Builds its own channel because the fixture releases its channel in TearDown, while here the test
// itself must drop the last reference. The count goes 1, 2, 1, 0, and only the step to 0 may stop
// the timer and destroy the buttons.
TEST(LoggerChannelTeardownTest, LastReleaseStopsTimerAndDestroysButtons) {
  FakeHost host;
  InterfaceState ui;
  testsupport::TemporaryDirectory dir;
  LoggerChannel* channel = new LoggerChannel(&host, ui, nullptr, dir.Path());
  // Taken before the releases: this shared pointer keeps the book readable after the channel has
  // gone.
  const std::shared_ptr<const PeakLoaderBook> book = channel->peaks().Book();
  channel->AddRef();
  channel->Release();
  EXPECT_TRUE(host.destroyed.empty()) << "a reference is still held";
  channel->Release();
  EXPECT_EQ(host.timers, (std::vector<TimerCall>{{555, 1000}, {555, -1}}));
  EXPECT_EQ(host.destroyed, (std::vector<int>{726, 755}));
  EXPECT_FALSE(book->receiver) << "a torn-down channel must not stay reachable";
}

// OpenForTest is not called, so the channel is inactive. The selection at 740405 to 740409 lies
// inside live minute 1234 and would be moved in an open channel; here it must stay.
TEST_F(LoggerChannelTest, ClosedChannelOnlyTracksTheLiveMinute) {
  channel->PollLivePosition();
  EXPECT_TRUE(channel->live().polled) << "the first poll runs without a stored position";
  EXPECT_EQ(channel->live().liveMinute.value, 0);

  StorePosition(1234);
  testsupport::Arrange(*channel).selection.selStart.value = 1234 * kTenths + 5;
  testsupport::Arrange(*channel).selection.selEnd.value = 1234 * kTenths + 9;
  channel->PollLivePosition();
  EXPECT_EQ(channel->live().liveMinute.value, 1234);
  EXPECT_EQ(channel->live().lastLiveMinute.value, 1234);
  EXPECT_EQ(channel->selection().selStart.value, 1234 * kTenths + 5)
      << "nothing moves while closed";
  EXPECT_TRUE(host.invalidations.empty());
  EXPECT_EQ(host.PostedCount(), 0u);
}

// The stored value is reduced as an unsigned number modulo 60480. 0xFFFFFFFF is 71014 * 60480 +
// 40575, so it gives 40575; taken as a signed -1 it would give 60479 instead.
TEST_F(LoggerChannelTest, StoredPositionBeyondTheRingIsReduced) {
  struct Case {
    uint32_t stored;
    int32_t live;
  };
  const Case cases[] = {{60479, 60479}, {60480, 0}, {60480 + 77, 77}, {0xFFFFFFFF, 40575}};
  for (const Case& c : cases) {
    StorePosition(c.stored);
    channel->PollLivePosition();
    EXPECT_EQ(channel->live().liveMinute.value, c.live) << "stored " << c.stored;
  }
}

TEST_F(LoggerChannelTest, MissingValueKeepsTheLastLiveMinute) {
  StorePosition(300);
  channel->PollLivePosition();
  // The stored values live under this directory, so removing it makes the next read fail. A failed
  // read must not send the live minute back to 0.
  std::filesystem::remove_all(std::filesystem::path(dir.Path()) / "registry");
  channel->PollLivePosition();
  EXPECT_EQ(channel->live().liveMinute.value, 300);
}

// The overwrite moves, with the live minute going from L - 1 to L.
class LiveMinuteMoveTest : public ChannelFixture {
 protected:
  // Makes the poll see a single step from L - 1 to L. Resetting the last minute lets several cases
  // use the same L: otherwise the second poll would find nothing new and move nothing. For L = 0
  // the minute before wraps to 60479.
  void Advance(int32_t live) {
    testsupport::Arrange(*channel).live.polled = true;
    testsupport::Arrange(*channel).live.lastLiveMinute.value =
        RingValue::Normalise(int64_t{live} - 1, kRingMinutes);
    StorePosition(static_cast<uint32_t>(live));
    channel->PollLivePosition();
  }
  // Positions kept out of the live minute unless a test puts them there.
  void SetUp() override {
    ChannelFixture::SetUp();
    // Overwrite moves happen only in an open channel, so every test of this class needs this.
    OpenForTest();
    testsupport::Arrange(*channel).view.startPos.value = 10 * kTenths;
    testsupport::Arrange(*channel).view.currentPos.value = 10 * kTenths;
  }
};

// An end inside the minute falls back to a start before it; a start inside moves to the next
// minute's first tenth. With L = 1000, a selection of 599410 to 600050 becomes empty at 599410,
// and 600010 to 601200 becomes 600600 to 601200. In the ring's last minute the next tenth would be
// 36288000, which wraps to 0.
TEST_F(LiveMinuteMoveTest, SelectionLeavesTheOverwrittenMinute) {
  struct Case {
    const char* what;
    int32_t live;
    int32_t selStart, selEnd;
    int32_t wantStart, wantEnd;
    bool invalidated;
  };
  const int32_t L = 1000;
  const int32_t next = (L + 1) * kTenths;
  const Case cases[] = {
      {"end inside, start before: collapses to its start", L, (L - 1) * kTenths + 10,
       L * kTenths + 50, (L - 1) * kTenths + 10, (L - 1) * kTenths + 10, true},
      {"wholly inside: moves to the next minute, empty", L, L * kTenths + 10, L * kTenths + 300,
       next, next, true},
      {"start inside, end after: start moves on", L, L * kTenths + 10, (L + 2) * kTenths, next,
       (L + 2) * kTenths, true},
      {"outside: stays", L, (L - 10) * kTenths, (L - 5) * kTenths, (L - 10) * kTenths,
       (L - 5) * kTenths, false},
      {"last minute of the ring: to tenth 0", 60479, 60479 * kTenths + 5, 60479 * kTenths + 500,
       0, 0, true},
  };
  for (const Case& c : cases) {
    host.ClearCalls();
    testsupport::Arrange(*channel).selection.selStart.value = c.selStart;
    testsupport::Arrange(*channel).selection.selEnd.value = c.selEnd;
    Advance(c.live);
    EXPECT_EQ(channel->selection().selStart.value, c.wantStart) << c.what;
    EXPECT_EQ(channel->selection().selEnd.value, c.wantEnd) << c.what;
    // The ruler is drawn anew in every case: the minute just completed has its stamp now.
    const std::vector<InvalidateCall> expected =
        c.invalidated ? std::vector<InvalidateCall>{{Wnd::Container, true},
                                                    {Wnd::DateTime, true},
                                                    {Wnd::Ruler, true}}
                      : std::vector<InvalidateCall>{{Wnd::Ruler, true}};
    EXPECT_EQ(host.invalidations, expected) << c.what;
    EXPECT_TRUE(host.clicks.empty()) << c.what << ": Stop is pressed only for the current position";
    EXPECT_EQ(channel->live().lastLiveMinute.value, c.live) << c.what;
  }
}

// The start position, its time, the played base and the cursor must all move by the same stretch.
// From offset 100 the shift is 600 - 100 = 500 tenths: the position goes from 1200100 to 1200600,
// the time grows by 500 * 1,000,000 and the base goes from 7 to 507. The cursor moves by shift /
// span pixels, so 500 at span 1 and 50 at span 10, and stops at column 599.
TEST_F(LiveMinuteMoveTest, StartPositionShiftsWithItsTimeAndCursor) {
  struct Case {
    int span;
    int32_t offsetInMinute;
    int startX;
    int wantStartX;
  };
  const Case cases[] = {
      {1, 100, 50, 550},   // shift 500 tenths, 500 pixels
      {10, 100, 50, 100},  // 50 pixels
      {1, 100, 580, 599},  // beyond the display: held at its last column
      {1, 0, 0, 599},      // from the minute's first tenth: 600 tenths, held at 599
  };
  const int32_t L = 2000;
  for (const Case& c : cases) {
    host.ClearCalls();
    ui.SpanMinutes = c.span;
    const int32_t shift = kTenths - c.offsetInMinute;
    testsupport::Arrange(*channel).view.startPos.value = L * kTenths + c.offsetInMinute;
    // Kept in minute 10, far from the live minute, so that only the start position has to move.
    testsupport::Arrange(*channel).view.currentPos.value = 10 * kTenths;
    testsupport::Arrange(*channel).view.startTime = 5'000'000'000;
    testsupport::Arrange(*channel).view.playedBase = 7;
    testsupport::Arrange(*channel).view.startX = c.startX;
    testsupport::Arrange(*channel).playback.startMinute.value = 1234;
    testsupport::Arrange(*channel).playback.playMinute.value = 1235;
    Advance(L);
    EXPECT_EQ(channel->view().startPos.value, (L + 1) * kTenths) << "span " << c.span;
    EXPECT_EQ(channel->view().startTime, 5'000'000'000 + int64_t{shift} * 1'000'000)
        << "span " << c.span;
    EXPECT_EQ(channel->view().playedBase, 7 + shift) << "span " << c.span;
    EXPECT_EQ(channel->view().startX, c.wantStartX) << "span " << c.span << " from x " << c.startX;
    EXPECT_EQ(host.cursors, (std::vector<CursorCall>{{Wnd::StartCursor, c.wantStartX, false}}));
    EXPECT_TRUE(host.clicks.empty()) << "the current position was not in the minute";
    EXPECT_EQ(host.invalidations, (std::vector<InvalidateCall>{{Wnd::Container, true},
                                                                 {Wnd::DateTime, true},
                                                                 {Wnd::Ruler, true}}));
    EXPECT_EQ(channel->playback().startMinute.value, 1234) << "the feed's minute is left alone";
    EXPECT_EQ(channel->playback().playMinute.value, 1235) << "the played minute is left alone";
  }
}

// With both positions in the live minute, the current one goes from 600200 to 600600, which is one
// block further at this span. The cache, centred on slot 2, goes from blocks 998 to 1002 to blocks
// 999 to 1003.
TEST_F(LiveMinuteMoveTest, CurrentPositionMovesOnAndPressesStop) {
  const int32_t L = 1000;
  testsupport::Arrange(*channel).view.startPos.value = L * kTenths + 100;
  testsupport::Arrange(*channel).view.currentPos.value = L * kTenths + 200;
  channel->FillPeakCache();
  // A copy of the pointers, compared by address after the move to show that the four remaining
  // blocks were shifted and not made anew.
  std::array<PeakBlock*, kPeakCacheSlots> before = channel->peaks().Slots();
  ASSERT_EQ(before[2]->blockIndex, L);

  Advance(L);
  EXPECT_EQ(channel->view().currentPos.value, (L + 1) * kTenths);
  EXPECT_EQ(ui.ActiveTransportId, kStopId) << "Stop was not pressed";
  EXPECT_TRUE(host.clicks.empty()) << "Stop is the channel's own call, not a click on the button";
  // One forward step: slots 1..4 move down, a new block L + 3 comes into slot 4.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(channel->peaks()[k], before[k + 1]) << "slot " << k;
  ASSERT_NE(channel->peaks()[4], nullptr);
  EXPECT_EQ(channel->peaks()[4]->blockIndex, L + 3);
}

// At span 1440 a block covers a day, and the ring of 60480 minutes has 42 of them, 0 to 41. The
// position starts in block 41 and wraps to block 0, so the two slots before the centre must hold
// 40 and 41, not negative indices.
TEST_F(LiveMinuteMoveTest, LastMinuteOfTheRingMovesToDaySlotZero) {
  ui.SpanMinutes = 1440;
  testsupport::Arrange(*channel).view.startPos.value = 60479 * kTenths + 1;
  testsupport::Arrange(*channel).view.currentPos.value = 60479 * kTenths + 1;
  channel->FillPeakCache();
  Advance(60479);
  EXPECT_EQ(channel->view().startPos.value, 0);
  EXPECT_EQ(channel->view().currentPos.value, 0);
  const int expected[kPeakCacheSlots] = {40, 41, 0, 1, 2};
  for (int k = 0; k < kPeakCacheSlots; ++k) {
    ASSERT_NE(channel->peaks()[k], nullptr) << "slot " << k;
    EXPECT_EQ(channel->peaks()[k]->blockIndex, expected[k]) << "slot " << k;
  }
  EXPECT_EQ(ui.ActiveTransportId, kStopId) << "Stop was not pressed";
  EXPECT_TRUE(host.clicks.empty()) << "Stop is the channel's own call, not a click on the button";
}

// The first poll makes 500 the live minute, and only then is the selection put inside it. The
// second poll reads the same minute, so it neither moves the selection nor redraws the ruler.
TEST_F(LiveMinuteMoveTest, SamePositionTwiceMovesNothing) {
  StorePosition(500);
  channel->PollLivePosition();
  testsupport::Arrange(*channel).selection.selStart.value = 500 * kTenths + 1;
  testsupport::Arrange(*channel).selection.selEnd.value = 500 * kTenths + 2;
  host.ClearCalls();
  channel->PollLivePosition();
  EXPECT_EQ(channel->selection().selStart.value, 500 * kTenths + 1)
      << "only a new live minute moves";
  EXPECT_TRUE(host.invalidations.empty());
}

TEST_F(LiveMinuteMoveTest, CompletedMinuteIsReadAgainAndNoOtherBlock) {
  const int32_t m = 101;
  testsupport::Arrange(*channel).view.currentPos.value = 100 * kTenths;
  testsupport::Arrange(*channel).view.startPos = channel->view().currentPos;
  channel->FillPeakCache();  // blocks 98..102, files missing: all zero
  // The loaders must finish while the files are still missing. One still running could read the
  // bytes written below and make a block look reloaded.
  Settle();
  host.ClearCalls();
  // All five files now hold data, so a block that still shows zeros afterwards proves it was not
  // read again.
  for (int b = 98; b <= 102; ++b) WritePeakFile(b, 1, testsupport::Entries(600, 9, -9, 9, -9));

  testsupport::Arrange(*channel).live.polled = true;
  // The live minute steps from 101 to 102, which completes 101. The view stays at minute 100, so
  // no position moves and the cache keeps blocks 98 to 102.
  testsupport::Arrange(*channel).live.lastLiveMinute.value = m;
  StorePosition(m + 1);
  channel->PollLivePosition();
  // The second read also runs on a loader, so its entries and the redraw it asks for can be
  // checked only after waiting and pumping.
  Settle();
  for (int k = 0; k < kPeakCacheSlots; ++k) {
    const PeakBlock* block = channel->peaks()[k];
    const int8_t want = block->blockIndex == m ? 9 : 0;
    EXPECT_EQ(block->Entry(599).max1, want) << "block " << block->blockIndex;
  }
  // Block 101 starts one display width to the right: only the preview strip shows it.
  EXPECT_EQ(host.columns, (std::vector<testsupport::ColumnsCall>{{Wnd::Preview, 0, 75, true}}));
}

// The limit is 120000 tenths, that is 200 minutes, and is itself allowed. Length is measured
// forward around the ring: a start 1000 tenths before its end with length 120000 ends at 119000,
// below the start, and still fits. Equal ends mean an empty selection, not a whole turn of the
// ring.
TEST_F(LoggerChannelTest, SelectionFitsWaveUpToThreeHoursTwentyMinutes) {
  struct Case {
    int64_t start, length;
    bool fits;
  };
  const Case cases[] = {
      {0, 120000, true}, {0, 120001, false}, {kRingTenths - 1000, 120000, true},
      {kRingTenths - 1000, 120001, false}, {5, 0, true},
  };
  for (const Case& c : cases) {
    testsupport::Arrange(*channel).selection.selStart.assign(c.start);
    testsupport::Arrange(*channel).selection.selEnd.assign(c.start + c.length);
    EXPECT_EQ(channel->selection().FitsWave(), c.fits) << c.length << " tenths from " << c.start;
  }
}

}  // namespace
}  // namespace viewer
