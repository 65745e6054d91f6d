// Dead air and the like in the web server's ranges answer, from the archive's events file:
// stretches in the asked window, one still lasting, and none outside it.
#include <gtest/gtest.h>

#include "archive/EventLog.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/web/WebFixture.h"

namespace webtest {
namespace {

using archive::EventKind;
using testsupport::MinuteStamp;

class WebEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Minutes 0..2 from 10:00 on; minute 3 is the live one.
    std::vector<FixtureMinute> minutes;
    for (int m : {0, 1, 2, 3}) minutes.push_back({m, MinuteStamp(m)});
    WriteArchive(dir.Path(), minutes, 3);
    Event(MinuteStamp(0) + 20 * kSecond, 0, 200, EventKind::kSilenceStart);
    Event(MinuteStamp(0) + 32 * kSecond, 0, 320, EventKind::kSilenceEnd, 120);
    Event(MinuteStamp(1) + 5 * kSecond, 1, 50, EventKind::kClipping, 35);
    Event(MinuteStamp(2) + 30 * kSecond, 2, 300, EventKind::kSilenceStart);  // still lasting
    ASSERT_TRUE(server.Start({"--archive", dir.Path(), "--listen", "127.0.0.1:0"}, {"TZ=UTC0"}))
        << server.Journal();
  }
  void Event(FILETIME utc, uint32_t minute, int tenth, EventKind kind, uint32_t length = 0) {
    archive::EventRecord r;
    r.utc = utc;
    r.minuteIndex = minute;
    r.tenth = tenth;
    r.kind = kind;
    r.lengthTenths = length;
    ASSERT_TRUE(archive::AppendEvent(dir.Path(), 1, r));
  }
  std::string Events(const std::string& query) {
    httplib::Client c("127.0.0.1", server.Port());
    c.set_read_timeout(60, 0);
    auto r = c.Get(("/api/ranges" + query).c_str());
    if (!r || r->status != 200) return "failed";
    const size_t at = r->body.find("\"events\":[");
    return at == std::string::npos ? "no events field" : r->body.substr(at);
  }

  testsupport::ScopedTimeZone zone{"UTC0"};
  testsupport::TemporaryDirectory dir;
  WebProcess server;
};

TEST_F(WebEventsTest, TheRangesAnswerListsTheEventsOfItsWindow) {
  const std::string all = Events("");
  EXPECT_EQ(all.substr(0, all.find("{\"kind\":\"silence\",\"start\":\"2014-03-01T10:02:30")),
            "\"events\":["
            "{\"kind\":\"silence\",\"start\":\"2014-03-01T10:00:20.000+00:00\",\"end\":\"2014-03-01T10:00:32.000+00:00\",\"seconds\":12.000,\"lasting\":false,\"minute\":0,\"tenth\":200},"
            "{\"kind\":\"clipping\",\"start\":\"2014-03-01T10:01:05.000+00:00\",\"end\":\"2014-03-01T10:01:08.500+00:00\",\"seconds\":3.500,\"lasting\":false,\"minute\":1,\"tenth\":50},")
      << all;
  EXPECT_NE(all.find("\"end\":null"), std::string::npos) << "dead air still lasting: " << all;
  EXPECT_NE(all.find("\"lasting\":true,\"minute\":2,\"tenth\":300}]}"), std::string::npos) << all;

  // A window that holds only the end of the first silence lists it; one between lists none.
  EXPECT_NE(Events("?from=" + Iso(MinuteStamp(0) + 30 * kSecond) + "&to=" + Iso(MinuteStamp(1)))
                .find("\"tenth\":200}]"),
            std::string::npos);
  EXPECT_EQ(Events("?from=" + Iso(MinuteStamp(0) + 40 * kSecond) + "&to=" + Iso(MinuteStamp(1))),
            "\"events\":[]}");
}

}  // namespace
}  // namespace webtest
