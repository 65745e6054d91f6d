#include "export/ArchiveTimeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "platform/FileStamp.h"
#include "tests/support/TemporaryDirectory.h"

namespace clip {
namespace {

namespace fs = std::filesystem;
using platform::FILETIME;
using Kind = Stretch::Kind;
using Where = Location::Where;

constexpr FILETIME kSecond = platform::kUnitsPerSecond;
constexpr int kRing = archive::kRingMinutes;

// 17 December 2026 10:00:00 UTC plus seconds.
FILETIME At(int64_t seconds) { return platform::FileTimeFromUnix(1'797'501'600LL + seconds, 0); }
FILETIME AtMinute(int minutes, int seconds = 0) { return At(int64_t{minutes} * 60 + seconds); }

std::string MinuteFile(const std::string& root, int minute) {
  const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  return archive::MinuteFilePath(root, 1, p.daySlot, p.hour, p.minute).Utf8();
}

// An archive of stamped minute files: the time line reads stamps only, so the files stay empty
// (the export tests use minutes written by the codec).
class ArchiveTimelineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.Path().empty()); }

  void Minute(int minute, FILETIME stamp) {
    const std::string path = MinuteFile(dir.Path(), minute);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).put('\0');
    ASSERT_TRUE(platform::SetCreationTime(path, stamp)) << "cannot stamp " << path;
  }
  // Minutes first .. first + count - 1 stamped 60 s apart from `stamp` on.
  void Minutes(int first, int count, FILETIME stamp) {
    for (int k = 0; k < count; ++k) Minute((first + k) % kRing, stamp + k * 60 * kSecond);
  }
  void Live(int minute) { ASSERT_TRUE(archive::PublishPosition(dir.Path(), 1, minute)); }

  testsupport::TemporaryDirectory dir;
};

struct Expected {
  Kind kind;
  int firstMinute;
  int minutes;
  FILETIME start;
  FILETIME end;
};

void ExpectStretches(const std::vector<Stretch>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size()) << "number of stretches";
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("stretch " + std::to_string(i));
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].firstMinute, want[i].firstMinute);
    EXPECT_EQ(got[i].minutes, want[i].minutes);
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_EQ(got[i].end, want[i].end);
  }
}

