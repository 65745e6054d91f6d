// The marks of dead air and the like as ring positions and window columns at every span.
#include "viewer/timeline/EventMarks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/TemporaryDirectory.h"

namespace viewer {
namespace {

using archive::EventKind;
using archive::EventRecord;
// The ring in tenths: 60,480 minutes of 600.
constexpr int32_t kRing = 36'288'000;
constexpr platform::FILETIME kT0 = 134'000'000'000'000'000ULL;

// Derives all time fields from one position: 864,000 becomes minute 1440, tenth 0. The UTC time
// grows with the position from kT0, so that events can also be picked by a time window.
EventRecord At(int32_t position, EventKind kind, uint32_t length = 0) {
  EventRecord r;
  r.minuteIndex = static_cast<uint32_t>(position / 600);
  r.tenth = position % 600;
  r.kind = kind;
  r.lengthTenths = length;
  r.utc = kT0 + static_cast<platform::FILETIME>(position) * platform::kUnitsPerTenth;
  return r;
}

std::string Columns(const std::vector<MarkRun>& runs) {
  std::string text;
  for (const MarkRun& r : runs) {
    text += std::string(archive::EventKindName(r.kind)) + " " + std::to_string(r.left) + ".." +
            std::to_string(r.right) + "; ";
  }
  return text.empty() ? "none" : text;
}

TEST(EventMarksTest, ATenSecondSilenceMarksAtLeastOneColumnAtEverySpan) {
  // Ten seconds of dead air from the start of minute 1440 (day slot 1), a window whose column 0
  // shows that tenth.
  const int32_t start = 1440 * 600;
  EventMarks marks;
  marks.Set({At(start, EventKind::kSilenceStart), At(start + 100, EventKind::kSilenceEnd, 100)},
            -1);
  struct Case {
    int span;
    int32_t columnZero;  // ring position of column 0
    std::string expected;
  };
  // The 100 tenths are divided by the span and partly covered columns count whole: at span 60 that
  // is 1.67 columns, so two. In the straddling case the silence starts 433,400 tenths after column
  // 0, at 300.97 columns, and ends at 301.04, so it marks columns 300 and 301.
  const Case cases[] = {
      {1, start, "silence-start 0..100; "},
      {10, start, "silence-start 0..10; "},
      {60, start, "silence-start 0..2; "},
      {1440, start, "silence-start 0..1; "},
      {1440, start - 1440 * 300 - 1400, "silence-start 300..302; "},  // straddles two columns
      {1440, start + 100, "none"},                                    // ends before column 0
      {1, start - 700, "silence-start 700..750; "},                   // cut at the window's end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Columns(marks.Runs(RingValue(c.columnZero, kRing), c.span, 0, 750)), c.expected)
        << "span " << c.span;
  }
}

TEST(EventMarksTest, StretchesSharingColumnsAreOneRunPerKind) {
  // Three short silences and a clipping event within four Day-span columns.
  const int32_t day = 1440 * 600;
  EventMarks marks;
  // At 1440 tenths a column, the first two silences both fall in column 0 and merge. The clipping
  // at 3000 falls in column 2 and the last silence in column 3. Runs come grouped by kind, which
  // is why the clipping is listed last although it lies before column 3.
  marks.Set({At(day + 100, EventKind::kSilenceStart), At(day + 200, EventKind::kSilenceEnd, 100),
             At(day + 900, EventKind::kSilenceStart), At(day + 1000, EventKind::kSilenceEnd, 100),
             At(day + 3000, EventKind::kClipping, 5),
             At(day + 5000, EventKind::kSilenceStart), At(day + 5100, EventKind::kSilenceEnd, 100)},
            -1);
  EXPECT_EQ(Columns(marks.Runs(RingValue(day, kRing), 1440, 0, 750)),
            "silence-start 0..1; silence-start 3..4; clipping 2..3; ");
  // A column is one tenth here and the window ends at column 1000, so the events from 3000 on are
  // outside it.
  EXPECT_EQ(Columns(marks.Runs(RingValue(day, kRing), 1, 0, 1000)),
            "silence-start 100..200; silence-start 900..1000; ")
      << "at the Minute span they stay apart";
}

TEST(EventMarksTest, OpenStretchesReachTheLiveEdgeAndOddOnesStillShow) {
  struct Case {
    const char* name;
    std::vector<EventRecord> events;
    int32_t live;
    int32_t first, tenths;
    bool open;
  };
  // An open silence runs to the live edge: 9000 - 6000 = 3000. Across the ring's end, 50 tenths
  // before it and 150 after make 200. An end without its start is reckoned back from its length,
  // 600 - 200 = 400. When the end lies before the start, the start is kept with a length of one
  // tenth so that it still shows.
  const Case cases[] = {
      {"dead air still going on", {At(6000, EventKind::kSilenceStart)}, 9000, 6000, 3000, true},
      {"across the ring's end",
       {At(kRing - 50, EventKind::kSilenceStart), At(150, EventKind::kSilenceEnd, 200)}, 0,
       kRing - 50, 200, false},
      {"an end whose start was trimmed", {At(600, EventKind::kSilenceEnd, 200)}, 0, 400, 200,
       false},
      {"an end before its start (the minute was recorded again)",
       {At(6000, EventKind::kSilenceStart), At(5000, EventKind::kSilenceEnd, 300)}, 0, 6000, 1,
       false},
      {"clipping lasts its own length", {At(700, EventKind::kClipping, 35)}, 9000, 700, 35,
       false},
  };
  for (const Case& c : cases) {
    EventMarks marks;
    marks.Set(c.events, c.live);
    // Stops the test before the indexed reads if there is no stretch, and shows that a start and
    // its end make one stretch, not two.
    ASSERT_EQ(marks.Stretches().size(), 1u) << c.name;
    EXPECT_EQ(marks.Stretches()[0].first, c.first) << c.name;
    EXPECT_EQ(marks.Stretches()[0].tenths, c.tenths) << c.name;
    EXPECT_EQ(marks.Stretches()[0].open, c.open) << c.name;
  }
}

TEST(EventMarksTest, TheFileIsReadAgainOnlyWhenItChanges) {
  testsupport::TemporaryDirectory dir;
  std::filesystem::create_directories(dir.Path() + "/logger1");
  EventMarks marks;
  const auto kShown = std::make_pair(kT0, kT0 + 20'000 * platform::kUnitsPerTenth);
  // Refresh returns whether the marks changed, which the following steps check one cause at a
  // time.
  EXPECT_FALSE(marks.Refresh(dir.Path(), 1, 9000, kShown)) << "no file, no marks";
  ASSERT_TRUE(archive::AppendEvent(dir.Path(), 1, At(6000, EventKind::kSilenceStart)));
  EXPECT_TRUE(marks.Refresh(dir.Path(), 1, 9000, kShown));
  EXPECT_FALSE(marks.Refresh(dir.Path(), 1, 9000, kShown)) << "unchanged";
  EXPECT_TRUE(marks.Refresh(dir.Path(), 1, 9600, kShown)) << "an open stretch follows the live edge";
  // The file is unchanged, but the live edge has moved on: 9600 - 6000 = 3600.
  EXPECT_EQ(marks.Stretches().at(0).tenths, 3600);
  ASSERT_TRUE(archive::AppendEvent(dir.Path(), 1, At(7000, EventKind::kSilenceEnd, 1000)));
  EXPECT_TRUE(marks.Refresh(dir.Path(), 1, 9600, kShown));
  // The end event at 7000 closes the stretch at 1000 tenths, and from then on the live edge no
  // longer changes it.
  EXPECT_EQ(marks.Stretches().at(0).tenths, 1000);
  EXPECT_FALSE(marks.Refresh(dir.Path(), 1, 12000, kShown)) << "a closed stretch ignores the live edge";
  std::filesystem::remove(dir.Path() + "/logger1/events.tsv");
  // A vanished file counts as a change, because the marks held until now have to go.
  EXPECT_TRUE(marks.Refresh(dir.Path(), 1, 12000, kShown));
  EXPECT_TRUE(marks.Stretches().empty());
}

// Only what the shown window touches is held (an open start before it reaches into it); a
// window that leaves the stretch read reads the file again, and nothing shown holds nothing.
TEST(EventMarksTest, OnlyTheShownWindowIsReadAndHeld) {
  testsupport::TemporaryDirectory dir;
  std::filesystem::create_directories(dir.Path() + "/logger1");
  const auto tenths = [](int64_t n) { return kT0 + static_cast<platform::FILETIME>(n) * platform::kUnitsPerTenth; };
  constexpr int64_t kDay = 864'000;  // tenths
  ASSERT_TRUE(archive::AppendEvent(dir.Path(), 1, At(6000, EventKind::kClipping, 5)));
  ASSERT_TRUE(archive::AppendEvent(dir.Path(), 1, At(9000, EventKind::kSilenceStart)));
  // These lie on days 3, 6 and 9 with the same minute and tenth as the first clipping, so their
  // UTC time alone tells them apart.
  for (int k = 1; k <= 3; ++k) {
    EventRecord late = At(6000, EventKind::kClipping, 5);
    late.utc = tenths(k * 3 * kDay + 6000);  // three days on, at the same ring position
    ASSERT_TRUE(archive::AppendEvent(dir.Path(), 1, late));
  }
  EventMarks marks;
  // The window is 2000 tenths wide and the first clipping starts exactly that far before it, at
  // 6000, so it is still held. The clippings of later days are not.
  EXPECT_TRUE(marks.Refresh(dir.Path(), 1, 12000, std::make_pair(tenths(8'000), tenths(10'000))));
  ASSERT_EQ(marks.Stretches().size(), 2u) << "the clipping a window's width before, the open silence";
  EXPECT_TRUE(marks.Stretches()[1].open);
  // The silence from day 0 has no end, so it reaches into this window. Of the clippings, the one
  // on day 6 is inside, while those of days 0, 3 and 9 are too far off.
  EXPECT_TRUE(marks.Refresh(dir.Path(), 1, 12000, std::make_pair(tenths(6 * kDay), tenths(6 * kDay + 9000))));
  ASSERT_EQ(marks.Stretches().size(), 2u) << "the open silence and the clipping of day 6";
  EXPECT_EQ(marks.Stretches()[1].kind, EventKind::kClipping);
  // With no window the marks held so far are dropped, and this too is reported as a change.
  EXPECT_TRUE(marks.Refresh(dir.Path(), 1, 12000, std::nullopt));
  EXPECT_TRUE(marks.Stretches().empty());
}

}  // namespace
}  // namespace viewer
