// Encoding and decoding speed of the WMA codec layer against the ffmpeg command-line tool on
// the same samples, in the same run: an hour of a programme-like signal (speech-like noise
// bursts, tones, silence), encoded as sixty minute files the way the recorder writes them and
// read back in blocks the way the viewer reads them. Figures are seconds of audio per CPU
// second; the goal is a ratio of at least 0.9 for each direction.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/MinuteCodec.h"
#include "bench/BenchSupport.h"
#include "platform/BoundedFormat.h"

namespace {

namespace fs = std::filesystem;
using archive::MediaSamplePtr;

// The ffmpeg commands in main spell the rate out as 44100, so this constant has to equal it for
// both sides to work on the same length of audio.
constexpr int kRate = archive::kSamplesPerSecond;
constexpr int kMinutes = 60;
constexpr int64_t kMinuteSamples = 60LL * kRate;
constexpr uint32_t kSecondBytes = 2 * kRate;
constexpr double kGoal = 0.9;

// The fixed seed makes each run encode the same samples. Segments follow one another until the
// buffer is full, and the filter and phase state carries over from one to the next.
std::vector<int16_t> ProgrammeSignal(int64_t samples) {
  std::vector<int16_t> pcm(samples);
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  double low = 0.0, band = 0.0, phase = 0.0;
  int64_t i = 0;
  while (i < samples) {
    // A segment lasts between 0.3 and 2.8 s; the inner loop cuts the last one off at the end of
    // the buffer.
    int64_t length = static_cast<int64_t>((0.3 + 2.5 * uniform(rng)) * kRate);
    double u = uniform(rng);
    int kind = u < 0.6 ? 0 : (u < 0.85 ? 1 : 2);  // mostly speech, some tone, some silence
    double freq = 150.0 + 2500.0 * uniform(rng);
    double amplitude = 3000.0 + 9000.0 * uniform(rng);
    for (int64_t k = 0; k < length && i < samples; ++k, ++i) {
      double v = 0.0;
      if (kind == 0) {
        // Two one-pole low-pass filters in a row, each moving a tenth of the way to its input per
        // sample. They leave the noise far below its original level, hence the gain of 8 below.
        low += 0.1 * (noise(rng) - low);
        band += 0.1 * (low - band);
        double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * k / kRate);
        v = 8.0 * amplitude * band * syllable;
      } else if (kind == 1) {
        // Phase is accumulated rather than computed from k, so a new tone with another frequency
        // starts at the phase where the previous one stopped.
        phase += 2 * M_PI * freq / kRate;
        v = amplitude * std::sin(phase);
      }
      // Clamping has to come before the cast: converting a double outside the int16_t range is
      // undefined, and the noise has no upper bound.
      pcm[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
  }
  return pcm;
}

std::wstring MinutePath(const fs::path& dir, int minute) {
  return platform::Utf8ToWide((dir / (std::to_string(minute) + ".wma")).string().c_str());
}

// Our layer: one writer, sixty minute files of sixty one-second samples each.
double EncodeOurs(const std::vector<int16_t>& pcm, const fs::path& dir) {
  // Returns CPU seconds, or -1.0 as soon as a step fails, which main recognises as a failed run.
  std::unique_ptr<archive::MinuteEncoder> writer;
  if (Failed(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer)))
    return -1.0;
  MediaSamplePtr sample;
  if (Failed(writer->AllocateSample(kSecondBytes, &sample))) return -1.0;
  // The clock starts after the encoder and the one reused sample exist, so their setup is not
  // counted; opening and finishing each of the sixty files is.
  double start = bench::CpuSeconds();
  for (int minute = 0; minute < kMinutes; ++minute) {
    if (Failed(writer->SetOutputFilename(MinutePath(dir, minute).c_str())) ||
        Failed(writer->BeginWriting()))
      return -1.0;
    // Sample times count 100 ns units and restart at 0 in each file, while the source offset runs
    // on: minute 2, second 3 is copied from 123 s into the signal.
    for (int second = 0; second < 60; ++second) {
      // The capture device fills the sample's own memory; this copy stands in for it.
      std::memcpy(sample->GetBuffer(), pcm.data() + minute * kMinuteSamples + second * kRate,
                  kSecondBytes);
      (void)sample->SetLength(kSecondBytes);
      if (Failed(writer->WriteSample(0, second * 10'000'000ULL, 0, sample))) return -1.0;
    }
    if (Failed(writer->EndWriting())) return -1.0;
  }
  return bench::CpuSeconds() - start;
}

// Our layer: the sixty files read back to back in the reader's blocks.
double DecodeOurs(const fs::path& dir, int64_t* samples, int64_t* checksum) {
  std::unique_ptr<archive::MinuteDecoder> reader;
  *samples = 0;
  *checksum = 0;
  double start = bench::CpuSeconds();
  for (int minute = 0; minute < kMinutes; ++minute) {
    if (Failed(archive::OpenMinuteFile(MinutePath(dir, minute).c_str(), &reader))) return -1.0;
    for (;;) {
      MediaSamplePtr block;
      uint64_t time = 0, duration = 0;
      HRESULT hr = reader->GetNextSample(1, &block, &time, &duration);
      // The end of a file arrives as an error code too, so it must be tested before the general
      // failure check.
      if (hr == NS_E_NO_MORE_SAMPLES) break;
      if (Failed(hr)) return -1.0;
      const uint32_t count = block->GetLength() / 2;
      *samples += count;
      const auto* data = reinterpret_cast<const int16_t*>(block->GetBuffer());
      *checksum += data[0] + data[count - 1];
    }
    reader->Close();
  }
  return bench::CpuSeconds() - start;
}

// The audio length cancels out, leaving ratio = tool / ours: 8 CPU seconds against the tool's 6
// gives 450 / 600 = 0.75, below the goal. Both times must be above zero, which main checks first.
void Report(const char* what, double audioSeconds, double ours, double tool) {
  double oursSpeed = audioSeconds / ours, toolSpeed = audioSeconds / tool;
  double ratio = oursSpeed / toolSpeed;
  std::printf("%-7s ours %8.1f s audio / CPU s (%.2f CPU s)   ffmpeg %8.1f s audio / CPU s "
              "(%.2f CPU s)   ratio %.2f  %s\n",
              what, oursSpeed, ours, toolSpeed, tool, ratio,
              ratio >= kGoal ? "(goal 0.9 met)" : "(BELOW goal 0.9)");
}

}  // namespace

