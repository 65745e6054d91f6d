// Selection by mouse on the waveform display, gesture by gesture, on a channel over a fake host.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/PlaybackFixture.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

// Drives the channel's selection gestures directly, without a window: a press sets the anchor,
// moves shift one end, auto-scroll steps carry that end beyond the display, and the release
// settles the selection, the start position and the two save controls. A gesture counts as a drag
// only if its press is old enough, so tests that want a drag backdate the press between press and
// release. Results are read from the channel's selection and view and from what the fake host
// recorded. Except in the range test, a column is one tenth, so columns and tenths can be added
// directly.
constexpr int32_t kStart = 60'000;           // tenth at display column 0 before any press
constexpr int32_t kRing = kRingTenths;
constexpr int64_t kLongAgo = 3'000'000;      // 0.3 s: a press this old makes a drag

class SelectionTest : public testsupport::PlaybackFixture {
 protected:
  void SetUp() override {
    PlaybackFixture::SetUp();
    // An open channel without a device (the seek then only places the positions).
    channel->selectedChannel = 1;
    channel->active = true;
    // Minute 400 starts 180,000 columns after minute 100, where the start position lies, so the
    // end of the recording is out of reach unless a test brings it nearer.
    SetLiveMinute(400);
    testsupport::Arrange(*channel).view.startPos.assign(kStart);
    testsupport::Arrange(*channel).view.currentPos.assign(kStart);
  }
  void TearDown() override {
    // Must come before the base class's TearDown, which would otherwise meet a channel that still
    // counts as open.
    channel->selectedChannel = 0;  // nothing to close: there is no device
    channel->ClearPeakCache();
    PlaybackFixture::TearDown();
  }
  void SetLiveMinute(int minute) {
    testsupport::Arrange(*channel).live.liveMinute.assign(minute);
    testsupport::Arrange(*channel).live.lastLiveMinute.assign(minute);
  }
  // Call it after the press, which sets the time, and before the release, which looks at it. It
  // spares the test a real wait.
  void Age() { testsupport::Arrange(*channel).view.pressTime -= kLongAgo; }
  // The tenth at a display column before the first press (column 0 at kStart).
  static int32_t At(int column) { return kStart + column; }
};

TEST_F(SelectionTest, AClickLeavesAnEmptySelectionWithTheStartThere) {
  channel->SelectionPress(300, false);
  EXPECT_TRUE(channel->view().selecting);
  channel->SelectionRelease(300);
  EXPECT_FALSE(channel->view().selecting);
  EXPECT_EQ(channel->selection().selStart.value, At(300));
  EXPECT_EQ(channel->selection().selEnd.value, At(300));
  EXPECT_EQ(channel->view().startPos.value, At(300));
  EXPECT_EQ(channel->view().startX, 300);
  EXPECT_EQ(channel->view().currentX, 300);
  EXPECT_FALSE(host.IsControlEnabled(kSaveToClipboardId));
  EXPECT_FALSE(host.IsControlEnabled(kSaveToFileId));
}

TEST_F(SelectionTest, AQuickDragCollapsesToThePressPoint) {
  channel->SelectionPress(300, false);
  channel->SelectionMove(320);
  channel->SelectionMove(350);
  EXPECT_EQ(channel->selection().selEnd.value, At(350));
  // Without Age() the press is only as old as these few calls take. The end that had followed the
  // pointer to column 350 is given up again, and the empty selection leaves saving disabled.
  channel->SelectionRelease(350);
  EXPECT_EQ(channel->selection().selStart.value, At(300));
  EXPECT_EQ(channel->selection().selEnd.value, At(300)) << "a drag inside 0.2 s is a click";
  EXPECT_EQ(channel->view().startPos.value, At(300));
  EXPECT_EQ(channel->view().startX, 300);
  EXPECT_FALSE(host.IsControlEnabled(kSaveToFileId));
}

