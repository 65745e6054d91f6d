// The events file: its lines, its times in UTC and local time, whole lines after a crash, the
// window a reader asks for, stretches, and the trimming of old events.
#include "archive/EventLog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/LineFile.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace archive;
using testsupport::ReadBytes;
using testsupport::ScopedTimeZone;
using testsupport::TemporaryDirectory;
using testsupport::WriteBytes;
namespace fs = std::filesystem;

// Goes through ParseIsoTime, so the times expected in these tests rest on that parser. The text
// ends in Z, which makes the result independent of the zone in force. The fields must form a valid
// date from 1601 on, because the result is dereferenced unchecked. The tenth is added afterwards:
// 13:32:05 with tenth 3 is 13:32:05.3.
platform::FILETIME Utc(int y, int mo, int d, int h, int mi, int s, int tenth = 0) {
  return *ParseIsoTime([&] {
           char text[40];
           std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, mo, d, h, mi, s);
           return std::string(text);
         }()) +
         static_cast<platform::FILETIME>(tenth) * platform::kUnitsPerTenth;
}

// The default position, minute 1234 and tenth 56, is merely a valid one; it is not worked out from
// `utc`, and these tests do not need the two to agree.
EventRecord Event(platform::FILETIME utc, EventKind kind, uint32_t length = 0,
                  uint32_t minute = 1234, int tenth = 56) {
  EventRecord r;
  r.utc = utc;
  r.kind = kind;
  r.lengthTenths = length;
  r.minuteIndex = minute;
  r.tenth = tenth;
  return r;
}

class EventLogTest : public ::testing::Test {
 protected:
  // The tests write below logger1, some of them with a plain ofstream, which creates a file but
  // not its directory.
  void SetUp() override { fs::create_directories(dir.Path() + "/logger1"); }
  std::string Path() const { return EventLogPath(dir.Path(), 1).text; }
  TemporaryDirectory dir;
};

// Each case is checked both ways: record to line, line to record, and the parsed record to the
// same line again.
TEST(EventLineTest, LinesCarryUtcLocalTimePositionKindAndLength) {
  struct Case {
    const char* zone;
    EventRecord record;
    const char* line;
  };
  // POSIX zone strings count hours west of Greenwich, so EST5 is -05:00 and IST-5:30 is +05:30.
  // The cases cross a day and a year: 02:00Z on 1 January is 21:00 on 31 December in the third.
  // Minute 60479 and tenth 599 are the last valid positions, and a length of 423 tenths is written
  // 42.3.
  const Case cases[] = {
      {"GMT0BST,M3.5.0/1,M10.5.0", Event(Utc(2026, 7, 1, 13, 32, 5, 3), EventKind::kSilenceStart),
       "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence-start\t0.0"},
      {"GMT0BST,M3.5.0/1,M10.5.0",
       Event(Utc(2026, 12, 31, 23, 59, 59, 9), EventKind::kSilenceEnd, 423, 60479, 599),
       "2026-12-31T23:59:59.9Z\t2026-12-31T23:59:59.9+00:00\t60479\t599\tsilence-end\t42.3"},
      {"EST5EDT,M3.2.0,M11.1.0", Event(Utc(2027, 1, 1, 2, 0, 0), EventKind::kStuckStart, 0, 0, 0),
       "2027-01-01T02:00:00.0Z\t2026-12-31T21:00:00.0-05:00\t0\t0\tstuck-start\t0.0"},
      {"IST-5:30", Event(Utc(2026, 3, 9, 20, 0, 1, 1), EventKind::kClipping, 6000),
       "2026-03-09T20:00:01.1Z\t2026-03-10T01:30:01.1+05:30\t1234\t56\tclipping\t600.0"},
      {"UTC0", Event(Utc(2026, 3, 9, 20, 0, 1), EventKind::kStuckEnd, 1),
       "2026-03-09T20:00:01.0Z\t2026-03-09T20:00:01.0+00:00\t1234\t56\tstuck-end\t0.1"},
  };
  for (const Case& c : cases) {
    // The local time is made from the process's zone, so the zone must be set before the first
    // format and last until the second one at the end of the loop.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(FormatEventLine(c.record), c.line) << c.zone;
    const std::optional<EventRecord> back = ParseEventLine(c.line);
    ASSERT_TRUE(back) << c.line;
    EXPECT_EQ(back->utc, c.record.utc) << c.line;
    EXPECT_EQ(back->minuteIndex, c.record.minuteIndex) << c.line;
    EXPECT_EQ(back->tenth, c.record.tenth) << c.line;
    EXPECT_EQ(back->kind, c.record.kind) << c.line;
    EXPECT_EQ(back->lengthTenths, c.record.lengthTenths) << c.line;
    EXPECT_EQ(FormatEventLine(*back), c.line) << "a line read back is written as it was";
  }
}

