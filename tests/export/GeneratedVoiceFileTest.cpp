// The voice file the build speaks: the right size, speech in every clip, silence between.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "export/TimecallVoice.h"
#include "export/tools/RawSamples.h"

namespace clip {
namespace {

// espeak-ng normalised to -3 dBFS speaks at an RMS of thousands; a clip below this is mute.
constexpr double kSpeechRms = 500.0;
// The generator starts each clip's speech 10 ms into its slot and ends it 10 ms before its end.
constexpr int32_t kSilentEdge = 441;

TEST(GeneratedVoiceFile, HoldsSpeechInEveryClipAndSilenceAround) {
  const std::vector<int16_t> voice =
      ReadRawSamples(std::string(VELMORA_ROOT_DIR) + "/" + kVoiceFileName);
  ASSERT_EQ(static_cast<int64_t>(voice.size()) * 2, kVoiceFileMinimumBytes)
      << "the build must generate " << VELMORA_ROOT_DIR << "/" << kVoiceFileName
      << " (target timecall_voice)";

  for (int k = 0; k < kClipCount; ++k) {
    const Clip& c = ClipAt(k);
    double sum = 0;
    int peak = 0;
    for (int32_t i = 0; i < c.length; ++i) {
      const int v = voice[c.start + i];
      sum += double{1} * v * v;
      if (i < kSilentEdge || i >= c.length - kSilentEdge) peak = std::max(peak, std::abs(v));
    }
    EXPECT_GT(std::sqrt(sum / c.length), kSpeechRms) << "clip " << k << " holds no speech";
    EXPECT_EQ(peak, 0) << "clip " << k << " runs into the edges of its slot";
  }
  const int32_t gapStart = ClipAt(kOpeningClip).start + ClipAt(kOpeningClip).length;
  for (int32_t i = gapStart; i < ClipAt(kUnusedClip).start; ++i) {
    ASSERT_EQ(voice[i], 0) << "the gap before clip 113 is not silent at sample " << i;
  }
}

}  // namespace
}  // namespace clip
