/*
 * Checks the spoken time announcement by feeding TimecallVoice a synthetic voice file and
 * comparing what it plays, sample by sample, with a list of expected pieces. A typical test writes
 * the file, maps it, composes an announcement for a UTC time, drains it and lets Mismatch name the
 * first piece that differs. Mapping has to come before composing, since an unmapped voice composes
 * nothing. The time zone is pinned too, because the announcement speaks local time. The last test
 * checks the clip table itself, on which both the synthetic file and the expectations rest.
 */
#include "export/TimecallVoice.h"

#include <gtest/gtest.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TemporaryDirectory.h"

namespace clip {
namespace {

// Silences in samples: the first follows the opening clip, the second separates the time from the
// date, the third comes before the year. An announcement with a year holds all three, 79,028
// samples together.
constexpr int32_t kPause1 = 11'290;
constexpr int32_t kPause2 = 45'158;
constexpr int32_t kPause3 = 22'580;
constexpr int64_t kFullSamples = kVoiceFileMinimumBytes / 2;

// One piece of an expected announcement: a clip entry, or silence of some samples.
struct Piece {
  // A negative entry marks the piece as silence, and only then does the silence field count. For a
  // clip the length comes from the clip table instead.
  int entry = -1;
  int32_t silence = 0;
};
Piece E(int entry) { return Piece{entry, 0}; }
Piece S(int32_t samples) { return Piece{-1, samples}; }

// A voice file whose every clip sample says which clip and where in it it is.
int16_t SyntheticSample(int entry, int32_t i) {
  // Entry 9 at sample 120 gives 1000 + 20 = 1020. The smallest value is 100, so a clip sample
  // cannot be mistaken for silence, and entry 114 peaks at 11,549, well inside int16_t.
  return static_cast<int16_t>((entry + 1) * 100 + i % 50);
}

std::vector<int16_t> SyntheticVoice() {
  // Starting from zeros leaves whatever no clip covers silent, such as the gap before entry 113.
  std::vector<int16_t> voice(kFullSamples, 0);
  for (int k = 0; k < kClipCount; ++k) {
    const Clip& c = ClipAt(k);
    for (int32_t i = 0; i < c.length; ++i) voice[c.start + i] = SyntheticSample(k, i);
  }
  return voice;
}

// Writes only the first bytes of the voice, which is how the tests make short files. The count may
// be odd, leaving half a sample at the end, but must not exceed the vector's size in bytes.
void WriteVoiceFile(const std::string& dir, const std::vector<int16_t>& voice, int64_t bytes) {
  std::ofstream out(dir + "/" + kVoiceFileName, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(voice.data()), bytes);
}

// What the announcement must hold when the file has fileSamples samples: clips as far as the
// file holds them, silence beyond.
std::vector<int16_t> Expected(const std::vector<Piece>& pieces, int64_t fileSamples) {
  std::vector<int16_t> out;
  for (const Piece& p : pieces) {
    if (p.entry < 0) {
      out.insert(out.end(), p.silence, 0);
      continue;
    }
    const Clip& c = ClipAt(p.entry);
    for (int32_t i = 0; i < c.length; ++i) {
      // A clip beyond the end of the file keeps its length and turns to zeros, so a short file
      // changes the sound but not the timing. With 500,000 samples, entry 112, which starts at
      // 5,106,780, is wholly silent.
      out.push_back(c.start + i < fileSamples ? SyntheticSample(p.entry, i) : 0);
    }
  }
  return out;
}

std::vector<int16_t> Drain(Announcement& a) {
  std::vector<int16_t> out;
  // The size limit stops an announcement that stays pending for ever. It then yields one sample
  // more than the capacity and fails the comparison instead of hanging the test.
  while (a.Pending() && out.size() <= static_cast<size_t>(kAnnouncementCapacity)) {
    out.push_back(a.NextVoiceSample());
  }
  return out;
}

// Names the first sample where the two differ, by the piece it lies in.
std::string Mismatch(const std::vector<int16_t>& got, const std::vector<int16_t>& want,
                     const std::vector<Piece>& pieces) {
  if (got == want) return "";
  // If one sequence is a prefix of the other, i stops at the shorter one's end. An announcement
  // cut short is thus reported in the piece where it broke off, and one that runs too long as past
  // the last piece.
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::string where = "past the last piece";
  size_t at = 0;
  for (const Piece& p : pieces) {
    const size_t len = p.entry < 0 ? p.silence : ClipAt(p.entry).length;
    // Here at is the sum of the lengths of the pieces already passed. For two silences of 10 and
    // 20 samples, a difference at sample 12 is reported as sample 2 of the second.
    if (i < at + len) {
      where = p.entry < 0 ? "silence of " + std::to_string(p.silence)
                          : "entry " + std::to_string(p.entry);
      where += " at sample " + std::to_string(i - at) + " of it";
      break;
    }
    at += len;
  }
  return "announcement of " + std::to_string(got.size()) + " samples (expected " +
         std::to_string(want.size()) + ") first differs at sample " + std::to_string(i) +
         ", in " + where;
}

platform::FILETIME Utc(int year, int month, int day, int hour, int minute, int second = 0,
                       int milliseconds = 0) {
  struct tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the current zone, so only the code under test applies
  // the zone. The second argument is in nanoseconds: 10 ms becomes 10,000,000.
  return platform::FileTimeFromUnix(timegm(&tm), int64_t{milliseconds} * 1'000'000);
}

class TimecallVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    voice_ = SyntheticVoice();
    WriteVoiceFile(dir_.Path(), voice_, kVoiceFileMinimumBytes);
    tv_.MapVoiceFile(dir_.Path());
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against an
    // unmapped voice.
    ASSERT_TRUE(tv_.Mapped()) << "the synthetic voice file in " << dir_.Path() << " was not mapped";
  }

