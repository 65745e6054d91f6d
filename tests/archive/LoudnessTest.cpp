// Loudness: libebur128's measurement gated over the stored tenths, against FFmpeg's own ebur128
// filter on the same reference signals; the loudness file written, read and refused when damaged;
// and a stretch's figure from stored minutes against a measurement over the joined audio.
#include "archive/Loudness.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "archive/ArchiveLayout.h"
#include "tests/support/FfmpegLoudness.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace testsupport;
using archive::LoudnessFigures;
using archive::LoudnessGate;
using archive::LoudnessMeter;
using archive::LoudnessTenth;

constexpr size_t kTenth = archive::kSamplesPerTenth;

// The samples measured from a fresh meter and gated as one stretch (whole tenths).
LoudnessFigures Measure(const std::vector<int16_t>& samples) {
  LoudnessMeter meter;
  LoudnessGate gate;
  for (size_t t = 0; (t + 1) * kTenth <= samples.size(); ++t) {
    gate.Add(meter.TakeTenth(samples.data() + t * kTenth), t);
  }
  return gate.Figures();
}

struct Reference {
  const char* name;
  std::vector<int16_t> samples;
  std::optional<double> known;  // the integrated loudness the signal is made to have
};

std::vector<Reference> References() {
  std::vector<Reference> refs;
  {
    std::vector<int16_t> s;
    AppendSine(s, 20, -23.0);
    refs.push_back({"1 kHz sine at -23 dBFS", s, -23.0});
  }
  {
    std::vector<int16_t> s;
    AppendSine(s, 20, -33.0);
    refs.push_back({"1 kHz sine at -33 dBFS", s, -33.0});
  }
  {
    std::vector<int16_t> s;
    AppendPinkNoise(s, 30, -20.0);
    refs.push_back({"pink noise at -20 dBFS RMS", s, std::nullopt});
  }
  {
    // Tech 3341 style gating: -36 / -23 / -36 dBFS tone, 10 s / 60 s / 10 s; the quiet parts
    // fall under the relative gate, so the figure is the loud part's.
    std::vector<int16_t> s;
    AppendSine(s, 10, -36.0);
    AppendSine(s, 60, -23.0);
    AppendSine(s, 10, -36.0);
    refs.push_back({"gating: -36/-23/-36 dBFS", s, -23.0});
  }
  {
    // Bursts of tone in silence: the silence falls under the absolute gate (the blocks across
    // each burst's edges still count, so the figure lies a little under the tone's).
    std::vector<int16_t> s;
    for (int i = 0; i < 6; ++i) {
      AppendSine(s, 3, -23.0);
      AppendSilence(s, 4);
    }
    refs.push_back({"tone bursts in digital silence", s, std::nullopt});
  }
  {
    // A programme with a quiet and a loud part: a loudness range of about 10 LU (Tech 3342's
    // -30 / -20 dBFS case).
    std::vector<int16_t> s;
    AppendSine(s, 20, -30.0);
    AppendSine(s, 20, -20.0);
    refs.push_back({"programme: quiet part then loud part", s, std::nullopt});
  }
  {
    // Pink noise with a quiet passage and a near-full-scale loud one, for the true peak.
    std::vector<int16_t> s;
    AppendPinkNoise(s, 20, -32.0, 1);
    AppendPinkNoise(s, 20, -12.0, 2);
    refs.push_back({"pink noise: quiet then loud", s, std::nullopt});
  }
  return refs;
}

TEST(LoudnessTest, EveryReferenceSignalAgreesWithFfmpegsEbur128Filter) {
  TemporaryDirectory dir;
  for (const Reference& r : References()) {
    SCOPED_TRACE(r.name);
    const LoudnessFigures ours = Measure(r.samples);
    const FfmpegLoudness theirs = MeasureWithFfmpeg(r.samples, dir.Path() + "/ref.raw");
    ASSERT_TRUE(theirs.ok) << theirs.output;
    ASSERT_TRUE(ours.integrated.has_value());
    EXPECT_NEAR(*ours.integrated, theirs.integrated, 0.1) << "integrated loudness, LUFS";
    EXPECT_NEAR(ours.range, theirs.range, 0.5) << "loudness range, LU";
    ASSERT_TRUE(ours.truePeak.has_value());
    EXPECT_NEAR(*ours.truePeak, theirs.truePeak, 0.3) << "true peak, dBTP";
    if (r.known) {
      EXPECT_NEAR(*ours.integrated, *r.known, 0.1) << "the signal's own loudness";
    }
  }
}

