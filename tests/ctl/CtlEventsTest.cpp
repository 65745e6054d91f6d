// velmora2ctl events over the fixture archive with an events file: the stretches in local time
// or as JSON, cut to the asked span, one still lasting, and exit 1 when none lies in it.
#include <gtest/gtest.h>

#include "archive/EventLog.h"
#include "tests/ctl/CtlTestSupport.h"

namespace {

using archive::EventKind;
using ctltest::CtlArchive;
using ctltest::CtlRun;
using ctltest::Utc;
using testsupport::ReadBytes;

// Adds to the fixture archive one silence with its end, one clipping and one silence left open.
// Utc counts seconds from 10:00 and the tenth counts from the minute's own start, so Utc(180 + 20)
// is 10:03:20, tenth 200 of minute 0.
class CtlEvents : public CtlArchive {
 protected:
  void SetUp() override {
    CtlArchive::SetUp();
    // An ASSERT in the base SetUp leaves only that function, so without this check events would be
    // appended to an archive that was not built.
    if (HasFatalFailure()) return;
    // Minute 0 was recorded from 10:03 (its slot in the fixture).
    Event(Utc(180 + 20), 0, 200, EventKind::kSilenceStart);
    // The end record carries the length: 120 tenths are the 12.0 s since 10:03:20. Clipping has a
    // single record at its start, and 35 tenths from 10:03:40 give 10:03:43.5.
    Event(Utc(180 + 32), 0, 320, EventKind::kSilenceEnd, 120);
    Event(Utc(180 + 40), 0, 400, EventKind::kClipping, 35);
    Event(Utc(720 + 50), 5, 500, EventKind::kSilenceStart);  // still going on
  }
  void Event(platform::FILETIME utc, uint32_t minute, int tenth, EventKind kind,
             uint32_t length = 0) {
    archive::EventRecord r;
    r.utc = utc;
    r.minuteIndex = minute;
    r.tenth = tenth;
    r.kind = kind;
    r.lengthTenths = length;
    ASSERT_TRUE(archive::AppendEvent(root, 1, r));
  }
};

TEST_F(CtlEvents, StretchesInLocalTimeAsJsonAndCutToTheSpan) {
  const CtlRun text = Ctl(With({"events"}));
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string out = ReadBytes(text.out);
  EXPECT_EQ(out.substr(0, out.find("2026-12-17 10:12:50.0")),
            "2026-12-17 10:03:20.0  2026-12-17 10:03:32.0        12.0 s  dead air\n"
            "2026-12-17 10:03:40.0  2026-12-17 10:03:43.5         3.5 s  clipping\n");
  EXPECT_NE(out.find("2026-12-17 10:12:50.0                         "), std::string::npos) << out;
  EXPECT_NE(out.find("  dead air (still going on)\n"), std::string::npos) << out;

  // The span is 10:03:30 to 10:04 UTC: --from carries its offset, --to is read in Berlin time. The
  // silence of 10:03:20 overlaps it and keeps its real start and full 12 seconds; the one of
  // 10:12:50 starts too late.
  const CtlRun json = Ctl(With({"events", "--from", "2026-12-17T11:03:30+01:00", "--to",
                                "2026-12-17 11:04", "--json"}),
                          "Europe/Berlin");
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(ReadBytes(json.out),
            "{\"events\":["
            "{\"kind\":\"silence\",\"start\":\"2026-12-17T11:03:20.000+01:00\",\"end\":\"2026-12-17T11:03:32.000+01:00\",\"seconds\":12,\"lasting\":false,\"minute\":0,\"tenth\":200},"
            "{\"kind\":\"clipping\",\"start\":\"2026-12-17T11:03:40.000+01:00\",\"end\":\"2026-12-17T11:03:43.500+01:00\",\"seconds\":3.5,\"lasting\":false,\"minute\":0,\"tenth\":400}]}\n")
      << "a stretch that began before --from is listed";

  const CtlRun later = Ctl(With({"events", "--from", "2026-12-18 00:00", "--json"}));
  EXPECT_EQ(later.status, 0) << "dead air still lasting reaches the present";
  EXPECT_NE(ReadBytes(later.out).find("\"end\":null"), std::string::npos);

  // The span ends 20 seconds before the first event. Status 1 means a valid question with no
  // answer, status 2 a time that cannot be read.
  const CtlRun none = Ctl(With({"events", "--to", "2026-12-17 10:03"}));
  EXPECT_EQ(none.status, 1) << "no event before 10:03";
  EXPECT_EQ(ReadBytes(none.out), "");
  EXPECT_EQ(Ctl(With({"events", "--from", "tomorrow"})).status, 2);
}

TEST_F(CtlArchive, EventsWithoutAnEventsFileListNothing) {
  const CtlRun run = Ctl(With({"events", "--json"}));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(ReadBytes(run.out), "{\"events\":[]}\n");
}

}  // namespace
