// Export of the longest WAV selection (120,000 tenths = 3 h 20 min = 200 minute files) to a WAV
// file and to a WMA file, against the ffmpeg command-line tool decoding and concatenating the
// same minute files (and encoding them to WMA) in the same run. Figures are CPU seconds; the
// goal is a ratio (ffmpeg's CPU time / ours) of at least 0.9 for each. Also the peak memory of
// each export: the file exports should not grow with the selection, the clipboard copy should
// be its budget plus a constant.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "bench/BenchSupport.h"
#include "export/Export.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRate = archive::kSamplesPerSecond;
constexpr int kMinutes = 200;
constexpr int kTenths = kMinutes * 600;  // 120,000: the longest selection offered as WAV
constexpr double kGoal = 0.9;
constexpr int kRounds = 3;

using bench::Cost;

// A programme-like signal: speech-like filtered noise in syllables, tones and pauses.
class Programme {
 public:
  int16_t Next() {
    if (left_ == 0) {
      left_ = static_cast<int64_t>((0.3 + 2.5 * uniform_(rng_)) * kRate);
      const double u = uniform_(rng_);
      kind_ = u < 0.6 ? 0 : (u < 0.85 ? 1 : 2);
      freq_ = 150.0 + 2500.0 * uniform_(rng_);
      amplitude_ = 3000.0 + 9000.0 * uniform_(rng_);
      k_ = 0;
    }
    --left_;
    ++k_;
    double v = 0;
    if (kind_ == 0) {
      low_ += 0.1 * (noise_(rng_) - low_);
      band_ += 0.1 * (low_ - band_);
      v = 8.0 * amplitude_ * band_ * (0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * k_ / kRate));
    } else if (kind_ == 1) {
      phase_ += 2 * M_PI * freq_ / kRate;
      v = amplitude_ * std::sin(phase_);
    }
    return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }

 private:
  std::mt19937 rng_{2024};
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  std::normal_distribution<double> noise_{0.0, 1.0};
  int64_t left_ = 0, k_ = 0;
  int kind_ = 0;
  double freq_ = 0, amplitude_ = 0, low_ = 0, band_ = 0, phase_ = 0;
};

clip::ExportSelection Selection(const std::string& root, int tenths) {
  clip::ExportSelection s;
  s.selStart = clip::RingValue(0, 36'288'000);
  s.selEnd = clip::RingValue(tenths, 36'288'000);
  s.root = root;
  return s;
}

struct Measured {
  Cost cost;
  long peakKb = -1;  // peak resident memory above what was resident before
  clip::ExportReport report;
};

template <typename Copy>
Measured Measure(Copy copy) {
  Measured m;
  const long before = bench::StatusKb("VmRSS");
  bench::ResetPeakMemory();
  const double cpu = bench::CpuSeconds();
  const auto start = bench::Clock::now();
  m.report = copy();
  m.cost.wall = bench::SecondsSince(start);
  m.cost.cpu = bench::CpuSeconds() - cpu;
  m.peakKb = bench::StatusKb("VmHWM") - before;
  return m;
}

void Compare(const char* what, const Measured& ours, const Cost& tool) {
  if (ours.cost.cpu <= 0 || tool.cpu <= 0) {
    std::printf("%-4s could not be measured (ffmpeg or the export failed)\n", what);
    return;
  }
  const double ratio = tool.cpu / ours.cost.cpu;
  std::printf("%-4s ours %6.2f CPU s (%6.2f s wall)   ffmpeg %6.2f CPU s (%6.2f s wall)   "
              "ratio %.2f %s\n",
              what, ours.cost.cpu, ours.cost.wall, tool.cpu, tool.wall, ratio,
              ratio >= kGoal ? "(goal 0.9 met)" : "(BELOW goal 0.9)");
}

}  // namespace