  // Members are destroyed in reverse order, so tv_ goes before the directory that holds its file,
  // and the zone is the last to go.
  testsupport::ScopedTimeZone utc_{"UTC"};
  testsupport::TemporaryDirectory dir_;
  std::vector<int16_t> voice_;
  TimecallVoice tv_;
};

struct ComposeCase {
  const char* what;
  platform::FILETIME when;
  std::vector<Piece> pieces;
};

// The cases fix how a time turns into entries. An hour or minute below 10 takes a zero clip and a
// digit, so 9 is entries 0 and 9, while 14 is entry 14 alone. Months count from entry 100, which
// makes March 102, and the day is its own number. The year is entry 114 followed by the year less
// 2000. For 1999 and 2100 the year is left out together with the pause before it. Seconds do not
// round up: 14:30:59.999 is still 14:30.
TEST_F(TimecallVoiceTest, SpeaksTimeDateAndYearFromTheClipTable) {
  const std::vector<ComposeCase> cases = {
      {"09:05 on 31 March 2014", Utc(2014, 3, 31, 9, 5),
       {E(112), S(kPause1), E(0), E(9), E(0), E(5), S(kPause2), E(102), E(31), S(kPause3), E(114),
        E(14)}},
      {"00:00 on 1 January 2020", Utc(2020, 1, 1, 0, 0, 30),
       {E(112), S(kPause1), E(0), E(0), E(0), E(0), S(kPause2), E(100), E(1), S(kPause3), E(114),
        E(20)}},
      {"14:30 on 1 July 2014", Utc(2014, 7, 1, 14, 30, 59, 999),
       {E(112), S(kPause1), E(14), E(30), S(kPause2), E(106), E(1), S(kPause3), E(114), E(14)}},
      {"23:59:00.010 on 31 December 2014", Utc(2014, 12, 31, 23, 59, 0, 10),
       {E(112), S(kPause1), E(23), E(59), S(kPause2), E(111), E(31), S(kPause3), E(114), E(14)}},
      {"the next minute mark, 00:00 on 1 January 2015", Utc(2015, 1, 1, 0, 0, 0, 10),
       {E(112), S(kPause1), E(0), E(0), E(0), E(0), S(kPause2), E(100), E(1), S(kPause3), E(114),
        E(15)}},
      {"10:10 on 29 February 2000", Utc(2000, 2, 29, 10, 10),
       {E(112), S(kPause1), E(10), E(10), S(kPause2), E(101), E(29), S(kPause3), E(114), E(0)}},
      {"12:00 on 1 January 2100, a year without a number clip", Utc(2100, 1, 1, 12, 0),
       {E(112), S(kPause1), E(12), E(0), E(0), S(kPause2), E(100), E(1)}},
      {"18:45 on 31 December 1999, before the clips' century", Utc(1999, 12, 31, 18, 45),
       {E(112), S(kPause1), E(18), E(45), S(kPause2), E(111), E(31)}},
  };
  for (const ComposeCase& c : cases) {
    Announcement a;
    tv_.ComposeAnnouncement(c.when, a);
    ASSERT_TRUE(a.Pending()) << c.what << ": nothing composed";
    const std::vector<int16_t> got = Drain(a);
    EXPECT_EQ(Mismatch(got, Expected(c.pieces, kFullSamples), c.pieces), "") << c.what;
  }
}

