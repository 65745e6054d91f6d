// The date/time box: the texts of an instant (tenths truncated, two-digit fields, fixed day
// names), and the box's paint: blank while closed, cleared only when the day changes.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <memory>

#include "tests/viewer/ui/UiTestSupport.h"
#include "viewer/timeline/DateTimeWindow.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

using uitest::Pixel;

int64_t Local(int year, int month, int day, int hour, int minute, int second, int ms) {
  platform::SYSTEMTIME t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.milliseconds = ms;
  return static_cast<int64_t>(platform::LocalTimeToFileTime(t));
}

class DateTimeTest : public uitest::ChannelWindowTest {
 protected:
  void SetUp() override {
    ChannelWindowTest::SetUp();
    box = std::make_unique<DateTimeWindow>(nullptr, state);
    box->Place(0, 0, 354, 46);
  }
  void TearDown() override {
    box.reset();
    ChannelWindowTest::TearDown();
  }

  // Paints the box the way an invalidation does, over an image that already shows `under`.
  QImage PaintOver(QRgb under, bool erase) {
    QImage image(354, 46, QImage::Format_RGB32);
    image.fill(under);
    box->InvalidateClient(erase);
    box->render(&image);
    return image;
  }

  uitest::TestTimeZone zone;
  std::unique_ptr<DateTimeWindow> box;
};

TEST_F(DateTimeTest, TenthsAreTruncatedAndOneTenthPlayedReachesTheHour) {
  const int64_t t = Local(2026, 3, 10, 9, 59, 59, 950);
  EXPECT_STREQ(FormatDateTime(t).time, "09:59:59.9") << "truncated, not rounded";
  EXPECT_STREQ(FormatDateTime(t + 1 * kUnitsPerTenth).time, "10:00:00.0");
  EXPECT_STREQ(FormatDateTime(Local(2026, 3, 10, 7, 5, 3, 250)).time, "07:05:03.2");
}

TEST_F(DateTimeTest, DayNamesAreFixedAndTheDateIsTheShortDate) {
  struct Case {
    int day;
    const char* name;
  };
  // 8 March 2026 was a Sunday.
  const Case week[] = {{8, "Sun"},  {9, "Mon"},  {10, "Tue"}, {11, "Wed"},
                       {12, "Thu"}, {13, "Fri"}, {14, "Sat"}};
  for (const Case& c : week) {
    const DateTimeTexts texts = FormatDateTime(Local(2026, 3, c.day, 12, 0, 0, 0));
    EXPECT_STREQ(texts.dayName, c.name) << "day " << c.day;
    platform::SYSTEMTIME t = platform::FileTimeToLocalTime(
        static_cast<platform::FILETIME>(Local(2026, 3, c.day, 12, 0, 0, 0)));
    EXPECT_EQ(texts.date, platform::ShortDate(t)) << "day " << c.day;
  }
}

TEST_F(DateTimeTest, ClosedChannelShowsOnlyTheBackground) {
  channel->selectedChannel = 0;
  testsupport::Arrange(*channel).view.startTime = Local(2026, 3, 10, 12, 0, 0, 0);
  const QImage image = PaintOver(qRgb(255, 0, 255), false);
  for (int y = 0; y < 42; y += 3)
    for (int x = 0; x < 350; x += 7)
      ASSERT_EQ(Pixel(image, 2 + x, 2 + y), kBackgroundColour) << "client pixel " << x << "," << y;
}

TEST_F(DateTimeTest, AnOpenChannelWithNothingRecordedShowsNoDate) {
  // A fresh archive: no minute has a stamp, so the position has no time.
  testsupport::Arrange(*channel).view.startTime = 0;
  testsupport::Arrange(*channel).view.playedTenths = 0;
  ASSERT_EQ(channel->ShownTime(), 0);
  const QImage image = PaintOver(qRgb(255, 0, 255), false);
  for (int y = 0; y < 42; y += 3)
    for (int x = 0; x < 350; x += 7)
      ASSERT_EQ(Pixel(image, 2 + x, 2 + y), kBackgroundColour) << "client pixel " << x << "," << y;

  // Once there is a time, the box shows it, cleared first.
  testsupport::Arrange(*channel).view.startTime = Local(2026, 3, 10, 12, 0, 0, 0);
  const QImage shown = PaintOver(qRgb(255, 0, 255), false);
  EXPECT_EQ(box->ShownWeekday(), 2);
  EXPECT_EQ(Pixel(shown, 2 + 340, 2 + 38), kBackgroundColour);
  bool ink = false;
  for (int x = 216; x < 340 && !ink; ++x)
    for (int y = 4; y < 34 && !ink; ++y) ink = Pixel(shown, 2 + x, 2 + y) == qRgb(255, 255, 255);
  EXPECT_TRUE(ink) << "the time is drawn in white";
}

TEST_F(DateTimeTest, TheBoxIsClearedOnlyWhenTheDayChanges) {
  const QRgb stale = qRgb(255, 0, 255);
  testsupport::Arrange(*channel).view.startTime = Local(2026, 3, 8, 23, 59, 59, 900);  // a Sunday
  testsupport::Arrange(*channel).view.playedTenths = 0;

  // The first paint of a day clears the box, whatever it showed.
  QImage image = PaintOver(stale, false);
  EXPECT_EQ(box->ShownWeekday(), 0);
  EXPECT_EQ(Pixel(image, 2 + 340, 2 + 38), kBackgroundColour) << "cleared at the first paint";

  // Later paints of the same day draw the texts over what is there.
  image = PaintOver(stale, false);
  EXPECT_EQ(Pixel(image, 2 + 340, 2 + 38), stale) << "not cleared within the day";
  bool ink = false;
  for (int x = 216; x < 340 && !ink; ++x)
    for (int y = 4; y < 34 && !ink; ++y) ink = Pixel(image, 2 + x, 2 + y) == qRgb(255, 255, 255);
  EXPECT_TRUE(ink) << "the time is drawn in white";

  // One tenth later it is Monday: cleared once, the new day stored.
  testsupport::Arrange(*channel).view.playedTenths = 1;
  image = PaintOver(stale, false);
  EXPECT_EQ(box->ShownWeekday(), 1);
  EXPECT_EQ(Pixel(image, 2 + 340, 2 + 38), kBackgroundColour) << "cleared at the new day";
  EXPECT_STREQ(FormatDateTime(channel->view().startTime + kUnitsPerTenth).dayName, "Mon");
  EXPECT_STREQ(FormatDateTime(channel->view().startTime + kUnitsPerTenth).time, "00:00:00.0");
}

TEST_F(DateTimeTest, ErasedPaintsAndNoChannelGiveTheBackground) {
  testsupport::Arrange(*channel).view.startTime = Local(2026, 3, 10, 12, 0, 0, 0);
  (void)PaintOver(qRgb(255, 0, 255), false);
  const QImage erased = PaintOver(qRgb(255, 0, 255), true);
  EXPECT_EQ(Pixel(erased, 2 + 340, 2 + 38), kBackgroundColour) << "an erase paints the class brush";

  state.channel = nullptr;
  const QImage none = PaintOver(qRgb(255, 0, 255), true);
  state.channel = channel;
  EXPECT_EQ(Pixel(none, 2 + 100, 2 + 20), kBackgroundColour) << "no channel: background only";
}

}  // namespace
}  // namespace viewer