TEST_F(SelectionTest, ASlowDragLeftwardsMovesTheStartAndSettlesTheStartPositionThere) {
  channel->SelectionPress(300, false);
  // The anchor at column 300 becomes the end of the selection and the start takes over the
  // pointer, so the start never lies after the end.
  channel->SelectionMove(250);
  EXPECT_TRUE(channel->view().startIsMoving) << "crossing the anchor leftwards moves the start";
  channel->SelectionMove(100);
  Age();
  channel->SelectionRelease(100);
  EXPECT_EQ(channel->selection().selStart.value, At(100));
  EXPECT_EQ(channel->selection().selEnd.value, At(300));
  // Here the start was the moving end, so the start position, its column and the current position
  // all follow it from 300 to 100.
  EXPECT_EQ(channel->view().startPos.value, At(100));
  EXPECT_EQ(channel->view().startX, 100);
  EXPECT_EQ(channel->view().currentPos.value, At(100));
  EXPECT_TRUE(host.IsControlEnabled(kSaveToClipboardId));
  EXPECT_TRUE(host.IsControlEnabled(kSaveToFileId));
}

TEST_F(SelectionTest, ARightwardDragRepaintsOnlyTheColumnsItCrosses) {
  channel->SelectionPress(300, false);
  // Drops the repaints of the press itself, so that only those of the moves are compared.
  host.columns.clear();
  channel->SelectionMove(310);
  channel->SelectionMove(305);
  // The first move covers the new columns from 300 to 310. The step back to 305 must also repaint
  // the columns it gives up, so its stretch runs from 305 to one past the old end.
  EXPECT_EQ(host.columns, (std::vector<testsupport::ColumnsCall>{{Wnd::Display, 300, 310, true},
                                                                  {Wnd::Display, 305, 311, true}}));
  Age();
  channel->SelectionRelease(305);
  EXPECT_EQ(channel->selection().selStart.value, At(300));
  EXPECT_EQ(channel->selection().selEnd.value, At(305));
  EXPECT_EQ(channel->view().startPos.value, At(300)) << "the end moved: the start position stays";
}

TEST_F(SelectionTest, ShiftMovesTheNearerEndAndTheEndWhenHalfway) {
  struct Case {
    int column;
    bool startMoves;
  };
  // The middle of the selection from 100 to 300 is 200. Column 280 is 20 from the end and 180 from
  // the start, so the end moves; 120 is the reverse. At 200 both are 100 away and the end wins. 50
  // and 350 lie outside and take the end on their side.
  for (const Case c : {Case{280, false}, Case{200, false}, Case{120, true}, Case{50, true},
                       Case{350, false}}) {
    SCOPED_TRACE(c.column);
    // A selection from column 100 to 300 with the start position at 100.
    testsupport::Arrange(*channel).view.startPos.assign(At(100));
    testsupport::Arrange(*channel).view.currentPos.assign(At(100));
    testsupport::Arrange(*channel).view.startX = testsupport::Arrange(*channel).view.currentX = 100;
    testsupport::Arrange(*channel).selection.selStart.assign(At(100));
    testsupport::Arrange(*channel).selection.selEnd.assign(At(300));
    channel->SelectionPress(c.column, true);
    EXPECT_EQ(channel->view().startIsMoving, c.startMoves);
    // The press alone has already moved the chosen end to the pointer; no move is needed.
    EXPECT_EQ((c.startMoves ? channel->selection().selStart : channel->selection().selEnd).value,
              At(c.column));
    Age();
    channel->SelectionRelease(c.column);
    EXPECT_FALSE(channel->view().selecting);
  }
}

TEST_F(SelectionTest, AShiftGestureDuringPlaybackEndsPausedAtTheStartPosition) {
  channel->SelectionPress(100, false);
  Age();
  channel->SelectionRelease(100);
  // Set after the plain press, which found playback stopped and saved that. The shift press saves
  // nothing new, so the release puts the stopped state back.
  testsupport::Arrange(*channel).playback.playing = true;  // playback running
  channel->SelectionPress(250, true);
  Age();
  channel->SelectionRelease(250);
  EXPECT_FALSE(channel->playback().playing)
      << "the release restores the flag the last plain press saved";
  EXPECT_EQ(channel->view().startPos.value, At(100));
  EXPECT_EQ(channel->view().currentPos.value, At(100));
}

