// The ruler: its ticks and labels for the four spans in local time, its pixels, the origin
// time, the start time's correction from the minute files' stamps, and its mouse.
#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/StampedMinutes.h"
#include "tests/viewer/ui/UiTestSupport.h"
#include "viewer/timeline/RulerWindow.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

using uitest::Grab;
using uitest::Pixel;

// Checks the ruler from its tick arithmetic up to the mouse. The tick tests pass RulerTicks a span
// and the local time at ruler column 0; the pixel tests grab a painted RulerWindow. The other
// tests put the channel's view and playback state in place by hand, call the channel or send mouse
// events, then read back that state and the calls the host recorded. A column is worth SpanMinutes
// tenths of a second, so span 1 gives 0.1 s per column and span 60 gives 6 s, and the expected
// tick columns and drag distances follow from that.
platform::SYSTEMTIME At(int hour, int minute, int second, int ms) {
  platform::SYSTEMTIME t;
  t.year = 2026;
  t.month = 3;
  t.day = 10;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.milliseconds = ms;
  return t;
}

// Points into the caller's vector, so the result holds only while that vector lives unchanged. A
// column without a tick gives null, which is why the tests assert on the pointer before they read
// through it.
const RulerTick* TickAt(const std::vector<RulerTick>& ticks, int x) {
  for (const RulerTick& t : ticks) {
    if (t.x == x) return &t;
  }
  return nullptr;
}

// Keeps only ticks whose label is not empty, in the order of the ticks, so neighbours in the
// result are neighbouring labels and their column distance can be checked.
std::vector<std::pair<int, std::string>> Labels(const std::vector<RulerTick>& ticks) {
  std::vector<std::pair<int, std::string>> labels;
  for (const RulerTick& t : ticks) {
    if (t.label[0]) labels.emplace_back(t.x, t.label);
  }
  return labels;
}

// At 0.1 s per column, 10:15:08 comes 0.65 s after the origin, which is 6.5 columns and rounds up
// to 7. In the same way 10:15:10 lies at 26.5, so 27, and 10:15:15 at 76.5, so 77.
TEST(RulerTicks, SpanOneMinuteFromTenFifteenSevenPointThreeFive) {
  const std::vector<RulerTick> ticks = RulerTicks(1, At(10, 15, 7, 350));
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.front().x, 7) << "the first whole second, 10:15:08";
  EXPECT_EQ(ticks.front().height, kShortTick);
  ASSERT_NE(TickAt(ticks, 27), nullptr);
  EXPECT_EQ(TickAt(ticks, 27)->height, kTallTick);
  EXPECT_STREQ(TickAt(ticks, 27)->label, "10:15:10");
  ASSERT_NE(TickAt(ticks, 77), nullptr);
  EXPECT_EQ(TickAt(ticks, 77)->height, kMiddleTick) << "10:15:15";
  EXPECT_STREQ(TickAt(ticks, 77)->label, "");
  for (const RulerTick& t : ticks) EXPECT_EQ(t.x % 10, 7) << "a tick every 10 columns";
  // Ticks at 7, 17 and so on up to 847 make 85, so this also pins that they run to the end of an
  // 850-column ruler and not past it.
  EXPECT_EQ(ticks.size(), 85u);
  const auto labels = Labels(ticks);
  for (size_t i = 1; i < labels.size(); ++i) {
    EXPECT_EQ(labels[i].first - labels[i - 1].first, 100) << "labels 100 columns apart";
  }
}