int main() {
  const std::string made = bench::MakeTemporaryDirectory("codec-bench-");
  if (made.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = made;
  const fs::path raw = dir / "x.raw", toolWma = dir / "out.wma";
  const double audioSeconds = kMinutes * 60.0;

  std::printf("generating %d minutes of programme-like signal...\n", kMinutes);
  const std::vector<int16_t> pcm = ProgrammeSignal(kMinutes * kMinuteSamples);
  {
    // The inner scope closes the stream, so the whole signal is flushed to the file before ffmpeg
    // opens it.
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
  }

  std::printf("encoding through our layer (60 minute files)...\n");
  double encodeOurs = EncodeOurs(pcm, dir);
  std::printf("encoding with the ffmpeg tool...\n");
  double encodeTool = bench::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "s16le",
                                      "-ar", "44100", "-ac", "1", "-i", raw.string(), "-c:a",
                                      "wmav2", "-b:a", "32k", toolWma.string()})
                          .cpu;
  std::printf("decoding through our layer...\n");
  int64_t samples = 0, checksum = 0;
  // Reads the minute files EncodeOurs left in dir, so it has to run after it.
  double decodeOurs = DecodeOurs(dir, &samples, &checksum);
  std::printf("decoding with the ffmpeg tool...\n");
  double decodeTool = bench::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", toolWma.string(),
                                      "-f", "s16le", "-"})
                          .cpu;

  // Removed before the results are checked, so a failed run leaves no files behind either.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (encodeOurs <= 0 || encodeTool <= 0 || decodeOurs <= 0 || decodeTool <= 0) {
    std::fprintf(stderr, "a run failed (ours %.2f/%.2f, ffmpeg %.2f/%.2f)\n", encodeOurs,
                 decodeOurs, encodeTool, decodeTool);
    return 1;
  }
  std::printf("\n%lld samples decoded through our layer (%lld expected), checksum %lld\n",
              static_cast<long long>(samples), static_cast<long long>(kMinutes * kMinuteSamples),
              static_cast<long long>(checksum));
  Report("encode", audioSeconds, encodeOurs, encodeTool);
  Report("decode", audioSeconds, decodeOurs, decodeTool);
  // The exit status depends on the decoded sample count, not on the speed: a missed goal is only
  // printed.
  return samples == kMinutes * kMinuteSamples ? 0 : 1;
}
