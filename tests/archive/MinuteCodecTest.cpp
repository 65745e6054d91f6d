// The minute-file interface through real files: the decoder is chosen by what a file holds,
// not by its name, and one decoder object serves file after file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/MinuteCodec.h"
#include "platform/BoundedFormat.h"
#include "tests/support/TemporaryDirectory.h"

namespace archive {
namespace {

using testsupport::ReadBytes;
using testsupport::TemporaryDirectory;
using testsupport::WriteBytes;

constexpr uint32_t kSamples = 44'100;

std::wstring Wide(const std::string& path) { return platform::Utf8ToWide(path.c_str()); }

int16_t Ramp(uint32_t i) { return static_cast<int16_t>((i % 200) * 50 - 5000); }

// One second of a signal (a ramp unless told), written through the recorder's encoder.
void WriteSecond(const std::string& path, int16_t (*signal)(uint32_t) = Ramp) {
  std::unique_ptr<MinuteEncoder> encoder;
  ASSERT_EQ(CreateMinuteEncoder(kRecordedMinuteFormat, &encoder), S_OK);
  ASSERT_EQ(encoder->SetOutputFilename(Wide(path).c_str()), S_OK);
  ASSERT_EQ(encoder->BeginWriting(), S_OK);
  MediaSamplePtr sample;
  ASSERT_EQ(encoder->AllocateSample(kSamples * 2, &sample), S_OK);
  auto* pcm = reinterpret_cast<int16_t*>(sample->GetBuffer());
  for (uint32_t i = 0; i < kSamples; ++i) pcm[i] = signal(i);
  ASSERT_EQ(sample->SetLength(kSamples * 2), S_OK);
  ASSERT_EQ(encoder->WriteSample(0, 0, 0, sample), S_OK);
  ASSERT_EQ(encoder->EndWriting(), S_OK);
}

// All the samples the decoder gives from its open file.
uint64_t DecodedSamples(MinuteDecoder& decoder) {
  // Each sample takes two bytes per channel, so 88,200 bytes of mono count as 44,100. The loop
  // ends at the first failing call, so a read error looks like the end of the file and shows only
  // as a count that is too low. A closed decoder reports 0 channels, but its first GetNextSample
  // fails, so the division is not reached.
  uint64_t samples = 0;
  MediaSamplePtr block;
  uint64_t time = 0, duration = 0;
  while (Succeeded(decoder.GetNextSample(1, &block, &time, &duration)))
    samples += block->GetLength() / (2 * decoder.Channels());
  return samples;
}

TEST(MinuteCodecTest, TheDecoderIsChosenByTheFilesOwnBytes) {
  TemporaryDirectory dir;
  const std::string wma = dir.Path() + "/1.wma";
  WriteSecond(wma);
  const std::string bytes = ReadBytes(wma);
  // A minute file under another name is still one; a file that is not one is refused
  // whatever its name says.
  WriteBytes(dir.Path() + "/renamed.flac", bytes);
  std::string riff = bytes;
  // Only the first four bytes change and the rest is still a good minute, so the refusal must come
  // from how the file starts.
  std::memcpy(riff.data(), "RIFF", 4);
  WriteBytes(dir.Path() + "/riff.wma", riff);
  // Eight bytes are half of the 16-byte identifier that opens an ASF file, so this file ends
  // before it can be recognised.
  WriteBytes(dir.Path() + "/short.wma", bytes.substr(0, 8));
  WriteBytes(dir.Path() + "/empty.wma", "");
  struct Case {
    std::string name;
    HRESULT expected;
  };
  const Case cases[] = {{"1.wma", S_OK},
                        {"renamed.flac", S_OK},
                        {"riff.wma", NS_E_FILE_OPEN_FAILED},
                        {"short.wma", NS_E_FILE_OPEN_FAILED},
                        {"empty.wma", NS_E_FILE_OPEN_FAILED},
                        {"missing.wma", NS_E_FILE_OPEN_FAILED}};
  // Each case starts with a null decoder, so a successful open has to create one. A missing file
  // gives the same code as one with the wrong content.
  for (const Case& c : cases) {
    std::unique_ptr<MinuteDecoder> decoder;
    EXPECT_EQ(OpenMinuteFile(Wide(dir.Path() + "/" + c.name).c_str(), &decoder), c.expected)
        << c.name;
    if (c.expected != S_OK) continue;
    ASSERT_NE(decoder, nullptr) << c.name;
    EXPECT_EQ(decoder->Format(), MinuteFormat::kWma) << c.name;
    EXPECT_EQ(decoder->Channels(), 1) << c.name;
    // The count is exact: silence added or samples lost by the codec at either end of the second
    // would fail here.
    EXPECT_EQ(DecodedSamples(*decoder), kSamples) << c.name;
  }
}

TEST(MinuteCodecTest, OneDecoderServesFileAfterFileAndAFailedOpenLeavesItClosed) {
  TemporaryDirectory dir;
  const std::string wma = dir.Path() + "/1.wma";
  WriteSecond(wma);
  WriteBytes(dir.Path() + "/other.wma", "not a minute file");

  std::unique_ptr<MinuteDecoder> decoder;
  ASSERT_EQ(CreateMinuteDecoder(kRecordedMinuteFormat, &decoder), S_OK);
  // Kept only to compare addresses after later opens; the unique_ptr stays the owner.
  MinuteDecoder* const first = decoder.get();
  MediaSamplePtr block;
  uint64_t time = 0, duration = 0;
  EXPECT_EQ(decoder->GetNextSample(1, &block, &time, &duration), NS_E_INVALID_REQUEST);

  // The second round opens the file after the first has read it to its end, so a decoder that kept
  // its old position or end state would give too few samples.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(OpenMinuteFile(Wide(wma).c_str(), &decoder), S_OK) << "round " << round;
    EXPECT_EQ(decoder.get(), first) << "a decoder of the file's format is used again";
    EXPECT_EQ(DecodedSamples(*decoder), kSamples) << "round " << round;
  }
  // The good file is opened again and left unread, so the failed open that follows meets a decoder
  // with a file open and samples still to give.
  ASSERT_EQ(OpenMinuteFile(Wide(wma).c_str(), &decoder), S_OK);
  EXPECT_EQ(OpenMinuteFile(Wide(dir.Path() + "/other.wma").c_str(), &decoder),
            NS_E_FILE_OPEN_FAILED);
  // A failed open keeps the decoder object but not its file: the pointer stays, the channel count
  // drops to 0, and reading or setting a range is refused as it was before the first open.
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->Channels(), 0) << "the file open before is closed";
  EXPECT_EQ(decoder->GetNextSample(1, &block, &time, &duration), NS_E_INVALID_REQUEST);
  EXPECT_EQ(decoder->SetRange(0, 0), NS_E_INVALID_REQUEST);
  // A null path is a caller's error and has its own code, apart from the one for files that cannot
  // be read as a minute.
  EXPECT_EQ(OpenMinuteFile(nullptr, &decoder), E_INVALIDARG);
}