// A column is 6 s here, so 23:59 is 30 s or 5 columns on, midnight 90 s or 15, 0:05 390 s or 65,
// and 0:10 690 s or 115.
TEST(RulerTicks, SpanOneHourAcrossMidnight) {
  const std::vector<RulerTick> ticks = RulerTicks(60, At(23, 58, 30, 0));
  ASSERT_GE(ticks.size(), 3u);
  EXPECT_EQ(ticks[0].x, 5) << "23:59";
  EXPECT_EQ(ticks[0].height, kShortTick);
  EXPECT_EQ(ticks[1].x, 15) << "midnight";
  EXPECT_EQ(ticks[1].height, kTallTick);
  EXPECT_STREQ(ticks[1].label, "0:00:00") << "the hour wraps though the count runs on";
  EXPECT_EQ(ticks[2].x, 25);
  EXPECT_EQ(ticks[2].height, kShortTick);
  ASSERT_NE(TickAt(ticks, 65), nullptr);
  EXPECT_EQ(TickAt(ticks, 65)->height, kMiddleTick) << "0:05";
  ASSERT_NE(TickAt(ticks, 115), nullptr);
  EXPECT_STREQ(TickAt(ticks, 115)->label, "0:10:00");
}

// A column is 144 s at this span, so an hour takes 25 columns and four hours 100. The origin is
// midnight itself, which pins that a tick falling exactly on column 0 is kept.
TEST(RulerTicks, SpanOneDayLabelsEveryFourHours) {
  const std::vector<RulerTick> ticks = RulerTicks(1440, At(0, 0, 0, 0));
  const std::vector<std::pair<int, std::string>> want = {
      {0, "0:00:00"},   {100, "4:00:00"}, {200, "8:00:00"}, {300, "12:00:00"},
      {400, "16:00:00"}, {500, "20:00:00"}, {600, "0:00:00"}, {700, "4:00:00"},
      {800, "8:00:00"}};
  EXPECT_EQ(Labels(ticks), want);
  for (const RulerTick& t : ticks) {
    EXPECT_EQ(t.x % 25, 0) << "one tick per hour";
    if (!t.label[0]) {
      EXPECT_EQ(t.height, kShortTick) << "only short ticks between labels";
    }
  }
}

TEST(RulerTicks, SpanTenMinutesLabelsEveryMinute) {
  const std::vector<RulerTick> ticks = RulerTicks(10, At(7, 5, 3, 200));
  const auto labels = Labels(ticks);
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels[0], (std::pair<int, std::string>{57, "7:06:00"}));
  for (size_t i = 1; i < labels.size(); ++i) {
    EXPECT_EQ(labels[i].first - labels[i - 1].first, 60);
  }
  ASSERT_NE(TickAt(ticks, 27), nullptr);
  EXPECT_EQ(TickAt(ticks, 27)->height, kMiddleTick) << "7:05:30";
  ASSERT_NE(TickAt(ticks, 7), nullptr);
  EXPECT_EQ(TickAt(ticks, 7)->height, kShortTick) << "7:05:10";
}

class RulerTest : public uitest::ChannelWindowTest {
 protected:
  void SetUp() override {
    ChannelWindowTest::SetUp();
    // The live minute is 20,000 minutes past the start position, so the 85 minutes that the ruler
    // shows at the Hour span stay well before it.
    testsupport::Arrange(*channel).live.liveMinute.assign(30000);
    testsupport::Arrange(*channel).view.startPos.assign(10000 * 600);
    testsupport::Arrange(*channel).view.currentPos = channel->view().startPos;
  }
  // startTime such that ruler column 0 is the local time given (currentPos = startPos), and
  // the minutes under the ruler stamped to match, one after the other.
  void OriginAt(const platform::SYSTEMTIME& local) {
    testsupport::Arrange(*channel).view.currentX = 0;
    // The start time belongs to display column 0, and the ruler begins 125 columns to the left of
    // that. Adding those columns' worth of time puts the wanted local time on ruler column 0. This
    // holds only with currentPos equal to startPos and currentX at 0.
    testsupport::Arrange(*channel).view.startTime =
        static_cast<int64_t>(platform::LocalTimeToFileTime(local)) +
        int64_t{125} * ui.SpanMinutes * kUnitsPerTenth;
    const int32_t columnZero = channel->view().startPos.value - 125 * ui.SpanMinutes;
    const int first = columnZero / 600;
    const int64_t zero = static_cast<int64_t>(platform::LocalTimeToFileTime(local));
    // The two extra minutes cover the partly shown ones at both ends. At span 1 column zero is
    // tenth 5,999,875, inside minute 9999, and the 850 columns end inside minute 10001, so three
    // files are needed. Minute 9999 starts 475 tenths before column zero and is stamped 47.5 s
    // before the given time.
    testsupport::StampMinutes(dir.Path(), first, 850 * ui.SpanMinutes / 600 + 2, [&](int m) {
      return static_cast<platform::FILETIME>(zero + (int64_t{m} * 600 - columnZero) * kUnitsPerTenth);
    });
    // Comes after the stamping, so that the refresh finds the files already written.
    channel->timeline->Refresh(channel->live().liveMinute.value);
  }
  uitest::TestTimeZone zone;
};

