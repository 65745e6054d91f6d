/*
 * Checks how a minute's number becomes a place in the archive, and how positions, ring lengths and
 * minute files are kept on disk there. The plain tests need no files: they cover index arithmetic,
 * path building with its cut at 260 characters, and logger names. The fixture tests work in a
 * temporary root, and often compare raw bytes or directory entries as well as what the reading
 * functions return. Order matters in them: a logger's directory has to exist before its ring
 * length can be recorded, and the minute directories before a minute file can be made.
 */
#include "archive/ArchiveLayout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/Configuration.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "platform/Registry.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace archive;
using testsupport::ReadBytes;
using testsupport::WriteBytes;
namespace fs = std::filesystem;

// An index counts minutes from slot 0, 00:00, as (slot * 24 + hour) * 60 + minute. So 5167 is 3 *
// 1440 + 14 * 60 + 7, which is slot 3, 14:07.
TEST(ArchiveLayoutTest, MinuteIndexArithmetic) {
  struct Case {
    uint32_t index;
    int daySlot, hour, minute;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {60479, 41, 23, 59},
      {1500, 1, 1, 0},
      {5167, 3, 14, 7},
      {60480, 42, 0, 0},  // beyond the ring: decoded unchanged, the recorder reduces it
  };
  for (const auto& c : cases) {
    const MinutePosition p = DecodeMinuteIndex(c.index);
    EXPECT_EQ(p.daySlot, c.daySlot) << "index " << c.index;
    EXPECT_EQ(p.hour, c.hour) << "index " << c.index;
    EXPECT_EQ(p.minute, c.minute) << "index " << c.index;
    // Encoding must undo decoding for slot 42 too, so neither direction may wrap at the ring's
    // end.
    EXPECT_EQ(EncodeMinuteIndex(c.daySlot, c.hour, c.minute), c.index) << "index " << c.index;
  }
  // 42 days of 1440 minutes; the last valid index is therefore 60479.
  EXPECT_EQ(kRingMinutes, 60480u);
}

// The longest suffixes here have 19 characters, so a root of 241 gives exactly 260 and still fits.
// With a root of 250 just the logger and day slot directories fit, at 258 and 260; every longer
// path is cut.
TEST(ArchiveLayoutTest, PathsOfMinute7OfHour14OfDaySlot3AndTheirCut) {
  // The same tree under a short root, a root where the longest paths just fit, and one so long
  // that they are cut at 260 characters.
  for (const std::string& root : {std::string("/srv/log"), std::string(241, 'r'), std::string(250, 'r')}) {
    // The two path types hold their text differently; both are reduced to a pair of UTF-8 text and
    // status, so that one loop can check them all.
    const auto narrow = [](const NarrowPath& p) { return std::pair{std::string(p.text), p.status}; };
    const auto wide = [](const WidePath& p) { return std::pair{p.Utf8(), p.status}; };
    const std::pair<const char*, std::pair<std::string, HRESULT>> made[] = {
        {"/logger1", narrow(LoggerTreePath(root, 1))},
        {"/logger1/3", narrow(DaySlotPath(root, 1, 3))},
        {"/logger1/3/14", narrow(HourPath(root, 1, 3, 14))},
        {"/logger1/3/14/7.wma", wide(MinuteFilePath(root, 1, 3, 14, 7))},
        {"/logger1/3/14/7.tmp", wide(TemporaryPath(root, 1, 3, 14, 7))},
        {"/logger1/3/14/7.pkm", narrow(MinutePeakPath(root, 1, 3, 14, 7))},
        {"/logger1/3/14/0.pkt", narrow(TenMinutePeakPath(root, 1, 3, 14, 7 / 10))},
        {"/logger1/3/14.pkh", narrow(HourPeakPath(root, 1, 3, 14))},
        {"/logger1/3.pkd", narrow(DayPeakPath(root, 1, 3))},
    };
    for (const auto& [suffix, result] : made) {
      const std::string full = root + suffix;
      // The limit counts characters without a terminator: 260 is whole with S_OK, and 261 loses
      // its last character and reports the insufficient buffer.
      const bool fits = full.size() <= 260;
      EXPECT_EQ(result.first, fits ? full : full.substr(0, 260))
          << suffix << " under a root of " << root.size() << " characters";
      EXPECT_EQ(result.second, fits ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER)
          << suffix << " under a root of " << root.size() << " characters";
    }
  }
}

