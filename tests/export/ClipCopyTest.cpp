// The copy loop in both sample formats: a sink that takes floats gets the clip the 16-bit copy
// gives before its rounding (rounded, the same samples), with the silence of a missing minute
// and of an outage and the timecall voice in the same places.
#include "export/ClipCopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "export/TimecallVoice.h"
#include "tests/support/ArchiveFixture.h"
#include "tests/support/TemporaryDirectory.h"

namespace clip {
namespace {

using archive::SampleFormat;
using testsupport::MinuteStamp;

// Every frame it is given.
class CaptureSink : public ClipSink {
 public:
  CaptureSink(SampleFormat format, int channels) : format_(format), channels_(channels) {}
  SampleFormat Format() const override { return format_; }
  bool Write(const int16_t* frames, uint32_t count) override {
    ++pcmWrites;
    pcm.insert(pcm.end(), frames, frames + size_t{count} * channels_);
    return true;
  }
  bool WriteFloat(const float* frames, uint32_t count) override {
    ++floatWrites;
    floats.insert(floats.end(), frames, frames + size_t{count} * channels_);
    return true;
  }
  std::vector<int16_t> pcm;
  std::vector<float> floats;
  int pcmWrites = 0, floatWrites = 0;

 private:
  SampleFormat format_;
  int channels_;
};

TEST(ClipCopyTest, AFloatSinkGetsTheSixteenBitClipBeforeItsRounding) {
  testsupport::TemporaryDirectory dir;
  // Minute 100 is missing: silence of its slot between 99 and 101.
  testsupport::WriteMinutes(dir.Path(), {99, 101});
  testsupport::WriteVoiceFile(dir.Path());
  TimecallVoice voice;
  voice.MapVoiceFile(dir.Path());
  ASSERT_TRUE(voice.Mapped());

  constexpr int64_t kRate = archive::kSamplesPerSecond;
  ClipPlan plan{dir.Path(), 1, static_cast<int>(archive::kRingMinutes), {}};
  // 99 from its 50th second through the missing 100 into 101, two seconds of an outage whose
  // time lies on a minute mark (the voice speaks over silence), then 101 again.
  plan.pieces.push_back(ClipPiece{true, RingPosition{99, 50 * kRate}, 80 * kRate, 0});
  plan.pieces.push_back(ClipPiece{false, {}, 2 * kRate, MinuteStamp(102)});
  plan.pieces.push_back(ClipPiece{true, RingPosition{101, 0}, kRate, 0});

  for (const bool timecalls : {false, true}) {
    SCOPED_TRACE(timecalls ? "with timecalls" : "mono");
    ClipOptions options;
    options.timecalls = timecalls;
    options.voice = &voice;
    const int channels = options.Channels();
    CaptureSink pcm(SampleFormat::kPcm16, channels), floats(SampleFormat::kFloat, channels);
    const ClipResult a = CopyClip(plan, options, pcm);
    const ClipResult b = CopyClip(plan, options, floats);
    EXPECT_EQ(floats.pcmWrites, 0) << "a float sink was given 16-bit frames";
    EXPECT_EQ(pcm.floatWrites, 0);

    ASSERT_EQ(a.samples, plan.Samples());
    EXPECT_EQ(b.samples, a.samples);
    ASSERT_EQ(b.missing.size(), a.missing.size());
    ASSERT_EQ(a.missing.size(), 2u) << "the missing minute and the outage";
    for (size_t k = 0; k < a.missing.size(); ++k) {
      EXPECT_EQ(b.missing[k].clipSample, a.missing[k].clipSample) << "stretch " << k;
      EXPECT_EQ(b.missing[k].samples, a.missing[k].samples) << "stretch " << k;
      EXPECT_EQ(b.missing[k].wallClock, a.missing[k].wallClock) << "stretch " << k;
    }
    ASSERT_EQ(pcm.pcm.size(), static_cast<size_t>(plan.Samples() * channels));
    ASSERT_EQ(floats.floats.size(), pcm.pcm.size());

    // Rounded, the float clip is the 16-bit clip: the recording, the silences and the voice.
    std::vector<int16_t> rounded(floats.floats.size());
    archive::FloatToPcm16(floats.floats.data(), rounded.size(), rounded.data());
    const auto differs = std::mismatch(rounded.begin(), rounded.end(), pcm.pcm.begin());
    const size_t at = static_cast<size_t>(differs.first - rounded.begin());
    EXPECT_TRUE(differs.first == rounded.end())
        << "frame " << at / channels << (at % channels ? " (voice)" : "") << ": "
        << floats.floats[at] * 32'768.0f << " against " << pcm.pcm[at];
    for (const MissingStretch& m : a.missing) {
      for (int64_t f = m.clipSample; f < m.clipSample + m.samples; ++f) {
        ASSERT_EQ(floats.floats[f * channels], 0.0f) << "no silence at frame " << f;
      }
    }
    size_t voiced = 0;
    for (size_t i = 1; timecalls && i < pcm.pcm.size(); i += 2) voiced += pcm.pcm[i] != 0;
    if (timecalls) {
      // Two announcements: the missing minute's mark and the outage's.
      EXPECT_GT(voiced, static_cast<size_t>(2 * kRate)) << "the fixture speaks no time";
    }
  }
}

}  // namespace
}  // namespace clip