TEST_F(RulerTest, OriginTimeIsExtrapolatedFromTheStartTime) {
  ui.SpanMinutes = 10;
  testsupport::Arrange(*channel).view.startTime = 1'000'000'000'000;
  testsupport::Arrange(*channel).view.currentPos.assign(channel->view().startPos.value + 300);
  testsupport::Arrange(*channel).view.currentX = 200;
  // The current position is 300 tenths after the start and is drawn at display column 200, which
  // is ruler column 325. At ten tenths per column the origin is 3250 tenths before it, and so 2950
  // tenths, or 295 s, before the start time.
  EXPECT_EQ(static_cast<int64_t>(channel->RulerOriginTime()),
            1'000'000'000'000 + (300 - (200 + 125) * 10) * kUnitsPerTenth);
}

TEST_F(RulerTest, PixelsOfTicksAndLabels) {
  // The same origin as in the span 1 tick test, so the columns 7, 27 and 77 found there must now
  // turn up as painted pixels.
  OriginAt(At(10, 15, 7, 350));
  auto ruler = std::make_unique<RulerWindow>(nullptr, state);
  ruler->Place(0, 0, 850, 20);
  const QImage image = Grab(*ruler);
  const QRgb white = qRgb(255, 255, 255);
  const QRgb face = kRulerColour;
  // Measures a tick's height by counting white pixels down from the top edge. It gives 0 for a
  // column without a tick, and the bound of 20 rows keeps it inside the image.
  auto column = [&](int x) {
    int rows = 0;
    while (rows < 20 && Pixel(image, x, rows) == white) ++rows;
    return rows;
  };
  EXPECT_EQ(column(7), kShortTick);
  EXPECT_EQ(column(27), kTallTick);
  EXPECT_EQ(column(77), kMiddleTick);
  EXPECT_EQ(Pixel(image, 8, 0), face) << "no tick between whole seconds";
  // Label text is smoothed: count what is not the ruler's face.
  auto inkIn = [&](const QImage& im, QRect r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) n += Pixel(im, x, y) != face;
    return n;
  };
  // The box starts 18 columns left of its tick at 27. The next label's tick is at 127, so its box
  // starts at 109, beyond the stretch from 60 to 104 that must stay empty below.
  EXPECT_GT(inkIn(image, QRect(9, 10, 40, 10)), 20) << "the label 10:15:10 from column 9";
  EXPECT_EQ(inkIn(image, QRect(0, 10, 8, 10)), 0) << "nothing left of the label's box";
  EXPECT_EQ(inkIn(image, QRect(60, 11, 45, 9)), 0) << "no label between 10:15:10 and 10:15:20";

  // The same window is grabbed again, so this also pins that painting reads the selected channel
  // each time and leaves no ticks from before.
  channel->selectedChannel = 0;
  EXPECT_EQ(inkIn(Grab(*ruler), QRect(0, 0, 850, 20)), 0) << "no channel: only the background";
}

