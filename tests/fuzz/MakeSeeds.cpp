// Writes the fuzzers' seed corpus: real minute files from our own writer (short ones, so that
// the fuzzer runs fast; one with an unreadable sample count; an empty one) and peak files; given
// a third directory, the text targets' seeds (tests/fuzz/TextSeeds.h) into its events/, times/
// and config/.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/MinuteCodec.h"
#include "platform/BoundedFormat.h"
#include "tests/fuzz/TextSeeds.h"

namespace {

constexpr int kRate = archive::kSamplesPerSecond;

bool WriteMinute(const std::string& path, int tenths) {
  std::unique_ptr<archive::MinuteEncoder> writer;
  if (Failed(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer)) ||
      Failed(writer->SetOutputFilename(platform::Utf8ToWide(path.c_str()).c_str())) ||
      Failed(writer->BeginWriting())) {
    return false;
  }
  int64_t n = 0;
  for (int t = 0; t < tenths; ++t) {
    archive::MediaSamplePtr sample;
    if (Failed(writer->AllocateSample(kRate / 10 * 2, &sample)) || !sample) return false;
    auto* pcm = reinterpret_cast<int16_t*>(sample->GetBuffer());
    for (int i = 0; i < kRate / 10; ++i, ++n) {
      pcm[i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440.0 * n / kRate) *
                                    (0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * n / kRate)));
    }
    if (Failed(sample->SetLength(kRate / 10 * 2))) return false;
    if (Failed(writer->WriteSample(0, static_cast<uint64_t>(t) * 1'000'000, 0, sample))) return false;
  }
  return Succeeded(writer->EndWriting());
}

template <size_t N>
void WriteTextSeeds(const std::string& dir, const std::string_view (&seeds)[N]) {
  std::filesystem::create_directories(dir);
  for (size_t i = 0; i < N; ++i) {
    std::ofstream(dir + "/seed-" + std::to_string(i), std::ios::binary) << seeds[i];
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s MINUTE-CORPUS-DIR PEAK-CORPUS-DIR [TEXT-CORPUS-DIR]\n", argv[0]);
    return 2;
  }
  if (argc == 4) {
    const std::string text = argv[3];
    WriteTextSeeds(text + "/events", fuzzseeds::kEventLines);
    WriteTextSeeds(text + "/times", fuzzseeds::kTimes);
    WriteTextSeeds(text + "/config", fuzzseeds::kConfigurations);
  }
  const std::string minutes = argv[1], peaks = argv[2];
  std::filesystem::create_directories(minutes);
  std::filesystem::create_directories(peaks);
  bool ok = WriteMinute(minutes + "/tenth.wma", 1) && WriteMinute(minutes + "/second.wma", 10) &&
            WriteMinute(minutes + "/three-seconds.wma", 30) && WriteMinute(minutes + "/empty.wma", 0) &&
            // Long enough for the checks' second pass, which starts 12.35 s in.
            WriteMinute(minutes + "/thirteen-seconds.wma", 130);
  // The same second with its sample count made unreadable (as an unfinished minute has it).
  {
    std::ifstream in(minutes + "/second.wma", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::u16string tag = u"Velmora/SampleCount";
    const size_t at = bytes.find(std::string(reinterpret_cast<const char*>(tag.data()), tag.size() * 2));
    if (at != std::string::npos) {
      for (size_t i = 0; i < 12; ++i) bytes[at + tag.size() * 2 + 6 + 2 * i] = '-';
    }
    std::ofstream(minutes + "/second-no-count.wma", std::ios::binary) << bytes;
  }
  std::string block(2400, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 37) % 256 - 128);
  std::ofstream(peaks + "/full.pkm", std::ios::binary) << block;
  std::ofstream(peaks + "/short.pkt", std::ios::binary) << block.substr(0, 1400);
  std::ofstream(peaks + "/long.pkd", std::ios::binary) << block << block.substr(0, 7);
  std::ofstream(peaks + "/empty.pkh", std::ios::binary);
  return ok ? 0 : 1;
}
