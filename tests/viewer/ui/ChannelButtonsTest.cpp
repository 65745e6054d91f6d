// One channel button per configured logger on the real main window and host: their ids, places
// and captions, and switching one on opens that logger's archive (its time line, live minute and
// ring), one open at a time, with the Recorder lamp watching that logger's recorder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <string>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "tests/support/StampedMinutes.h"
#include "tests/viewer/ui/UiTestSupport.h"
#include "viewer/ui/Commands.h"
#include "viewer/ui/ExportSelection.h"
#include "viewer/ui/Shutdown.h"

namespace viewer {
namespace {

TEST(ChannelButtonPlaces, OneIsPlayersPlaceMoreShareTheRowBesideTheRecorder) {
  EXPECT_EQ(ChannelButtonPlace(0, 1).x, 460);
  EXPECT_EQ(ChannelButtonPlace(0, 1).width, 80);
  for (int count = 2; count <= kMaxChannels; ++count) {
    SCOPED_TRACE(count);
    int right = 340;  // the Recorder button's right edge
    for (int k = 0; k < count; ++k) {
      const ButtonPlace p = ChannelButtonPlace(k, count);
      EXPECT_GE(p.x, right) << "button " << k << " overlaps the one before it";
      EXPECT_GE(p.width, 50) << "too narrow for a caption";
      EXPECT_LE(p.width, 80);
      right = p.x + p.width;
    }
    EXPECT_LE(right, 780) << "beyond the window's right margin";
  }
  // Up to four keep Player's place and width, the others to its right.
  EXPECT_EQ(ChannelButtonPlace(3, 4).x, 700);
  EXPECT_EQ(ChannelButtonPlace(3, 4).width, 80);
}

class ChannelButtonsTest : public uitest::MainWindowFixture {
 protected:
  // Logger 1: minutes 100 .. 159 from 2014-03-01 10:00 (live 160); logger 2, a ring of two
  // days: minutes 2,850 .. 2,879 and 0 .. 29 from 2014-03-02 08:00 (live 30), across its end.
  void SetUp() override {
    MainWindowFixture::SetUp();
    if (HasFatalFailure()) return;
    state.root = dir.Path();
    testsupport::StampMinutes(dir.Path(), 100, 60, [](int m) {
      return platform::FileTimeFromUnix(kLoggerOneStart + (m - 100) * 60LL, 0);
    });
    ASSERT_TRUE(archive::PublishPosition(dir.Path(), 1, 160));
    testsupport::StampMinutes(
        dir.Path(), 2'850, 60,
        [](int m) {
          const int age = m >= 2'850 ? m - 2'850 : m + 30;
          return platform::FileTimeFromUnix(kLoggerTwoStart + age * 60LL, 0);
        },
        2, 2'880);
    ASSERT_TRUE(archive::RecordRingDays(dir.Path(), 2, 2));
    ASSERT_TRUE(archive::PublishPosition(dir.Path(), 2, 30));
  }
  void TearDown() override {
    if (state.channel) {
      ShutDownChannel(state);
      Pump();
    }
    MainWindowFixture::TearDown();
  }
  void Make(std::vector<ChannelLogger> loggers) {
    state.channel = new LoggerChannel(host.get(), state.ui, nullptr, state.root, std::move(loggers));
  }
  static void Pump() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  QWidget* Control(int id) const { return ChildWindow::FindControl(window->Client(), id); }
  // The wall-clock time the date box shows, in Unix seconds.
  int64_t ShownSeconds() const {
    return platform::UnixSecondsFromFileTime(static_cast<platform::FILETIME>(state.channel->ShownTime()));
  }

  static constexpr int64_t kLoggerOneStart = 1'393'668'000;  // 2014-03-01 10:00 UTC
  static constexpr int64_t kLoggerTwoStart = 1'393'747'200;  // 2014-03-02 08:00 UTC
};

TEST_F(ChannelButtonsTest, EachLoggerHasItsButtonWithItsNameAndTheRecorderStaysPut) {
  Make({{1, "Player"}, {2, "Off-air"}, {5, "Second programme of the station"}});
  const struct {
    int id;
    const char* caption;
  } buttons[] = {{726, "Player"}, {727, "Off-air"}, {728, "Second programme of the station"}};
  for (const auto& b : buttons) {
    QWidget* w = Control(b.id);
    ASSERT_NE(w, nullptr) << b.id;
    EXPECT_EQ(w->objectName().toStdString(), b.caption);
    const ButtonPlace place = ChannelButtonPlace(b.id - 726, 3);
    EXPECT_EQ(w->geometry(), QRect(place.x, 10, place.width, 30)) << b.caption;
  }
  EXPECT_EQ(Control(729), nullptr);
  EXPECT_EQ(Control(kRecorderButtonId)->geometry(), QRect(260, 10, 80, 30));
  EXPECT_EQ(state.channel->channels[3].loggerNumber, 5);

  // The long name ends inside its button: its right end looks as that of a button whose
  // caption fits (the bevel, the face), with no letter cut at the edge.
  const auto darkAtTheRightEnd = [](QWidget* button) {
    const QImage image = uitest::Grab(*button);
    int dark = 0;
    for (int x = image.width() - 3; x < image.width(); ++x) {
      for (int y = 8; y < 22; ++y) dark += qGray(uitest::Pixel(image, x, y)) < 40;
    }
    return dark;
  };
  EXPECT_EQ(darkAtTheRightEnd(Control(728)), darkAtTheRightEnd(Control(727)))
      << "the caption runs to the button's edge";
}

TEST_F(ChannelButtonsTest, SwitchingAButtonOnOpensItsLoggerOnItsOwnRingOneAtATime) {
  Make({{1, "Player"}, {2, "Off-air"}});
  OnCommand(state, 727);
  Pump();
  LoggerChannel& c = *state.channel;
  EXPECT_EQ(ui.SelectedChannelId, 727);
  EXPECT_EQ(c.selectedChannel, 2);
  EXPECT_EQ(c.ShownLogger(), 2);
  EXPECT_EQ(c.ringMinutes, 2'880);
  EXPECT_EQ(c.live().liveMinute.value, 30);
  EXPECT_EQ(c.live().liveMinute.modulus, 2'880);
  EXPECT_EQ(c.view().startPos.modulus, 2'880 * 600);
  EXPECT_EQ(state.loggerNumber.load(), 2) << "the Recorder lamp watches logger 2's recorder";
  c.ReadTimelineNow();
  // Opened at the minute before the live one: minute 29, the sixtieth of logger 2's stretch.
  EXPECT_EQ(ShownSeconds(), kLoggerTwoStart + 59 * 60);
  // Its recording crosses the end of its ring as one stretch of an hour.
  const std::vector<clip::Stretch> stretches = c.timeline->Stretches();
  ASSERT_EQ(stretches.size(), 1u);
  EXPECT_EQ(stretches.front().minutes, 60);

  // A clip copied from here is of logger 2, on its ring.
  EXPECT_EQ(TakeExportSelection(c).loggerNumber, 2u);
  EXPECT_EQ(TakeExportSelection(c).ringMinutes, 2'880);

  // The other button: logger 2 closes, logger 1 opens on the ring of 42 days.
  OnCommand(state, 726);
  Pump();
  EXPECT_EQ(ui.SelectedChannelId, 726);
  EXPECT_EQ(c.selectedChannel, 1);
  EXPECT_EQ(c.ShownLogger(), 1);
  EXPECT_EQ(c.ringMinutes, 60'480);
  EXPECT_EQ(c.live().liveMinute.value, 160);
  EXPECT_EQ(state.loggerNumber.load(), 1);
  c.ReadTimelineNow();
  EXPECT_EQ(ShownSeconds(), kLoggerOneStart + 59 * 60);

  // The lit button again: off, and the Recorder lamp stays on the logger last shown.
  OnCommand(state, 726);
  Pump();
  EXPECT_EQ(ui.SelectedChannelId, 0);
  EXPECT_EQ(c.selectedChannel, 0);
  EXPECT_EQ(state.loggerNumber.load(), 1);
  EXPECT_EQ(TakeExportSelection(c).loggerNumber, 1u);
  EXPECT_EQ(TakeExportSelection(c).ringMinutes, 60'480);

  // Logger 2 switched on and off again: what stays shown is logger 2's, on its ring.
  OnCommand(state, 727);
  OnCommand(state, 727);
  Pump();
  EXPECT_EQ(TakeExportSelection(c).loggerNumber, 2u);
  EXPECT_EQ(TakeExportSelection(c).ringMinutes, 2'880);
}

}  // namespace
}  // namespace viewer
