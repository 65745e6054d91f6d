// velmora2-web over two archives, one of two configured loggers and one with a second logger
// tree on disk: every logger of every archive in /api/loggers, and every route on the logger
// asked for (logger 1 of the first archive when none is), through the program itself.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/ScopedTimeZone.h"
#include "tests/web/WebFixture.h"

namespace webtest {
namespace {

using testsupport::MinuteStamp;

const FILETIME kBase = MinuteStamp(0);  // 2014-03-01 10:00:00 UTC
FILETIME At(int minute, double seconds = 0) {
  return kBase + static_cast<FILETIME>(minute) * kMinute + static_cast<FILETIME>(seconds * kSecond);
}

class WebLoggersTest : public ::testing::Test {
 protected:
  // The station's archive: logger 1 and "Off-air" (logger 2) recorded at the same times, 10:00
  // to 10:03 (minutes 0 .. 2, live 3); the archive beside it: logger 1 at 10:10 (minute 10), and
  // logger 3 at 10:20, a tree no configuration names, of a three-day ring (minutes 4,319 and 0
  // across its end, live 1).
  static void SetUpTestSuite() {
    zone_ = new testsupport::ScopedTimeZone("UTC0");
    dir_ = new testsupport::TemporaryDirectory();
    station_ = dir_->Path() + "/station";
    beside_ = dir_->Path() + "/beside";
    std::filesystem::create_directories(station_);
    std::filesystem::create_directories(beside_);
    for (int logger : {1, 2}) {
      WriteArchive(station_, {{0, At(0)}, {1, At(1)}, {2, At(2)}, {3, At(3)}}, 3, logger);
    }
    WriteArchive(beside_, {{10, At(10)}, {11, At(11)}}, 11, 1);
    WriteArchive(beside_, {{4'319, At(20)}, {0, At(21)}, {1, At(22)}}, 1, 3);
    ASSERT_TRUE(archive::RecordRingDays(beside_, 3, 3));
    server_ = new WebProcess();
    const std::string config = WriteConfig(
        dir_->Path(), "archive = " + station_ +
                          "\nstation = Radio Nord\n\n[logger 2]\nname = Off-air\ndevice = hw:2\n");
    ASSERT_TRUE(server_->Start({"--config", config, "--archive", station_, "--archive", beside_,
                                "--listen", "127.0.0.1:0"},
                               {"TZ=UTC0"}))
        << server_->Journal();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    delete zone_;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_read_timeout(60, 0);
    return c.Get(path.c_str());
  }
  static std::string Window(FILETIME from, FILETIME to) {
    return "from=" + Iso(from) + "&to=" + Iso(to);
  }
  // The audio of served logger `index` from `from` (50 s into ring minute `minute`) for 20 s is
  // the reader's decode of that logger's minute and the next on its ring (0 after 4,319 on a
  // ring of 4,320), sample for sample.
  static void ExpectAudio(int index, const std::string& root, int logger, int minute,
                          FILETIME from) {
    auto a = Get("/api/audio?" + Window(from, from + 20 * kSecond) + "&format=wav&logger=" +
                 std::to_string(index));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200) << a->body;
    const int next = minute == 4'319 ? 0 : minute + 1;
    std::vector<int16_t> want = testsupport::DecodeMinute(root, minute, 0, logger);
    want.erase(want.begin(), want.begin() + 50 * kRate);
    const std::vector<int16_t> after = testsupport::DecodeMinute(root, next, 0, logger);
    want.insert(want.end(), after.begin(), after.begin() + 10 * kRate);
    std::vector<int16_t> got((a->body.size() - 44) / 2);
    std::memcpy(got.data(), a->body.data() + 44, got.size() * 2);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "not logger " << logger << "'s samples of " << root;
  }

  static testsupport::ScopedTimeZone* zone_;
  static testsupport::TemporaryDirectory* dir_;
  static WebProcess* server_;
  static std::string station_, beside_;
};
testsupport::ScopedTimeZone* WebLoggersTest::zone_ = nullptr;
testsupport::TemporaryDirectory* WebLoggersTest::dir_ = nullptr;
WebProcess* WebLoggersTest::server_ = nullptr;
std::string WebLoggersTest::station_, WebLoggersTest::beside_;

TEST_F(WebLoggersTest, TheListNamesEveryLoggerOfEveryArchive) {
  auto l = Get("/api/loggers");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->status, 200) << l->body;
  const std::string want =
      R"("loggers":[)"
      R"({"index":0,"name":"Radio Nord · Logger 1","archive":"Radio Nord","logger":1,"loggerName":"Logger 1","ringDays":42,"maxWindowDays":60},)"
      R"({"index":1,"name":"Radio Nord · Off-air","archive":"Radio Nord","logger":2,"loggerName":"Off-air","ringDays":42,"maxWindowDays":60},)"
      R"({"index":2,"name":"beside · Logger 1","archive":"beside","logger":1,"loggerName":"Logger 1","ringDays":42,"maxWindowDays":60},)"
      R"({"index":3,"name":"beside · Logger 3","archive":"beside","logger":3,"loggerName":"Logger 3","ringDays":3,"maxWindowDays":60}])";
  EXPECT_NE(l->body.find(want), std::string::npos) << l->body;
}

TEST_F(WebLoggersTest, EveryRouteReadsTheLoggerAskedFor) {
  // The newest complete minute of each: none given is the first archive's logger 1.
  const struct {
    const char* logger;
    const char* name;
    const char* newestEnd;
  } cases[] = {
      {"", "Radio Nord · Logger 1", "2014-03-01T10:03:00.000+00:00"},
      {"&logger=0", "Radio Nord · Logger 1", "2014-03-01T10:03:00.000+00:00"},
      {"&logger=1", "Radio Nord · Off-air", "2014-03-01T10:03:00.000+00:00"},
      {"&logger=2", "beside · Logger 1", "2014-03-01T10:11:00.000+00:00"},
      {"&logger=3", "beside · Logger 3", "2014-03-01T10:22:00.000+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logger);
    auto s = Get(std::string("/api/status?x=1") + c.logger);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 200) << s->body;
    EXPECT_NE(s->body.find(std::string("\"name\":\"") + c.name + "\""), std::string::npos) << s->body;
    auto r = Get(std::string("/api/ranges?x=1") + c.logger);
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find(std::string("\"newestEnd\":\"") + c.newestEnd + "\""), std::string::npos)
        << r->body;
  }

  // The same stretch of time is another programme on the other logger: the audio is each
  // logger's own decode, sample for sample.
  for (int logger : {1, 2}) {
    SCOPED_TRACE(logger);
    ExpectAudio(logger - 1, station_, logger, 0, At(0, 50));
  }
  // Logger 3's audio across the end of its ring, read as a ring of 4,320 minutes.
  ExpectAudio(3, beside_, 3, 4'319, At(20, 50));
  // Peaks of logger 3 where only it recorded; logger 1 of that archive has none there.
  auto three = Get("/api/peaks?" + Window(At(20), At(21)) + "&columns=10&logger=3");
  auto one = Get("/api/peaks?" + Window(At(20), At(21)) + "&columns=10&logger=2");
  ASSERT_TRUE(three && one);
  EXPECT_NE(three->body.find("\"peaks\":[["), std::string::npos) << three->body;
  EXPECT_NE(one->body.find("\"peaks\":[null"), std::string::npos) << one->body;

  for (const char* bad : {"logger=4", "logger=-1", "logger=one", "logger=1&logger=2"}) {
    auto b = Get(std::string("/api/status?") + bad);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 400) << bad << ": " << b->body;
  }
}

}  // namespace
}  // namespace webtest