// Googletest builds a new fixture for each test, so no test sees another's archive. The member
// order is needed: root refers to the path held by dir, which must be constructed first.
class ArchiveTreeTest : public ::testing::Test {
 protected:
  testsupport::TemporaryDirectory dir;
  const std::string& root = dir.Path();
  // The registry key of logger 1 as a file: key and value names become lower-case path parts under
  // root/registry.
  std::string ValueFile() const {
    return root + "/registry/hkey_local_machine/software/corvanta/velmora2/position1/currentposition";
  }
};

TEST_F(ArchiveTreeTest, PositionKeyIsCreatedOnceWithZero) {
  EXPECT_EQ(ReadPosition(root, 1), 0u) << "missing key reads as minute 0";
  EnsurePositionKey(root);
  // A missing key also reads as 0, so only the bytes on disk show that the key was really created.
  EXPECT_EQ(ReadBytes(ValueFile()), std::string(4, '\0'));
  ASSERT_TRUE(PublishPosition(root, 1, 1500));
  EnsurePositionKey(root);
  EXPECT_EQ(ReadPosition(root, 1), 1500u) << "an existing position must be left alone";
  // 1500 is 0x05DC, stored as four bytes with the lowest first. The explicit length keeps the zero
  // bytes, at which a plain literal would end.
  EXPECT_EQ(ReadBytes(ValueFile()), std::string("\xDC\x05\0\0", 4));
  EXPECT_EQ(ReadPosition(root, 2), 0u) << "logger 2 has no key";
}

TEST_F(ArchiveTreeTest, PublishCreatesAMissingKeyAndUnreadableValuesReadAsZero) {
  ASSERT_TRUE(PublishPosition(root, 1, 60479));
  EXPECT_EQ(ReadPosition(root, 1), 60479u);
  // 70000 lies past the 42-day ring's last index, 60479, and must come back without being reduced.
  ASSERT_TRUE(PublishPosition(root, 1, 70000));
  EXPECT_EQ(ReadPosition(root, 1), 70000u) << "the value is returned as stored";
  WriteBytes(ValueFile(), "\x01\x02\x03");
  EXPECT_EQ(ReadPosition(root, 1), 0u) << "a 3-byte value cannot be read";
  fs::remove(ValueFile());
  // A directory under the value's own name stands in the way of the new file, which forces the
  // publish to fail.
  fs::create_directory(ValueFile());
  EXPECT_FALSE(PublishPosition(root, 1, 5)) << "a value that cannot be replaced is a failure";
}

TEST_F(ArchiveTreeTest, ReaderNeverSeesATornOrMissingPosition) {
  // Every published value has four equal bytes, so a torn read would show mixed bytes, and a
  // missing value would read as 0.
  ASSERT_TRUE(PublishPosition(root, 1, 0x01010101));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const uint32_t v = ReadPosition(root, 1);
      const uint32_t b = v & 0xFF;
      // Multiplying the low byte by 0x01010101 repeats it in all four places, so a value mixed
      // from two publishes differs from the product: 0x02020303 gives 0x03030303.
      if (b == 0 || v != b * 0x01010101u) bad.store(static_cast<int>(v));
      reads.fetch_add(1);
    }
  });
  for (uint32_t k = 0; k < 300; ++k) {
    // The repeated byte runs from 2 to 251 and then starts again at 2, so it fits in one byte and
    // is never 0.
    EXPECT_TRUE(PublishPosition(root, 1, (2 + k % 250) * 0x01010101u));
  }
  // The reader loops until it sees this flag, so it must be set before the join or the join would
  // never return.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "reader saw 0x" << std::hex << bad.load();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(ValueFile()).parent_path()), {}), 1)
      << "no temporary file may be left beside the value";
}

// The last argument permits making the logger's own directory. With false, day and hour
// directories are made only under a logger directory that exists, and a repeated call does no
// harm.
TEST_F(ArchiveTreeTest, MinuteDirectoriesOneLevelAtATime) {
  MakeMinuteDirectories(root, 1, 3, 14, false);
  EXPECT_FALSE(fs::exists(root + "/logger1")) << "without the logger tree nothing can be made";
  MakeMinuteDirectories(root, 1, 3, 14, true);
  EXPECT_TRUE(fs::is_directory(root + "/logger1/3/14"));
  MakeMinuteDirectories(root, 1, 4, 0, false);
  MakeMinuteDirectories(root, 1, 4, 0, false);
  EXPECT_TRUE(fs::is_directory(root + "/logger1/4/0"));
}

