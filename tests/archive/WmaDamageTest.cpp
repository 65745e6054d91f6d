// Damaged minute files through the archive's reader: whatever the packet times, the sample
// count tag or the bytes say, a minute file yields at most one minute's samples, damage reads
// as silence in its own place, and what follows it keeps its time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/MinuteCodec.h"
#include "platform/BoundedFormat.h"
#include "tests/support/AsfPackets.h"
#include "tests/support/TemporaryDirectory.h"

namespace archive {
namespace {

using testsupport::ReadBytes;
using testsupport::WriteBytes;

constexpr int kRate = 44100;
constexpr int64_t kMinuteSamples = 60 * kRate;  // 2,646,000
constexpr uint64_t kUnitsPerSecond = 10'000'000;
constexpr int kFrame = 2048;

// Two steady tones with a slow tremolo: any stretch of it is sound, so a shifted, doubled or
// missing stretch shows in the comparison with what was written.
std::vector<int16_t> Signal(int64_t samples) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples));
  for (int64_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double v = (0.6 + 0.4 * std::sin(2 * M_PI * 0.7 * t)) *
                     (6000.0 * std::sin(2 * M_PI * 440.0 * t) +
                      3000.0 * std::sin(2 * M_PI * 1250.0 * t));
    pcm[static_cast<size_t>(i)] = static_cast<int16_t>(v);
  }
  return pcm;
}

void WriteMinuteFile(const std::string& path, const std::vector<int16_t>& pcm) {
  std::unique_ptr<MinuteEncoder> writer;
  ASSERT_EQ(CreateMinuteEncoder(MinuteFormat::kWma, &writer), S_OK);
  ASSERT_EQ(writer->SetOutputFilename(platform::Utf8ToWide(path.c_str()).c_str()), S_OK);
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  for (int64_t done = 0; done < static_cast<int64_t>(pcm.size()); done += kRate) {
    const int64_t n = std::min<int64_t>(kRate, static_cast<int64_t>(pcm.size()) - done);
    MediaSamplePtr sample;
    ASSERT_EQ(writer->AllocateSample(static_cast<uint32_t>(n * 2), &sample), S_OK);
    std::memcpy(sample->GetBuffer(), pcm.data() + done, static_cast<size_t>(n) * 2);
    (void)sample->SetLength(static_cast<uint32_t>(n * 2));
    ASSERT_EQ(writer->WriteSample(0, static_cast<uint64_t>(done) * kUnitsPerSecond / kRate, 0,
                                  sample),
              S_OK);
  }
  ASSERT_EQ(writer->EndWriting(), S_OK);
}

struct Decoded {
  bool opened = false;
  std::vector<int16_t> pcm;
  HRESULT end = S_OK;
  bool timesTile = true;  // every block starts where the previous one ended
};

// Reads a file to its end; gives up after far more blocks than a minute has, so that a reader
// that would yield without end fails the test instead of hanging it.
Decoded Decode(const std::string& path, uint64_t rangeStart = 0) {
  Decoded d;
  std::unique_ptr<MinuteDecoder> reader;
  if (Failed(OpenMinuteFile(platform::Utf8ToWide(path.c_str()).c_str(), &reader))) return d;
  d.opened = true;
  if (rangeStart != 0 && Failed(reader->SetRange(rangeStart, 0))) return d;
  uint64_t expectedTime = rangeStart;
  for (int guard = 0; guard < 100'000; ++guard) {
    MediaSamplePtr sample;
    uint64_t time = 0, duration = 0;
    d.end = reader->GetNextSample(1, &sample, &time, &duration);
    if (Failed(d.end)) return d;
    const auto* p = reinterpret_cast<const int16_t*>(sample->GetBuffer());
    d.pcm.insert(d.pcm.end(), p, p + sample->GetLength() / 2);
    if (guard > 0 && std::llabs(static_cast<long long>(time - expectedTime)) > 1) d.timesTile = false;
    expectedTime = time + duration;
  }
  d.end = E_FAIL;
  return d;
}

// Signal-to-error ratio of decoded against written over [first, first + count).
double SnrDb(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded, int64_t first,
             int64_t count) {
  double signal = 0.0, error = 0.0;
  for (int64_t i = first; i < first + count; ++i) {
    const double a = input[static_cast<size_t>(i)];
    const double b = i < static_cast<int64_t>(decoded.size()) ? decoded[static_cast<size_t>(i)] : 0;
    signal += a * a;
    error += (a - b) * (a - b);
  }
  return 10.0 * std::log10((signal + 1.0) / (error + 1.0));
}

