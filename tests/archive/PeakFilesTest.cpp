/*
 * Checks how seconds of 16-bit sound become peak entries, how the writer lays these out in four
 * files of different coarseness, and how readers find them again. A full file has 600 entries of 4
 * bytes: the minute file takes ten entries a second, the ten-minute file one, the hour file one
 * every 6 seconds and the day file one every 144. The writer tests make the directories first,
 * open at start-up or at a minute boundary, write seconds numbered from the start of the hour, and
 * close before measuring what was written. Marked entries tell which second and tenth each stored
 * entry came from.
 */
#include "archive/PeakFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "tests/support/TemporaryDirectory.h"

namespace archive {

// A failed comparison shows the entries' four values.
void PrintTo(const PeakEntry& e, std::ostream* os) {
  *os << "{max1 " << int{e.max1} << ", min1 " << int{e.min1} << ", max2 " << int{e.max2}
      << ", min2 " << int{e.min2} << "}";
}

}  // namespace archive

namespace {

using namespace archive;
using testsupport::ReadBytes;
using testsupport::WriteBytes;
namespace fs = std::filesystem;

// An entry's four bytes as they lie in a file. The length is given because entries often contain
// zero bytes.
std::string EntryBytes(const PeakEntry& e) { return std::string(reinterpret_cast<const char*>(&e), 4); }

TEST(PeakEntriesTest, TenthEntriesOfConstantSeconds) {
  struct Case {
    int16_t sample;
    int8_t max, min;
  };
  // An entry keeps the sample divided by 256 and rounded down: 1000 gives 3 and -1000 gives -4.
  // Thus 255 still reads as 0 while -1 already reads as -1. Both pairs of an entry get the same
  // values.
  const Case cases[] = {
      {1000, 3, 3},   {-1000, -4, -4},  {0, 0, 0},          {255, 0, 0},
      {-1, -1, -1},   {32767, 127, 127}, {-32768, -128, -128},
  };
  for (const auto& c : cases) {
    // The function takes a bare pointer, so the buffer must hold a whole second.
    const std::vector<int16_t> second(kSamplesPerSecond, c.sample);
    const TenthEntries entries = ComputeTenthEntries(second.data());
    for (int k = 0; k < kTenthsPerSecond; ++k) {
      EXPECT_EQ(entries[k], (PeakEntry{c.max, c.min, c.max, c.min}))
          << "sample " << c.sample << ", tenth " << k;
    }
  }
}

TEST(PeakEntriesTest, TenthLevelsKeepTheFullResolutionTheEntriesCut) {
  struct Case {
    int16_t sample;
    int16_t max, min;
  };
  // A constant tenth, full scale included, has max == min (the dead-air watch's held level).
  const Case cases[] = {{103, 103, 103}, {-104, -104, -104}, {32767, 32767, 32767},
                        {-32768, -32768, -32768}, {0, 0, 0}};
  for (const auto& c : cases) {
    const std::vector<int16_t> second(kSamplesPerSecond, c.sample);
    const TenthLevels levels = ComputeTenthLevels(second.data());
    EXPECT_EQ(levels[9].max, c.max) << "sample " << c.sample;
    EXPECT_EQ(levels[9].min, c.min) << "sample " << c.sample;
    // Entries made from the levels must equal those made straight from the samples; 103, for one,
    // stays 103 as a level and becomes 0 in both entries.
    EXPECT_EQ(TenthEntriesOf(levels)[9], ComputeTenthEntries(second.data())[9]);
  }
  // Tenth 3 covers samples 13,230 to 17,639. The two odd values lie inside it, at 13,247 and
  // 17,230, and the constant 5 elsewhere would show them leaking into tenth 2 or 4.
  std::vector<int16_t> second(kSamplesPerSecond, 5);
  second[4410 * 3 + 17] = -90;
  second[4410 * 3 + 4000] = 101;
  const TenthLevels levels = ComputeTenthLevels(second.data());
  EXPECT_EQ(levels[3].max, 101);
  EXPECT_EQ(levels[3].min, -90);
  EXPECT_EQ(levels[2].max, 5) << "nothing carries over between tenths";
  EXPECT_EQ(levels[4].min, 5);
}

TEST(PeakEntriesTest, EachTenthHasItsOwnMaximumAndMinimum) {
  std::vector<int16_t> second(kSamplesPerSecond, 0);
  for (int k = 0; k < 9; ++k) {
    // Loud first nine tenths, a peak at each end of its own tenth; the last tenth is silent.
    second[k * kSamplesPerTenth] = static_cast<int16_t>(256 * (k + 1));
    // The last sample of one tenth lies next to the first of the following one, so a range wrong
    // by one sample would put a peak into the neighbour's entry. Multiples of 256 come out exact
    // with either sign: tenth 8 has 2304 and -2304, which give 9 and -9.
    second[k * kSamplesPerTenth + kSamplesPerTenth - 1] = static_cast<int16_t>(-256 * (k + 1));
  }
  const TenthEntries entries = ComputeTenthEntries(second.data());
  for (int k = 0; k < 9; ++k) {
    const auto m = static_cast<int8_t>(k + 1);
    EXPECT_EQ(entries[k], (PeakEntry{m, static_cast<int8_t>(-m), m, static_cast<int8_t>(-m)}))
        << "tenth " << k;
  }
  EXPECT_EQ(entries[9], PeakEntry{}) << "the silent last tenth must be silent";
}

// A recognisable entry for second s and tenth k: bytes s low, s high, k, 0x5A.
PeakEntry Marker(int second, int tenth) {
  // Second 430 is 0x1AE, so its bytes are AE and 01. The last byte is not zero, so a marker can
  // never be mistaken for a zero-filled gap.
  return PeakEntry{static_cast<int8_t>(second & 0xFF), static_cast<int8_t>(second >> 8),
                   static_cast<int8_t>(tenth), 0x5A};
}

// Ten distinct entries for one second, which show not only the second a coarser file kept but also
// which tenth of it.
TenthEntries SecondMarkers(int second) {
  TenthEntries entries;
  for (int k = 0; k < kTenthsPerSecond; ++k) entries[k] = Marker(second, k);
  return entries;
}

class PeakFileWriterTest : public ::testing::Test {
 protected:
  // The order of these members matters: root is taken from dir, and the writer, declared last, is
  // destroyed before the directory its files lie in.
  testsupport::TemporaryDirectory dir;
  const std::string& root = dir.Path();
  PeakFileWriter writer;

