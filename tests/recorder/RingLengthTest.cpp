// A logger's ring length against its configuration: kept, refused when changed, and converted
// on request with the audio kept as the recorder's documentation says.
#include "recorder/RingLength.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "archive/HashChain.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace archive;
using recorder::RingSettlement;
using recorder::SettleRingLength;
namespace fs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

constexpr int kLogger = 2;
constexpr uint32_t kLiveMinuteOfDay = 100;

// A five-day ring recording day slot 3, minute 100: each day slot holds minute 50 and its day
// peak file names the slot; the live slot also holds minute 200 (the lap before) and the events
// file has one event in slots 1, 3 (minutes 50 and 200) and 4.
class RingLengthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(LoggerTreePath(root, kLogger).text);
    ASSERT_TRUE(RecordRingDays(root, kLogger, 5));
    for (int slot = 0; slot < 5; ++slot) {
      Minute(slot, 50);
      WriteBytes(DayPeakPath(root, kLogger, slot).text, "slot " + std::to_string(slot));
    }
    Minute(3, 200);
    for (const auto& [slot, minute] : {std::pair{1, 5}, std::pair{3, 50}, std::pair{3, 200},
                                       std::pair{4, 7}}) {
      EventRecord r;
      r.utc = 133'000'000'000'000'000ULL + static_cast<uint64_t>(slot) * 10'000'000;
      r.local = "2022-06-18T10:00:00.0+00:00";
      r.minuteIndex = static_cast<uint32_t>(slot) * kMinutesPerDay + minute;
      r.kind = EventKind::kClipping;
      ASSERT_TRUE(AppendEvent(root, kLogger, r));
    }
    ASSERT_TRUE(PublishPosition(root, kLogger, 3 * kMinutesPerDay + kLiveMinuteOfDay));
  }
  void Minute(int slot, uint32_t minuteOfDay) {
    const int hour = static_cast<int>(minuteOfDay / 60), minute = static_cast<int>(minuteOfDay % 60);
    MakeMinuteDirectories(root, kLogger, slot, hour, false);
    ReplaceMinuteFile(root, kLogger, slot, hour, minute);
  }
  bool HasMinute(int slot, uint32_t minuteOfDay) const {
    return fs::exists(MinuteFilePath(root, kLogger, slot, static_cast<int>(minuteOfDay / 60),
                                     static_cast<int>(minuteOfDay % 60))
                          .Utf8());
  }
  std::map<std::string, std::string> DayPeakFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(LoggerTreePath(root, kLogger).text)) {
      if (entry.path().extension() == ".pkd") {
        files[entry.path().filename().string()] = ReadBytes(entry.path().string());
      }
    }
    return files;
  }
  std::vector<uint32_t> EventMinutes() const {
    std::vector<uint32_t> minutes;
    for (const EventRecord& r : ReadEvents(root, kLogger)) minutes.push_back(r.minuteIndex);
    return minutes;
  }

  testsupport::TemporaryDirectory dir;
  const std::string& root = dir.Path();
};

TEST_F(RingLengthTest, TheSameLengthOrANewTreeRecordsAsItIs) {
  const RingSettlement same = SettleRingLength(root, kLogger, 5, "velmora2.conf:3", false);
  EXPECT_TRUE(same.ok) << same.error;
  EXPECT_EQ(same.days, 5);
  const RingSettlement fresh = SettleRingLength(root, 3, 90, "velmora2.conf:7", false);
  EXPECT_TRUE(fresh.ok) << fresh.error;
  EXPECT_EQ(fresh.days, 90);
  // A tree recorded before trees said their length is a 42-day ring.
  fs::remove(RingDaysPath(root, kLogger).text);
  const RingSettlement old = SettleRingLength(root, kLogger, 42, "velmora2.conf", false);
  EXPECT_TRUE(old.ok) << old.error;
  EXPECT_FALSE(SettleRingLength(root, kLogger, 5, "velmora2.conf:3", false).ok)
      << "its audio lies in a 42-day ring, whatever the setting says now";
}

TEST_F(RingLengthTest, AChangedLengthIsRefusedAndNothingIsTouched) {
  const RingSettlement refused = SettleRingLength(root, kLogger, 8, "velmora2.conf:3", false);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("has 5 days, but ring_days (velmora2.conf:3) asks for 8"),
            std::string::npos)
      << refused.error;
  EXPECT_NE(refused.error.find("--convert-ring` once (it keeps the audio)"), std::string::npos);
  EXPECT_EQ(RingDaysOf(root, kLogger), 5);
  EXPECT_TRUE(HasMinute(3, 200));
  EXPECT_EQ(DayPeakFiles().size(), 5u);
}