TEST(LoudnessTest, TheGateOverStoredTenthsIsLibebur128sOwnIntegratedLoudness) {
  // libebur128's integrated mode keeps every block itself; our gate over the blocks the meter
  // gave, stored as 32-bit floats, must give its figure.
  std::vector<int16_t> s;
  AppendPinkNoise(s, 25, -30.0, 3);
  AppendSine(s, 15, -18.0, 440.0);
  AppendSilence(s, 5);
  AppendPinkNoise(s, 15, -24.0, 4);
  ebur128_state* st = ebur128_init(1, 44100, EBUR128_MODE_I);
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(ebur128_set_channel(st, 0, EBUR128_DUAL_MONO), EBUR128_SUCCESS);
  ASSERT_EQ(ebur128_add_frames_short(st, s.data(), s.size()), EBUR128_SUCCESS);
  double reference = 0;
  ASSERT_EQ(ebur128_loudness_global(st, &reference), EBUR128_SUCCESS);
  ebur128_destroy(&st);
  const LoudnessFigures ours = Measure(s);
  ASSERT_TRUE(ours.integrated.has_value());
  EXPECT_NEAR(*ours.integrated, reference, 0.001);
}

TEST(LoudnessTest, SilenceHasNoIntegratedLoudnessAndAFreshMeterNoFullWindowAtFirst) {
  std::vector<int16_t> s;
  AppendSilence(s, 5);
  const LoudnessFigures f = Measure(s);
  EXPECT_FALSE(f.integrated.has_value()) << "digital silence falls under the absolute gate";
  EXPECT_EQ(f.range, 0.0);

  LoudnessMeter meter;
  std::vector<int16_t> tone;
  AppendSine(tone, 4, -20.0);
  for (int t = 0; t < 40; ++t) {
    const LoudnessTenth tenth = meter.TakeTenth(tone.data() + t * kTenth);
    EXPECT_EQ(tenth.HasMomentary(), t >= 3) << "tenth " << t;
    EXPECT_EQ(tenth.HasShortTerm(), t >= 29) << "tenth " << t;
  }
}

// ---- the file

struct Written {
  TemporaryDirectory dir;
  std::string root = dir.Path();
  std::vector<int16_t> audio;  // the minutes' samples, joined
};

// Minutes 0 .. count-1 of day 0, hour 0 through one running meter into their loudness files.
void WriteMinutes(Written& w, int count) {
  LoudnessMeter meter;
  for (int m = 0; m < count; ++m) {
    std::filesystem::create_directories(archive::HourPath(w.root, 1, 0, 0).text);
    archive::LoudnessFileWriter writer;
    ASSERT_TRUE(writer.Open(w.root, 1, 0, 0, m, m > 0));
    std::vector<int16_t> minute;
    // A programme whose loudness moves from minute to minute.
    AppendPinkNoise(minute, 20, -26.0 + 2 * m, 10 + m);
    AppendSine(minute, 20, -30.0 + m, 300.0 + 100 * m);
    AppendPinkNoise(minute, 20, -18.0 - m, 20 + m);
    for (int second = 0; second < 60; ++second) {
      ASSERT_TRUE(writer.WriteSecond(meter.TakeSecond(minute.data() + second * 44100)));
    }
    ASSERT_TRUE(writer.Complete());
    ASSERT_TRUE(writer.Sync());
    w.audio.insert(w.audio.end(), minute.begin(), minute.end());
  }
}

std::string LoudnessPath(const Written& w, int minute) {
  return archive::MinuteLoudnessPath(w.root, 1, 0, 0, minute).text;
}

