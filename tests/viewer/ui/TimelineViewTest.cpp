// The view on an archive as operators have it: a 21-minute outage (the stamps jump), a minute
// file missing inside the recording, and a young archive whose older slots were never written.
// The ruler's labels on both sides of the outage and its break mark, the missing minute's
// no-data mark and slot time, go-to before, inside and after the outage, and a Day-span drag
// past the oldest minute followed by the Hour and Min views.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/StampedMinutes.h"
#include "tests/viewer/ui/UiTestSupport.h"
#include "viewer/timeline/DateTimeWindow.h"
#include "viewer/timeline/GoToMoment.h"
#include "viewer/timeline/MomentText.h"
#include "viewer/timeline/RulerWindow.h"
#include "viewer/timeline/WaveformWindow.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

// 1 March 2014 10:00:00 UTC plus a number of minutes.
platform::FILETIME MinuteStamp(int minutes) {
  return platform::FileTimeFromUnix(1'393'668'000LL + int64_t{minutes} * 60, 0);
}

constexpr int kOldest = 1000;     // minutes 0 .. 999 and 1201 on were never written
constexpr int kOutageAfter = 1099;
constexpr int kMissing = 1150;
constexpr int kLive = 1200;
constexpr int kOutageMinutes = 21;
constexpr int32_t kMinute = 600;

// Minute m is stamped 10:00 UTC on 1 March 2014 plus m minutes, and 21 minutes later from
// minute 1100 on: minute 1000 is 03:40 local on 2 March, 1099 is 05:19, the outage runs from
// 05:20 to 05:41, minute 1100 is 05:41, the missing minute's slot is 06:31, 1199 is 07:20.
platform::FILETIME StampOf(int m) {
  return MinuteStamp(m > kOutageAfter ? m + kOutageMinutes : m);
}

class TimelineViewTest : public uitest::ChannelWindowTest {
 protected:
  void SetUp() override {
    ChannelWindowTest::SetUp();
    if (HasFatalFailure()) return;
    testsupport::StampMinutes(dir.Path(), kOldest, kLive - kOldest, StampOf);
    testsupport::RemoveMinute(dir.Path(), kMissing);
    testsupport::Arrange(*channel).live.liveMinute.assign(kLive);
    channel->timeline->Refresh(kLive);
  }
  void ViewAt(int32_t position, int x, int span) {
    ui.SpanMinutes = span;
    testsupport::Arrange(*channel).view.startPos.assign(position);
    testsupport::Arrange(*channel).view.currentPos.assign(position);
    testsupport::Arrange(*channel).view.startX = testsupport::Arrange(*channel).view.currentX = x;
  }
  static int64_t Local(int day, int h, int m, int s) {
    platform::SYSTEMTIME t;
    t.year = 2014;
    t.month = 3;
    t.day = day;
    t.hour = h;
    t.minute = m;
    t.second = s;
    return static_cast<int64_t>(platform::LocalTimeToFileTime(t));
  }
  uitest::TestTimeZone zone;
};

TEST_F(TimelineViewTest, LabelsOnBothSidesOfTheOutageTellTheirOwnTimesAndTheBreakIsMarked) {
  // Ten-minute span, the first minute after the outage at display column 300 (ruler 425).
  ViewAt((kOutageAfter + 1) * kMinute, 300, 10);
  std::vector<std::pair<int, std::string>> labels;
  for (const RulerTick& t : RulerTicksOfColumns(10, RulerColumnTimes(*channel))) {
    if (t.label[0]) labels.emplace_back(t.x, t.label);
  }
  const std::vector<std::pair<int, std::string>> want = {
      {65, "5:14:00"}, {125, "5:15:00"}, {185, "5:16:00"}, {245, "5:17:00"}, {305, "5:18:00"},
      {365, "5:19:00"}, {425, "5:41:00"}, {485, "5:42:00"}, {545, "5:43:00"}, {605, "5:44:00"},
      {665, "5:45:00"}, {725, "5:46:00"}, {785, "5:47:00"}, {845, "5:48:00"}};
  // Column 5 is 5:13:00; the list is compared from the label after it.
  ASSERT_FALSE(labels.empty());
  const std::vector<std::pair<int, std::string>> after(labels.begin() + 1, labels.end());
  EXPECT_EQ(after, want);
  const std::vector<RulerBreak> breaks = RulerBreaks(*channel);
  ASSERT_EQ(breaks.size(), 1u);
  EXPECT_EQ(breaks[0].x, 425);
  EXPECT_EQ(GapText(breaks[0].gap), "gap 21 min");
  EXPECT_FALSE(breaks[0].clockStep);
  // A clock step the recorder told is no gap: its bar says how the clock moved.
  const int64_t second = static_cast<int64_t>(platform::kUnitsPerSecond);
  EXPECT_EQ(GapText(3600 * second, true), "clock ahead 1 h 00 min");
  EXPECT_EQ(GapText(-300 * second, true), "clock back 5 min");
  // On screen: the bar over the ruler's height, the gap's length left of it.
  auto ruler = std::make_unique<RulerWindow>(nullptr, state);
  ruler->Place(0, 0, 850, 20);
  const QImage image = uitest::Grab(*ruler);
  for (int y : {0, 10, 19}) EXPECT_EQ(uitest::Pixel(image, 425, y), kRulerBreakColour) << "row " << y;
  int ink = 0;
  for (int x = 365; x < 423; ++x) {
    for (int y = 10; y < 20; ++y) ink += uitest::Pixel(image, x, y) != kRulerColour;
  }
  EXPECT_GT(ink, 20) << "no gap length beside the bar";

  // The date box at the first tenth after the outage and at the last one before it.
  EXPECT_EQ(LocalDateTimeText(channel->ShownTime()), "2014-03-02 05:41:00.0");
  testsupport::Arrange(*channel).view.currentPos.assign((kOutageAfter + 1) * kMinute - 1);
  EXPECT_EQ(LocalDateTimeText(channel->ShownTime()), "2014-03-02 05:19:59.9");
}

TEST_F(TimelineViewTest, TheMissingMinuteShowsNoDataWithStalePeaksButKeepsItsSlotTime) {
  // Full-scale peak entries left in the missing minute's peak file and its neighbour's.
  std::map<int, uitest::Entry> loud;
  for (int i = 0; i < 600; ++i) loud[i] = {100, -100, 100, -100};
  WritePeakFile(kMissing, 1, loud);
  WritePeakFile(kMissing - 1, 1, loud);
  ViewAt(kMissing * kMinute, 0, 1);
  channel->ClearPeakCache();
  channel->FillPeakCache();
  ASSERT_TRUE(testsupport::WaitForPeakLoaders(channel->peaks())) << "peak loaders still running";
  host.Pump();

  QImage image(600, 216, QImage::Format_RGB32);
  image.fill(Qt::black);
  {
    QPainter dc(&image);
    PaintWaveformStrip(state, dc, image.rect(), image.rect(), 0, QBrush(Qt::white));
  }
  for (int x : {0, 300, 599}) {
    EXPECT_EQ(uitest::Pixel(image, x, 108), kNoDataColour) << "column " << x;
    EXPECT_EQ(uitest::Pixel(image, x, 60), qRgb(0, 0, 0)) << "a trace in the missing minute";
  }
  // The postview strip shows the minute before it, which is recorded.
  QImage strip(75, 216, QImage::Format_RGB32);
  strip.fill(Qt::black);
  {
    QPainter dc(&strip);
    PaintWaveformStrip(state, dc, strip.rect(), strip.rect(), -75, QBrush(Qt::white));
  }
  EXPECT_NE(uitest::Pixel(strip, 40, 60), qRgb(0, 0, 0)) << "the recorded minute has its trace";

  // Its slot time is 06:31 (the date box while it plays); the ruler has no tick in it.
  EXPECT_EQ(LocalDateTimeText(
                *channel->times().TimeOfPosition(RingValue(kMissing * kMinute + 5, kRingTenths))),
            "2014-03-02 06:31:00.5");
  for (const RulerTick& t : RulerTicksOfColumns(1, RulerColumnTimes(*channel))) {
    EXPECT_TRUE(t.x < 125 || t.x >= 725) << "a tick at column " << t.x << " in the missing minute";
  }
}

TEST_F(TimelineViewTest, GoToBeforeInsideAndAfterTheOutageAndTimesAlone) {
  struct Case {
    const char* text;
    int32_t position;  // -1: refused with `said`
    const char* said;
  };
  const Case cases[] = {
      {"2014-03-02 03:39:59", -1, "2014-03-02 03:39:59 is not in the recording, which runs from "
                                  "2014-03-02 03:40:00 to 2014-03-02 07:20:59"},
      {"2014-03-02 03:40:30", kOldest * kMinute + 300, ""},
      {"2014-03-02 05:19:59.9", kOutageAfter * kMinute + 599, ""},
      {"2014-03-02 05:30", -1, "2014-03-02 05:30:00 is not in the recording: nothing was "
                               "recorded from 2014-03-02 05:20:00 to 05:41:00 (gap 21 min)"},
      {"2014-03-02 05:41", (kOutageAfter + 1) * kMinute, ""},
      {"2014-03-02 06:31:10", kMissing * kMinute + 100, ""},  // the missing minute's slot
      {"2014-03-02 07:21", -1, "is not in the recording"},
      {"07:00", 1179 * kMinute, ""},
      {"04:00:00.5", 1020 * kMinute + 5, ""},
      {"05:30", -1, "is not in the recording"},  // in the outage today, before the oldest before
  };
  for (const Case& c : cases) {
    const GoToTarget target = ResolveGoTo(*channel, c.text, 0);
    if (c.position < 0) {
      EXPECT_FALSE(target.position.has_value()) << c.text;
      EXPECT_NE(target.message.find(c.said), std::string::npos) << c.text << ": " << target.message;
    } else {
      ASSERT_TRUE(target.position.has_value()) << c.text << ": " << target.message;
      EXPECT_EQ(target.position->value, c.position) << c.text;
    }
  }

  // Into the outage: the recorded edges on either side are offered, the earlier first.
  const GoToTarget outage = ResolveGoTo(*channel, "2014-03-02 05:30", 0);
  ASSERT_EQ(outage.offers.size(), 2u) << outage.message;
  EXPECT_EQ(outage.offers[0].position.value, kOutageAfter * kMinute + 599);
  EXPECT_EQ(outage.offers[0].label, "Go to 2014-03-02 05:19:59.9 (before)");
  EXPECT_EQ(outage.offers[1].position.value, (kOutageAfter + 1) * kMinute);
  EXPECT_EQ(outage.offers[1].label, "Go to 2014-03-02 05:41:00.0 (after)");
  // Before the oldest minute: only the recording's start; after the newest: only its end.
  const GoToTarget before = ResolveGoTo(*channel, "2014-03-02 03:00", 0);
  ASSERT_EQ(before.offers.size(), 1u);
  EXPECT_EQ(before.offers[0].position.value, kOldest * kMinute);
  const GoToTarget after = ResolveGoTo(*channel, "2014-03-02 09:00", 0);
  ASSERT_EQ(after.offers.size(), 1u);
  EXPECT_EQ(after.offers[0].position.value, (kLive - 1) * kMinute + 599);

  // Exactly what the date box shows goes back to the same tenth, whatever the locale's date.
  for (const int32_t position : {kOldest * kMinute + 3, (kOutageAfter + 1) * kMinute + 457}) {
    const RingValue at(position, kRingTenths);
    const DateTimeTexts box = FormatDateTime(*channel->times().TimeOfPosition(at));
    const std::string shown = std::string(box.dayName) + " " + box.date + " " + box.time;
    const GoToTarget target = ResolveGoTo(*channel, shown, 0);
    ASSERT_TRUE(target.position.has_value()) << shown << ": " << target.message;
    EXPECT_EQ(target.position->value, position) << shown;
  }
}

TEST_F(TimelineViewTest, ADaySpanDragPastTheOldestMinuteStopsThereAndTheOtherViewsAgree) {
  ViewAt(1100 * kMinute, 300, 1440);
  channel->RulerPress(425);
  for (int x = 430; x <= 800; x += 10) channel->RulerMove(x);
  channel->RulerRelease(800);
  EXPECT_GE(channel->view().startPos.value, kOldest * kMinute) << "the start left the recording";
  EXPECT_LT(channel->view().startPos.value, kOldest * kMinute + 1440)
      << "stopped short by more than a pixel";
  const std::optional<int64_t> startTime =
      channel->times().TimeOfPosition(channel->view().startPos);
  ASSERT_TRUE(startTime.has_value()) << "the start position has no time";
  EXPECT_EQ(channel->view().startTime, *startTime) << "the seek kept a stale anchor";

  for (int span : {60, 1}) {
    SCOPED_TRACE(span);
    ui.SpanMinutes = span;
    channel->PlaceViewForSpan(1440);
    const ColumnRange range = channel->RecordedRange();
    EXPECT_LE(range.first, channel->view().startX) << "the start lies before the recorded range";
    EXPECT_GT(range.end, channel->view().startX);
    // The ruler labels and the date box agree with the start minute's own stamp.
    EXPECT_EQ(channel->ShownTime(), *startTime);
    const std::vector<std::optional<int64_t>> columns = RulerColumnTimes(*channel);
    const int startColumn = channel->view().startX + 125;
    ASSERT_TRUE(columns[startColumn].has_value()) << "the ruler skips the start position";
  }
  EXPECT_GE(*startTime, Local(2, 3, 40, 0)) << "before the oldest minute's stamp";
  EXPECT_LT(*startTime, Local(2, 3, 42, 24)) << "more than a Day-span pixel after it";
}

TEST_F(TimelineViewTest, AYoungArchiveStepsBackOnlyToItsOldestMinute) {
  ViewAt(1010 * kMinute + 55, 0, 10);
  testsupport::Arrange(*channel).playback.playMinute.assign(1010);
  testsupport::Arrange(*channel).playback.playOffset = 55 * kUnitsPerTenth;
  channel->StepMinutes(-10);
  EXPECT_EQ(channel->view().startPos.value, kOldest * kMinute + 55);
  channel->StepMinutes(-10);
  EXPECT_EQ(channel->view().startPos.value, kOldest * kMinute + 55)
      << "a step into never-written slots";
  const ColumnRange range = channel->RecordedRange();
  EXPECT_EQ(range.first, channel->view().startX - 55 / 10)
      << "the columns before the oldest minute are no data";
}

}  // namespace
}  // namespace viewer