TEST_F(RingLengthTest, ConversionKeepsTheNewestDaysInRingOrderEndingAtTheLiveMinute) {
  struct Case {
    int to;
    std::map<std::string, std::string> dayPeaks;  // new day slot's peak file: the old slot's
    std::vector<uint32_t> events;                 // their minutes in the new ring
  };
  const uint32_t day = kMinutesPerDay;
  const Case cases[] = {
      // Shorter: slots 1, 2, 3 kept as 0, 1, 2; 4 and 0 (older than three days) deleted.
      {3, {{"0.pkd", "slot 1"}, {"1.pkd", "slot 2"}, {"2.pkd", "slot 3"}}, {0 * day + 5, 2 * day + 50}},
      // Longer: every slot kept, the live one last of them; slots 5 to 7 come after it.
      {8,
       {{"0.pkd", "slot 4"}, {"1.pkd", "slot 0"}, {"2.pkd", "slot 1"}, {"3.pkd", "slot 2"},
        {"4.pkd", "slot 3"}},
       {2 * day + 5, 4 * day + 50, 0 * day + 7}},
  };
  for (const Case& c : cases) {
    fs::remove_all(root + "/logger2");
    SetUp();
    SCOPED_TRACE("to " + std::to_string(c.to) + " days");
    const RingSettlement converted = SettleRingLength(root, kLogger, c.to, "velmora2.conf:3", true);
    ASSERT_TRUE(converted.ok) << converted.error;
    EXPECT_EQ(converted.days, c.to);
    EXPECT_EQ(RingDaysOf(root, kLogger), c.to);
    EXPECT_EQ(DayPeakFiles(), c.dayPeaks);
    const int live = std::min(c.to, 5) - 1;
    EXPECT_EQ(ReadPosition(root, kLogger), static_cast<uint32_t>(live) * day + kLiveMinuteOfDay);
    EXPECT_TRUE(HasMinute(live, 50));
    EXPECT_FALSE(HasMinute(live, 200)) << "the lap before, after the live minute, is gone";
    EXPECT_EQ(EventMinutes(), c.events);
    EXPECT_FALSE(fs::exists(std::string(RingDaysPath(root, kLogger).text) + ".converting"));
    for (const auto& entry : fs::directory_iterator(LoggerTreePath(root, kLogger).text)) {
      EXPECT_EQ(entry.path().filename().string().find("converting"), std::string::npos)
          << entry.path();
    }
  }
}

TEST_F(RingLengthTest, AConversionCutShortIsCompletedAtTheNextStart) {
  // The plan was written and its first step done (the lap before deleted, the events file
  // rewritten beside the old one), then the power went.
  WriteBytes(std::string(RingDaysPath(root, kLogger).text) + ".converting",
             "5\n3\n" + std::to_string(3 * kMinutesPerDay + kLiveMinuteOfDay) + "\n0\n");
  const RingSettlement settled = SettleRingLength(root, kLogger, 3, "velmora2.conf:3", false);
  ASSERT_TRUE(settled.ok) << settled.error;
  EXPECT_EQ(RingDaysOf(root, kLogger), 3);
  EXPECT_EQ(DayPeakFiles(), (std::map<std::string, std::string>{
                                {"0.pkd", "slot 1"}, {"1.pkd", "slot 2"}, {"2.pkd", "slot 3"}}));
  EXPECT_EQ(ReadPosition(root, kLogger), 2 * kMinutesPerDay + kLiveMinuteOfDay);
}

TEST_F(RingLengthTest, AConvertedLoggersHashChainIsPutAsideWhole) {
  WriteBytes(ChainPath(root, kLogger).text, "the old ring's chain\n");
  const RingSettlement converted = SettleRingLength(root, kLogger, 3, "velmora2.conf:3", true);
  ASSERT_TRUE(converted.ok) << converted.error;
  EXPECT_FALSE(fs::exists(ChainPath(root, kLogger).text)) << "a new chain begins";
  EXPECT_EQ(ReadBytes(std::string(ChainPath(root, kLogger).text) + ".ring-of-5-days-" +
                      std::to_string(3 * kMinutesPerDay + kLiveMinuteOfDay)),
            "the old ring's chain\n");
}

}  // namespace