// The blocks of the open file from `start` (100-ns units) on: their times and their samples.
struct Blocks {
  std::vector<uint64_t> times;
  std::vector<float> floats;  // kFloat
  std::vector<int16_t> pcm;   // kPcm16
};
Blocks Decode(MinuteDecoder& decoder, uint64_t start, SampleFormat format) {
  Blocks out;
  decoder.SetSampleFormat(format);
  EXPECT_EQ(decoder.SetRange(start, 0), S_OK);
  MediaSamplePtr block;
  uint64_t time = 0, duration = 0;
  while (Succeeded(decoder.GetNextSample(1, &block, &time, &duration))) {
    out.times.insert(out.times.end(), {time, duration});
    const size_t n = block->GetLength() / BytesPerSample(format);
    if (format == SampleFormat::kFloat) {
      out.floats.resize(out.floats.size() + n);
      std::memcpy(out.floats.data() + out.floats.size() - n, block->GetBuffer(), n * 4);
    } else {
      out.pcm.resize(out.pcm.size() + n);
      std::memcpy(out.pcm.data() + out.pcm.size() - n, block->GetBuffer(), n * 2);
    }
  }
  return out;
}

// A square wave at full scale: the codec's overshoot decodes beyond the 16-bit range.
int16_t LoudSquare(uint32_t i) { return (i / 50) % 2 ? int16_t{32'767} : int16_t{-32'768}; }

TEST(MinuteCodecTest, FloatBlocksAreTheSixteenBitBlocksBeforeRounding) {
  TemporaryDirectory dir;
  const struct {
    const char* name;
    int16_t (*signal)(uint32_t);
    uint64_t start;
  } cases[] = {{"ramp", Ramp, 0}, {"ramp from 0.5 s", Ramp, 5'000'000},
               {"clipped square", LoudSquare, 0}, {"clipped square from 0.1 s", LoudSquare, 1'000'000}};
  std::unique_ptr<MinuteDecoder> decoder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path() + "/" + c.name + ".wma";
    WriteSecond(path, c.signal);
    ASSERT_EQ(OpenMinuteFile(Wide(path).c_str(), &decoder), S_OK);
    const Blocks floats = Decode(*decoder, c.start, SampleFormat::kFloat);
    // The format is the decoder's, kept when it opens the next file.
    ASSERT_EQ(OpenMinuteFile(Wide(path).c_str(), &decoder), S_OK);
    const Blocks again = Decode(*decoder, c.start, SampleFormat::kFloat);
    EXPECT_TRUE(again.floats == floats.floats) << "float decoding is not repeatable";
    ASSERT_EQ(OpenMinuteFile(Wide(path).c_str(), &decoder), S_OK);
    const Blocks pcm = Decode(*decoder, c.start, SampleFormat::kPcm16);

    ASSERT_EQ(pcm.pcm.size(), kSamples - c.start * kSamples / 10'000'000);
    EXPECT_TRUE(floats.times == pcm.times) << "the blocks' times differ";
    ASSERT_EQ(floats.floats.size(), pcm.pcm.size());
    // Rounded, the floats are the 16-bit samples exactly (so each lies within half a step of
    // its 16-bit sample, the loud ones clipped as they are).
    std::vector<int16_t> rounded(floats.floats.size());
    FloatToPcm16(floats.floats.data(), rounded.size(), rounded.data());
    const auto differs = std::mismatch(rounded.begin(), rounded.end(), pcm.pcm.begin());
    EXPECT_TRUE(differs.first == rounded.end())
        << "sample " << differs.first - rounded.begin() << ": the float "
        << floats.floats[differs.first - rounded.begin()] * 32'768.0f << " against the 16-bit "
        << *differs.second;
    if (c.signal == LoudSquare) {
      EXPECT_GT(std::count(pcm.pcm.begin(), pcm.pcm.end(), int16_t{32'767}), 100)
          << "the fixture does not clip";
    }
  }
}

}  // namespace
}  // namespace archive