// The stored sample count made unreadable, as a damaged header (or a file that was never
// completed) leaves it.
void DamageSampleCount(std::string& bytes) {
  const std::u16string tag = u"Velmora/SampleCount";
  const std::string needle(reinterpret_cast<const char*>(tag.data()), tag.size() * 2);
  const size_t at = bytes.find(needle);
  ASSERT_NE(at, std::string::npos);
  // The tag's name, its terminator, the value's type and length, then the UTF-16 digits.
  const size_t digits = at + needle.size() + 2 + 2 + 2;
  for (size_t i = 0; i < 12; ++i) bytes[digits + 2 * i] = 'x';
}

class WmaDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = Signal(kMinuteSamples);
    good_ = dir_.Path() + "/good.wma";
    WriteMinuteFile(good_, input_);
    bytes_ = ReadBytes(good_);
    layout_ = testsupport::ReadAsfLayout(bytes_);
    ASSERT_TRUE(layout_.valid) << "the minute file's packets could not be found";
  }
  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Path() + "/" + name;
    WriteBytes(path, bytes);
    return path;
  }

  testsupport::TemporaryDirectory dir_;
  std::vector<int16_t> input_;
  std::string good_;
  std::string bytes_;
  testsupport::AsfLayout layout_;
};

TEST_F(WmaDamageTest, PacketTimeFarAheadWithoutASampleCountReadsAsTheFileItself) {
  // The file found in an archive: 10,801 bytes whose first packet says 469,791,728 ms and whose
  // next one, stored as a small time, the ASF reader unwraps to 4,294,967,296 ms (2^32). With
  // its sample count unreadable it read as more than 10,000 s of silence.
  const std::vector<int16_t> input = Signal(kRate);  // one second: two data packets
  const std::string shortPath = dir_.Path() + "/short.wma";
  WriteMinuteFile(shortPath, input);
  std::string bytes = ReadBytes(shortPath);
  DamageSampleCount(bytes);
  const testsupport::AsfLayout layout = testsupport::ReadAsfLayout(bytes);
  ASSERT_GE(layout.packets, 2u);
  for (const testsupport::AsfPayload& payload : layout.payloads) {
    if (payload.packet == 0) {
      testsupport::StoreTime(bytes, payload, payload.time + 469'791'728u);
    }
  }
  const std::string path = Put("10801.wma", bytes);

  const Decoded d = Decode(path);
  ASSERT_TRUE(d.opened);
  EXPECT_EQ(d.end, NS_E_NO_MORE_SAMPLES);
  EXPECT_LE(static_cast<int64_t>(d.pcm.size()), kMinuteSamples) << "more than a minute's samples";
  // Its packets follow each other: the audio is read as it stands, not pushed out of reach.
  ASSERT_GE(d.pcm.size(), input.size());
  EXPECT_LE(d.pcm.size(), input.size() + 3 * kFrame) << "silence was made up after the audio";
  EXPECT_GT(SnrDb(input, d.pcm, kFrame, kRate - 2 * kFrame), 12.0);
  EXPECT_TRUE(d.timesTile);
}

TEST_F(WmaDamageTest, ALongFileInAMinutesPlaceYieldsOneMinute) {
  // Two minutes of audio (as a 30-minute file would be) with its count tag, and with the tag
  // damaged: the reader stops at the minute's 2,646,000 samples either way.
  const std::vector<int16_t> input = Signal(2 * kMinuteSamples);
  const std::string longPath = dir_.Path() + "/long.wma";
  WriteMinuteFile(longPath, input);
  std::string damaged = ReadBytes(longPath);
  DamageSampleCount(damaged);
  for (const std::string& path : {longPath, Put("long-nocount.wma", damaged)}) {
    const Decoded d = Decode(path);
    ASSERT_TRUE(d.opened) << path;
    EXPECT_EQ(d.end, NS_E_NO_MORE_SAMPLES) << path;
    EXPECT_EQ(static_cast<int64_t>(d.pcm.size()), kMinuteSamples) << path;
    EXPECT_GT(SnrDb(input, d.pcm, kMinuteSamples - 5 * kRate, 5 * kRate - kFrame), 12.0) << path;
  }
  // A range start beyond the minute is the end of the file.
  const Decoded late = Decode(longPath, 90 * kUnitsPerSecond);
  ASSERT_TRUE(late.opened);
  EXPECT_TRUE(late.pcm.empty());
  EXPECT_EQ(late.end, NS_E_NO_MORE_SAMPLES);
}