int main() {
  const std::string root = bench::MakeTemporaryDirectory("export-bench-");
  if (root.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("writing %d minute files into %s ...\n", kMinutes, root.c_str());
  std::fflush(stdout);
  Programme signal;
  if (!bench::WriteMinuteFiles(root, kMinutes, [&] { return signal.Next(); })) {
    std::fprintf(stderr, "could not write the archive\n");
    fs::remove_all(root);
    return 1;
  }

  // The tool's input: the same minute files, in order.
  const std::string list = root + "/minutes.txt";
  {
    std::ofstream out(list);
    for (int m = 0; m < kMinutes; ++m) out << "file '" << bench::MinuteFile(root, m) << "'\n";
  }
  // ffmpeg decoding and concatenating them into the output given.
  const auto ffmpeg = [&](std::initializer_list<std::string> output) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "1",
                                     "-f", "concat", "-safe", "0", "-i", list};
    argv.insert(argv.end(), output);
    return bench::RunTool(argv);
  };

  const std::string wav = root + "/ours.wav";
  const std::string wma = root + "/ours.wma";
  // The first copy pays for the codec's one-time set-up; it is not measured.
  clip::CopyToWaveFile(Selection(root, 10), wav, nullptr);
  clip::CopyToWmaFile(Selection(root, 10), wma, nullptr);

  // Each side runs kRounds times, in turn, and its best run counts: the machine may be busy.
  std::printf("exporting %d tenths (%d minutes), %d times each ...\n", kTenths, kMinutes, kRounds);
  std::fflush(stdout);
  Measured ourWav, ourWma;
  Cost toolWav, toolWma;
  auto better = [](Cost a, Cost b) { return a.cpu < 0 || (b.cpu >= 0 && b.cpu < a.cpu) ? b : a; };
  for (int round = 0; round < kRounds; ++round) {
    const Measured w = Measure(
        [&] { return clip::CopyToWaveFile(Selection(root, kTenths), wav, nullptr); });
    fs::remove(wav);
    if (round == 0 || w.cost.cpu < ourWav.cost.cpu) ourWav = w;
    const Cost tw = ffmpeg({"-c:a", "pcm_s16le", root + "/tool.wav"});
    toolWav = better(toolWav, tw);
    fs::remove(root + "/tool.wav");

    const Measured m = Measure(
        [&] { return clip::CopyToWmaFile(Selection(root, kTenths), wma, nullptr); });
    fs::remove(wma);
    if (round == 0 || m.cost.cpu < ourWma.cost.cpu) ourWma = m;
    const Cost tm = ffmpeg({"-c:a", "wmav2", "-b:a", "32k", "-ac", "1", root + "/tool.wma"});
    toolWma = better(toolWma, tm);
    fs::remove(root + "/tool.wma");
    std::printf("  round %d: WAV ours %.2f / ffmpeg %.2f CPU s, WMA ours %.2f / ffmpeg %.2f CPU s\n",
                round + 1, w.cost.cpu, tw.cpu, m.cost.cpu, tm.cpu);
    std::fflush(stdout);
  }

  std::printf("\nspeed, %d minutes of audio:\n", kMinutes);
  Compare("WAV", ourWav, toolWav);
  Compare("WMA", ourWma, toolWma);

  // Peak memory against the selection's length.
  const Measured shortWav = Measure(
      [&] { return clip::CopyToWaveFile(Selection(root, kTenths / 100), wav, nullptr); });
  fs::remove(wav);
  const Measured shortWma = Measure(
      [&] { return clip::CopyToWmaFile(Selection(root, kTenths / 100), wma, nullptr); });
  fs::remove(wma);
  std::printf("\npeak memory of the file exports (resident, above the start):\n");
  std::printf("WAV  %6d tenths: %6ld kB   %6d tenths: %6ld kB\n", kTenths / 100, shortWav.peakKb,
              kTenths, ourWav.peakKb);
  std::printf("WMA  %6d tenths: %6ld kB   %6d tenths: %6ld kB\n", kTenths / 100, shortWma.peakKb,
              kTenths, ourWma.peakKb);

  std::printf("\npeak memory of the clipboard copy (budget + constant):\n");
  for (int tenths : {1'500, 3'000, 6'000}) {
    clip::WaveMemoryBlock block;
    const Measured clip = Measure([&] {
      return clip::CopyToWaveMemory(Selection(root, tenths), nullptr, &block);
    });
    const long budgetKb = static_cast<long>(clip.report.budget / 1024);
    std::printf("%5d tenths: budget %6ld kB, peak %6ld kB, peak - budget %5ld kB\n", tenths,
                budgetKb, clip.peakKb, clip.peakKb - budgetKb);
  }

  fs::remove_all(root);
  return 0;
}
