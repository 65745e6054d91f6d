#include "export/ClipOutput.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace clip {
namespace {

TEST(ClipOutput, EveryFormatHasOneNameExtensionAndMimeType) {
  struct Case {
    const char* name;
    ClipFormat format;
    const char* mime;
  };
  const Case cases[] = {
      {"wav", ClipFormat::kWav, "audio/wav"},    {"wma", ClipFormat::kWma, "audio/x-ms-wma"},
      {"flac", ClipFormat::kFlac, "audio/flac"}, {"mp3", ClipFormat::kMp3, "audio/mpeg"},
      {"opus", ClipFormat::kOpus, "audio/ogg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseClipFormat(c.name), c.format) << c.name;
    EXPECT_STREQ(ClipFormatExtension(c.format), c.name);
    EXPECT_STREQ(ClipFormatMimeType(c.format), c.mime) << c.name;
  }
  // The web API takes the names exactly; a typed name or a file's extension in any case, and
  // "ogg" for Opus.
  EXPECT_EQ(ParseClipFormat("WAV"), std::nullopt);
  EXPECT_EQ(ParseClipFormat("ogg"), std::nullopt);
  EXPECT_EQ(ClipFormatNamed("WAV"), ClipFormat::kWav);
  EXPECT_EQ(ClipFormatNamed("Ogg"), ClipFormat::kOpus);
  EXPECT_EQ(ClipFormatNamed("aiff"), std::nullopt);
}

// Every format into a writer that takes its bytes as they come (an HTTP response), WMA included;
// a writer that refuses stops the clip instead of reporting it done.
TEST(ClipOutput, EveryFormatStreamsIntoAWriterAndAStoppedWriterFailsTheClip) {
  std::vector<int16_t> second(2 * 44'100);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<int16_t>((i * 37) % 20'000);
  for (const ClipFormat format : kClipFormats) {
    SCOPED_TRACE(ClipFormatExtension(format));
    std::string bytes;
    std::string error;
    auto out = OpenClipOutput(format, 2, 44'100, [&](const uint8_t* d, size_t n) {
      bytes.append(reinterpret_cast<const char*>(d), n);
      return true;
    }, &error);
    ASSERT_NE(out, nullptr) << error;
    ASSERT_TRUE(out->Write(second.data(), 44'100));
    ASSERT_TRUE(out->Finish());
    EXPECT_GT(bytes.size(), 1'000u);
    if (format == ClipFormat::kWav) {
      EXPECT_EQ(bytes.size(), 44u + 4 * 44'100);
    }

    size_t taken = 0;
    auto refused = OpenClipOutput(format, 2, 10 * 44'100, [&](const uint8_t*, size_t n) {
      taken += n;
      return taken < 2'000;  // the client goes away after the first bytes
    }, &error);
    bool ok = refused != nullptr;
    for (int s = 0; ok && s < 10; ++s) ok = refused->Write(second.data(), 44'100);
    if (refused) ok = refused->Finish() && ok;
    EXPECT_FALSE(ok) << "a clip whose writer stopped was reported complete";
  }
}

TEST(ClipOutput, WaveHeaderSizesAreHeldAtTheLargestARiffChunkTakes) {
  uint8_t header[kWaveHeaderBytes];
  auto le32 = [&](int at) {
    uint32_t v;
    std::memcpy(&v, header + at, 4);
    return v;
  };
  FormatWaveHeader(1, 1000, header);
  EXPECT_EQ(le32(4), 1036u);
  EXPECT_EQ(le32(40), 1000u);
  FormatWaveHeader(2, uint64_t{5} << 30, header);  // a 5 GiB clip
  EXPECT_EQ(le32(4), 0xFFFF'FFFFu);
  EXPECT_EQ(le32(40), 0xFFFF'FFFFu - 36);
}

}  // namespace
}  // namespace clip
