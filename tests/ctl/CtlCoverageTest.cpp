// velmora2ctl coverage run as a program over a fixture archive of two hours with every cause of
// a gap in it: two outages (one across the hour), a device lost mid-minute, a stream's loss
// with silence in its place, minutes the disk did not take, a missing and a damaged minute, and
// dead air. Figures to the tenth of a second.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "platform/FileStamp.h"
#include "tests/ctl/CtlTestSupport.h"
#include "tests/support/ArchiveFixture.h"

namespace {

namespace fs = std::filesystem;
using ctltest::Utc;
using platform::FILETIME;

constexpr FILETIME kTenth = platform::kUnitsPerTenth;
constexpr FILETIME kSecond = platform::kUnitsPerSecond;

// Tenths of a second after 10:00:00 UTC.
FILETIME At(int64_t tenths) { return Utc(0) + static_cast<FILETIME>(tenths) * kTenth; }
constexpr int64_t Hms(int h, int m, int s, int tenth = 0) {
  return ((int64_t{h} - 10) * 3600 + m * 60 + s) * 10 + tenth;
}

// The value after "key": at or after `from` in the JSON text.
double Number(const std::string& json, const std::string& key, size_t from = 0) {
  const size_t at = json.find("\"" + key + "\":", from);
  if (at == std::string::npos) return -1;
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

class CtlCoverage : public ctltest::CtlArchive {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    root = dir.Path() + "/coverage";
    fs::create_directories(root);
    // One real minute, copied into every recorded slot and stamped there.
    ASSERT_NO_FATAL_FAILURE(testsupport::WriteMinutes(root, {0}));
    whole = testsupport::MinuteFile(root, 0);
    Stamp(0, 20, Hms(10, 0, 0));
    Stamp(20, 10, Hms(10, 25, 0));     // outage 10:20 .. 10:25
    Stamp(31, 9, Hms(10, 36, 0));      // minute 30 missing at 10:35
    Stamp(40, 1, Hms(10, 45, 0));
    Stamp(41, 13, Hms(10, 46, 45, 5));  // the device lost 10:45:30 .. 10:46:15.5
    Stamp(54, 30, Hms(11, 30, 0));     // outage 10:59:45.5 .. 11:30
    // Minute 31 cut short, minutes 50 .. 52 empty: the disk was full.
    fs::resize_file(testsupport::MinuteFile(root, 31), fs::file_size(whole) / 2);
    for (int m = 50; m <= 52; ++m) fs::resize_file(testsupport::MinuteFile(root, m), 0);
    ASSERT_TRUE(archive::PublishPosition(root, 1, 84));

    Event(archive::EventKind::kInputLost, Hms(10, 45, 30), 0);
    Event(archive::EventKind::kInputBack, Hms(10, 46, 15, 5), 0);
    Event(archive::EventKind::kArchiveLost, Hms(10, 55, 45, 5), 1800);
    // A stream's loss: the minutes kept their slots with silence in place.
    Event(archive::EventKind::kInputLost, Hms(11, 45, 10), 0);
    Event(archive::EventKind::kInputBack, Hms(11, 45, 30, 2), 0);
    Event(archive::EventKind::kSilenceStart, Hms(11, 40, 0), 0);
    Event(archive::EventKind::kSilenceEnd, Hms(11, 40, 42, 3), 423);
  }

  void Stamp(int first, int count, int64_t tenths) {
    for (int k = 0; k < count; ++k) {
      const std::string path = testsupport::MinuteFile(root, first + k);
      if (first + k != 0) {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(whole, path, fs::copy_options::overwrite_existing);
      }
      ASSERT_TRUE(platform::SetCreationTime(path, At(tenths + 600 * k)));
    }
  }
  void Event(archive::EventKind kind, int64_t tenths, uint32_t length) {
    archive::EventRecord r;
    r.utc = At(tenths);
    r.kind = kind;
    r.lengthTenths = length;
    ASSERT_TRUE(archive::AppendEvent(root, 1, r));
  }

  std::string whole;
};

TEST_F(CtlCoverage, EachCauseToTheTenthHourByHourAndWhole) {
  const ctltest::CtlRun run = Ctl(With({"coverage", "--from", "2026-12-17T10:00:00Z", "--to",
                                        "2026-12-17T12:00:00Z", "--json"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string json = testsupport::ReadBytes(run.out);

  struct Expected {
    const char* row;  // the row's start, as the JSON gives it
    double recorded, percent, outage, lost, disk, damaged, deadAir;
    int outages, losses, disks, damages;
  };
  const Expected table[] = {
      {"2026-12-17T10:00:00.000+00:00", 2910.0, 80.833, 314.5, 75.5, 180.0, 120.0, 0.0, 2, 1, 1, 1},
      {"2026-12-17T11:00:00.000+00:00", 1779.8, 49.439, 1800.0, 20.2, 0.0, 0.0, 42.3, 1, 1, 0, 0},
  };
  const size_t hours = json.find("\"hours\"");
  ASSERT_NE(hours, std::string::npos) << json;
  for (const Expected& e : table) {
    const size_t at = json.find(std::string("\"start\":\"") + e.row, hours);
    ASSERT_NE(at, std::string::npos) << e.row << " in " << json;
    SCOPED_TRACE(e.row);
    EXPECT_DOUBLE_EQ(Number(json, "countedSeconds", at), 3600.0);
    EXPECT_DOUBLE_EQ(Number(json, "recordedSeconds", at), e.recorded);
    EXPECT_DOUBLE_EQ(Number(json, "recordedPercent", at), e.percent);
    const size_t outage = json.find("\"outage\"", at), lost = json.find("\"lost\"", at),
                 disk = json.find("\"disk\"", at), damaged = json.find("\"damaged\"", at);
    EXPECT_DOUBLE_EQ(Number(json, "seconds", outage), e.outage);
    EXPECT_DOUBLE_EQ(Number(json, "count", outage), e.outages);
    EXPECT_DOUBLE_EQ(Number(json, "seconds", lost), e.lost);
    EXPECT_DOUBLE_EQ(Number(json, "count", lost), e.losses);
    EXPECT_DOUBLE_EQ(Number(json, "seconds", disk), e.disk);
    EXPECT_DOUBLE_EQ(Number(json, "count", disk), e.disks);
    EXPECT_DOUBLE_EQ(Number(json, "seconds", damaged), e.damaged);
    EXPECT_DOUBLE_EQ(Number(json, "count", damaged), e.damages);
    EXPECT_DOUBLE_EQ(Number(json, "deadAirSeconds", at), e.deadAir);
  }
  // The whole: the outage across 11:00 counts once.
  const size_t wholeAt = json.find("\"whole\"");
  EXPECT_DOUBLE_EQ(Number(json, "recordedSeconds", wholeAt), 4689.8);
  EXPECT_DOUBLE_EQ(Number(json, "recordedPercent", wholeAt), 65.136);
  EXPECT_DOUBLE_EQ(Number(json, "count", json.find("\"outage\"", wholeAt)), 2);
  EXPECT_DOUBLE_EQ(Number(json, "seconds", json.find("\"outage\"", wholeAt)), 2114.5);
  EXPECT_DOUBLE_EQ(Number(json, "count", json.find("\"lost\"", wholeAt)), 2);
  EXPECT_DOUBLE_EQ(Number(json, "seconds", json.find("\"lost\"", wholeAt)), 95.7);
}

TEST_F(CtlCoverage, DayTableCountsOnlyTheArchivesTime) {
  // Before the oldest minute nothing is counted; after the newest, up to now, the recorder was
  // not running.
  const ctltest::CtlRun run = Ctl(With({"coverage", "--day", "2026-12-17"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string text = testsupport::ReadBytes(run.out);
  EXPECT_NE(text.find("2026-12-17 09:00           -"), std::string::npos) << text;
  EXPECT_NE(text.find("2026-12-17 10:00    80.833 %"), std::string::npos) << text;
  EXPECT_NE(text.find("2026-12-17 12:00     0.000 %"), std::string::npos) << text;
  EXPECT_NE(text.find("2026-12-17 23:00"), std::string::npos) << text;
  // 10:00 .. 24:00 counted, 4,689.8 s of it recorded.
  EXPECT_NE(text.find("whole                9.305 %"), std::string::npos) << text;
}

TEST_F(CtlCoverage, MonthIsOneRowADay) {
  const ctltest::CtlRun run = Ctl(With({"coverage", "--from", "2026-12-01T00:00:00Z", "--to",
                                        "2027-01-01T00:00:00Z"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string text = testsupport::ReadBytes(run.out);
  EXPECT_NE(text.find("\nday "), std::string::npos) << text;
  EXPECT_NE(text.find("\n2026-12-01 "), std::string::npos) << text;
  EXPECT_NE(text.find("\n2026-12-31 "), std::string::npos) << text;
  EXPECT_EQ(text.find("\n2026-12-17 10:00"), std::string::npos) << text;
}

TEST_F(CtlCoverage, RefusesMalformedRequests) {
  const std::vector<std::vector<std::string>> cases = {
      {"coverage", "--day", "2026-12-17", "--from", "2026-12-17T10:00Z"},
      {"coverage", "--from", "2026-12-17T10:00Z"},
      {"coverage", "--day", "17.12.2026"},
      {"coverage", "--logger", "0"},
  };
  for (const auto& args : cases) {
    const ctltest::CtlRun run = Ctl(With(args));
    EXPECT_EQ(run.status, 2) << args[2] << ": " << run.err;
  }
}

}  // namespace