TEST(EventLineTest, AClockStepCarriesItsSignedSize) {
  ScopedTimeZone zone("UTC0");
  // 36,000 tenths are one hour, written +3600.0 or -3600.0; 12 tenths are +1.2. The plus is
  // written out, not implied.
  for (const int64_t step : {int64_t{36'000}, int64_t{-36'000}, int64_t{12}}) {
    EventRecord r = Event(Utc(2026, 12, 17, 10, 0, 0), EventKind::kClockStep, 0, 7, 0);
    r.stepTenths = step;
    // The length is unsigned and carries the size only; the direction lives in `stepTenths`, and
    // both have to survive the round trip.
    r.lengthTenths = static_cast<uint32_t>(step < 0 ? -step : step);
    const std::string line = FormatEventLine(r);
    EXPECT_NE(line.find(std::string("\tclock-step\t") + (step < 0 ? "-" : "+")), std::string::npos) << line;
    const std::optional<EventRecord> back = ParseEventLine(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->stepTenths, step);
    EXPECT_EQ(back->lengthTenths, r.lengthTenths);
  }
  // Only a clock step has a sign, and it must have one.
  EXPECT_FALSE(ParseEventLine("2026-12-17T10:00:00.0Z\t2026-12-17T10:00:00.0+00:00\t7\t0\tclock-step\t3600.0"));
  EXPECT_FALSE(ParseEventLine("2026-12-17T10:00:00.0Z\t2026-12-17T10:00:00.0+00:00\t7\t0\tclipping\t+1.0"));
}

TEST(EventLineTest, TheOnAirChecksLinesCarryTheirDetail) {
  ScopedTimeZone zone("UTC0");
  EventRecord r = Event(Utc(2026, 12, 17, 10, 0, 0), EventKind::kMismatchEnd, 42, 7, 0);
  r.detail = "against=1 delay=4.20";
  const std::string line = FormatEventLine(r);
  // Comparing to the end of the line pins the order: kind, length (42 tenths as 4.2), then the
  // detail as a last field of its own.
  EXPECT_EQ(line.substr(line.find("\tmismatch-end")), "\tmismatch-end\t4.2\tagainst=1 delay=4.20");
  const std::optional<EventRecord> back = ParseEventLine(line);
  ASSERT_TRUE(back) << line;
  EXPECT_EQ(back->detail, r.detail);
  EXPECT_EQ(archive::DetailValue(back->detail, "delay").value_or("-"), "4.20");
  EXPECT_EQ(archive::DetailValue(back->detail, "against").value_or("-"), "1");
  // Names match whole: a prefix of "delay" must not find its value.
  EXPECT_FALSE(archive::DetailValue(back->detail, "dela").has_value());

  // Start and end pair into one stretch; a repeat is a stretch of its own length.
  EventRecord start = Event(Utc(2026, 12, 17, 9, 59, 55, 8), EventKind::kMismatchStart, 0, 7, 0);
  start.detail = "against=1";
  EventRecord repeat = Event(Utc(2026, 12, 17, 10, 5, 0), EventKind::kRepeat, 300, 12, 0);
  repeat.detail = "against=1 delay=31.00";
  // Three records give two stretches, because the end is folded into the start before it.
  const std::vector<archive::EventStretch> stretches = archive::PairStretches({start, r, repeat});
  ASSERT_EQ(stretches.size(), 2u);
  EXPECT_EQ(stretches[0].kind, EventKind::kMismatchStart);
  ASSERT_TRUE(stretches[0].end.has_value());
  EXPECT_EQ(std::string(archive::StretchKindName(stretches[1].kind)), "repeat");
  // A repeat has no end record, yet it is not open: its own 300 tenths say how long it was.
  EXPECT_FALSE(stretches[1].Lasting());
  EXPECT_EQ(stretches[1].LengthTenths(), 300u);
}