// Minutes 0..2 at 10:00, an outage, minutes 3..5 from 10:25 on, minute 7 missing between 6 and
// 8, minutes 8..9, live minute 10 (its old file is never counted).
class OutageAndMissingMinute : public ArchiveTimelineTest {
 protected:
  void SetUp() override {
    ArchiveTimelineTest::SetUp();
    Minutes(0, 3, AtMinute(0));
    Minutes(3, 4, AtMinute(25));
    Minutes(8, 2, AtMinute(30));
    Minute(10, AtMinute(-60'000));  // the previous lap's file under the live minute
    Live(10);
    timeline.Refresh();
  }
  ArchiveTimeline timeline{dir.Path(), 1};
};

TEST_F(OutageAndMissingMinute, StretchesAreRecordedOutageRecordedMissingRecorded) {
  ExpectStretches(timeline.Stretches(),
                  {{Kind::kRecorded, 0, 3, AtMinute(0), AtMinute(3)},
                   {Kind::kOutage, 3, 0, AtMinute(3), AtMinute(25)},
                   {Kind::kRecorded, 3, 4, AtMinute(25), AtMinute(29)},
                   {Kind::kMissing, 7, 1, AtMinute(29), AtMinute(30)},
                   {Kind::kRecorded, 8, 2, AtMinute(30), AtMinute(32)}});
  EXPECT_EQ(timeline.OldestMinute(), 0);
  EXPECT_EQ(timeline.NewestMinute(), 9);
  EXPECT_EQ(timeline.LiveMinute(), 10);
  EXPECT_FALSE(timeline.Recorded(10)) << "the live minute counts as recorded";
  EXPECT_FALSE(timeline.Recorded(7));
  EXPECT_TRUE(timeline.InsideRecording(7));
  EXPECT_FALSE(timeline.InsideRecording(11));
  EXPECT_EQ(timeline.SlotTime(7), AtMinute(29)) << "a missing minute keeps its slot";
  EXPECT_EQ(timeline.SlotTime(3), AtMinute(25)) << "after the outage each minute has its own time";
}

TEST_F(OutageAndMissingMinute, TimesMapToPositionsAndBack) {
  struct Case {
    FILETIME when;
    Where where;
    RingPosition position;
  };
  const Case cases[] = {
      {AtMinute(0), Where::kRecorded, {0, 0}},
      {AtMinute(2, 59) + kSecond / 2,
       Where::kRecorded,
       {2, 59 * archive::kSamplesPerSecond + 22'050}},
      {AtMinute(3), Where::kOutage, {3, 0}},
      {AtMinute(14, 30), Where::kOutage, {3, 0}},
      {AtMinute(25), Where::kRecorded, {3, 0}},
      {AtMinute(26, 30) + kSecond / 10,
       Where::kRecorded,
       {4, 30 * archive::kSamplesPerSecond + 4'410}},
      {AtMinute(29, 10), Where::kMissing, {7, 10 * archive::kSamplesPerSecond}},
      {AtMinute(31, 59), Where::kRecorded, {9, 59 * archive::kSamplesPerSecond}},
      {AtMinute(-1), Where::kBefore, {0, 0}},
      {AtMinute(32), Where::kAfter, {10, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seconds " << (c.when - AtMinute(0)) / kSecond);
    const Location l = timeline.Locate(c.when);
    EXPECT_EQ(l.where, c.where);
    EXPECT_EQ(l.position, c.position);
    if (c.where == Where::kRecorded || c.where == Where::kMissing) {
      // Back from the position: exact to the 100-ns unit below the sample.
      const std::optional<FILETIME> back = timeline.TimeAt(l.position);
      ASSERT_TRUE(back.has_value());
      EXPECT_LE(*back, c.when);
      EXPECT_GT(*back + kSecond / archive::kSamplesPerSecond + 1, c.when);
    }
  }
  EXPECT_FALSE(timeline.TimeAt({11, 0}).has_value()) << "a slot outside the recording has a time";
  EXPECT_EQ(timeline.TimeAt({5, archive::kSamplesPerSecond}), AtMinute(27, 1));
  EXPECT_EQ(RingPosition({5, archive::kSamplesPerSecond + 4'409}).Tenths(kRing).value,
            5 * 600 + 10);
}

// The peaks' way of asking, many times in one look, gives the positions Locate gives for
// recorded times and nothing for the rest; also where the clock was set back and a time was
// recorded twice (the newest occurrence), and where a time lies in a stretch that an older,
// overlapped one begins.
TEST_F(ArchiveTimelineTest, ManyTimesAtOnceAreLocatedAsOneByOne) {
  Minutes(0, 5, AtMinute(0));   // 10:00 .. 10:05
  Minutes(5, 5, AtMinute(2));   // the clock set back 3 minutes: 10:02 .. 10:07 again
  Minutes(12, 3, AtMinute(20)); // minutes 10, 11 missing (10:07, 10:08), an outage to 10:20
  Live(15);
  ArchiveTimeline timeline(dir.Path(), 1);
  timeline.Refresh();
  struct Case {
    FILETIME when;
    std::optional<RingPosition> position;
  };
  const int64_t kRate = archive::kSamplesPerSecond;
  const Case cases[] = {
      {AtMinute(-1), std::nullopt},
      {AtMinute(0), RingPosition{0, 0}},
      {AtMinute(1, 30), RingPosition{1, 30 * kRate}},
      {AtMinute(2), RingPosition{5, 0}},  // recorded twice: the newest
      {AtMinute(4, 30), RingPosition{7, 30 * kRate}},
      {AtMinute(6, 59), RingPosition{9, 59 * kRate}},
      {AtMinute(7), std::nullopt},  // a missing minute
      {AtMinute(15), std::nullopt},  // the outage
      {AtMinute(21, 1), RingPosition{13, kRate}},
      {AtMinute(23), std::nullopt},  // after the newest minute
  };
  std::vector<FILETIME> times;
  for (const Case& c : cases) times.push_back(c.when);
  const std::vector<std::optional<RingPosition>> many = timeline.LocateRecorded(times);
  ASSERT_EQ(many.size(), times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "seconds " << static_cast<int64_t>(times[i] - AtMinute(0)) /
                                           static_cast<int64_t>(kSecond));
    EXPECT_EQ(many[i], cases[i].position);
    const Location one = timeline.Locate(times[i]);
    EXPECT_EQ(one.where == Where::kRecorded, cases[i].position.has_value());
    if (cases[i].position) {
      EXPECT_EQ(one.position, *cases[i].position);
    }
  }
  // Out of order and repeated, the same answers.
  const std::vector<FILETIME> shuffled = {times[4], times[1], times[4], times[8], times[0]};
  const std::vector<std::optional<RingPosition>> again = timeline.LocateRecorded(shuffled);
  EXPECT_EQ(again[0], cases[4].position);
  EXPECT_EQ(again[1], cases[1].position);
  EXPECT_EQ(again[2], cases[4].position);
  EXPECT_EQ(again[3], cases[8].position);
  EXPECT_EQ(again[4], std::nullopt);
}

TEST_F(OutageAndMissingMinute, StretchesBetweenAreCutToTheAskedTime) {
  ExpectStretches(timeline.StretchesBetween(AtMinute(2, 30), AtMinute(29, 30)),
                  {{Kind::kRecorded, 2, 1, AtMinute(2, 30), AtMinute(3)},
                   {Kind::kOutage, 3, 0, AtMinute(3), AtMinute(25)},
                   {Kind::kRecorded, 3, 4, AtMinute(25), AtMinute(29)},
                   {Kind::kMissing, 7, 1, AtMinute(29), AtMinute(29, 30)}});
  ExpectStretches(timeline.StretchesBetween(AtMinute(26, 10), AtMinute(27, 10)),
                  {{Kind::kRecorded, 4, 2, AtMinute(26, 10), AtMinute(27, 10)}});
  EXPECT_TRUE(timeline.StretchesBetween(AtMinute(40), AtMinute(50)).empty());
  EXPECT_TRUE(timeline.StretchesBetween(AtMinute(5), AtMinute(5)).empty());
}

TEST_F(ArchiveTimelineTest, RingWrapRunsFromTheEndOfTheRingIntoMinuteZero) {
  Minutes(kRing - 3, 5, AtMinute(0));  // 60,477 .. 60,479, 0, 1
  Live(2);
  ArchiveTimeline timeline(dir.Path(), 1);
  timeline.Refresh();
  ExpectStretches(timeline.Stretches(), {{Kind::kRecorded, kRing - 3, 5, AtMinute(0), AtMinute(5)}});
  EXPECT_EQ(timeline.Locate(AtMinute(3, 1)).position,
            (RingPosition{0, archive::kSamplesPerSecond}));
  EXPECT_EQ(timeline.OldestMinute(), kRing - 3);
  EXPECT_EQ(timeline.NewestMinute(), 1);
}

TEST_F(ArchiveTimelineTest, AFullRingStartsAfterTheLiveMinute) {
  // A ring of 20 minutes recorded twice round: the live minute 7 sits between the newest (6,
  // this lap) and the oldest (8, the previous lap).
  constexpr int kSmallRing = 20;
  std::map<int, FILETIME> stamps;
  for (int k = 0; k < 27; ++k) stamps[k % kSmallRing] = AtMinute(k);
  ArchiveTimeline timeline(kSmallRing, [&](int m) -> std::optional<FILETIME> {
    return stamps.count(m) ? std::optional<FILETIME>(stamps[m]) : std::nullopt;
  });
  timeline.Refresh(7);
  ExpectStretches(timeline.Stretches(), {{Kind::kRecorded, 8, 19, AtMinute(8), AtMinute(27)}});
}

TEST_F(ArchiveTimelineTest, YoungArchiveAndEmptyArchive) {
  {
    ArchiveTimeline timeline(dir.Path(), 1);
    timeline.Refresh();  // no store, no files
    EXPECT_TRUE(timeline.Stretches().empty());
    EXPECT_EQ(timeline.Locate(AtMinute(0)).where, Where::kNothingRecorded);
    EXPECT_FALSE(timeline.OldestMinute().has_value());
    EXPECT_FALSE(timeline.OldestTime().has_value());
  }
  Minutes(0, 4, AtMinute(0));
  Live(4);
  ArchiveTimeline timeline(dir.Path(), 1);
  timeline.Refresh();
  // The never-written slots after the live minute lie before the recording, not in it.
  ExpectStretches(timeline.Stretches(), {{Kind::kRecorded, 0, 4, AtMinute(0), AtMinute(4)}});
  EXPECT_FALSE(timeline.InsideRecording(kRing - 1));
  EXPECT_EQ(timeline.OldestTime(), AtMinute(0));
  EXPECT_EQ(timeline.NewestEnd(), AtMinute(4));
}

TEST_F(ArchiveTimelineTest, StampsWithinASecondOfTheirStepAreOneStretch) {
  Minute(0, AtMinute(0));
  Minute(1, AtMinute(1) + kSecond);      // +1 s: still in step
  Minute(2, AtMinute(2) + kSecond * 2);  // +1 s on its neighbour: still in step
  Minute(3, AtMinute(3) + kSecond * 4);  // +2 s: an outage of 2 s
  Minute(4, AtMinute(3));                // the clock set back 64 s
  Live(5);
  ArchiveTimeline timeline(dir.Path(), 1);
  timeline.Refresh();
  ExpectStretches(timeline.Stretches(),
                  {{Kind::kRecorded, 0, 3, AtMinute(0), AtMinute(3) + 2 * kSecond},
                   {Kind::kOutage, 3, 0, AtMinute(3) + 2 * kSecond, AtMinute(3) + 4 * kSecond},
                   {Kind::kRecorded, 3, 1, AtMinute(3) + 4 * kSecond, AtMinute(4) + 4 * kSecond},
                   {Kind::kOutage, 4, 0, AtMinute(4) + 4 * kSecond, AtMinute(3)},
                   {Kind::kRecorded, 4, 1, AtMinute(3), AtMinute(4)}});
  // A time recorded twice (before and after the clock went back) is found in the newer minute.
  EXPECT_EQ(timeline.Locate(AtMinute(3, 30)).position,
            (RingPosition{4, 30 * archive::kSamplesPerSecond}));
}

// After a restart the source handed the recorder 2.05 s of audio it had buffered: the first
// minute's file was made (and stamped) 2.05 s after its first sample, so the next minute comes
// 57.95 s after it. The recording started 2.05 s before that stamp; no clock went back.
TEST_F(ArchiveTimelineTest, ARestartsBufferedAudioIsNoClockGoingBack) {
  const FILETIME late = 2 * kSecond + kSecond / 20;
  Minutes(0, 2, AtMinute(0));
  Minute(2, AtMinute(10));                     // the restart
  Minutes(3, 2, AtMinute(11) - late);
  // The same at the very start of the recording, without an outage before it.
  Minute(100, AtMinute(100));
  Minutes(101, 2, AtMinute(101) - late);
  for (const auto& [first, live] : {std::pair{0, 5}, std::pair{100, 103}}) {
    SCOPED_TRACE(first);
    ArchiveTimeline timeline(kRing, [&](int m) -> std::optional<FILETIME> {
      if (m < first || m >= live) return std::nullopt;
      return platform::ReadCreationTime(MinuteFile(dir.Path(), m));
    });
    timeline.Refresh(live);
    if (first == 0) {
      ExpectStretches(timeline.Stretches(),
                      {{Kind::kRecorded, 0, 2, AtMinute(0), AtMinute(2)},
                       {Kind::kOutage, 2, 0, AtMinute(2), AtMinute(10) - late},
                       {Kind::kRecorded, 2, 3, AtMinute(10) - late, AtMinute(13) - late}});
    } else {
      ExpectStretches(timeline.Stretches(),
                      {{Kind::kRecorded, 100, 3, AtMinute(100) - late, AtMinute(103) - late}});
    }
    EXPECT_EQ(timeline.SlotTime(first + (first == 0 ? 2 : 0)), AtMinute(first + (first == 0 ? 10 : 0)) - late);
    // The first second of the restarted minute is the time 2.05 s before its stamp.
    EXPECT_EQ(timeline.Locate(AtMinute(first == 0 ? 10 : 100) - late + kSecond).position,
              (RingPosition{first + (first == 0 ? 2 : 0), archive::kSamplesPerSecond}));
  }
  // A buffered restart right after the recording before it (no time between): one stretch.
  ArchiveTimeline joined(kRing, [&](int m) -> std::optional<FILETIME> {
    if (m > 3) return std::nullopt;
    return m < 2 ? AtMinute(m) : m == 2 ? AtMinute(2) + kSecond * 3 / 2 : AtMinute(3);
  });
  joined.Refresh(4);
  ExpectStretches(joined.Stretches(), {{Kind::kRecorded, 0, 4, AtMinute(0), AtMinute(4)}});
}

TEST_F(ArchiveTimelineTest, AMinuteWhoseStampCannotBeReadIsNotRecorded) {
  // Minute 2's file is there but yields no stamp: it is a missing minute in its slot, exactly as
  // a minute without a file.
  ArchiveTimeline timeline(kRing, [](int m) -> std::optional<FILETIME> {
    if (m == 2 || m > 4) return std::nullopt;
    return AtMinute(m);
  });
  timeline.Refresh(5);
  ExpectStretches(timeline.Stretches(), {{Kind::kRecorded, 0, 2, AtMinute(0), AtMinute(2)},
                                         {Kind::kMissing, 2, 1, AtMinute(2), AtMinute(3)},
                                         {Kind::kRecorded, 3, 2, AtMinute(3), AtMinute(5)}});
  EXPECT_FALSE(timeline.Recorded(2));
  EXPECT_EQ(timeline.Locate(AtMinute(2, 30)).where, Where::kMissing);
}

TEST_F(ArchiveTimelineTest, SlotsTheRecorderJumpedOverHaveNoTime) {
  // The position jumped from 2 to 40 while the clock went on 5 minutes: the 37 empty slots
  // would reach past minute 40's stamp, so they are no missing minutes but part of the outage.
  Minutes(0, 3, AtMinute(0));
  Minutes(40, 2, AtMinute(8));
  Live(42);
  ArchiveTimeline timeline(dir.Path(), 1);
  timeline.Refresh();
  ExpectStretches(timeline.Stretches(), {{Kind::kRecorded, 0, 3, AtMinute(0), AtMinute(3)},
                                         {Kind::kOutage, 40, 0, AtMinute(3), AtMinute(8)},
                                         {Kind::kRecorded, 40, 2, AtMinute(8), AtMinute(10)}});
  EXPECT_TRUE(timeline.InsideRecording(20));
  EXPECT_FALSE(timeline.SlotTime(20).has_value());
}

TEST_F(ArchiveTimelineTest, RefreshReadsEachCompletedMinuteOnceAndDropsTheNewLiveMinute) {
  std::map<int, FILETIME> stamps;
  for (int k = 0; k < 30; ++k) stamps[k] = AtMinute(k - 30);  // the previous lap
  for (int k = 0; k < 5; ++k) stamps[k] = AtMinute(k);
  std::map<int, int> reads;
  ArchiveTimeline timeline(30, [&](int m) -> std::optional<FILETIME> {
    ++reads[m];
    return stamps.count(m) ? std::optional<FILETIME>(stamps[m]) : std::nullopt;
  });
  EXPECT_TRUE(timeline.Refresh(5));
  EXPECT_EQ(reads.size(), 29u) << "the first refresh reads every minute but the live one";
  EXPECT_EQ(reads.count(5), 0u);
  reads.clear();
  EXPECT_FALSE(timeline.Refresh(5));
  EXPECT_TRUE(reads.empty()) << "an unchanged live minute reads nothing";

  // The recorder completes minutes 5 and 6 and writes 7 now.
  stamps[5] = AtMinute(5);
  stamps[6] = AtMinute(6);
  stamps[7] = AtMinute(7);
  EXPECT_TRUE(timeline.Refresh(7));
  EXPECT_EQ(reads, (std::map<int, int>{{5, 1}, {6, 1}}));
  EXPECT_FALSE(timeline.Recorded(7)) << "the new live minute kept its old lap's stamp";
  EXPECT_EQ(timeline.OldestMinute(), 8);
  ExpectStretches(timeline.Stretches(), {{Kind::kRecorded, 8, 29, AtMinute(-22), AtMinute(7)}});
}

}  // namespace
}  // namespace clip

namespace clip {
namespace {

// The wall clock stepped while the recorder ran on, and it told each step in the events file.
// A step between two consecutive minutes whose size matches the stamps' jump is no outage (it
// is kept as a zero-slot piece marked clockStep, named "clock-step"); a jump the recorder told
// no matching step for, or over slots it did not record, stays an outage.
TEST_F(ArchiveTimelineTest, AToldClockStepBetweenConsecutiveMinutesIsNoOutage) {
  auto step = [&](int minute, FILETIME at, int64_t tenths) {
    archive::EventRecord e;
    e.utc = at;
    e.minuteIndex = static_cast<uint32_t>(minute);
    e.kind = archive::EventKind::kClockStep;
    e.stepTenths = tenths;
    e.lengthTenths = static_cast<uint32_t>(tenths < 0 ? -tenths : tenths);
    ASSERT_TRUE(archive::AppendEvent(dir.Path(), 1, e));
  };
  Minutes(0, 3, AtMinute(0));
  Minutes(3, 2, AtMinute(63));  // +1 h before minute 3, told
  step(3, AtMinute(63), 36'000);
  Minute(5, AtMinute(90));      // a restart 25 min later; a 10 s step told does not explain it
  step(5, AtMinute(90), 100);
  Minutes(6, 2, AtMinute(31));  // set back by 1 h before minute 6, told
  step(6, AtMinute(31), -36'000);
  Minute(9, AtMinute(43, 30));  // minute 8 missing: slots apart, the told step is no excuse
  step(9, AtMinute(43, 30), 6'000);
  Live(10);
  ArchiveTimeline timeline(dir.Path(), 1);
  timeline.Refresh();
  const std::vector<Stretch> got = timeline.Stretches();
  ExpectStretches(got, {{Kind::kRecorded, 0, 3, AtMinute(0), AtMinute(3)},
                        {Kind::kOutage, 3, 0, AtMinute(3), AtMinute(63)},
                        {Kind::kRecorded, 3, 2, AtMinute(63), AtMinute(65)},
                        {Kind::kOutage, 5, 0, AtMinute(65), AtMinute(90)},
                        {Kind::kRecorded, 5, 1, AtMinute(90), AtMinute(91)},
                        {Kind::kOutage, 6, 0, AtMinute(91), AtMinute(31)},
                        {Kind::kRecorded, 6, 2, AtMinute(31), AtMinute(33)},
                        {Kind::kMissing, 8, 1, AtMinute(33), AtMinute(34)},
                        {Kind::kOutage, 9, 0, AtMinute(34), AtMinute(43, 30)},
                        {Kind::kRecorded, 9, 1, AtMinute(43, 30), AtMinute(44, 30)}});
  ASSERT_EQ(got.size(), 10u);
  const std::vector<bool> steps = {false, true, false, false, false, true, false, false, false, false};
  const std::vector<std::string> names = {"recorded", "clock-step", "recorded", "outage",  "recorded",
                                          "clock-step", "recorded", "missing", "outage", "recorded"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].clockStep, steps[i]) << "stretch " << i;
    EXPECT_EQ(got[i].IsOutage(), names[i] == "outage") << "stretch " << i;
    EXPECT_EQ(StretchKindName(got[i]), names[i]) << "stretch " << i;
  }
  // Cut to a window, the step keeps its mark.
  const std::vector<Stretch> cut = timeline.StretchesBetween(AtMinute(2), AtMinute(4));
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_TRUE(cut[1].clockStep);
  EXPECT_EQ(cut[1].end, AtMinute(4));
}

}  // namespace
}  // namespace clip