TEST_F(TimecallVoiceTest, LongestAnnouncementFitsItsKnownLength) {
  Announcement a;
  // 07:07 needs four clips for the time where 10:10 needs two. Of the 551,662 samples, 79,028 are
  // pauses and 472,634 belong to the nine clips.
  tv_.ComposeAnnouncement(Utc(2069, 5, 19, 7, 7), a);
  EXPECT_EQ(Drain(a).size(), 551'662u) << "07:07 on 19 May 2069 is the longest announcement";
}

TEST_F(TimecallVoiceTest, SpeaksTheLocalTimeOfTheMachinesZone) {
  // Sydney in daylight saving time (UTC+11), given as rules so no zone database is needed.
  testsupport::ScopedTimeZone sydney("AEST-10AEDT,M10.1.0,M4.1.0/3");
  const std::vector<Piece> pieces = {E(112), S(kPause1), E(0),   E(9),      E(0),   E(5),
                                     S(kPause2), E(102), E(31), S(kPause3), E(114), E(14)};
  Announcement a;
  // In POSIX zone rules the sign is reversed, so AEST-10 means ten hours ahead of UTC. Daylight
  // saving lasts until the first Sunday of April, hence the eleven hours here. The day clip 31
  // shows that the date is converted along with the time.
  tv_.ComposeAnnouncement(Utc(2014, 3, 30, 22, 5), a);
  EXPECT_EQ(Mismatch(Drain(a), Expected(pieces, kFullSamples), pieces), "")
      << "22:05 UTC on 30 March 2014 is 09:05 on 31 March in Sydney";
}

TEST_F(TimecallVoiceTest, PendingAnnouncementBlocksASecondCompose) {
  Announcement a;
  tv_.ComposeAnnouncement(Utc(2014, 3, 31, 9, 5), a);
  // An undisturbed twin of the first announcement gives the samples to compare with, so this test
  // needs no list of pieces.
  Announcement reference;
  tv_.ComposeAnnouncement(Utc(2014, 3, 31, 9, 5), reference);
  const std::vector<int16_t> whole = Drain(reference);

  std::vector<int16_t> got;
  for (int i = 0; i < 100; ++i) got.push_back(a.NextVoiceSample());
  tv_.ComposeAnnouncement(Utc(2014, 7, 1, 14, 30), a);  // pending: composes nothing
  const std::vector<int16_t> rest = Drain(a);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(got == whole) << "the second compose disturbed the pending announcement";

  // After the end: silence until the next compose.
  EXPECT_FALSE(a.Pending());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(a.NextVoiceSample(), 0) << "sample after the end";
  // The same time that was ignored while the announcement was pending is accepted now.
  tv_.ComposeAnnouncement(Utc(2014, 7, 1, 14, 30), a);
  EXPECT_TRUE(a.Pending()) << "a finished announcement must let the next minute mark compose";
}

TEST_F(TimecallVoiceTest, DiscardAndSeparateAnnouncements) {
  // The playback feed and an export each hand out their own announcement.
  Announcement exportVoice;
  // Without an announcement argument the result goes into tv_.playback, which is also what
  // tv_.NextVoiceSample reads and DiscardAnnouncement empties.
  tv_.ComposeAnnouncement(Utc(2014, 3, 31, 9, 5));
  tv_.ComposeAnnouncement(Utc(2014, 3, 31, 9, 5), exportVoice);
  for (int i = 0; i < 1000; ++i) tv_.NextVoiceSample();
  EXPECT_EQ(exportVoice.NextVoiceSample(), SyntheticSample(kOpeningClip, 0))
      << "reading the playback announcement moved the export's";

  tv_.DiscardAnnouncement();
  EXPECT_FALSE(tv_.playback.Pending());
  EXPECT_EQ(tv_.NextVoiceSample(), 0);
  EXPECT_TRUE(exportVoice.Pending()) << "discarding playback's announcement dropped the export's";
  exportVoice.Discard();
  EXPECT_EQ(exportVoice.NextVoiceSample(), 0);
}

// A file below kVoiceFileMinimumBytes is still mapped, and a trailing odd byte is dropped:
// 1,000,001 bytes give 500,000 samples. With 2 or 3 bytes only the first sample of entry 0 is
// left, so the value 100 is heard twice, once for each use of that entry. Two bytes short of the
// full size silences just the last sample of entry 114.
TEST(TimecallVoiceFile, ShortFileIsNeverReadPastItsEnd) {
  testsupport::ScopedTimeZone utc("UTC");
  const std::vector<int16_t> voice = SyntheticVoice();
  const std::vector<Piece> pieces = {E(112), S(kPause1), E(0),   E(7),      E(0),   E(7),
                                     S(kPause2), E(104), E(19), S(kPause3), E(114), E(69)};
  // A whole number of pages (the next read past the end would fault), odd sizes, one sample
  // short, a single sample.
  for (const int64_t bytes : {int64_t{999'424}, int64_t{1'000'000}, int64_t{1'000'001},
                              kVoiceFileMinimumBytes - 2, int64_t{2}, int64_t{3}}) {
    testsupport::TemporaryDirectory dir;
    WriteVoiceFile(dir.Path(), voice, bytes);
    TimecallVoice tv;
    tv.MapVoiceFile(dir.Path());
    ASSERT_TRUE(tv.Mapped()) << bytes << "-byte file";
    EXPECT_EQ(tv.SampleCount(), bytes / 2) << bytes << "-byte file";
    Announcement a;
    tv.ComposeAnnouncement(Utc(2069, 5, 19, 7, 7), a);
    EXPECT_EQ(Mismatch(Drain(a), Expected(pieces, bytes / 2), pieces), "")
        << bytes << "-byte file: clips must be cut at the end of the file, the rest silent";
  }
}

TEST(TimecallVoiceFile, MissingOrEmptyFileIsNotMapped) {
  testsupport::TemporaryDirectory dir;
  TimecallVoice tv;
  tv.MapVoiceFile(dir.Path());
  EXPECT_FALSE(tv.Mapped()) << "no voice file in the directory";
  Announcement a;
  tv.ComposeAnnouncement(Utc(2014, 3, 31, 9, 5), a);
  EXPECT_FALSE(a.Pending()) << "nothing can be spoken without a voice file";

  // Opening and closing the stream leaves a file of zero bytes, so this case differs from the
  // missing file above.
  std::ofstream(dir.Path() + "/" + kVoiceFileName).close();
  tv.MapVoiceFile(dir.Path());
  EXPECT_FALSE(tv.Mapped()) << "an empty voice file";

  tv.MapVoiceFile(std::string(300, 'x'));
  EXPECT_FALSE(tv.Mapped()) << "a directory whose path does not fit";
}

TEST(TimecallVoiceFile, UnmapDropsThePlaybackAnnouncement) {
  testsupport::ScopedTimeZone utc("UTC");
  testsupport::TemporaryDirectory dir;
  WriteVoiceFile(dir.Path(), SyntheticVoice(), kVoiceFileMinimumBytes);
  TimecallVoice tv;
  tv.MapVoiceFile(dir.Path());
  // Composed without an announcement argument, so it lands in tv.playback, the one that unmapping
  // has to drop.
  tv.ComposeAnnouncement(Utc(2014, 3, 31, 9, 5));
  ASSERT_TRUE(tv.playback.Pending());
  tv.UnmapVoiceFile();
  EXPECT_FALSE(tv.Mapped());
  EXPECT_FALSE(tv.playback.Pending());
  EXPECT_EQ(tv.NextVoiceSample(), 0);
}

TEST(ClipTable, PlacesClipsEndToEndWithTheGapBefore113) {
  struct Check {
    int entry;
    int32_t start;
  };
  for (const Check& c : {Check{0, 0}, Check{10, 281'358}, Check{60, 2'540'160},
                         Check{100, 4'429'404}, Check{111, 5'051'214}, Check{112, 5'106'780},
                         Check{114, 5'189'688}}) {
    EXPECT_EQ(ClipAt(c.entry).start, c.start) << "start of entry " << c.entry;
  }
  // Entry 113 starts 1,000 samples after entry 112 ends.
  EXPECT_EQ(ClipAt(113).start, ClipAt(112).start + ClipAt(112).length + 1000);
  // The last clip ends exactly where the full file does, at two bytes a sample. SyntheticVoice
  // relies on this, as it writes the clips into a buffer of that size without a range check.
  EXPECT_EQ(int64_t{ClipAt(114).start + ClipAt(114).length} * 2, kVoiceFileMinimumBytes);
  EXPECT_EQ(ClipAt(-1).length, 0) << "an entry outside the table is an empty clip";
  EXPECT_EQ(ClipAt(kClipCount).length, 0) << "an entry outside the table is an empty clip";
}

}  // namespace
}  // namespace clip