TEST(EventLineTest, WhatIsNotAnEventLineIsRefused) {
  const char* good = "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence-start\t0.0";
  // Proves the pattern itself parses, so that a refusal below comes from what was changed in the
  // row and not from a mistake they all share.
  ASSERT_TRUE(ParseEventLine(good));
  // 60480 and 600 are the first values out of range; 60479 and 599 are accepted in the test of
  // whole lines above. The other rows drop a field, the Z or the length's decimal, or add a field
  // too many.
  const char* bad[] = {
      "",
      "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence-st",  // torn
      "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence-start",
      "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t60480\t56\tsilence-start\t0.0",
      "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t600\tsilence-start\t0.0",
      "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t-1\t56\tsilence-start\t0.0",
      "2026-07-01T13:32:05.3\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence-start\t0.0",
      "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence\t0.0",
      "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence-start\t1",
      "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence-start\t0.0\textra",
      // A detail belongs to the on-air check's lines only, and is name=value words.
      "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence-start\t0.0\tagainst=1",
      "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t56\tmismatch-start\t0.0\tagainst",
      "2026-13-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence-start\t0.0",
      // Before 1601 a FILETIME cannot say it (it wrapped round to the year 59413).
      "1600-12-31T23:59:59.9Z\t1600-12-31T23:59:59.9+00:00\t1234\t56\tsilence-start\t0.0",
      "0999-07-01T13:32:05.3Z\t0999-07-01T14:32:05.3+01:00\t1234\t56\tsilence-start\t0.0",
  };
  for (const char* line : bad) EXPECT_FALSE(ParseEventLine(line)) << "'" << line << "'";
}

TEST(EventLineTest, OperatorTimesInUtcWithAnOffsetOrLocal) {
  ScopedTimeZone zone("GMT0BST,M3.5.0/1,M10.5.0");
  struct Case {
    const char* text;
    std::optional<platform::FILETIME> expected;
  };
  // The first three name the same moment three ways: 14:32 at +01:00 and 09:32 at -04:00 are both
  // 13:32Z, and the offset may be written without its colon. Without an offset the zone set above
  // decides, so 14:32 is 13:32Z in July but 14:32Z in December.
  const Case cases[] = {
      {"2026-07-01T13:32:05.3Z", Utc(2026, 7, 1, 13, 32, 5, 3)},
      {"2026-07-01T14:32:05.3+01:00", Utc(2026, 7, 1, 13, 32, 5, 3)},
      {"2026-07-01T09:32:05-0400", Utc(2026, 7, 1, 13, 32, 5)},
      {"2026-07-01 14:32", Utc(2026, 7, 1, 13, 32, 0)},      // local, summer time
      {"2026-12-01T14:32:00", Utc(2026, 12, 1, 14, 32, 0)},  // local, winter time
      {"2026-07-01", Utc(2026, 6, 30, 23, 0, 0)},            // local midnight
      {"2026-07-01T25:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-07-01T14:32:05.", std::nullopt},
      {"2026-07-01T14:32:05Zjunk", std::nullopt},
  };
  // The optionals are compared directly, so a text that should be refused passes only when the
  // result is empty.
  for (const Case& c : cases) EXPECT_EQ(ParseIsoTime(c.text), c.expected) << c.text;
}