TEST_F(WmaDamageTest, PacketTimesThatJumpAreDamageAndTheMinuteKeepsItsTime) {
  // One payload's time (or two) rewritten; the payload bytes are intact. Every case must read
  // as the whole minute, lined up, from the damage on as before it.
  const size_t n = layout_.payloads.size();
  const size_t mid = n / 2;
  const uint32_t preroll = layout_.prerollMs;
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, uint32_t>> times;  // payload, new stored time
  };
  const Case cases[] = {
      {"back to 0", {{mid, preroll}}},
      {"back by ten seconds", {{mid, layout_.payloads[mid].time - 10'000}}},
      {"beyond the minute", {{mid, preroll + 70'000}}},
      {"far beyond (2^32 - 1)", {{mid, 0xFFFFFFFFu}}},
      {"ahead inside the minute", {{mid, preroll + 50'000}}},
      {"two swapped", {{mid, layout_.payloads[mid + 1].time}, {mid + 1, layout_.payloads[mid].time}}},
      {"first payload far ahead", {{0, 469'791'728u}}},
      {"last payload back to 0", {{n - 1, preroll}}},
  };
  for (const Case& c : cases) {
    std::string bytes = bytes_;
    for (const auto& [payload, time] : c.times) testsupport::StoreTime(bytes, layout_.payloads[payload], time);
    const Decoded d = Decode(Put("jump.wma", bytes));
    ASSERT_TRUE(d.opened) << c.what;
    EXPECT_EQ(d.end, NS_E_NO_MORE_SAMPLES) << c.what;
    EXPECT_EQ(static_cast<int64_t>(d.pcm.size()), kMinuteSamples) << c.what;
    EXPECT_TRUE(d.timesTile) << c.what;
    // Away from the damaged payload the minute is as written: nothing moved.
    EXPECT_GT(SnrDb(input_, d.pcm, kRate, 20 * kRate), 12.0) << c.what << ": first third";
    EXPECT_GT(SnrDb(input_, d.pcm, 35 * kRate, 20 * kRate), 12.0) << c.what << ": last third";
  }
}

TEST_F(WmaDamageTest, ByteFlipMutantsOfAMinuteNeverYieldMoreThanItAndMostlyAllOfIt) {
  // 300 mutants, each with 1 to 8 bytes changed at random places of the whole file (header
  // included). None may yield more than a minute; where ffmpeg decodes a mutant's whole
  // minute, so does our reader.
  std::mt19937 rng(20261218);
  int opened = 0, full = 0, behindFfmpeg = 0;
  for (int m = 0; m < 300; ++m) {
    std::string bytes = bytes_;
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int f = 0; f < flips; ++f) {
      const size_t at = rng() % bytes.size();
      bytes[at] = static_cast<char>(bytes[at] ^ (1 + rng() % 255));
    }
    const std::string path = Put("mutant.wma", bytes);
    const Decoded d = Decode(path);
    EXPECT_LE(static_cast<int64_t>(d.pcm.size()), kMinuteSamples) << "mutant " << m;
    EXPECT_NE(d.end, E_FAIL) << "mutant " << m << " did not end";
    if (d.opened) ++opened;
    if (d.opened && static_cast<int64_t>(d.pcm.size()) == kMinuteSamples) {
      ++full;
      continue;
    }
    // Only the few that fall short are given to ffmpeg, as the independent reader.
    const std::string command = "ffmpeg -v quiet -nostdin -i '" + path + "' -f s16le -ac 1 - 2>/dev/null | wc -c";
    FILE* pipe = popen(command.c_str(), "r");
    long long bytesOut = 0;
    if (pipe != nullptr) {
      if (std::fscanf(pipe, "%lld", &bytesOut) != 1) bytesOut = 0;
      pclose(pipe);
    }
    const int64_t ffmpegSamples = bytesOut / 2;
    std::printf("[ figures  ] mutant %d: %s %zu samples, ffmpeg %lld\n", m,
                d.opened ? "opens," : "does not open,", d.pcm.size(),
                static_cast<long long>(ffmpegSamples));
    if (ffmpegSamples >= kMinuteSamples) ++behindFfmpeg;
  }
  std::printf("[ figures  ] byte-flip mutants: %d of 300 open, %d decode the whole minute, "
              "%d short where ffmpeg decodes it all\n",
              opened, full, behindFfmpeg);
  EXPECT_EQ(behindFfmpeg, 0) << "mutants that ffmpeg decodes in full but our reader cuts short";
}

}  // namespace
}  // namespace archive
