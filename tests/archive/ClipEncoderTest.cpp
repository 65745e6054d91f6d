// The clip encoders through a writer (as a web response gets them), read back by ffmpeg.
#include "archive/ClipEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "tests/support/TemporaryDirectory.h"

namespace archive {
namespace {

// The best lag's correlation of channel `channel` of `got` (frames of `channels`) with `want`
// over its second second.
double BestCorrelation(const std::vector<int16_t>& want, const std::vector<int16_t>& got,
                       int channels, int channel) {
  // Peak of the normalised cross-correlation: 1 means the same shape whatever the level, so a
  // codec's small gain change does not count against it.
  double best = 0;
  // Only delays are tried, since a decode can start with the encoder's padding; 2,500 frames are
  // about 57 ms at 44,100 a second.
  for (int lag = 0; lag <= 2'500; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    // The middle second avoids the codec's start and end. Nothing here checks bounds: the largest
    // frame read is 2 * 44,100 - 1 + 2,500 = 90,699, so `got` must hold at least 90,700 frames.
    for (int i = archive::kSamplesPerSecond; i < 2 * archive::kSamplesPerSecond; ++i) {
      const double g = got[size_t(i + lag) * channels + channel];
      ab += double(want[i]) * g;
      aa += double(want[i]) * want[i];
      bb += g * g;
    }
    // The + 1 keeps a silent decode from dividing by zero: it scores 0 and fails, where a NaN
    // would be confusing. Against products around 1e24 it changes nothing.
    best = std::max(best, ab / std::sqrt(aa * bb + 1));
  }
  return best;
}

TEST(ClipEncoderTest, EachFormatStreamsToAWriterAndDecodesToItsInput) {
  testsupport::TemporaryDirectory dir;
  // Three seconds leave the compared second one and the lag search room before the end, even when
  // a decode comes back a frame short.
  constexpr int kSamples = 3 * archive::kSamplesPerSecond;
  // Two tones: the left (or only) channel and the right.
  std::vector<int16_t> tones[2] = {std::vector<int16_t>(kSamples), std::vector<int16_t>(kSamples)};
  for (int i = 0; i < kSamples; ++i) {
    // At 44,100 samples a second these are about 440 Hz and 1,046 Hz. The pitches differ so that
    // swapped or mixed channels fail: each decoded channel is compared with its own tone only.
    tones[0][i] = static_cast<int16_t>(9'000 * std::sin(i * 0.0627));
    tones[1][i] = static_cast<int16_t>(6'000 * std::sin(i * 0.1491));
  }
  const struct {
    ClipFormat format;
    const char* name;
    int channels;
    SampleFormat input;
  } cases[] = {{ClipFormat::kFlac, "flac", 1, SampleFormat::kPcm16},
               {ClipFormat::kMp3, "mp3", 1, SampleFormat::kPcm16},
               {ClipFormat::kMp3, "mp3", 1, SampleFormat::kFloat},
               {ClipFormat::kMp3, "mp3", 2, SampleFormat::kFloat},
               {ClipFormat::kOpus, "opus", 1, SampleFormat::kPcm16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.channels == 2 ? " stereo" : " mono") +
                 (c.input == SampleFormat::kFloat ? " from floats" : " from 16-bit"));
    std::string bytes;
    std::unique_ptr<ClipEncoder> encoder;
    std::string error;
    // The writer holds `bytes` by reference. `bytes` is declared before `encoder` and so destroyed
    // after it, which keeps the reference valid for the encoder's whole life.
    ASSERT_TRUE(Succeeded(ClipEncoder::Create(
        c.format, c.channels, 0, [&](const uint8_t* d, size_t n) { bytes.append(reinterpret_cast<const char*>(d), n); return true; },
        &encoder, &error))) << error;
    // Floats for MP3 only: FLAC and Opus keep the 16-bit clip's bytes.
    EXPECT_EQ(encoder->InputFormat(),
              c.format == ClipFormat::kMp3 ? SampleFormat::kFloat : SampleFormat::kPcm16);
    std::vector<int16_t> frames(size_t{kSamples} * c.channels);
    std::vector<float> floats(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      // Interleaves the tones: in stereo, i = 5 is channel 1 of frame 2. In mono only the first
      // tone is used.
      frames[i] = tones[i % c.channels][i / c.channels];
      floats[i] = frames[i] / 32'768.0f;
    }
    // In uneven pieces, as the copy loop hands them over.
    for (int at = 0; at < kSamples;) {
      // Write counts frames, while the pointer moves by frames times channels. The pieces run
      // 1,000, 2,000, 4,000, 1,998 and so on, so they do not line up with a codec's frame size;
      // the min trims the last to what is left.
      const int n = std::min(kSamples - at, 1'000 + at % 3'001);
      const size_t from = size_t(at) * c.channels;
      ASSERT_TRUE(Succeeded(c.input == SampleFormat::kFloat
                                ? encoder->Write(floats.data() + from, static_cast<uint32_t>(n))
                                : encoder->Write(frames.data() + from, static_cast<uint32_t>(n))));
      at += n;
    }
    // Must come before `bytes` is used: samples short of a full codec frame can still be waiting
    // inside the encoder.
    ASSERT_TRUE(Succeeded(encoder->Finish()));
    const std::string file = dir.Path() + "/clip." + c.name;
    testsupport::WriteBytes(file, bytes);
    const std::string raw = file + ".raw";
    // Needs ffmpeg on the PATH. Its -y matters because the three MP3 cases share one file name in
    // one directory, and -ar brings Opus, which decodes at 48 kHz, back to the input's rate.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + file + "' -f s16le -ar 44100 -ac " +
                           std::to_string(c.channels) + " '" + raw + "'").c_str()), 0);
    const std::string pcm = testsupport::ReadBytes(raw);
    std::vector<int16_t> got(pcm.size() / 2);
    std::memcpy(got.data(), pcm.data(), got.size() * 2);
    // Equality covers the length too, so a dropped or padded sample fails as well as a changed
    // one.
    if (c.format == ClipFormat::kFlac) {
      EXPECT_TRUE(got == frames) << "FLAC is not lossless here";
      continue;
    }
    // A stream has no gapless header (MP3): allow the encoder's delay, but nothing lost.
    ASSERT_GE(got.size(), frames.size() - 1'152 * c.channels) << "audio lost";
    for (int channel = 0; channel < c.channels; ++channel) {
      EXPECT_GT(BestCorrelation(tones[channel], got, c.channels, channel), 0.95)
          << "channel " << channel << ": the decode is not its tone";
    }
  }
}

TEST(ClipEncoderTest, FloatsAreRefusedByTheEncodersThatTakeSixteenBits) {
  for (const ClipFormat format : {ClipFormat::kFlac, ClipFormat::kOpus}) {
    std::unique_ptr<ClipEncoder> encoder;
    std::string error;
    ASSERT_TRUE(Succeeded(ClipEncoder::Create(format, 1, 0, [](const uint8_t*, size_t) { return true; },
                                              &encoder, &error))) << error;
    // 0.25 is well inside full scale, so the refusal can only be about the sample type.
    const std::vector<float> floats(1'000, 0.25f);
    EXPECT_EQ(encoder->Write(floats.data(), 1'000), E_INVALIDARG);
  }
}

TEST(ClipEncoderTest, AWriterThatRefusesStopsTheEncoder) {
  std::unique_ptr<ClipEncoder> encoder;
  std::string error;
  // Either outcome is allowed, because an encoder may write its header while it is being created;
  // a failure must then come with a message.
  ASSERT_TRUE(Succeeded(ClipEncoder::Create(ClipFormat::kFlac, 2, 0,
                                            [](const uint8_t*, size_t) { return false; }, &encoder,
                                            &error)) ||
              !error.empty());
  if (!encoder) return;  // the header itself could not be written: refused at once
  // One second of stereo: 44,100 frames of two samples.
  std::vector<int16_t> frames(2 * archive::kSamplesPerSecond, 100);
  bool failed = false;
  // An encoder may buffer its output, so the refusal need not show on the first Write; up to 20
  // seconds of audio are offered and the loop ends at the first failure.
  for (int k = 0; k < 20 && !failed; ++k)
    failed = Failed(encoder->Write(frames.data(), archive::kSamplesPerSecond));
  // Finish runs only when no Write has failed, and gives a refusal of the last buffered bytes its
  // chance to be reported.
  failed = failed || Failed(encoder->Finish());
  EXPECT_TRUE(failed) << "a closed connection went unnoticed";
}

}  // namespace
}  // namespace archive