TEST_F(RulerTest, PixelsAcrossMidnightAtTheHourSpan) {
  ui.SpanMinutes = 60;
  OriginAt(At(23, 58, 30, 0));
  auto ruler = std::make_unique<RulerWindow>(nullptr, state);
  ruler->Place(0, 0, 850, 20);
  const QImage image = Grab(*ruler);
  EXPECT_EQ(Pixel(image, 15, 9), qRgb(255, 255, 255)) << "tall tick at midnight";
  // White in row 2 and the ruler's colour in row 3 together fix the short tick at exactly three
  // rows.
  EXPECT_EQ(Pixel(image, 5, 2), qRgb(255, 255, 255));
  EXPECT_EQ(Pixel(image, 5, 3), kRulerColour) << "short tick at 23:59";
}

struct CorrectionCase {
  const char* name;
  bool playing;
  int32_t minute;       // of the released buffer (the play minute is 100)
  int64_t stampOffset;  // stamp + offset against the extrapolated time, 100-ns units
  int64_t shift;        // expected change of startTime
};

TEST_F(RulerTest, StartTimeFollowsTheStampsOfNewMinuteFiles) {
  const CorrectionCase cases[] = {
      {"3 s later in a new minute", true, 101, 30'000'000, 30'000'000},
      {"exactly 1 s", true, 101, 10'000'000, 0},
      {"just over 1 s earlier", true, 101, -10'000'001, -10'000'001},
      {"same minute", true, 100, 30'000'000, 0},
      {"not playing", false, 101, 30'000'000, 0},
  };
  for (const CorrectionCase& c : cases) {
    // CorrectStartTime moves the play minute, the play offset and possibly the start time, so each
    // case sets them anew instead of building on the one before.
    testsupport::Arrange(*channel).playback.playing = c.playing;
    testsupport::Arrange(*channel).playback.playMinute.assign(100);
    testsupport::Arrange(*channel).playback.playOffset = 0;
    testsupport::Arrange(*channel).view.startTime = 5'000'000'000'000;
    testsupport::Arrange(*channel).view.playedTenths = 250;
    host.ClearCalls();
    const int64_t extrapolated = channel->view().startTime + 250 * kUnitsPerTenth;
    const int64_t offset = 20 * kUnitsPerTenth;
    // The offset is taken off here because the stamp is that of the minute's beginning, and the
    // comparison is made on stamp plus offset. Their sum is then exactly stampOffset away from the
    // extrapolated time.
    channel->CorrectStartTime(static_cast<platform::FILETIME>(extrapolated + c.stampOffset - offset),
                              offset, c.minute);
    EXPECT_EQ(channel->view().startTime - 5'000'000'000'000, c.shift) << c.name;
    const bool invalidated = std::find(host.invalidations.begin(), host.invalidations.end(),
                                       testsupport::InvalidateCall{Wnd::Ruler, true}) !=
                             host.invalidations.end();
    EXPECT_EQ(invalidated, c.shift != 0) << c.name;
    // The play minute and offset follow the buffer whenever playback runs, even if the time was
    // near enough to need no shift. In the "exactly 1 s" case the start time stays, yet the play
    // minute goes from 100 to 101.
    EXPECT_EQ(channel->playback().playMinute.value, c.playing ? c.minute : 100) << c.name;
    EXPECT_EQ(channel->playback().playOffset, c.playing ? offset : 0) << c.name;
  }
}

