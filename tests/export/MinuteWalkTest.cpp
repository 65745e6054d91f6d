/*
 * Drives the walk that reads recorded minutes block by block, over WMA files written here with the
 * archive's encoder. WriteMinutes fills them with noise in which sample n has a fixed value, so
 * BestLag can tell from decoded audio whether it sits at its place to the sample. A test opens a
 * walk with OpenAt and pulls blocks with TakeBlock, while the minute, file time and byte count it
 * watches move along. OwnedMinuteWalk shows the export behaviour, where missing audio becomes
 * silence; PlaybackWalk stops before a missing minute and before the live one.
 */
#include "export/MinuteWalk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "platform/BoundedFormat.h"
#include "platform/FileStamp.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TemporaryDirectory.h"

namespace clip {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = archive::kSamplesPerSecond;
constexpr int64_t kMinuteSamples = 60 * kRate;
// Offsets into a minute use these units, while audio is counted in samples: tenth 599 is
// 599,000,000 here, and one tenth holds 4,410 samples.
constexpr int64_t kTenth = 1'000'000;  // 100-ns units
constexpr uint32_t kLogger = 1;

// A test signal whose shift is easy to measure through a lossy codec: noise (its correlation
// with itself peaks sharply at no shift), the same for every writing of sample n.
int16_t Signal(int64_t n) {
  // The value depends on n alone, so BestLag can compute it again and the written audio need not
  // be kept. It stays between -8,000 and 8,000.
  uint64_t z = static_cast<uint64_t>(n) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<int16_t>(static_cast<int64_t>(z % 16'001) - 8'000);
}

platform::FILETIME Stamp(int hour, int minute, int second = 0) {
  // 1 March 2014, UTC.
  return platform::FileTimeFromUnix(1'393'632'000LL + hour * 3600 + minute * 60 + second, 0);
}

std::string MinutePath(const std::string& root, int minute) {
  // Minute 60,479 becomes day slot 41, hour 23, minute 59, since 41 * 1,440 + 23 * 60 + 59 =
  // 60,479.
  const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  return archive::MinuteFilePath(root, kLogger, p.daySlot, p.hour, p.minute).Utf8();
}

// Writes consecutive minute files with one writer, as the recorder does, each holding `seconds`
// one-second samples of the signal from sample `first` on, and stamps them.
void WriteMinutes(const std::string& root, std::initializer_list<int> minutes, int64_t first,
                  int seconds = 60) {
  std::unique_ptr<archive::MinuteEncoder> writer;
  ASSERT_TRUE(Succeeded(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer)));
  // Not reset between files, so the minutes of one call hold one unbroken stretch of signal: with
  // first 0, the second full file begins at sample 2,646,000. The sample times do restart at 0 in
  // each file.
  int64_t n = first;
  for (int minute : minutes) {
    const std::string path = MinutePath(root, minute);
    fs::create_directories(fs::path(path).parent_path());
    const std::wstring wide = platform::Utf8ToWide(path.c_str());
    ASSERT_TRUE(Succeeded(writer->SetOutputFilename(wide.c_str())));
    ASSERT_TRUE(Succeeded(writer->BeginWriting()));
    for (int s = 0; s < seconds; ++s) {
      archive::MediaSamplePtr sample;
      ASSERT_TRUE(Succeeded(writer->AllocateSample(kRate * 2, &sample)));
      auto* pcm = reinterpret_cast<int16_t*>(sample->GetBuffer());
      for (int i = 0; i < kRate; ++i) pcm[i] = Signal(n++);
      (void)sample->SetLength(kRate * 2);
      ASSERT_TRUE(Succeeded(writer->WriteSample(0, uint64_t(s) * 10'000'000, 0, sample)));
    }
    ASSERT_TRUE(Succeeded(writer->EndWriting()));
    // The hour is fixed and the minute follows the ring, so minute 60,479 is stamped 10:59 and
    // minute 0 is stamped 10:00. Tests compare fileTime with this to see which file was opened.
    ASSERT_TRUE(platform::SetCreationTime(path, Stamp(10, minute % 60)))
        << "cannot stamp " << path << " (no user extended attributes here?)";
  }
}

std::vector<int16_t> Samples(const DecodedBlock& b) {
  std::vector<int16_t> out(b.sample->GetLength() / 2);
  std::memcpy(out.data(), b.sample->GetBuffer(), out.size() * 2);
  return out;
}

// The shift (in samples) at which decoded audio best matches the signal from sample `first` on.
int BestLag(const std::vector<int16_t>& decoded, size_t from, size_t count, int64_t first) {
  // The parameter first is the signal index of decoded[0], not of decoded[from]. A result of 5
  // means the audio holds what belongs 5 samples later, as after losing 5 samples; shifts beyond
  // 60 are not found. Without audio all scores are 0 and the first lag, -60, stays, so an empty
  // input does not pass as lined up.
  int best = 0;
  double bestScore = -1e300;
  for (int lag = -60; lag <= 60; ++lag) {
    double score = 0;
    for (size_t i = from; i < from + count && i < decoded.size(); ++i) {
      score += double(decoded[i]) * Signal(first + int64_t(i) + lag);
    }
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

class MinuteWalkTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.Path(); }
  // One test reads a wall clock through ToLocalTime, whose hour would otherwise depend on the
  // machine's time zone.
  testsupport::ScopedTimeZone utc_{"UTC"};
  testsupport::TemporaryDirectory dir_;
};

// A playback walk over fields of its own, the way the channel keeps them.
struct PlaybackWalk {
  // The walk works on this struct's own fields through the state and the pointer it is given. They
  // are therefore declared before it, and the struct must stay where it was built.
  PlaybackWalk(const std::string& root, int live)
      : liveMinute(live, archive::kRingMinutes),
        walk(root, MinuteWalkState{reader, kLogger, minute, fileTime, sampleTime, bytesTaken},
             &liveMinute, MissingMinutes::kEnd) {}
  std::unique_ptr<archive::MinuteDecoder> reader;
  RingValue minute{0, archive::kRingMinutes};
  platform::FILETIME fileTime = 0;
  int64_t sampleTime = 0;
  uint32_t bytesTaken = 0;
  RingValue liveMinute;
  MinuteWalk walk;
};

TEST_F(MinuteWalkTest, OpenedAtTheLastTenthRollsOverAfterOneTenth) {
  WriteMinutes(root(), {10, 11}, 0);
  OwnedMinuteWalk w(root(), kLogger);
  ASSERT_TRUE(w.walk.OpenAt(10, 599 * kTenth));
  EXPECT_EQ(w.sampleTime, 599 * kTenth);

  DecodedBlock b;
  ASSERT_TRUE(w.walk.TakeBlock(&b));
  EXPECT_EQ(b.presentationTime, uint64_t(599 * kTenth)) << "the decoder did not start at the tenth";
  EXPECT_EQ(w.minute.value, 10);
  int64_t taken = b.sample->GetLength() / 2;
  std::vector<int16_t> first = Samples(b);
  // The block that ends this loop is already the first of minute 11, so it is not counted but
  // checked below. Minute 10 has just one tenth left after 59.9 s.
  while (w.minute.value == 10) {
    ASSERT_TRUE(w.walk.TakeBlock(&b)) << "the walk ended inside minute 10";
    if (w.minute.value == 10) taken += b.sample->GetLength() / 2;
  }
  EXPECT_EQ(taken, 4410) << "samples taken from minute 10 after tenth 599";
  EXPECT_EQ(b.presentationTime, 0u) << "minute 11 must start at its beginning";
  EXPECT_EQ(w.sampleTime, 0);
  EXPECT_EQ(w.bytesTaken, b.sample->GetLength()) << "the byte count restarts with each file";
  EXPECT_EQ(w.fileTime, Stamp(10, 11)) << "fileTime must follow the new file's stamp";
  EXPECT_EQ(BestLag(first, 0, first.size(), 599 * 4410), 0)
      << "the first block does not hold the audio of tenth 599";
}

TEST_F(MinuteWalkTest, RollsOverFromTheLastMinuteOfTheRingToMinuteZero) {
  // Two seconds of audio per file are enough, since the walk fills the rest of a slot with silence
  // and the loop runs until the minute changes.
  WriteMinutes(root(), {60'479, 0}, 0, 2);
  EXPECT_TRUE(fs::exists(root() + "/logger1/41/23/59.wma"));
  OwnedMinuteWalk w(root(), kLogger);
  ASSERT_TRUE(w.walk.OpenAt(60'479, 0));
  DecodedBlock b;
  while (w.minute.value == 60'479) ASSERT_TRUE(w.walk.TakeBlock(&b)) << "ended in 60,479";
  EXPECT_EQ(w.minute.value, 0);
  EXPECT_EQ(w.fileTime, Stamp(10, 0)) << "the walk did not open day slot 0, hour 0, minute 0";
}

// Every minute is a fixed slot: a missing one is a minute of silence for an export, so the
// minute after it keeps its place; playback ends before it and tries it again.
TEST_F(MinuteWalkTest, AMissingMinuteIsSilenceOfItsSlotForExportsAndEndsPlayback) {
  WriteMinutes(root(), {10}, 0);
  // The signal starts two minutes on, so a sample's index is its place counted from the start of
  // minute 10.
  WriteMinutes(root(), {12}, 2 * kMinuteSamples);
  {
    SCOPED_TRACE("playback walk");
    PlaybackWalk p(root(), 30);
    ASSERT_TRUE(p.walk.OpenAt(10, 590 * kTenth));
    DecodedBlock b;
    int64_t taken = 0;
    while (p.walk.TakeBlock(&b)) {
      ASSERT_EQ(p.minute.value, 10) << "playback went past the missing minute";
      taken += b.sample->GetLength() / 2;
    }
    EXPECT_EQ(taken, 10 * 4410) << "playback must end at the end of minute 10";
    // The position already stands at the missing minute, which is where the next TakeBlock tries
    // again.
    EXPECT_EQ(p.minute.value, 11);
    EXPECT_FALSE(p.walk.TakeBlock(&b)) << "minute 11 is still missing";
  }
  SCOPED_TRACE("export walk");
  OwnedMinuteWalk e(root(), kLogger);
  ASSERT_TRUE(e.walk.OpenAt(10, 590 * kTenth));
  DecodedBlock b;
  std::map<int, int64_t> samples, silent;
  std::vector<int16_t> minute12;
  // A missing minute does not end an export walk, so the test sets the end itself: the first block
  // past minute 12 is fetched and dropped.
  while (e.walk.TakeBlock(&b) && b.minute <= 12) {
    samples[b.minute] += b.sample->GetLength() / 2;
    if (b.missing) silent[b.minute] += b.sample->GetLength() / 2;
    if (b.minute == 11) {
      EXPECT_EQ(e.fileTime, Stamp(10, 11)) << "a missing minute's slot follows the one before";
      const std::vector<int16_t> s = Samples(b);
      ASSERT_EQ(std::count(s.begin(), s.end(), 0), int64_t(s.size())) << "not silence";
    }
    if (b.minute == 12) {
      const std::vector<int16_t> s = Samples(b);
      minute12.insert(minute12.end(), s.begin(), s.end());
    }
  }
  EXPECT_EQ(samples, (std::map<int, int64_t>{{10, 10 * 4410}, {11, kMinuteSamples}, {12, kMinuteSamples}}));
  // An entry appears in silent just when a block is marked missing, so equality also shows that
  // minutes 10 and 12 had no such block.
  EXPECT_EQ(silent, (std::map<int, int64_t>{{11, kMinuteSamples}})) << "silence marked missing";
  EXPECT_EQ(BestLag(minute12, 0, 4410, 2 * kMinuteSamples), 0) << "minute 12 moved";
}

TEST_F(MinuteWalkTest, PlaybackRetriesTheMinuteThatFailedOnceItAppears) {
  WriteMinutes(root(), {10}, 0);
  PlaybackWalk p(root(), 30);
  ASSERT_TRUE(p.walk.OpenAt(10, 598 * kTenth));
  DecodedBlock b;
  while (p.walk.TakeBlock(&b)) {
  }
  EXPECT_FALSE(p.walk.TakeBlock(&b));
  WriteMinutes(root(), {11}, kMinuteSamples);
  // There is no second OpenAt: after two failed calls the walk itself has to open the file that
  // has now appeared.
  ASSERT_TRUE(p.walk.TakeBlock(&b)) << "playback must go on once minute 11 can be opened";
  EXPECT_EQ(p.minute.value, 11);
  EXPECT_EQ(b.presentationTime, 0u);
  EXPECT_EQ(p.fileTime, Stamp(10, 11));
}

TEST_F(MinuteWalkTest, PlaybackNeverRollsIntoTheLiveMinute) {
  WriteMinutes(root(), {10, 11}, 0);
  // Minute 11 has a complete file but is named as the live one, so the walk must stop because of
  // its number and not because an open failed. Five tenths are left after tenth 595.
  PlaybackWalk p(root(), 11);
  ASSERT_TRUE(p.walk.OpenAt(10, 595 * kTenth));
  DecodedBlock b;
  int64_t taken = 0;
  while (p.walk.TakeBlock(&b)) taken += b.sample->GetLength() / 2;
  EXPECT_EQ(taken, 5 * 4410);
  EXPECT_EQ(p.minute.value, 11);
  EXPECT_EQ(p.fileTime, Stamp(10, 10)) << "the live minute's file was touched";
  EXPECT_FALSE(p.walk.TakeBlock(&b)) << "still the live minute";

  // The walk was given a pointer to liveMinute, so the new value counts at the next TakeBlock.
  p.liveMinute.assign(12);  // the recorder has moved on
  ASSERT_TRUE(p.walk.TakeBlock(&b));
  EXPECT_EQ(p.minute.value, 11);
  EXPECT_EQ(p.fileTime, Stamp(10, 11));
}

TEST_F(MinuteWalkTest, WallClockIsTheStampPlusThePresentationTime) {
  WriteMinutes(root(), {10}, 0);
  // Moves the stamp from 10:10 to 10:00:00, so a block 250,000,000 units, or 25 s, into the file
  // must read 10:00:25.
  ASSERT_TRUE(platform::SetCreationTime(MinutePath(root(), 10), Stamp(10, 0, 0)));
  OwnedMinuteWalk w(root(), kLogger);
  ASSERT_TRUE(w.walk.OpenAt(10, 250'000'000));
  DecodedBlock b;
  ASSERT_TRUE(w.walk.TakeBlock(&b));
  ASSERT_EQ(b.presentationTime, 250'000'000u);
  EXPECT_EQ(w.walk.WallClock(b), Stamp(10, 0, 25));
  const platform::SYSTEMTIME t = ToLocalTime(w.walk.WallClock(b));
  EXPECT_EQ(t.hour * 10000 + t.minute * 100 + t.second, 100025) << "10:00:25 in UTC";
  EXPECT_EQ(t.milliseconds, 0);

  // A file that cannot be reached leaves the stamp as it was.
  wchar_t path[platform::kMaxPath];
  ASSERT_TRUE(w.walk.FormatMinutePath(13, path));
  w.walk.ReadFileTime(path);
  EXPECT_EQ(w.fileTime, Stamp(10, 0, 0));
}

TEST_F(MinuteWalkTest, DecodedSamplesLineUpAcrossFiles) {
  WriteMinutes(root(), {20, 21, 22}, 0);
  OwnedMinuteWalk w(root(), kLogger);
  ASSERT_TRUE(w.walk.OpenAt(20, 0));
  std::vector<int16_t> all;
  DecodedBlock b;
  int lastMinute = 20;
  uint64_t expectedTime = 0;
  // Ends at the first block past minute 22, which is not added to all. Within a minute, a block
  // must start where the durations before it add up to.
  while (w.walk.TakeBlock(&b) && w.minute.value <= 22) {
    if (w.minute.value != lastMinute) {
      lastMinute = w.minute.value;
      expectedTime = 0;
    }
    ASSERT_EQ(b.presentationTime, expectedTime) << "a gap or overlap in minute " << lastMinute;
    expectedTime += b.duration;
    const std::vector<int16_t> s = Samples(b);
    all.insert(all.end(), s.begin(), s.end());
  }
  ASSERT_EQ(int64_t(all.size()), 3 * kMinuteSamples) << "three minutes, sample for sample";
  // Lines up 50 ms on either side of each join. The last argument stays 0 because all begins at
  // signal sample 0.
  for (const int64_t boundary : {kMinuteSamples, 2 * kMinuteSamples}) {
    EXPECT_EQ(BestLag(all, boundary - 2205, 2205, 0), 0) << "before the boundary at " << boundary;
    EXPECT_EQ(BestLag(all, boundary, 2205, 0), 0) << "after the boundary at " << boundary;
  }
}

TEST_F(MinuteWalkTest, AFileLongerThanItsSlotIsCutToIt) {
  // 130 seconds in one file: only its first minute is read, then minute 6 follows in its place.
  WriteMinutes(root(), {5}, 0, 130);
  WriteMinutes(root(), {6}, kMinuteSamples, 1);
  OwnedMinuteWalk w(root(), kLogger);
  ASSERT_TRUE(w.walk.OpenAt(5, 0));
  DecodedBlock b;
  int64_t samples = 0;
  while (w.walk.TakeBlock(&b) && w.minute.value == 5) {
    EXPECT_FALSE(b.missing);
    samples += b.sample->GetLength() / 2;
  }
  EXPECT_EQ(samples, kMinuteSamples);
  ASSERT_EQ(w.minute.value, 6);
  EXPECT_EQ(b.presentationTime, 0u);
  EXPECT_EQ(BestLag(Samples(b), 0, 2205, kMinuteSamples), 0) << "not minute 6's own audio";
  // Minute 6 holds one second: the rest of its slot is silence, marked as missing audio.
  int64_t silent = 0;
  while (w.walk.TakeBlock(&b) && w.minute.value == 6) {
    if (b.missing) silent += b.sample->GetLength() / 2;
  }
  // That is 59 s, or 2,601,900 samples. It also shows that minute 6's file was read: minute 5's
  // file has 70 s of signal beyond its slot, which would have left no silence here.
  EXPECT_EQ(silent, kMinuteSamples - kRate);
}

TEST_F(MinuteWalkTest, PathsAndFailedOpens) {
  OwnedMinuteWalk w(root(), kLogger);
  wchar_t path[platform::kMaxPath];
  ASSERT_TRUE(w.walk.FormatMinutePath(60'479, path));
  EXPECT_EQ(platform::WideToUtf8(path), root() + "/logger1/41/23/59.wma");

  // The root alone has 300 characters, so formatting has to report failure instead of handing back
  // a cut name, and OpenAt fails with it.
  OwnedMinuteWalk tooLong(std::string(300, 'r'), kLogger);
  EXPECT_FALSE(tooLong.walk.FormatMinutePath(0, path)) << "a cut path counts as a missing file";
  EXPECT_FALSE(tooLong.walk.OpenAt(0, 0));

  // A failed open leaves no file open: the export walk does not go on in the previous file.
  WriteMinutes(root(), {10}, 0, 2);
  ASSERT_TRUE(w.walk.OpenAt(10, 0));
  // Minute 10 is open at this point and holds 2 s of audio. The failed open still moves the
  // position to minute 11, so the next block must be that minute's silence.
  EXPECT_FALSE(w.walk.OpenAt(11, 0));
  EXPECT_EQ(w.minute.value, 11);
  DecodedBlock b;
  ASSERT_TRUE(w.walk.TakeBlock(&b));
  EXPECT_TRUE(b.missing) << "the export walk went on in the previous file";
  EXPECT_EQ(b.minute, 11);

  // Not a WMA file at all.
  {
    std::ofstream junk(MinutePath(root(), 10), std::ios::binary | std::ios::trunc);
    junk << std::string(20'000, 'x');
  }
  EXPECT_FALSE(w.walk.OpenAt(10, 0)) << "a file of junk must not open";
}

TEST_F(MinuteWalkTest, ACutFileIsPaddedToItsSlotAndTheNextMinuteKeepsItsPlace) {
  WriteMinutes(root(), {10, 11}, 0);
  const std::string path = MinutePath(root(), 10);
  // How much of half a file still decodes is up to the codec, so the test fixes just the sum:
  // audio and silence together must give 2,646,000 samples.
  fs::resize_file(path, fs::file_size(path) / 2);
  OwnedMinuteWalk w(root(), kLogger);
  (void)w.walk.OpenAt(10, 0);  // the codec may refuse a half file outright: then all of it is silence
  DecodedBlock b;
  int64_t audio = 0, silence = 0;
  while (w.walk.TakeBlock(&b) && w.minute.value == 10) {
    (b.missing ? silence : audio) += b.sample->GetLength() / 2;
  }
  EXPECT_LT(audio, kMinuteSamples) << "a half file cannot give a whole minute";
  EXPECT_EQ(audio + silence, kMinuteSamples) << "the cut minute does not fill its slot";
  ASSERT_EQ(w.minute.value, 11);
  EXPECT_FALSE(b.missing);
  EXPECT_EQ(BestLag(Samples(b), 0, 2205, kMinuteSamples), 0) << "minute 11 moved";
}

}  // namespace
}  // namespace clip
