// The ruler's labels as an operator reads them over a day with a recorder restarted a few times
// in an afternoon (outages of 40 s to an hour, three of them 20 minutes apart) and over a young
// recording: at every span no label is drawn over another or over a gap's bar, the times go on
// across the whole ruler, and a young recording's empty time after the live edge still reads
// as time.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/StampedMinutes.h"
#include "tests/viewer/ui/UiTestSupport.h"
#include "viewer/timeline/DrawingObjects.h"
#include "viewer/timeline/RulerWindow.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

constexpr int32_t kMinute = 600;
constexpr int kFirst = 1000;
constexpr int kLive = 2800;  // 30 hours of minutes before it

// Outages before these minutes, in seconds.
struct Outage {
  int before;
  int seconds;
};
constexpr Outage kOutages[] = {{1130, 40}, {1300, 120}, {1320, 180}, {1345, 120}, {1600, 3600}};

// 1 March 2014 06:00 UTC plus the minutes and the outages before them.
platform::FILETIME StampOf(int m) {
  int64_t shift = 0;
  for (const Outage& o : kOutages) {
    if (m >= o.before) shift += o.seconds;
  }
  return platform::FileTimeFromUnix(1'393'653'600LL + int64_t{m - kFirst} * 60 + shift, 0);
}

class RulerLabelsTest : public uitest::ChannelWindowTest {
 protected:
  RulerLayout Layout() const {
    return LayOutRuler(*channel, QFontMetrics(state.drawing->RulerFont), 20);
  }
  void ViewAt(int minute, int x, int span) {
    ui.SpanMinutes = span;
    testsupport::Arrange(*channel).view.startPos.assign(int64_t{minute} * kMinute);
    testsupport::Arrange(*channel).view.currentPos = channel->view().startPos;
    testsupport::Arrange(*channel).view.startX = testsupport::Arrange(*channel).view.currentX = x;
  }
  uitest::TestTimeZone zone;
};

// Every two labels stand apart, and none lies over a bar.
void ExpectNoCollision(const RulerLayout& layout) {
  std::vector<QRect> boxes;
  for (const RulerLabelPlace& l : layout.timeLabels) boxes.push_back(l.box);
  for (const RulerLabelPlace& l : layout.gapLabels) boxes.push_back(l.box);
  for (size_t i = 0; i < boxes.size(); ++i) {
    for (size_t j = i + 1; j < boxes.size(); ++j) {
      EXPECT_FALSE(boxes[i].left() <= boxes[j].right() && boxes[j].left() <= boxes[i].right())
          << "labels over each other at columns " << boxes[i].left() << " and "
          << boxes[j].left();
    }
    for (int bar : layout.bars) {
      EXPECT_FALSE(boxes[i].left() <= bar && bar - 1 <= boxes[i].right())
          << "a label at column " << boxes[i].left() << " over the bar at " << bar;
    }
  }
}

TEST_F(RulerLabelsTest, NoLabelCollidesAtAnySpanAroundClusteredGaps) {
  testsupport::StampMinutes(dir.Path(), kFirst, kLive - kFirst, StampOf);
  testsupport::Arrange(*channel).live.liveMinute.assign(kLive);
  channel->timeline->Refresh(kLive);
  struct Case {
    int span;
    int minute;  // at display column 300
  };
  // The cluster of 20-minute-apart gaps under the middle of the display, and the live edge.
  for (const Case& c : {Case{1440, 1320}, Case{1440, kLive - 1}, Case{60, 1320},
                        Case{10, 1320}, Case{1, 1320}, Case{60, 1600}}) {
    SCOPED_TRACE(std::to_string(c.span) + " minutes across, minute " + std::to_string(c.minute));
    ViewAt(c.minute, 300, c.span);
    ExpectNoCollision(Layout());
  }

  // The Day span over the whole recording (it fills the shown ruler): the hour gap is
  // labelled, and the four-hourly times stand all along, not only before the first gap.
  ViewAt(1900, 300, 1440);
  const RulerLayout day = Layout();
  bool hourGap = false;
  for (const RulerLabelPlace& g : day.gapLabels) hourGap = hourGap || g.text == "gap 1 h 00 min";
  EXPECT_TRUE(hourGap) << "the hour's outage has no label";
  std::vector<int> shown;
  for (const RulerLabelPlace& t : day.timeLabels) {
    if (t.box.left() < kRulerEndShownColumn) shown.push_back(t.box.left());
  }
  ASSERT_GE(shown.size(), 6u) << "times missing from the Day ruler";
  EXPECT_LT(*std::min_element(shown.begin(), shown.end()), 150);
  EXPECT_GT(*std::max_element(shown.begin(), shown.end()), 650)
      << "the times stop part of the way along";
}

// Three minutes recorded, seen at the Hour span from the oldest: the ruler goes on after the
// live edge at the clock's pace, labelled every ten minutes to the end.
TEST_F(RulerLabelsTest, AYoungRecordingsRulerReadsOnAfterTheLiveEdge) {
  testsupport::StampMinutes(dir.Path(), kFirst, 3, StampOf);  // 06:00 .. 06:02 UTC
  testsupport::Arrange(*channel).live.liveMinute.assign(kFirst + 3);
  channel->timeline->Refresh(kFirst + 3);
  ViewAt(kFirst, 0, 60);
  const RulerLayout hour = Layout();
  ExpectNoCollision(hour);
  std::vector<std::string> texts;
  for (const RulerLabelPlace& t : hour.timeLabels) {
    if (t.box.left() < kRulerEndShownColumn) texts.push_back(t.text.toStdString());
  }
  // The test's zone is UTC+1: 07:00 local at the display's left end.
  const std::vector<std::string> expected = {"7:00:00", "7:10:00", "7:20:00", "7:30:00",
                                             "7:40:00", "7:50:00", "8:00:00"};
  EXPECT_EQ(texts, expected);
}

}  // namespace
}  // namespace viewer
