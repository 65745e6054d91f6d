/*
 * Copies short selections out of archives written into a temporary directory and compares the
 * result with the same minutes decoded directly. A test writes its minutes, turns two ring
 * positions in tenths into an ExportSelection, and hands it to the copy function for a WAVE file,
 * a memory block or a WMA file. WAVE files go through ParseWave, which checks the header and
 * splits the channels, and then mostly through FirstMismatch. WMA output has been coded a second
 * time, so ffprobe and ffmpeg read it back and correlation takes the place of equality. The
 * fixture owns the directory and the voice that its selections point to.
 */
#include "export/Export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "export/TimecallVoice.h"
#include "tests/support/ArchiveFixture.h"
#include "tests/support/TemporaryDirectory.h"

namespace clip {
namespace {

using testsupport::DecodeMinute;
using testsupport::MinuteStamp;
using testsupport::ReadBytes;
using testsupport::WriteMinutes;

// A tenth is 4,410 samples at 44,100 Hz and a minute 2,646,000. Selections count tenths, but
// DecodeMinute takes its offset in 100-ns units, so tenth 590 is written 590'000'000 there.
constexpr int kSamplesPerTenth = archive::kSamplesPerTenth;
constexpr int kMinuteSamples = archive::kSamplesPerMinute;

// Works from the highest byte down, so the bytes 0x24 0 0 0 give 36. Without the cast a char of
// 0x80 or more could be negative and would set the upper bits.
uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// A RIFF WAVE sound as the exports write it, checked and split into its parts.
struct WaveSound {
  int channels = 0;
  std::vector<int16_t> left, right;  // right empty for mono
  uint32_t dataBytes = 0;
};
::testing::AssertionResult ParseWave(const std::string& b, WaveSound* w) {
  if (b.size() < kWaveHeaderBytes) return ::testing::AssertionFailure() << "shorter than a header";
  if (b.compare(0, 4, "RIFF") || b.compare(8, 4, "WAVE") || b.compare(12, 4, "fmt ") ||
      b.compare(36, 4, "data")) {
    return ::testing::AssertionFailure() << "chunk identifiers wrong";
  }
  w->dataBytes = Le32(b, 40);
  // The RIFF size does not count the first 8 bytes of the file, so the 44-byte header adds 36:
  // 1,058,400 data bytes must give 1,058,436.
  if (Le32(b, 4) != 36 + w->dataBytes) return ::testing::AssertionFailure() << "RIFF size wrong";
  // The real length is compared too, which also keeps the copying loop below inside the string.
  if (b.size() != kWaveHeaderBytes + w->dataBytes) {
    return ::testing::AssertionFailure() << "data size " << w->dataBytes << " but " << b.size() - 44
                                         << " bytes follow the header";
  }
  w->channels = Le16(b, 22);
  const uint16_t align = Le16(b, 32);
  // A frame of 16-bit samples is 2 bytes in mono and 4 in stereo, so the byte rate is 88,200 or
  // 176,400.
  if (Le32(b, 16) != 16 || Le16(b, 20) != 1 || Le32(b, 24) != 44'100 || Le16(b, 34) != 16 ||
      align != 2 * w->channels || Le32(b, 28) != 44'100u * align) {
    return ::testing::AssertionFailure() << "format chunk wrong";
  }
  const size_t frames = w->dataBytes / align;
  w->left.resize(frames);
  if (w->channels == 2) w->right.resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    std::memcpy(&w->left[i], b.data() + 44 + i * align, 2);
    if (w->channels == 2) std::memcpy(&w->right[i], b.data() + 44 + i * align + 2, 2);
  }
  return ::testing::AssertionSuccess();
}

// Index of the first sample where the clip differs from what is expected of it, or -1.
int64_t FirstMismatch(const std::vector<int16_t>& clip, const std::vector<int16_t>& expected) {
  // Walks the clip, not the expectation: expected may run on past the clip's end, as it does when
  // the last minute is decoded whole, but a clip that outlasts it differs at expected.size(). An
  // empty clip gives -1, so the length needs a check of its own.
  for (size_t i = 0; i < clip.size(); ++i) {
    if (i >= expected.size() || clip[i] != expected[i]) return static_cast<int64_t>(i);
  }
  return -1;
}

std::vector<int16_t> Concat(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.Path().empty()); }

  // Positions lie on a ring of 36,288,000 tenths, which is 60,480 minutes, so to may be smaller
  // than from when the selection crosses the end. The result holds a pointer to the fixture's
  // voice and must not outlive it.
  ExportSelection Selection(int64_t from, int64_t to, bool timecalls = false) const {
    ExportSelection s;
    s.selStart = RingValue(from, 36'288'000);
    s.selEnd = RingValue(to, 36'288'000);
    s.root = dir.Path();
    s.timecallsOn = timecalls;
    s.voice = &voice;
    return s;
  }
  std::string Out(const char* name) const { return dir.Path() + "/" + name; }

  testsupport::TemporaryDirectory dir;
  TimecallVoice voice;
};