TEST_F(ArchiveTreeTest, ReplaceMinuteFileLeavesAnEmptyStampedFile) {
  struct Case {
    const char* what;
    bool oldMinute;
    bool staleTemporary;
  };
  const Case cases[] = {
      {"no previous file", false, false},
      {"old minute file", true, false},
      {"stale temporary", false, true},
      {"old minute file and stale temporary", true, true},
  };
  MakeMinuteDirectories(root, 1, 3, 14, true);
  const std::string minute = root + "/logger1/3/14/7.wma";
  const std::string temporary = root + "/logger1/3/14/7.tmp";
  // The cases share one directory and run in order, so the empty file left by one is still there
  // for the next. Only the first case starts without a minute file.
  for (const auto& c : cases) {
    if (c.oldMinute) WriteBytes(minute, "old minute");
    if (c.staleTemporary) WriteBytes(temporary, "stale");
    // Clock readings on both sides of the call bracket the creation stamp. The bounds are
    // inclusive because the clock may not advance between them.
    const platform::FILETIME before = platform::GetSystemTimeAsFileTime();
    const WidePath path = ReplaceMinuteFile(root, 1, 3, 14, 7);
    const platform::FILETIME after = platform::GetSystemTimeAsFileTime();
    EXPECT_EQ(path.Utf8(), minute) << c.what;
    ASSERT_TRUE(fs::exists(minute)) << c.what;
    EXPECT_EQ(fs::file_size(minute), 0u) << c.what;
    EXPECT_FALSE(fs::exists(temporary)) << c.what;
    const auto stamp = platform::ReadCreationTime(minute);
    ASSERT_TRUE(stamp) << c.what;
    EXPECT_GE(*stamp, before) << c.what;
    EXPECT_LE(*stamp, after) << c.what;
  }
}

// The path is built from the numbers alone, so a caller gets it even when no file could be made
// and cannot take it as proof of one.
TEST_F(ArchiveTreeTest, ReplaceMinuteFileWithoutDirectoryStillReturnsThePath) {
  const WidePath path = ReplaceMinuteFile(root, 1, 5, 6, 7);
  EXPECT_EQ(path.Utf8(), root + "/logger1/5/6/7.wma");
  EXPECT_FALSE(fs::exists(path.Utf8()));
}

TEST_F(ArchiveTreeTest, LongRootRecordsIntoTheCutPath) {
  // A root whose minute path is 262 characters: the file is made under the cut name "7.w".
  const std::string longRoot = root + "/" + std::string(262 - root.size() - 1 - 19, 'a');
  // longRoot has 262 - 19 = 243 characters whatever the temporary root's length. The hour
  // directory ends at 256 and is whole; the minute path loses its last two characters to reach
  // 260.
  fs::create_directory(longRoot);
  MakeMinuteDirectories(longRoot, 1, 3, 14, true);
  const WidePath path = ReplaceMinuteFile(longRoot, 1, 3, 14, 7);
  EXPECT_EQ(path.status, STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(path.Utf8(), longRoot + "/logger1/3/14/7.w");
  EXPECT_TRUE(fs::exists(longRoot + "/logger1/3/14/7.w"));
  EXPECT_TRUE(platform::ReadCreationTime(path.Utf8()));
}

}  // namespace

// ---- Loggers beside logger 1 -----------------------------------------------------------------

TEST_F(ArchiveTreeTest, RingDaysRecordReadsBackAndEveryDamageIsTheDefaultRing) {
  EXPECT_EQ(ReadRingDays(root, 2).state, RingDaysRecord::State::kMissing);
  EXPECT_EQ(RingDaysOf(root, 2), kRingDays) << "a tree that records no length is a 42-day ring";
  EXPECT_EQ(RingMinutesOf(root, 2), kRingMinutes);
  fs::create_directory(root + "/logger2");
  ASSERT_TRUE(RecordRingDays(root, 2, 90));
  EXPECT_EQ(ReadBytes(root + "/logger2/ring_days"), "90\n");
  EXPECT_EQ(RingDaysOf(root, 2), 90);
  EXPECT_EQ(RingMinutesOf(root, 2), 90u * 1440u);
  EXPECT_EQ(RingDaysOf(root, 1), kRingDays) << "each tree has its own record";
  EXPECT_EQ(std::distance(fs::directory_iterator(root + "/logger2"), {}), 1)
      << "no temporary file may be left beside the record";

  // The record must be a bare number from 1 to 366 followed by one newline. Here the newline is
  // missing, the number is out of range, or there is text, a second line or a leading space; each
  // falls back to 42 days.
  const char* damaged[] = {"", "90", "0\n", "367\n", "-5\n", "90 days\n", "9\n9\n", " 9\n"};
  for (const char* text : damaged) {
    WriteBytes(root + "/logger2/ring_days", text);
    const RingDaysRecord record = ReadRingDays(root, 2);
    EXPECT_EQ(record.state, RingDaysRecord::State::kDamaged) << '"' << text << '"';
    EXPECT_FALSE(record.problem.empty()) << '"' << text << '"';
    EXPECT_EQ(RingDaysOf(root, 2), kRingDays) << '"' << text << '"';
  }
  for (const auto& [text, days] : {std::pair{"1\n", 1}, std::pair{"366\n", 366}}) {
    WriteBytes(root + "/logger2/ring_days", text);
    EXPECT_EQ(RingDaysOf(root, 2), days) << "the ends of the range are lengths";
  }
  // Recording a length does not create the logger's directory; it fails without one.
  EXPECT_FALSE(RecordRingDays(root, 3, 42)) << "logger 3 has no tree to record it in";
}