  // The entry at index i of a peak file, or nothing beyond its end.
  std::string EntryAt(const std::string& path, int i) const {
    return ReadBytes(path).substr(static_cast<size_t>(i) * kEntryBytes, kEntryBytes);
  }
  static std::string Zeros(size_t n) { return std::string(n, '\0'); }
};

TEST_F(PeakFileWriterTest, StartUpInMidSpanWritesAtTheResumedMinutesEntries) {
  MakeMinuteDirectories(root, 1, 2, 3, true);
  // A full minute file from earlier is put in place to show that start-up empties it.
  WriteBytes(MinutePeakPath(root, 1, 2, 3, 7).text, std::string(2400, 'x'));
  writer.OpenAtStartUp(root, 1, 2, 3, 7);
  ASSERT_TRUE(writer.MinuteOpen() && writer.TenMinuteOpen() && writer.HourOpen() && writer.DayOpen());
  EXPECT_EQ(fs::file_size(MinutePeakPath(root, 1, 2, 3, 7).text), 0u) << "minute file not created anew";

  // Minute 7 begins at second 420 of the hour; the 35 seconds end with 454.
  for (int s = 420; s < 420 + 35; ++s) ASSERT_TRUE(writer.WriteSecond(SecondMarkers(s), s));
  writer.CloseAll();

  const std::string tenMinute = TenMinutePeakPath(root, 1, 2, 3, 0).text;
  const std::string hour = HourPeakPath(root, 1, 2, 3).text;
  const std::string day = DayPeakPath(root, 1, 2).text;
  EXPECT_EQ(fs::file_size(MinutePeakPath(root, 1, 2, 3, 7).text), 1400u) << "35 seconds, 40 bytes each";
  // One entry a second puts second 420 at 420 * 4 = 1680. The seconds before it were not written
  // and read as zeros.
  EXPECT_EQ(ReadBytes(tenMinute).substr(0, 1680), Zeros(1680)) << "gap before offset 1680";
  EXPECT_EQ(EntryAt(tenMinute, 1680 / 4), EntryBytes(Marker(420, 9)));
  EXPECT_EQ(fs::file_size(tenMinute), 1680u + 35 * 4);
  // Second 420 belongs to hour entry 420 / 6 = 70, at offset 280. The entry is written with its
  // last second, 70 * 6 + 5 = 425.
  EXPECT_EQ(ReadBytes(hour).substr(0, 280), Zeros(280)) << "gap before offset 280";
  EXPECT_EQ(EntryAt(hour, 280 / 4), EntryBytes(Marker(425, 9))) << "first hour entry at second 425";
  EXPECT_EQ(fs::file_size(hour), 280u + 5 * 4) << "seconds 425, 431, ..., 449";
  // 03:07 is second 11,220 of the day, and 11,220 / 144 gives entry 77, at offset 308. That entry
  // ends with second 11,231 of the day, which is second 431 of the hour.
  EXPECT_EQ(ReadBytes(day).substr(0, 308), Zeros(308)) << "gap before offset 308";
  EXPECT_EQ(ReadBytes(day).substr(308), EntryBytes(Marker(431, 9)))
      << "the only day entry of these seconds is entry 77, written at second 431";
}

// The readers' addresses (the viewer's peak blocks, the web server's peaks) find the entries the
// recorder wrote for an instant, at every level.
TEST_F(PeakFileWriterTest, EveryLevelsAddressFindsTheEntryWrittenForThatInstant) {
  MakeMinuteDirectories(root, 1, 2, 3, true);
  writer.OpenAtStartUp(root, 1, 2, 3, 7);
  for (int s = 420; s < 420 + 35; ++s) ASSERT_TRUE(writer.WriteSecond(SecondMarkers(s), s));
  writer.CloseAll();

  // Minutes are counted through the day slots from slot 0, which makes this one 2880 + 187 = 3067.
  const uint32_t minute = 2 * 1440 + 3 * 60 + 7;  // day slot 2, 03:07
  // The instant is 10.3 seconds into the minute, so second 430 of the hour, tenth 3.
  const platform::FILETIME offset = 10 * platform::kUnitsPerSecond + 3 * platform::kUnitsPerTenth;
  struct Case {
    PeakLevel level;
    PeakEntryAddress address;
    PeakEntry written;  // second of the hour 430, its tenth 3; coarser levels keep a last tenth
  };
  // Blocks are 3067 divided down: 306 for ten minutes and 51 for the hour. Entries within them: 10
  // * 10 + 3 = 103 for the minute, 7 * 60 + 10 = 430 for the ten minutes, 430 / 6 = 71 for the
  // hour and 11,230 / 144 = 77 for the day.
  const Case cases[] = {
      {PeakLevel::kMinute, {minute, 103}, Marker(430, 3)},
      {PeakLevel::kTenMinute, {minute / 10, 430}, Marker(430, 9)},
      {PeakLevel::kHour, {minute / 60, 71}, Marker(431, 9)},  // written at second 431
      {PeakLevel::kDay, {2, 77}, Marker(431, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PeakLevelOf(c.level).name);
    const PeakEntryAddress a = PeakEntryAt(c.level, minute, offset);
    EXPECT_EQ(a, c.address) << "block " << a.block << ", entry " << a.entry;
    const NarrowPath path = PeakBlockPath(root, 1, c.level, a.block);
    ASSERT_EQ(path.status, S_OK);
    PeakBlockEntries block;
    ReadPeakBlock(path.text, block);
    EXPECT_EQ(block[static_cast<size_t>(a.entry)], c.written);
  }
  // Past the minute's end counts as its last entry; the viewer's spans name the four levels.
  EXPECT_EQ(PeakEntryAt(PeakLevel::kMinute, minute, 61 * platform::kUnitsPerSecond).entry, 599);
  // A span of 60 minutes has a level of its own; one of 5 has none and gives an empty result
  // rather than the nearest level.
  EXPECT_EQ(PeakLevelForSpan(60), PeakLevel::kHour);
  EXPECT_EQ(PeakLevelForSpan(5), std::nullopt);
  EXPECT_EQ(PeakBlocksInRing(PeakLevel::kDay), 42u);
  // 42 day slots with 144 ten-minute files each make 6048.
  EXPECT_EQ(PeakBlocksInRing(PeakLevel::kTenMinute), 6048u);
}

TEST_F(PeakFileWriterTest, OneHourFromTheStartOfADaySlot) {
  // The recorder's boundaries for a whole hour: every file written from its start.
  for (int m = 0; m < 60; ++m) {
    // The hour's directories have to exist before its first boundary opens files in them.
    if (m % 60 == 0) MakeMinuteDirectories(root, 1, 5, 0, true);
    writer.OpenAtBoundary(root, 1, 5, 0, m);
    for (int s = m * 60; s < m * 60 + 60; ++s) ASSERT_TRUE(writer.WriteSecond(SecondMarkers(s), s));
  }
  writer.CloseAll();

  const std::string minute = ReadBytes(MinutePeakPath(root, 1, 5, 0, 37).text);
  ASSERT_EQ(minute.size(), 2400u);
  // Ten entries a second put second 15, tenth 4 at entry 154, byte 616.
  EXPECT_EQ(minute.substr((15 * 10 + 4) * 4, 4), EntryBytes(Marker(37 * 60 + 15, 4)))
      << "minute 37, second 15, tenth 4";
  for (int t = 0; t < 6; ++t) {
    const std::string tenMinute = TenMinutePeakPath(root, 1, 5, 0, t).text;
    ASSERT_EQ(fs::file_size(tenMinute), 2400u) << t << ".pkt";
    for (int j : {0, 301, 599}) {
      // File t covers seconds t * 600 to t * 600 + 599, and each entry keeps its second's last
      // tenth.
      EXPECT_EQ(EntryAt(tenMinute, j), EntryBytes(Marker(t * 600 + j, 9))) << t << ".pkt entry " << j;
    }
  }
  const std::string hour = HourPeakPath(root, 1, 5, 0).text;
  ASSERT_EQ(fs::file_size(hour), 2400u);
  for (int j : {0, 1, 599}) {
    // Entry j covers seconds 6j to 6j + 5 and comes from the last of them; entry 599 is written at
    // second 3599.
    EXPECT_EQ(EntryAt(hour, j), EntryBytes(Marker(6 * j + 5, 9))) << "hour entry " << j;
  }
  const std::string day = DayPeakPath(root, 1, 5).text;
  // 3600 seconds at 144 an entry are 25 entries, with no part of one left at the end of the hour.
  ASSERT_EQ(fs::file_size(day), 25u * 4) << "25 day entries an hour";
  for (int j : {0, 1, 24}) {
    EXPECT_EQ(EntryAt(day, j), EntryBytes(Marker(144 * j + 143, 9))) << "day entry " << j;
  }
}

TEST_F(PeakFileWriterTest, BoundariesOpenOnlyTheFilesDue) {
  // Which files a boundary replaces shows in where the next second's entries go.
  struct Case {
    int hour, minute;
    bool newTenMinute, newHour, newDay;
  };
  const Case cases[] = {
      {3, 7, false, false, false},
      {3, 10, true, false, false},
      {3, 0, true, true, false},
      {0, 0, true, true, true},
  };
  for (const auto& c : cases) {
    testsupport::TemporaryDirectory fresh;
    const std::string& r = fresh.Path();
    MakeMinuteDirectories(r, 1, 2, 2, true);
    MakeMinuteDirectories(r, 1, 2, c.hour, false);
    PeakFileWriter w;
    // Start-up at 02:59 opens a set of files for hour 2, so whatever the boundary does not replace
    // stays open at its old position.
    w.OpenAtStartUp(r, 1, 2, 2, 59);
    w.OpenAtBoundary(r, 1, 2, c.hour, c.minute);
    // Seconds 5 and 143 each end an hour entry, and 143 also ends a day entry, so two calls are
    // enough to reach every level.
    EXPECT_TRUE(w.WriteSecond(SecondMarkers(1), 5));
    EXPECT_TRUE(w.WriteSecond(SecondMarkers(2), 143));
    w.CloseAll();
    const std::string what = std::to_string(c.hour) + ":" + std::to_string(c.minute);
    // The minute file takes its seconds one after the other, 40 bytes each, whatever number a
    // second has.
    EXPECT_EQ(fs::file_size(MinutePeakPath(r, 1, 2, c.hour, c.minute).text), 80u) << what;
    EXPECT_EQ(fs::exists(TenMinutePeakPath(r, 1, 2, c.hour, c.minute / 10).text), c.newTenMinute) << what;
    EXPECT_EQ(fs::exists(HourPeakPath(r, 1, 2, c.hour).text), c.newHour || c.hour == 2) << what;
    // 02:59 is hour entry 590, at byte 2360 = 59 * 40, and the two entries written there add 8. If
    // the boundary opened a new hour file, the old one was never written to and stays empty.
    EXPECT_EQ(fs::file_size(HourPeakPath(r, 1, 2, 2).text), c.newHour ? 0u : 59u * 40 + 8)
        << what << ": the old hour file was positioned only, or written at seconds 5 and 143";
    // 02:59 is second 10,740 of the day, entry 74, at byte 296, so one entry makes the file 300
    // bytes long. A new day starts at byte 0 instead and ends with 4.
    EXPECT_EQ(fs::file_size(DayPeakPath(r, 1, 2).text), c.newDay ? 4u : (2u * 60 + 59) * 60 / 144 * 4 + 4)
        << what;
  }
}

TEST_F(PeakFileWriterTest, FileThatCannotBeOpenedIsSkipped) {
  MakeMinuteDirectories(root, 1, 2, 3, true);
  // A directory under the file's name makes the open fail, even for a user whom permissions would
  // not stop.
  fs::create_directory(TenMinutePeakPath(root, 1, 2, 3, 0).text);  // in the way of 0.pkt
  writer.OpenAtStartUp(root, 1, 2, 3, 0);
  EXPECT_FALSE(writer.TenMinuteOpen());
  // Second 5 ends the first hour entry, so six seconds show that the minute and hour files go on
  // without the ten-minute one.
  for (int s = 0; s < 6; ++s) ASSERT_TRUE(writer.WriteSecond(SecondMarkers(s), s));
  writer.CloseAll();
  EXPECT_EQ(fs::file_size(MinutePeakPath(root, 1, 2, 3, 0).text), 240u);
  EXPECT_EQ(ReadBytes(HourPeakPath(root, 1, 2, 3).text), EntryBytes(Marker(5, 9)));
}

TEST_F(PeakFileWriterTest, PreviousLapEntriesStayAfterThisLapsEntries) {
  MakeMinuteDirectories(root, 1, 2, 3, true);
  const std::string tenMinute = TenMinutePeakPath(root, 1, 2, 3, 1).text;
  // A full file from the previous lap; unlike the minute file, it must be overwritten in place and
  // not emptied.
  WriteBytes(tenMinute, std::string(2400, '\x55'));
  writer.OpenAtBoundary(root, 1, 2, 3, 10);
  // Seconds 600 to 609 are the first ten of this file and replace entries 0 to 9.
  for (int s = 600; s < 610; ++s) ASSERT_TRUE(writer.WriteSecond(SecondMarkers(s), s));

  PeakBlockEntries block;
  ReadPeakBlock(tenMinute.c_str(), block);  // while the writer holds the file open
  EXPECT_EQ(block[9], Marker(609, 9));
  const PeakEntry previousLap{0x55, 0x55, 0x55, 0x55};
  EXPECT_EQ(block[10], previousLap) << "entry 10 must keep the previous lap";
  EXPECT_EQ(block[599], previousLap);
}

TEST_F(PeakFileWriterTest, ReaderZeroFillsMissingAndShortFiles) {
  struct Case {
    const char* what;
    size_t fileBytes;  // SIZE_MAX: no file
    size_t expectReadBytes;
  };
  const Case cases[] = {
      {"missing file", SIZE_MAX, 0},
      {"empty file", 0, 0},
      {"short file", 10, 10},
      {"complete file", 2400, 2400},
      {"overlong file", 3000, 2400},
  };
  for (const auto& c : cases) {
    const std::string path = root + "/peak.pkh";
    // The path is used in each round, so the last round's file must go before the missing-file
    // case can be one.
    fs::remove(path);
    if (c.fileBytes != SIZE_MAX) WriteBytes(path, std::string(c.fileBytes, '\x11'));
    PeakBlockEntries block;
    // The block starts with no zero in it, so a byte the reader leaves alone shows up as -1 in the
    // comparison.
    block.fill(PeakEntry{-1, -1, -1, -1});
    ReadPeakBlock(path.c_str(), block);
    const std::string read(reinterpret_cast<const char*>(block.data()), kPeakFileBytes);
    // Bytes are kept even where a file ends within an entry: ten bytes fill two entries and half
    // of the third, and zeros follow. Of the overlong file, only the first 2400 bytes count.
    EXPECT_EQ(read, std::string(c.expectReadBytes, '\x11') + Zeros(2400 - c.expectReadBytes)) << c.what;
  }
}

}  // namespace