// 59,990 .. 60,110: minute 99 from offset 590,000,000 on, then on into minute 100.
TEST_F(ExportTest, MonoWaveRunsFromTheStartOffsetAcrossTheMinuteToTheSelectionEndExactly) {
  // Minute 99 starts at tenth 59,400, so the selection takes its last 10 tenths and the first 110
  // of minute 100: 120 tenths of 4,410 two-byte samples, 1,058,400 bytes.
  WriteMinutes(dir.Path(), {99, 100});
  std::vector<int> percents;
  const ExportReport report = CopyToWaveFile(Selection(59'990, 60'110), Out("clip.wav"),
                                             [&](int p) { percents.push_back(p); });
  ASSERT_EQ(report.result, ExportResult::kDone);
  EXPECT_EQ(report.budget, 1'058'400u);

  WaveSound w;
  ASSERT_TRUE(ParseWave(ReadBytes(Out("clip.wav")), &w));
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.dataBytes, 1'058'400u) << "the clip is not the selection's 12.0 s exactly";
  EXPECT_EQ(w.dataBytes, report.total);

  const auto expected =
      Concat(DecodeMinute(dir.Path(), 99, 590'000'000), DecodeMinute(dir.Path(), 100));
  ASSERT_EQ(expected.size() > kMinuteSamples / 60 * 10, true) << "fixture decode failed";
  EXPECT_EQ(FirstMismatch(w.left, expected), -1)
      << "the clip is not minute 99 from tenth 590 followed by minute 100 without a gap";

  // Progress may neither repeat nor fall, and the last call must have reached 100 or 101.
  ASSERT_FALSE(percents.empty());
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);
  EXPECT_GE(percents.back(), 100);
  EXPECT_LE(percents.back(), 101);
}

// The same with timecalls: stereo, the recording on the left, the spoken time on the right from
// the first block of minute 100 (its stamp lies on a minute mark) and nothing before it.
TEST_F(ExportTest, TimecallsPutTheAnnouncementOnTheRightChannelOnly) {
  WriteMinutes(dir.Path(), {99, 100});
  testsupport::WriteVoiceFile(dir.Path());
  voice.MapVoiceFile(dir.Path());
  ASSERT_TRUE(voice.Mapped());

  const ExportReport report =
      CopyToWaveFile(Selection(59'990, 60'110, true), Out("clip.wav"), nullptr);
  ASSERT_EQ(report.result, ExportResult::kDone);
  EXPECT_EQ(report.budget, 2'116'800u);
  WaveSound w;
  ASSERT_TRUE(ParseWave(ReadBytes(Out("clip.wav")), &w));
  ASSERT_EQ(w.channels, 2);
  EXPECT_EQ(w.dataBytes, 2'116'800u) << "the clip is not the selection's 12.0 s exactly";

  const auto expected =
      Concat(DecodeMinute(dir.Path(), 99, 590'000'000), DecodeMinute(dir.Path(), 100));
  EXPECT_EQ(FirstMismatch(w.left, expected), -1) << "left channel is not the recording";

  const size_t mark = 10 * kSamplesPerTenth;  // the start of minute 100
  ASSERT_GT(w.right.size(), mark);
  for (size_t i = 0; i < mark; ++i) {
    ASSERT_EQ(w.right[i], 0) << "voice before the minute mark at frame " << i;
  }
  // The expected voice is composed again in an announcement of the test's own. NextVoiceSample
  // moves on with every call, so it is called once per frame, in order, starting at the mark.
  Announcement spoken;
  voice.ComposeAnnouncement(MinuteStamp(100), spoken);
  ASSERT_TRUE(spoken.Pending());
  std::vector<int16_t> expectedRight;
  for (size_t i = mark; i < w.right.size(); ++i) expectedRight.push_back(spoken.NextVoiceSample());
  const std::vector<int16_t> right(w.right.begin() + mark, w.right.end());
  EXPECT_EQ(FirstMismatch(right, expectedRight), -1)
      << "right channel after the mark is not the announcement of minute 100's time";
  EXPECT_FALSE(voice.playback.Pending()) << "the export used the playback's announcement";
}