TEST_F(RulerTest, PressHoldsPlaybackAtThePlayHeadAndReleasePlaysOn) {
  testsupport::Arrange(*channel).playback.playing = true;
  testsupport::Arrange(*channel).view.startTime = 7'000'000'000'000;
  // The position, the column and the played time all say that playback is 40 tenths past the
  // start, which fits the 40 columns between 300 and 340 at span 1.
  testsupport::Arrange(*channel).view.currentPos.assign(channel->view().startPos.value + 40);
  testsupport::Arrange(*channel).view.currentX = 340;
  testsupport::Arrange(*channel).view.playedTenths = 40;
  host.shown[Wnd::CurrentCursor] = true;
  host.ClearCalls();

  channel->RulerPress(300);
  EXPECT_FALSE(channel->playback().playing);
  EXPECT_TRUE(channel->view().savedPlaying);
  // The start position moves up to the play head, not to the pressed column. Minute 10000 begins
  // at tenth 6,000,000, so the seek point is that minute plus 40 tenths, and the start time moves
  // on by the same amount.
  EXPECT_EQ(channel->view().startPos.value, 10000 * 600 + 40);
  EXPECT_EQ(channel->playback().startMinute.value, 10000);
  EXPECT_EQ(channel->playback().startOffset, 40 * kUnitsPerTenth);
  EXPECT_EQ(channel->view().startX, 340);
  EXPECT_EQ(channel->view().startTime, 7'000'000'000'000 + 40 * kUnitsPerTenth);
  EXPECT_TRUE(channel->view().savedCursorVisible);
  EXPECT_FALSE(host.shown[Wnd::CurrentCursor]) << "the current cursor hides";
  // The postview's cursor stands 75 columns to the right of the display's, so 340 becomes 415.
  const std::vector<testsupport::CursorCall> moves = {{Wnd::StartCursor, 340, true},
                                                      {Wnd::PostviewStartCursor, 415, true}};
  EXPECT_EQ(host.cursors, moves);
  EXPECT_TRUE(channel->view().draggingStart);
  EXPECT_EQ(channel->view().dragX, 300);
  EXPECT_EQ(host.pointer, PointerShape::Hand);

  channel->RulerRelease(300);
  EXPECT_FALSE(channel->view().draggingStart);
  EXPECT_TRUE(channel->playback().playing) << "plays on after the release";
  EXPECT_EQ(channel->selection().selStart.value, channel->view().startPos.value)
      << "an empty selection follows";
  EXPECT_EQ(channel->selection().selEnd.value, channel->view().startPos.value);
  EXPECT_TRUE(host.shown[Wnd::CurrentCursor]) << "shown again";
  EXPECT_EQ(host.pointer, PointerShape::Arrow);
}

TEST_F(RulerTest, WithoutAnOpenChannelThePressDoesNothing) {
  // Playback is left running, so a press that went ahead would show by stopping it.
  channel->selectedChannel = 0;
  testsupport::Arrange(*channel).playback.playing = true;
  channel->RulerPress(300);
  EXPECT_FALSE(channel->view().draggingStart);
  EXPECT_TRUE(channel->playback().playing);
  EXPECT_EQ(host.pointer, PointerShape::Arrow);
}

TEST_F(RulerTest, MouseDragOnTheWindowMovesTheStartPositionWithSignedClampedX) {
  ui.SpanMinutes = 10;
  auto ruler = std::make_unique<RulerWindow>(nullptr, state);
  ruler->Place(0, 0, 850, 20);
  ruler->show();
  const int32_t start = channel->view().startPos.value;
  QTest::mousePress(ruler.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 10));
  ASSERT_TRUE(channel->view().draggingStart);
  QTest::mouseMove(ruler.get(), QPoint(310, 10));
  EXPECT_EQ(channel->view().startPos.value, start - 100)
      << "10 pixels right at span 10: 100 earlier";
  // Left of the ruler under the grab: negative x, which acts as 50.
  QTest::mouseMove(ruler.get(), QPoint(-30, 10));
  // The column goes from 310 to the clamped 50, which is 260 columns to the left and 2600 tenths
  // later at span 10.
  EXPECT_EQ(channel->view().startPos.value, start - 100 + 2600);
  QTest::mouseRelease(ruler.get(), Qt::LeftButton, Qt::NoModifier, QPoint(-30, 10));
  EXPECT_FALSE(channel->view().draggingStart);
  // The release at -30 is clamped to 50 as well and adds no further movement: from 300 to 50 is
  // 250 columns, or 2500 tenths in all.
  EXPECT_EQ(channel->view().startPos.value, start + 2500);
}

}  // namespace
}  // namespace viewer
