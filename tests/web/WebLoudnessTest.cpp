// The loudness lane's answer: the short-term loudness of the window in columns and the window's
// figures, from the stored loudness files, equal to the measurement of the fixture's samples;
// minutes without a loudness file left out and counted; windows wider than two days refused.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "archive/Loudness.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/web/WebFixture.h"

namespace webtest {
namespace {

using testsupport::MinuteStamp;

double Number(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return NAN;
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

class WebLoudnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Minutes 0..2 from 10:00 on; minute 3 is the live one.
    std::vector<FixtureMinute> minutes;
    for (int m : {0, 1, 2, 3}) minutes.push_back({m, MinuteStamp(m)});
    WriteArchive(dir.Path(), minutes, 3);
    const std::string config = WriteConfig(dir.Path(), "loudness_target = -18\n");
    ASSERT_TRUE(server.Start({"--archive", dir.Path(), "--listen", "127.0.0.1:0", "--config",
                              config},
                             {"TZ=UTC0"}))
        << server.Journal();
  }
  httplib::Result Get(const std::string& query) {
    httplib::Client c("127.0.0.1", server.Port());
    c.set_read_timeout(60, 0);
    return c.Get(("/api/loudness" + query).c_str());
  }

  testsupport::ScopedTimeZone zone{"UTC0"};
  testsupport::TemporaryDirectory dir;
  WebProcess server;
};

TEST_F(WebLoudnessTest, TheLaneIsTheStoredShortTermLoudnessAndTheWindowsFigures) {
  const auto r = Get("?from=" + Iso(MinuteStamp(0)) + "&to=" + Iso(MinuteStamp(3)) + "&columns=180");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string& json = r->body;
  EXPECT_EQ(Number(json, "targetLufs"), -18.0) << json;
  EXPECT_EQ(Number(json, "minutes"), 3) << json;
  EXPECT_EQ(Number(json, "notStoredMinutes"), 0) << json;

  // The fixture's samples measured as one stretch.
  archive::LoudnessMeter meter;
  archive::LoudnessGate gate;
  std::vector<int16_t> tenth(archive::kSamplesPerTenth);
  for (uint64_t t = 0; t < 3 * archive::kTenthsPerMinute; ++t) {
    for (int i = 0; i < archive::kSamplesPerTenth; ++i) {
      tenth[i] = Sample(static_cast<int64_t>(t) * archive::kSamplesPerTenth + i);
    }
    gate.Add(meter.TakeTenth(tenth.data()), t);
  }
  EXPECT_NEAR(Number(json, "integratedLufs"), *gate.Figures().integrated, 0.006) << json;
  EXPECT_NEAR(Number(json, "truePeakDbtp"), *gate.Figures().truePeak, 0.006) << json;

  // 180 columns of a second: the first two (no full 3 s window yet after the start) are null,
  // every other one a loudness.
  const size_t at = json.find("\"shortTerm\":[");
  ASSERT_NE(at, std::string::npos) << json;
  const std::string list = json.substr(at + 13, json.find(']', at) - at - 13);
  int values = 0, nulls = 0, commas = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == ',') ++commas;
    if (list.compare(i, 4, "null") == 0) ++nulls;
  }
  values = commas + 1 - nulls;
  EXPECT_EQ(commas + 1, 180) << list;
  EXPECT_EQ(nulls, 2) << list;
  EXPECT_EQ(values, 178) << list;
}

TEST_F(WebLoudnessTest, MinutesWithoutALoudnessFileAreCountedAndWideWindowsRefused) {
  std::filesystem::remove(archive::MinuteLoudnessPath(dir.Path(), 1, 0, 0, 1).text);
  const auto r = Get("?from=" + Iso(MinuteStamp(0)) + "&to=" + Iso(MinuteStamp(3)) + "&columns=3");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Number(r->body, "notStoredMinutes"), 1) << r->body;
  EXPECT_NE(r->body.find("\"shortTerm\":["), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(",null,"), std::string::npos) << "minute 1 has no value: " << r->body;

  const auto wide = Get("?from=" + Iso(MinuteStamp(0)) + "&to=" + Iso(MinuteStamp(3 * 1440)));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->status, 422) << wide->body;
  const auto bad = Get("?from=" + Iso(MinuteStamp(0)) + "&to=" + Iso(MinuteStamp(1)) + "&columns=0");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400) << bad->body;
}

}  // namespace
}  // namespace webtest
