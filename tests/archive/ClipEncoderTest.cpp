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

// Each format encodes the same three-second tone into a string, which ffmpeg turns back into
// samples. FLAC must return them exactly. MP3 and Opus are lossy and add a delay, so they are
// judged by length and by likeness to the tone.
TEST(ClipEncoderTest, EachFormatStreamsToAWriterAndDecodesToItsInput) {
  testsupport::TemporaryDirectory dir;
  constexpr int kSamples = 3 * archive::kSamplesPerSecond;
  std::vector<int16_t> tone(kSamples);
  // A step of 0.0627 radians a sample is about 440 Hz at 44100 samples a second. The peak of 9000
  // stays well below the 16-bit limit, so the lossy codecs have room to overshoot without
  // clipping.
  for (int i = 0; i < kSamples; ++i) tone[i] = static_cast<int16_t>(9'000 * std::sin(i * 0.0627));
  const struct {
    ClipFormat format;
    const char* name;
    const char* codec;
  } cases[] = {{ClipFormat::kFlac, "flac", "flac"}, {ClipFormat::kMp3, "mp3", "mp3"},
               {ClipFormat::kOpus, "opus", "opus"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the encoder and so destroyed after it, because the writer keeps a reference
    // to this string.
    std::string bytes;
    std::unique_ptr<ClipEncoder> encoder;
    std::string error;
    ASSERT_TRUE(Succeeded(ClipEncoder::Create(
        c.format, 1, 0, [&](const uint8_t* d, size_t n) { bytes.append(reinterpret_cast<const char*>(d), n); return true; },
        &encoder, &error))) << error;
    // In uneven pieces, as the copy loop hands them over.
    for (int at = 0; at < kSamples;) {
      // The pieces run 1000, 2000, 4000, 1998 and so on, so their ends do not line up with a
      // codec's frames. The minimum cuts the last piece to what is left.
      const int n = std::min(kSamples - at, 1'000 + at % 3'001);
      ASSERT_TRUE(Succeeded(encoder->Write(tone.data() + at, static_cast<uint32_t>(n))));
      at += n;
    }
    // The bytes are a complete clip only after Finish, so they are not saved before it.
    ASSERT_TRUE(Succeeded(encoder->Finish()));
    const std::string file = dir.Path() + "/clip." + c.name;
    testsupport::WriteBytes(file, bytes);
    const std::string raw = file + ".raw";
    // Needs ffmpeg on the path. The rate is forced to 44100 because Opus decodes at 48000, and the
    // samples could not be compared otherwise.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + file + "' -f s16le -ar 44100 -ac 1 '" + raw + "'").c_str()), 0);
    const std::string pcm = testsupport::ReadBytes(raw);
    std::vector<int16_t> got(pcm.size() / 2);
    std::memcpy(got.data(), pcm.data(), got.size() * 2);
    if (c.format == ClipFormat::kFlac) {
      EXPECT_TRUE(got == tone) << "FLAC is not lossless here";
      continue;
    }
    // A stream has no gapless header (MP3): allow the encoder's delay, but nothing lost.
    ASSERT_GE(got.size(), tone.size() - 1'152) << "audio lost";
    double best = 0;
    // Tries delays of up to 2500 samples, about 57 ms, and keeps the best match.
    for (int lag = 0; lag <= 2'500; ++lag) {
      double ab = 0, aa = 0, bb = 0;
      // Only the middle second is compared, away from the codec's start and end. The highest
      // index, 88199 + 2500 = 90699, stays inside the decoded samples, whose number was checked
      // above.
      for (int i = archive::kSamplesPerSecond; i < 2 * archive::kSamplesPerSecond; ++i) {
        ab += double(tone[i]) * got[i + lag];
        aa += double(tone[i]) * tone[i];
        bb += double(got[i + lag]) * got[i + lag];
      }
      // The quotient is near 1 when both signals have the same shape, whatever their loudness. The
      // added 1 keeps a silent decode from dividing by zero.
      best = std::max(best, ab / std::sqrt(aa * bb + 1));
    }
    EXPECT_GT(best, 0.95) << "the decode is not the tone";
  }
}

TEST(ClipEncoderTest, AWriterThatRefusesStopsTheEncoder) {
  std::unique_ptr<ClipEncoder> encoder;
  std::string error;
  // Create may write a header and so meet the refusal itself. Either outcome is accepted, but a
  // failure must come with a message.
  ASSERT_TRUE(Succeeded(ClipEncoder::Create(ClipFormat::kFlac, 2, 0,
                                            [](const uint8_t*, size_t) { return false; }, &encoder,
                                            &error)) ||
              !error.empty());
  if (!encoder) return;  // the header itself could not be written: refused at once
  // One second of two channels is 88200 values, while Write is given the number of frames, 44100.
  std::vector<int16_t> frames(2 * archive::kSamplesPerSecond, 100);
  bool failed = false;
  // An encoder may hold data back before it calls the writer, so the refusal need not show in the
  // first write. Up to 20 seconds are offered, and Finish gets the last chance.
  for (int k = 0; k < 20 && !failed; ++k)
    failed = Failed(encoder->Write(frames.data(), archive::kSamplesPerSecond));
  failed = failed || Failed(encoder->Finish());
  EXPECT_TRUE(failed) << "a closed connection went unnoticed";
}

}  // namespace
}  // namespace archive