TEST_F(EventLogTest, ReaderSkipsATornLineAndTheNextAppendStartsAfreshLine) {
  ASSERT_TRUE(AppendEvent(dir.Path(), 1, Event(Utc(2026, 7, 1, 13, 0, 0), EventKind::kSilenceStart)));
  // What a full disk or a power loss can leave: the beginning of a line.
  std::ofstream(Path(), std::ios::app) << "2026-07-01T13:00:10.0Z\t2026-07-01T14:0";
  EXPECT_EQ(ReadEvents(dir.Path(), 1).size(), 1u) << "a partial last line is no event";
  // Were the new line glued to the fragment, the two together would not parse and the end event
  // would be lost with it. The count of 2 below shows that it starts on a line of its own.
  ASSERT_TRUE(AppendEvent(dir.Path(), 1,
                          Event(Utc(2026, 7, 1, 13, 0, 30), EventKind::kSilenceEnd, 300)));
  const std::vector<EventRecord> events = ReadEvents(dir.Path(), 1);
  ASSERT_EQ(events.size(), 2u) << ReadBytes(Path());
  EXPECT_EQ(events[1].kind, EventKind::kSilenceEnd);
  EXPECT_EQ(events[1].lengthTenths, 300u);
}

TEST_F(EventLogTest, AWriterKilledMidWriteLeavesOnlyWholeLines) {
  // Writers killed with SIGKILL at a random point of a stream of appends: every line in the
  // file is whole, and appending goes on afterwards.
  for (int round = 0; round < 5; ++round) {
    // The child loops until it is killed and never returns into the test, so it runs no gtest
    // teardown and no destructors, `dir`'s included; the parent goes on using that directory.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (uint32_t i = 0;; ++i) {
        // The child is killed while it writes: no result is ever looked at.
        (void)AppendEvent(dir.Path(), 1,
                    Event(Utc(2026, 7, 1, 13, 0, 0) + i * platform::kUnitsPerTenth, EventKind::kClipping,
                          i % 6000, i % kRingMinutes, static_cast<int>(i % 600)));
      }
    }
    // 20, 33, 46, 59 and 72 ms: the kill falls at a different point of the stream in each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 13 * round));
    kill(child, SIGKILL);
    // Waiting makes sure the writer is gone before the next round's writer starts or the file is
    // read, and leaves no zombie behind.
    waitpid(child, nullptr, 0);
  }
  const std::string text = ReadBytes(Path());
  const std::vector<std::string> lines = platform::ReadCompleteLines(Path());
  // Without this the checks below could pass on a file the children hardly wrote to; it also makes
  // sure `text` is not empty when its last character is taken.
  ASSERT_GT(lines.size(), 5u);
  for (const std::string& line : lines) ASSERT_TRUE(ParseEventLine(line)) << "torn: " << line;
  // Looks at the raw bytes, since an unfinished tail would not be among the complete lines checked
  // above.
  EXPECT_EQ(text.back(), '\n') << "a killed write() is never half done";
  const size_t before = ReadEvents(dir.Path(), 1).size();
  ASSERT_TRUE(AppendEvent(dir.Path(), 1, Event(Utc(2026, 8, 1, 0, 0, 0), EventKind::kSilenceStart)));
  EXPECT_EQ(ReadEvents(dir.Path(), 1).size(), before + 1);
}