TEST(LoudnessTest, AMinutesFileReadsBackWithItsFiguresAndItsSize) {
  Written w;
  WriteMinutes(w, 2);
  EXPECT_EQ(std::filesystem::file_size(LoudnessPath(w, 0)), archive::kLoudnessFileBytes);
  archive::LoudnessFileState state;
  const auto first = archive::ReadLoudnessFile(LoudnessPath(w, 0), &state);
  ASSERT_TRUE(first.has_value()) << archive::LoudnessFileStateName(state);
  EXPECT_FALSE(first->continues) << "the first minute of a measurement";
  const auto second = archive::ReadLoudnessFile(LoudnessPath(w, 1), &state);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->continues);
  EXPECT_TRUE(second->tenths[0].HasMomentary()) << "its first block reaches into minute 0";

  // The minute's own figure is the minute's audio measured alone.
  const LoudnessFigures alone =
      Measure(std::vector<int16_t>(w.audio.begin() + 2'646'000, w.audio.end()));
  ASSERT_TRUE(second->figures.integrated && alone.integrated);
  EXPECT_NEAR(*second->figures.integrated, *alone.integrated, 0.01);
  EXPECT_NEAR(second->figures.range, alone.range, 0.1);
}

void FlipByte(const std::string& path, long at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(at);
  char c = 0;
  f.read(&c, 1);
  f.seekp(at);
  c = static_cast<char>(c ^ 0x10);
  f.write(&c, 1);
}

TEST(LoudnessTest, ADamagedOrIncompleteFileIsNeverRead) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& path);
    archive::LoudnessFileState state;
  };
  const Case cases[] = {
      {"removed", [](const std::string& p) { std::filesystem::remove(p); },
       archive::LoudnessFileState::kMissing},
      {"cut short (the recorder stopped in its minute)",
       [](const std::string& p) { std::filesystem::resize_file(p, 16 + 16 * 350); },
       archive::LoudnessFileState::kIncomplete},
      {"a byte flipped in a record", [](const std::string& p) { FlipByte(p, 16 + 16 * 300 + 2); },
       archive::LoudnessFileState::kDamaged},
      {"a byte flipped in the header", [](const std::string& p) { FlipByte(p, 1); },
       archive::LoudnessFileState::kDamaged},
      {"longer than a loudness file",
       [](const std::string& p) { std::ofstream(p, std::ios::app) << "x"; },
       archive::LoudnessFileState::kDamaged},
      {"empty", [](const std::string& p) { std::ofstream(p, std::ios::trunc); },
       archive::LoudnessFileState::kIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written w;
    WriteMinutes(w, 1);
    c.damage(LoudnessPath(w, 0));
    archive::LoudnessFileState state = archive::LoudnessFileState::kValid;
    EXPECT_FALSE(archive::ReadLoudnessFile(LoudnessPath(w, 0), &state).has_value());
    EXPECT_EQ(state, c.state) << archive::LoudnessFileStateName(state);
  }
}

TEST(LoudnessTest, AStretchOfSeveralStoredMinutesIsTheMeasurementOfTheirJoinedAudio) {
  Written w;
  WriteMinutes(w, 4);
  // Minutes 1 to 3 from their files, gated as one stretch: the blocks across their boundaries
  // count, those reaching back into minute 0 do not.
  LoudnessGate stored;
  uint64_t before = 0;
  for (int m = 1; m < 4; ++m) {
    const auto minute = archive::ReadLoudnessFile(LoudnessPath(w, m));
    ASSERT_TRUE(minute.has_value());
    for (const LoudnessTenth& t : minute->tenths) stored.Add(t, before++);
  }
  const std::vector<int16_t> joined(w.audio.begin() + 2'646'000, w.audio.end());
  const LoudnessFigures fromFiles = stored.Figures();
  const LoudnessFigures fresh = Measure(joined);
  ASSERT_TRUE(fromFiles.integrated && fresh.integrated);
  // A fresh meter's filters start from rest; the recorder's had run through minute 0. That is
  // the only difference, and it fades within milliseconds.
  EXPECT_NEAR(*fromFiles.integrated, *fresh.integrated, 0.01);
  EXPECT_NEAR(fromFiles.range, fresh.range, 0.05);
  EXPECT_NEAR(*fromFiles.truePeak, *fresh.truePeak, 0.05);
  EXPECT_EQ(fromFiles.blocks, fresh.blocks);

  const FfmpegLoudness theirs = MeasureWithFfmpeg(joined, w.dir.Path() + "/joined.raw");
  ASSERT_TRUE(theirs.ok) << theirs.output;
  EXPECT_NEAR(*fromFiles.integrated, theirs.integrated, 0.1);
  EXPECT_NEAR(fromFiles.range, theirs.range, 0.5);
  EXPECT_NEAR(*fromFiles.truePeak, theirs.truePeak, 0.3);
}

}  // namespace