TEST_F(ExportTest, SelectionAcrossTheEndOfTheRingIsCopiedAcrossTheWrap) {
  // Minute 60,479 starts at tenth 36,287,400, so 50 tenths of it are left, and 50 of minute 0
  // follow. A plain end minus start would be negative here.
  WriteMinutes(dir.Path(), {60'479, 0});
  // Tenth 550 of minute 60,479 to tenth 50 of minute 0: T = 100.
  const ExportReport report =
      CopyToWaveFile(Selection(36'287'950, 50), Out("wrap.wav"), nullptr);
  ASSERT_EQ(report.result, ExportResult::kDone);
  EXPECT_EQ(report.budget, 100u * kMonoBytesPerTenth);
  WaveSound w;
  ASSERT_TRUE(ParseWave(ReadBytes(Out("wrap.wav")), &w));
  const auto expected =
      Concat(DecodeMinute(dir.Path(), 60'479, 550'000'000), DecodeMinute(dir.Path(), 0));
  EXPECT_EQ(w.dataBytes, report.budget) << "the clip is not the selection exactly";
  EXPECT_EQ(FirstMismatch(w.left, expected), -1) << "the clip does not run on into minute 0";
}

// A missing minute is silence of its slot: the clip keeps the selected length and minute 12
// its place, and the copy says where the silence is.
TEST_F(ExportTest, AMissingMinuteIsSilenceAndTheClipKeepsItsLength) {
  WriteMinutes(dir.Path(), {10, 12});
  // Tenth 300 of minute 10 to tenth 300 of minute 12; minute 11 is missing.
  const ExportReport report =
      CopyToWaveFile(Selection(10 * 600 + 300, 12 * 600 + 300), Out("gap.wav"), nullptr);
  EXPECT_EQ(report.result, ExportResult::kDone);
  WaveSound w;
  ASSERT_TRUE(ParseWave(ReadBytes(Out("gap.wav")), &w));
  // Expected are 30 s of minute 10, a minute of zeros and 30 s of minute 12, together 5,292,000
  // samples. Minute 12 is appended whole and the last resize cuts it.
  std::vector<int16_t> expected = DecodeMinute(dir.Path(), 10, 300'000'000);
  expected.resize(expected.size() + kMinuteSamples, 0);
  expected = Concat(expected, DecodeMinute(dir.Path(), 12));
  expected.resize(2 * kMinuteSamples);  // to the selection's end exactly
  EXPECT_EQ(w.left.size(), expected.size()) << "the clip does not keep the selected length";
  EXPECT_EQ(FirstMismatch(w.left, expected), -1);
  ASSERT_EQ(report.missing.size(), 1u);
  EXPECT_EQ(report.missing[0].clipSample, kMinuteSamples / 2);
  EXPECT_EQ(report.missing[0].samples, kMinuteSamples);
  EXPECT_TRUE(report.missing[0].inRing);
  EXPECT_EQ(report.missing[0].position, (RingPosition{11, 0}));
  // Minute 11 has no file whose stamp could be read, yet the report must give the time that minute
  // would have had.
  EXPECT_EQ(report.missing[0].wallClock, MinuteStamp(11)) << "not the slot's time";
}

// An empty sound is still a valid one: RIFF size 36, data size 0.
TEST_F(ExportTest, ASelectionWithNoRecordedMinuteGivesAnEmptySoundAndNoWmaFile) {
  // Tenths 600 to 700 lie in minute 1, and no minute has been written. Both WAVE forms still give
  // a bare header, while the WMA form leaves no file behind.
  const ExportSelection s = Selection(600, 700);
  EXPECT_EQ(CopyToWaveFile(s, Out("empty.wav"), nullptr).result, ExportResult::kNothingRecorded);
  const std::string bytes = ReadBytes(Out("empty.wav"));
  WaveSound w;
  ASSERT_TRUE(ParseWave(bytes, &w));
  EXPECT_EQ(Le32(bytes, 4), 36u);
  EXPECT_EQ(w.dataBytes, 0u);

  WaveMemoryBlock block;
  EXPECT_EQ(CopyToWaveMemory(s, nullptr, &block).result, ExportResult::kNothingRecorded);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.Data()), block.Size()), bytes);

  EXPECT_EQ(CopyToWmaFile(s, Out("empty.wma"), nullptr).result, ExportResult::kNothingRecorded);
  EXPECT_FALSE(std::filesystem::exists(Out("empty.wma"))) << "a WMA file was made without audio";
}

TEST_F(ExportTest, ClipboardBlockStartsAtTheBudgetAndHoldsTheSameSoundAsTheFile) {
  {
    // 6,000 tenths of mono: a block of 52,920,000 bytes before the copy starts.
    WaveMemoryBlock block;
    // No minute exists yet, so no audio arrives and the block keeps its first size, 6,000 tenths
    // of 8,820 bytes. Capacity is what was reserved; Size counts just the header written.
    CopyToWaveMemory(Selection(600, 6'600), nullptr, &block);
    EXPECT_EQ(block.Capacity(), 52'920'000u);
    EXPECT_EQ(block.Size(), kWaveHeaderBytes);
  }
  WriteMinutes(dir.Path(), {1, 2});
  const ExportSelection s = Selection(600 + 595, 1'200 + 10);
  WaveMemoryBlock block;
  const ExportReport report = CopyToWaveMemory(s, nullptr, &block);
  ASSERT_EQ(report.result, ExportResult::kDone);
  EXPECT_EQ(block.Size(), kWaveHeaderBytes + report.budget) << "not the selection exactly";
  // The selection is 15 tenths, 132,300 bytes. A block that starts at this budget is 44 bytes
  // short once the header is in, so it has to grow.
  EXPECT_EQ(block.Capacity() % kMemoryGrowthStep, 0u) << "grown by whole steps";
  EXPECT_LT(block.Capacity() - block.Size(), kMemoryGrowthStep);
  CopyToWaveFile(s, Out("same.wav"), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.Data()), block.Size()),
            ReadBytes(Out("same.wav")));
}

TEST_F(ExportTest, ClipboardRefusesASoundPastTheRiffLimit) {
  // 300,000 tenths of stereo would be 5.3 GB: no block, nothing copied.
  WaveMemoryBlock block;
  // 300,000 tenths of 17,640 bytes make 5,292,000,000, more than the 32-bit size fields of a RIFF
  // header can hold (4,294,967,295).
  const ExportReport report = CopyToWaveMemory(Selection(0, 300'000, true), nullptr, &block);
  EXPECT_EQ(report.result, ExportResult::kInsufficientMemory);
  EXPECT_EQ(block.Data(), nullptr);
}

TEST_F(ExportTest, UnwritableWaveFileIsReportedAndNotMade) {
  // Minute 1 is recorded, so a failure here comes from the missing folder and not from an empty
  // selection.
  WriteMinutes(dir.Path(), {1});
  const std::string path = dir.Path() + "/no-such-folder/clip.wav";
  EXPECT_EQ(CopyToWaveFile(Selection(600, 610), path, nullptr).result,
            ExportResult::kCannotCreateFile);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(CopyToWmaFile(Selection(600, 610), dir.Path() + "/no-such-folder/clip.wma", nullptr)
                .result,
            ExportResult::kCannotCreateFile);
}

// ---- WMA, read back by the ffmpeg tools --------------------------------------------------------

std::string RunTool(const std::string& command) {
  // Returns what the command printed, or nothing if it could not be started; the exit status is
  // dropped. pclose waits for the command, so a file it writes is finished when this returns.
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Normalised correlation at no shift over the common length.
double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  // Dividing by both energies makes the result independent of loudness and keeps it between -1 and
  // 1. Silence on either side gives 0 instead of a division by zero.
  const size_t n = std::min(a.size(), b.size());
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The mean is taken over to - from even if v ends earlier, so absent samples count as zeros.
double Rms(const std::vector<int16_t>& v, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to && i < v.size(); ++i) sum += double(v[i]) * v[i];
  return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

class WmaExportTest : public ExportTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WmaExportTest, OpensInFfprobeAndDecodesToTheSelection) {
  const bool timecalls = GetParam();
  WriteMinutes(dir.Path(), {99, 100});
  if (timecalls) {
    testsupport::WriteVoiceFile(dir.Path());
    voice.MapVoiceFile(dir.Path());
  }
  const std::string path = Out("clip.wma");
  const ExportReport report = CopyToWmaFile(Selection(59'990, 60'110, timecalls), path, nullptr);
  ASSERT_EQ(report.result, ExportResult::kDone);
  // For WMA the budget is a time in 100-ns units, not a byte count.
  EXPECT_EQ(report.budget, 120u * 1'000'000);
  EXPECT_EQ(report.total, report.budget) << "the clip is not the selection exactly";

  const std::string probe = RunTool(
      "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,channels,sample_rate "
      "-of default=noprint_wrappers=1 '" + path + "' 2>&1");
  EXPECT_NE(probe.find("codec_name=wmav2"), std::string::npos) << probe;
  EXPECT_NE(probe.find(timecalls ? "channels=2" : "channels=1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;

  const std::string pcm = Out("decoded.raw");
  RunTool("ffmpeg -v error -y -i '" + path + "' -f s16le -acodec pcm_s16le '" + pcm + "' 2>&1");
  const std::string bytes = ReadBytes(pcm);
  const int channels = timecalls ? 2 : 1;
  const size_t frames = bytes.size() / (2 * channels);
  std::vector<int16_t> left(frames), right(timecalls ? frames : 0);
  for (size_t i = 0; i < frames; ++i) {
    std::memcpy(&left[i], bytes.data() + 2 * channels * i, 2);
    if (timecalls) std::memcpy(&right[i], bytes.data() + 4 * i + 2, 2);
  }
  // ffmpeg decodes every sample written, then what fills the last 2,048-sample frame and the
  // closing frame.
  const size_t written = report.blocks * kSamplesPerTenth;
  // With 120 blocks, written is 529,200, which is 816 samples into a frame: 1,232 fill that frame
  // and the closing one brings the total to 532,480. The outer % makes the filling 0 instead of
  // 2,048 when written is already a whole number of frames.
  EXPECT_EQ(frames, written + (2'048 - written % 2'048) % 2'048 + 2'048)
      << "ffmpeg decodes a different length than was written";
  left.resize(std::min(frames, written));
  // The clip is the selection coded once more: alike at no shift, unlike a tenth away.
  const auto expected =
      Concat(DecodeMinute(dir.Path(), 99, 590'000'000), DecodeMinute(dir.Path(), 100));
  const std::vector<int16_t> shifted(expected.begin() + kSamplesPerTenth, expected.end());
  EXPECT_GT(Correlation(left, expected), 0.6) << "the recording is not the selection";
  EXPECT_LT(Correlation(left, shifted), 0.2) << "the recording is not lined up with the selection";
  if (timecalls) {
    const size_t mark = 10 * kSamplesPerTenth;
    // After the mark the right channel must be more than ten times as loud as before it. The last
    // 2,048 samples before the mark are left out, because a lossy codec can spread a sound over
    // the frame it starts in.
    EXPECT_LT(Rms(right, 0, mark - 2'048) * 10, Rms(right, mark, written))
        << "the voice is not confined to after the minute mark";
  }
}

INSTANTIATE_TEST_SUITE_P(MonoAndStereo, WmaExportTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Timecalls" : "Mono"; });

}  // namespace
}  // namespace clip
