// Dead air marked on the waveform and the ruler: at the Day span a 10 s silence that the
// sampled peak entries do not show still marks its column.
#include <gtest/gtest.h>

#include <QImage>
#include <iterator>
#include <memory>

#include "archive/EventLog.h"
#include "tests/support/ArchiveFixture.h"
#include "tests/support/StampedMinutes.h"
#include "tests/viewer/ui/UiTestSupport.h"
#include "viewer/timeline/EventMarkWindow.h"
#include "viewer/timeline/RulerWindow.h"
#include "viewer/timeline/WaveformWindow.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

using uitest::Grab;
using uitest::Pixel;

constexpr QRgb kBlack = qRgb(0, 0, 0);

class EventMarkWindowTest : public uitest::ChannelWindowTest {
 protected:
  void SetUp() override {
    ChannelWindowTest::SetUp();
    container = std::make_unique<WaveformContainer>(nullptr, state, 0, 0, 754, 240);
    std::filesystem::create_directories(dir.Path() + "/logger1");
  }
  void TearDown() override {
    container.reset();
    ChannelWindowTest::TearDown();
  }
  void Event(uint32_t minute, int tenth, archive::EventKind kind, uint32_t length = 0) {
    archive::EventRecord r;
    r.minuteIndex = minute;
    r.tenth = tenth;
    r.kind = kind;
    r.lengthTenths = length;
    // At the time of the stamps PlaceAt gives the minutes: the viewer reads the events of the
    // times it shows.
    r.utc = platform::FileTimeFromUnix(1'393'668'000LL + minute * 60LL, 0) +
            static_cast<uint64_t>(tenth) * 1'000'000;
    ASSERT_TRUE(archive::AppendEvent(dir.Path(), 1, r));
  }
  std::unique_ptr<WaveformContainer> container;
};

TEST_F(EventMarkWindowTest, ATenSecondSilenceShowsAtTheDaySpanOnWaveformAndRuler) {
  // Day slot 0 at the Day span: column x is seconds 144 x .. 144 x + 143. Dead air for 10 s
  // from second 40 of minute 10 lies in column 4 (seconds 576 .. 719), between two entries of
  // the day file, which holds nothing but silence here anyway.
  ui.SpanMinutes = 1440;
  Event(10, 400, archive::EventKind::kSilenceStart);
  Event(10, 500, archive::EventKind::kSilenceEnd, 100);
  PlaceAt(0, 0, 5000);
  channel->PollLivePosition();  // reads the events file, as the viewer does once a second
  ASSERT_EQ(channel->eventMarks().Stretches().size(), 1u);

  const QImage display = Grab(*container->Display());
  EXPECT_EQ(Pixel(display, 4, 0), kDeadAirMarkColour) << "the bar over the marked column";
  EXPECT_EQ(Pixel(display, 4, 2), kDeadAirMarkColour);
  EXPECT_NE(Pixel(display, 4, 50), kBlack) << "the wash over the column's full height";
  EXPECT_EQ(Pixel(display, 3, 0), kBlack) << "the column before is not marked";
  EXPECT_EQ(Pixel(display, 5, 0), kBlack) << "nor the one after";

  // The ruler (column 0 is display column -125) marks the same column along its foot.
  const QImage ruler = Grab(*container->Ruler());
  EXPECT_EQ(Pixel(ruler, 125 + 4, ruler.height() - 1), kDeadAirMarkColour);
  EXPECT_NE(Pixel(ruler, 125 + 6, ruler.height() - 1), kDeadAirMarkColour);

  channel->selectedChannel = 0;  // Player off: no peaks are shown, and no marks either
  EXPECT_EQ(Pixel(Grab(*container->Display()), 4, 0), kBlack);
}

TEST_F(EventMarkWindowTest, EachKindHasItsColourAndTheMinuteSpanMarksEveryTenth) {
  Event(500, 100, archive::EventKind::kStuckStart);
  Event(500, 200, archive::EventKind::kStuckEnd, 100);
  Event(500, 300, archive::EventKind::kClipping, 20);
  PlaceAt(500 * 600, 0, 2000);
  channel->PollLivePosition();
  const QImage display = Grab(*container->Display());
  EXPECT_EQ(Pixel(display, 100, 0), kStuckMarkColour);
  EXPECT_EQ(Pixel(display, 199, 0), kStuckMarkColour);
  EXPECT_EQ(Pixel(display, 200, 0), kBlack) << "the first tenth after the stretch";
  EXPECT_EQ(Pixel(display, 300, 1), kClippingMarkColour);
  EXPECT_EQ(Pixel(display, 319, 1), kClippingMarkColour);
  EXPECT_EQ(Pixel(display, 320, 1), kBlack);
}

// A loudness alarm's stretch is labelled as what it is, with the web page's words, not as dead air.
TEST_F(EventMarkWindowTest, LoudnessStretchesAreLabelledAsLoudness) {
  testsupport::StampMinutes(dir.Path(), 10, 11, testsupport::MinuteStamp);  // 10 .. 20
  Event(12, 100, archive::EventKind::kLoudnessHighStart);
  Event(12, 572, archive::EventKind::kLoudnessHighEnd, 472);
  ui.SpanMinutes = 1;
  PlaceAt(12 * 600, 0, 20);
  channel->PollLivePosition();
  const std::vector<StretchLabel> labels = StretchLabels(*channel, 0, 600);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].text, "loudness high 47.2 s");
}

