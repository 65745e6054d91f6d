// Where recording goes on, and which minute is live, when the position store cannot be read or
// lags behind the minute files: the archive's own minute files and their stamps decide, never
// minute 0 of a ring that holds recordings.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "platform/FileStamp.h"
#include "platform/Registry.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace archive;
namespace fs = std::filesystem;

// 2026-12-18 12:00 UTC, as a FILETIME; minute files are stamped a minute apart from it.
constexpr platform::FILETIME kNoon = 134'105'328'000'000'000ULL;
constexpr platform::FILETIME kMinuteUnits = archive::kSecondsPerMinute * platform::kUnitsPerSecond;

class PositionRecoveryTest : public ::testing::Test {
 protected:
  // A minute file for minute index m, stamped at the given minute after noon (negative: a
  // previous lap, long before).
  void MinuteFile(uint32_t m, int64_t stampMinute) {
    const MinutePosition p = DecodeMinuteIndex(m);
    fs::create_directories(HourPath(root, 1, p.daySlot, p.hour).text);
    const std::string path = MinuteFilePath(root, 1, p.daySlot, p.hour, p.minute).Utf8();
    std::ofstream(path) << "x";
    ASSERT_TRUE(platform::SetCreationTime(path, kNoon + stampMinute * static_cast<int64_t>(kMinuteUnits)));
  }
  // Minutes first..last recorded one after another; the minute after them is an older lap's.
  void Recorded(uint32_t first, uint32_t last) {
    for (uint32_t m = first; m <= last; ++m) MinuteFile(m % kRingMinutes, m - first);
    MinuteFile((last + 1) % kRingMinutes, -100'000);
  }
  std::string ValueFile() const {
    return platform::registry::KeyDirectory(root, platform::registry::kLocalMachine,
                                            kPositionKeyLogger1) + "/currentposition";
  }
  void Store(const std::string& bytes) {
    fs::create_directories(fs::path(ValueFile()).parent_path());
    std::ofstream(ValueFile(), std::ios::binary) << bytes;
  }

  testsupport::TemporaryDirectory dir;
  const std::string& root = dir.Path();
};

TEST_F(PositionRecoveryTest, AStoreThatCannotBeReadIsRecoveredFromTheNewestMinuteFile) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* problem;
  };
  const Case cases[] = {
      {"3-byte value", [&] { Store("\x01\x02\x03"); }, "is 3 bytes long instead of 4"},
      {"garbage", [&] { Store("garbage!!"); }, "is 9 bytes long instead of 4"},
      {"directory", [&] { fs::create_directories(ValueFile()); }, "is not a file"},
      {"value missing", [&] { fs::create_directories(fs::path(ValueFile()).parent_path()); },
       "is missing"},
      {"whole store missing", [] {}, "is missing"},
  };
  for (const Case& c : cases) {
    fs::remove_all(fs::path(root) / "registry");
    fs::remove_all(fs::path(root) / "logger1");
    // A full ring whose newest minute lies in its middle: day slot 20, 13:37 (index 30,037).
    Recorded(30'037 - 500, 30'037);
    c.damage();
    const ResumePoint point = FindResumePoint(root, 1, kRingMinutes);
    EXPECT_EQ(point.minuteIndex, 30'038u) << c.what;
    EXPECT_TRUE(point.fromMinuteFiles) << c.what;
    EXPECT_EQ(point.storeProblem, c.problem) << c.what;
    EXPECT_EQ(ReadPosition(root, 1), 30'038u) << c.what;
  }
}

TEST_F(PositionRecoveryTest, NewestMinuteAcrossTheRingsEnd) {
  Recorded(kRingMinutes - 30, kRingMinutes + 9);  // 60,450 .. 60,479, then 0 .. 9
  Store("bad");
  EXPECT_EQ(NewestMinuteFile(root, 1, kRingMinutes), 9u);
  EXPECT_EQ(FindResumePoint(root, 1, kRingMinutes).minuteIndex, 10u);
}

TEST_F(PositionRecoveryTest, ANewArchiveStartsAtMinuteZeroAndSaysSoOnlyForADamagedStore) {
  ResumePoint point = FindResumePoint(root, 1, kRingMinutes);
  EXPECT_EQ(point.minuteIndex, 0u);
  EXPECT_EQ(point.storeProblem, "") << "a new archive has no store yet: nothing to report";
  Store("xy");
  point = FindResumePoint(root, 1, kRingMinutes);
  EXPECT_EQ(point.minuteIndex, 0u);
  EXPECT_EQ(point.storeProblem, "is 2 bytes long instead of 4");
  EXPECT_FALSE(point.fromMinuteFiles);
}

TEST_F(PositionRecoveryTest, AReadableStoreIsFollowedOnlyWhereNewerMinuteFilesShowItLagged) {
  struct Case {
    const char* what;
    uint32_t stored;
    uint32_t resume;
    bool fromFiles;
  };
  // Minutes 1000..1010 recorded in order; minute 1011 is a previous lap's.
  const Case cases[] = {
      // The recorder was killed while recording minute 1010: it records 1010 again.
      {"store names the newest minute", 1010, 1010, false},
      // A clean stop deletes the unfinished minute; the store names it.
      {"store names the deleted unfinished minute", 1011, 1011, false},
      // The store could not be written since minute 1003 (full disk, directory in its place).
      {"store lags behind", 1003, 1011, true},
      {"store beyond the ring is reduced", 1010 + kRingMinutes, 1010, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(fs::path(root) / "logger1");
    Recorded(1000, 1010);
    if (c.stored == 1011) fs::remove(MinuteFilePath(root, 1, 0, 16, 51).Utf8());
    ASSERT_TRUE(PublishPosition(root, 1, c.stored));
    const ResumePoint point = FindResumePoint(root, 1, kRingMinutes);
    EXPECT_EQ(point.minuteIndex, c.resume) << c.what;
    EXPECT_EQ(point.fromMinuteFiles, c.fromFiles) << c.what;
    EXPECT_EQ(point.storeProblem, "") << c.what;
  }
}

TEST_F(PositionRecoveryTest, TheViewersLiveMinuteFollowsTheFilesWhenTheStoreLagsOrFails) {
  LiveMinuteWatch watch(root, 1, kRingMinutes);
  EXPECT_FALSE(watch.Poll().has_value()) << "nothing tells yet";

  Recorded(200, 205);
  ASSERT_TRUE(PublishPosition(root, 1, 205));
  EXPECT_EQ(watch.Poll(), 205u) << "a store that keeps up";

  ASSERT_TRUE(PublishPosition(root, 1, 202));
  EXPECT_EQ(watch.Poll(), 205u) << "the store could not be written since minute 202";

  fs::remove(ValueFile());
  fs::create_directories(ValueFile());
  EXPECT_EQ(watch.Poll(), 205u) << "a directory in the store's place";
  MinuteFile(206, 6);  // the recorder goes on: the next minute file appears
  EXPECT_EQ(watch.Poll(), 206u) << "the next minute file is seen at the next poll";
}

TEST_F(PositionRecoveryTest, AFullDiskDoesNotStopThePositionFromAdvancing) {
  // The archive on a small file system of its own, filled to the last block.
  const std::string small = root + "/small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "needs a tmpfs mount (root)";
  }
  ASSERT_TRUE(PublishPosition(small, 1, 5));
  {
    std::ofstream filler(small + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  int error = 0;
  const bool stored = PublishPosition(small, 1, 6, &error);
  const std::optional<uint32_t> read = platform::registry::QueryDword(
      small, platform::registry::kLocalMachine, kPositionKeyLogger1, kPositionValue);
  umount2(small.c_str(), MNT_DETACH);
  EXPECT_TRUE(stored) << "error " << error;
  EXPECT_EQ(read, 6u) << "the value did not advance on the full disk";
}

}  // namespace