TEST_F(EventLogTest, AWindowOfEventsInTimeOrderAndTheirStretches) {
  const platform::FILETIME t0 = Utc(2026, 7, 1, 13, 0, 0);
  const platform::FILETIME s = platform::kUnitsPerSecond;
  // In the order the recorder notices them: a start only after the minimum length.
  for (const EventRecord& r : {
           Event(t0 + 5 * s, EventKind::kClipping, 20),
           Event(t0 + 2 * s, EventKind::kSilenceStart),
           Event(t0 + 40 * s, EventKind::kSilenceEnd, 380),
           Event(t0 + 50 * s, EventKind::kStuckStart),
           Event(t0 + 100 * s, EventKind::kSilenceStart),
       }) {
    ASSERT_TRUE(AppendEvent(dir.Path(), 1, r));
  }
  // The window takes in its first moment and leaves out its last: the stuck start at exactly 50 s
  // is not in it. The result is sorted by time, so the silence at 2 s comes before the clipping at
  // 5 s, though it was written after it.
  const std::vector<EventRecord> window = ReadEvents(dir.Path(), 1, t0, t0 + 50 * s);
  ASSERT_EQ(window.size(), 3u);
  EXPECT_EQ(window[0].kind, EventKind::kSilenceStart);
  EXPECT_EQ(window[1].kind, EventKind::kClipping);
  EXPECT_EQ(window[2].kind, EventKind::kSilenceEnd);

  const std::vector<EventRecord> all = ReadEvents(dir.Path(), 1);
  const std::vector<EventStretch> stretches = PairStretches(all);
  // Five events make four stretches: the silence end at 40 s closes the start at 2 s, and the
  // other three stand by themselves.
  ASSERT_EQ(stretches.size(), 4u);
  EXPECT_EQ(stretches[0].kind, EventKind::kSilenceStart);
  EXPECT_EQ(stretches[0].EndUtc(), t0 + 40 * s);
  EXPECT_EQ(stretches[1].kind, EventKind::kClipping);
  // Clipping has no end event, so its end is worked out: 5 s plus 20 tenths is 7 s.
  EXPECT_EQ(stretches[1].EndUtc(), t0 + 7 * s);
  EXPECT_EQ(stretches[2].kind, EventKind::kStuckStart);
  EXPECT_FALSE(stretches[2].end) << "a stuck level still lasting";
  EXPECT_FALSE(stretches[3].end) << "dead air still lasting";

  // The silence that began at 2 s has ended, so the open one is the later start at 100 s; silence
  // and stuck levels are tracked separately.
  const OpenStretches open = FindOpenStretches(all);
  ASSERT_TRUE(open.silence);
  EXPECT_EQ(open.silence->utc, t0 + 100 * s);
  ASSERT_TRUE(open.stuck);
  EXPECT_EQ(open.stuck->utc, t0 + 50 * s);
}

TEST_F(EventLogTest, AnEndWhoseStartWasTrimmedStillMarksItsStretch) {
  const platform::FILETIME t0 = Utc(2026, 7, 1, 13, 0, 0);
  const std::vector<EventStretch> stretches =
      PairStretches({Event(t0, EventKind::kSilenceEnd, 123)});
  ASSERT_EQ(stretches.size(), 1u);
  // The end's own length gives the missing start: 123 tenths before 13:00:00 is 12:59:47.7.
  EXPECT_EQ(stretches[0].start.utc, t0 - 123 * platform::kUnitsPerTenth);
  EXPECT_EQ(stretches[0].EndUtc(), t0);
}

TEST_F(EventLogTest, TrimmingDropsWhatTheRingHasOverwrittenButNotAnOpenStart) {
  const platform::FILETIME t0 = Utc(2026, 7, 1, 13, 0, 0);
  const platform::FILETIME hour = 3600 * platform::kUnitsPerSecond;
  // With the cut at four hours, the ended silence and the clipping at three hours are too old. The
  // stuck start at two hours is older too but has no end, and the silence at five hours is newer
  // than the cut.
  for (const EventRecord& r : {
           Event(t0, EventKind::kSilenceStart), Event(t0 + hour, EventKind::kSilenceEnd, 36000),
           Event(t0 + 2 * hour, EventKind::kStuckStart),
           Event(t0 + 3 * hour, EventKind::kClipping, 10),
           Event(t0 + 5 * hour, EventKind::kSilenceStart),
       }) {
    ASSERT_TRUE(AppendEvent(dir.Path(), 1, r));
  }
  std::ofstream(Path(), std::ios::app) << "not an event\n";
  // An event exactly at the limit is not older than it, and the junk line alone is no reason to
  // trim, so the call reports that nothing was done.
  EXPECT_FALSE(TrimEvents(dir.Path(), 1, t0)) << "nothing is older than the ring";
  EXPECT_TRUE(TrimEvents(dir.Path(), 1, t0 + 4 * hour));
  const std::vector<EventRecord> kept = ReadEvents(dir.Path(), 1);
  // ReadEvents skips lines it cannot parse, so this count covers events only and does not tell
  // whether the junk line was kept.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].kind, EventKind::kStuckStart) << "an open stuck level stays however old";
  EXPECT_EQ(kept[1].kind, EventKind::kSilenceStart);
  // Trimming must not leave a temporary file beside the events file.
  EXPECT_FALSE(fs::exists(Path() + ".tmp"));
}

}  // namespace