TEST_F(ArchiveTreeTest, PositionReadFromMinuteFilesUsesTheLoggersOwnRing) {
  // A 60-day ring whose store is gone: the newest minute lies beyond a 42-day ring's end.
  fs::create_directory(root + "/logger2");
  ASSERT_TRUE(RecordRingDays(root, 2, 60));
  // 72007 decodes to slot 50, 00:07, while a 42-day ring ends at index 60479. The minute is found
  // only if the search uses the recorded 60 days.
  const uint32_t beyond42 = 50 * 1440 + 7;
  const MinutePosition p = DecodeMinuteIndex(beyond42);
  MakeMinuteDirectories(root, 2, p.daySlot, p.hour, false);
  ReplaceMinuteFile(root, 2, p.daySlot, p.hour, p.minute);
  // No position was published for logger 2, so it is derived from the files: the result is the
  // minute after the newest one, 72008.
  EXPECT_EQ(ReadPosition(root, 2), beyond42 + 1);
  EXPECT_EQ(MinuteFilePath(root, 2, 59, 23, 59).Utf8(), root + "/logger2/59/23/59.wma")
      << "the last slot of the longer ring has its path";
}

// Logger 1 has the plain socket and lock names and logger 3 has "@3" in them, whereas the registry
// keys are numbered for logger 1 as well.
TEST_F(ArchiveTreeTest, EachLoggerHasItsOwnPositionKeySocketAndLock) {
  EXPECT_STREQ(PositionKeyPath(1).text, "Software\\Corvanta\\Velmora2\\Position1");
  EXPECT_STREQ(PositionKeyPath(8).text, "Software\\Corvanta\\Velmora2\\Position8");
  EXPECT_EQ(RecorderSocketPath(root, 1), root + "/Velmora2.sock");
  EXPECT_EQ(RecorderLockPath(root, 1), root + "/Velcap2.lock");
  EXPECT_EQ(RecorderSocketPath(root, 3), root + "/Velmora2@3.sock");
  EXPECT_EQ(RecorderLockPath(root, 3), root + "/Velcap2@3.lock");

  EnsurePositionKey(root, 3);
  // Logger 1 gets a non-zero position first, so a key shared by mistake would show up as 1500 when
  // logger 3 is read.
  ASSERT_TRUE(PublishPosition(root, 1, 1500));
  EXPECT_EQ(ReadPosition(root, 3), 0u) << "logger 3's new key holds minute 0";
  ASSERT_TRUE(PublishPosition(root, 3, 77));
  EnsurePositionKey(root, 3);
  EXPECT_EQ(ReadPosition(root, 3), 77u) << "an existing position must be left alone";
  EXPECT_EQ(ReadPosition(root, 1), 1500u);
  EXPECT_EQ(ReadBytes(root + "/registry/hkey_local_machine/software/corvanta/velmora2/position3/"
                             "currentposition"),
            std::string("\x4D\0\0\0", 4));
}

// A name above the first section belongs to logger 1 alone. A logger without a name of its own is
// called "Logger N", as is logger 1 when the configuration is empty.
TEST(LoggerNameTest, TheNameKeyOrLoggerN) {
  platform::Configuration config;
  std::string error;
  ASSERT_TRUE(platform::Configuration::Parse("name = On air\n[logger 2]\ndevice = hw:2\n"
                                             "[logger 3]\nname = Off-air receiver\n",
                                             "velmora2.conf", &config, &error))
      << error;
  EXPECT_EQ(LoggerName(config.ForLogger(1), 1), "On air");
  EXPECT_EQ(LoggerName(config.ForLogger(2), 2), "Logger 2") << "the top's name is logger 1's";
  EXPECT_EQ(LoggerName(config.ForLogger(3), 3), "Off-air receiver");
  EXPECT_EQ(LoggerName(platform::Configuration(), 1), "Logger 1");
}