TEST_F(SelectionTest, TheClipboardTakesTenMinutesAndTheFileAnyLength) {
  struct Case {
    int32_t length;
    bool clipboard;
  };
  // 6000 tenths are 600 s, exactly ten minutes, and still allowed; one tenth more is too long for
  // the clipboard. A length of 1 shows that the shortest selection that is not empty already
  // enables both.
  for (const Case c : {Case{6000, true}, Case{6001, false}, Case{1, true}, Case{200'000, false}}) {
    SCOPED_TRACE(c.length);
    host.EnableControl(kSaveToClipboardId, true);  // as a shorter earlier selection left it
    testsupport::Arrange(*channel).selection.selStart.assign(kStart);
    testsupport::Arrange(*channel).selection.selEnd.assign(kStart + c.length);
    testsupport::Arrange(*channel).view.startPos.assign(kStart);
    // The gesture's state is set by hand in place of a press, since a press would replace the
    // prepared selection with one at its own column.
    testsupport::Arrange(*channel).view.selecting = true;
    testsupport::Arrange(*channel).view.startIsMoving = false;
    testsupport::Arrange(*channel).view.autoScroll = 1;  // the end stays where it is at the release
    // An aged press makes this a drag; a quick one would collapse the selection to a point and
    // disable both controls.
    Age();
    channel->SelectionRelease(599);
    EXPECT_EQ(host.IsControlEnabled(kSaveToClipboardId), c.clipboard);
    EXPECT_TRUE(host.IsControlEnabled(kSaveToFileId));
  }
}

TEST_F(SelectionTest, DraggingPastTheRightEdgeAutoScrollsAtMost76ColumnsARefresh) {
  channel->SelectionPress(300, false);  // start and current position now at column 300
  host.columns.clear();
  // The speed is the distance from the last column, 599, to the capped pointer column: 675 - 599 =
  // 76. At 640 it is 41. To the left the pointer is capped at -75 and measured from column 0,
  // which gives -75.
  channel->SelectionMove(699);
  EXPECT_EQ(channel->view().autoScroll, 76) << "the pointer column is capped at 675";
  EXPECT_EQ(channel->selection().selEnd.value, At(599))
      << "the end jumps to the display's last column";
  EXPECT_EQ(channel->view().lastSelectX, 599);
  EXPECT_EQ(host.columns, (std::vector<testsupport::ColumnsCall>{{Wnd::Display, 300, 600, true}}));
  channel->SelectionMove(640);
  EXPECT_EQ(channel->view().autoScroll, 41);
  EXPECT_EQ(channel->selection().selEnd.value, At(599))
      << "beyond the edge the pointer moves nothing";

  channel->SelectionMove(675);
  channel->AutoScrollStep();
  EXPECT_EQ(channel->selection().selEnd.value, At(599 + 76)) << "7.6 s per refresh at span 1";
  // The step to the right has not changed which tenth column 0 shows, so the start lands on At(0)
  // while the anchor at 300 becomes the end.
  channel->SelectionMove(-200);
  EXPECT_EQ(channel->view().autoScroll, -75);
  EXPECT_EQ(channel->selection().selEnd.value, At(300)) << "back past the anchor to column 0";
  EXPECT_EQ(channel->selection().selStart.value, At(0));
  EXPECT_TRUE(channel->view().startIsMoving);
  channel->AutoScrollStep();
  EXPECT_EQ(channel->selection().selStart.value, At(-75));
  Age();
  // Released at -200, outside the display: the start stays at the tenth the step reached and does
  // not go back to column 0, and auto-scroll ends.
  channel->SelectionRelease(-200);
  EXPECT_EQ(channel->view().autoScroll, 0);
  EXPECT_EQ(channel->selection().selStart.value, At(-75))
      << "the release keeps the auto-scrolled end";
}

TEST_F(SelectionTest, TheMovingEndStopsBeforeTheLiveMinute) {
  // Column 0 shows tenth 60,150; the live minute 101 starts at tenth 60,600, column 450.
  SetLiveMinute(101);
  // The press column is added to this position, so column 300 is tenth 60,450, the anchor in the
  // checks below.
  testsupport::Arrange(*channel).view.startPos.assign(60'150);
  testsupport::Arrange(*channel).view.currentPos.assign(60'150);
  ASSERT_EQ(channel->RecordedRange().end, 450);

  channel->SelectionPress(460, false);
  EXPECT_FALSE(channel->view().selecting) << "a press on the live minute was taken";
  channel->SelectionPress(300, false);
  // Column 520 is still on the display but past the recorded range, so the end stops at column
  // 449, tenth 60,150 + 449 = 60,599, and nothing scrolls.
  channel->SelectionMove(520);
  EXPECT_EQ(channel->selection().selEnd.value, 60'599)
      << "the end passed the column before the live minute";
  EXPECT_EQ(channel->view().autoScroll, 0);
  // Dragged across the anchor and back beyond the range: the end still stops there.
  channel->SelectionMove(200);
  EXPECT_TRUE(channel->view().startIsMoving);
  // Crossing back over the anchor makes the end the moving one again. Column 800 is beyond the
  // display as well, yet the recorded range ends first and sets the limit.
  channel->SelectionMove(800);
  EXPECT_EQ(channel->selection().selEnd.value, 60'599);
  EXPECT_EQ(channel->selection().selStart.value, 60'450);
  EXPECT_FALSE(channel->view().startIsMoving);
}

TEST_F(SelectionTest, AutoScrollStopsAtTheEdgeOfTheRecordedRange) {
  SetLiveMinute(102);  // the live minute starts at tenth 61,200, column 1200
  channel->SelectionPress(300, false);
  channel->SelectionMove(675);
  // From column 599 at 76 a step the edge at 1199 is reached on the eighth step. The remaining
  // steps push against it and must change nothing.
  for (int i = 0; i < 20; ++i) channel->AutoScrollStep();
  EXPECT_EQ(channel->selection().selEnd.value, At(1199)) << "the end ran into the live minute";

  // And to the left it stops on the oldest intact minute's first tenth (minute 99).
  SetLiveMinute(98);
  channel->SelectionMove(-100);
  for (int i = 0; i < 20; ++i) channel->AutoScrollStep();
  EXPECT_EQ(channel->selection().selStart.value, 99 * 600)
      << "the start ran into the minute being overwritten";
}

TEST_F(SelectionTest, PressesOutsideTheRangeOrWithoutAChannelAreIgnored) {
  channel->selectedChannel = 0;
  channel->SelectionPress(300, false);
  EXPECT_FALSE(channel->view().selecting);
  channel->selectedChannel = 1;

  // A release whose press was refused leaves everything as it was.
  testsupport::Arrange(*channel).playback.playing = true;
  testsupport::Arrange(*channel).view.resumeAfterSelect = false;
  testsupport::Arrange(*channel).selection.selStart.assign(At(10));
  testsupport::Arrange(*channel).selection.selEnd.assign(At(20));
  host.ClearCalls();
  channel->SelectionRelease(300);
  EXPECT_TRUE(channel->playback().playing);
  EXPECT_EQ(channel->view().startPos.value, kStart);
  EXPECT_TRUE(host.enables.empty());
  testsupport::Arrange(*channel).playback.playing = false;
}

TEST_F(SelectionTest, RecordedRangeRunsFromTheOldestMinuteToTheLiveOne) {
  struct Case {
    int span;
    int32_t start;  // startPos; startX is 100
    int live;
    ColumnRange expected;
  };
  const int32_t R = kRing;
  // The range ends at the live minute's first tenth and begins one ring before the end of the live
  // minute. With minute 110 live those are tenths 66,000 and 66,600 - R, so from a start at 60,000
  // they are 6,000 columns to the right and R - 6,600 to the left at span 1.
  const Case cases[] = {
      // live minute 10 minutes ahead of the start
      {1, 60'000, 110, {100 - (R - 6'600) / 1, 100 + 6'000}},
      {10, 60'000, 110, {100 - (R - 6'600) / 10, 100 + 600}},
      // start on the oldest intact minute's first tenth
      {1, 60'000, 99, {100, 100 + R - 600}},
      // start inside the minute before the live one
      {60, 60'300, 101, {100 - (R - 900) / 60, 100 + 300 / 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + c.live);
    ui.SpanMinutes = c.span;
    SetLiveMinute(c.live);
    testsupport::Arrange(*channel).view.startPos.assign(c.start);
    // The start position is drawn at column 100 rather than 0, so a result that ignored its column
    // would be off by 100.
    testsupport::Arrange(*channel).view.startX = 100;
    const ColumnRange range = channel->RecordedRange();
    EXPECT_EQ(range.first, c.expected.first);
    EXPECT_EQ(range.end, c.expected.end);
  }
}

}  // namespace
}  // namespace viewer