// The display says how long dead air and missing minutes last, as the web page does, where
// the stretch has room for it: at the minute span 47.2 s of dead air takes 472 columns and a
// missing pair of minutes runs past both ends; at the Day span neither has room.
TEST_F(EventMarkWindowTest, DeadAirAndMissingMinutesAreLabelledWithTheirLengthWhereThereIsRoom) {
  testsupport::StampMinutes(dir.Path(), 10, 11, testsupport::MinuteStamp);  // 10 .. 20
  testsupport::StampMinutes(dir.Path(), 23, 17, testsupport::MinuteStamp);  // 23 .. 39
  Event(12, 100, archive::EventKind::kSilenceStart);
  Event(12, 572, archive::EventKind::kSilenceEnd, 472);
  ui.SpanMinutes = 1;
  PlaceAt(12 * 600, 0, 40);
  channel->PollLivePosition();
  const std::vector<StretchLabel> deadAir = StretchLabels(*channel, 0, 600);
  ASSERT_EQ(deadAir.size(), 1u);
  EXPECT_EQ(deadAir[0].text, "dead air 47.2 s");
  EXPECT_EQ(deadAir[0].left, 100);
  EXPECT_EQ(deadAir[0].right, 572);
  const QImage display = Grab(*container->Display());
  int ink = 0;
  for (int x = 100; x < 200; ++x) {
    for (int y = 4; y < 18; ++y) ink += Pixel(display, x, y) != Pixel(display, 300, 12);
  }
  EXPECT_GT(ink, 30) << "no label drawn on the dead air";

  // Minutes 21 and 22 missing, the view inside them: the whole run, both minutes.
  testsupport::Arrange(*channel).view.currentPos.assign(21 * 600 + 300);
  testsupport::Arrange(*channel).view.startPos = channel->view().currentPos;
  const std::vector<StretchLabel> missing = StretchLabels(*channel, 0, 600);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].text, "missing 2 min");
  EXPECT_EQ(missing[0].left, -300);
  EXPECT_EQ(missing[0].right, 900);

  // The Day span: the labels are known, but a column holds 144 s, so neither is drawn.
  ui.SpanMinutes = 1440;
  PlaceAt(12 * 600, 0, 40);
  const QImage day = Grab(*container->Display());
  int inkedColumns = 0;  // the dead air's own column is washed; a label would take 60 or more
  for (int x = 0; x < 100; ++x) {
    bool inked = false;
    for (int y = 4; y < 18; ++y) inked = inked || (Pixel(day, x, y) != kBlack && Pixel(day, x, y) != kNoDataColour);
    inkedColumns += inked;
  }
  EXPECT_LE(inkedColumns, 2) << "a label drawn without room";
}

// Every run of missing minutes the window touches has its own label over the whole run: one
// between two recorded stretches, one before an outage (the outage itself is no missing
// minute), and the minutes after the newest recorded one up to the live edge. Each run is
// labelled once, whatever its length.
TEST_F(EventMarkWindowTest, EachRunOfMissingMinutesInTheWindowIsLabelledOnce) {
  using testsupport::MinuteStamp;
  constexpr platform::FILETIME kHour = 36'000'000'000LL;
  testsupport::StampMinutes(dir.Path(), 10, 11, MinuteStamp);  // 10 .. 20
  testsupport::StampMinutes(dir.Path(), 23, 7, MinuteStamp);   // 23 .. 29
  testsupport::StampMinutes(dir.Path(), 35, 3, MinuteStamp);   // 35 .. 37
  // 40 .. 49 an hour later: an outage between 39 and 40.
  testsupport::StampMinutes(dir.Path(), 40, 10, [&](int m) { return MinuteStamp(m) + kHour; });
  ui.SpanMinutes = 60;  // a minute is 10 columns; the window shows minutes 10 .. 69
  channel->timeline->Refresh(52);
  testsupport::Arrange(*channel).live.liveMinute.assign(52);
  testsupport::Arrange(*channel).view.currentPos.assign(10 * 600);
  testsupport::Arrange(*channel).view.startPos = channel->view().currentPos;
  testsupport::Arrange(*channel).view.currentX = testsupport::Arrange(*channel).view.startX = 0;

  struct Expected {
    int left, right;
    const char* text;
  };
  const Expected expected[] = {{110, 130, "missing 2 min"},
                               {200, 250, "missing 5 min"},
                               {280, 300, "missing 2 min"},
                               {400, 420, "missing 2 min"}};
  const std::vector<StretchLabel> labels = StretchLabels(*channel, 0, 600);
  ASSERT_EQ(labels.size(), std::size(expected));
  for (size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(labels[i].left, expected[i].left) << i;
    EXPECT_EQ(labels[i].right, expected[i].right) << i;
    EXPECT_EQ(labels[i].text, expected[i].text) << i;
    EXPECT_TRUE(labels[i].centred) << i;
  }

  // Scrolled so that the five minutes reach past the left edge: still the whole run.
  testsupport::Arrange(*channel).view.currentPos.assign(32 * 600);
  const std::vector<StretchLabel> scrolled = StretchLabels(*channel, 0, 600);
  ASSERT_EQ(scrolled.size(), 3u);
  EXPECT_EQ(scrolled[0].left, -20);
  EXPECT_EQ(scrolled[0].right, 30);
  EXPECT_EQ(scrolled[0].text, "missing 5 min");
}

}  // namespace
}  // namespace viewer
