// Export of the longest WAV selection (120,000 tenths = 3 h 20 min = 200 minute files) to a WAV
// file and to a WMA file, against the ffmpeg command-line tool decoding and concatenating the
// same minute files (and encoding them to WMA) in the same run. Figures are CPU seconds; the
// goal is a ratio (ffmpeg's CPU time / ours) of at least 0.9 for each. Also the peak memory of
// each export: the file exports should not grow with the selection, the clipboard copy should
// be its budget plus a constant.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/WmaCodec.h"
#include "platform/BoundedFormat.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "viewer/audio/Export.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 44'100;
constexpr int kMinutes = 200;
constexpr int kTenths = kMinutes * 600;  // 120,000: the longest selection offered as WAV
constexpr double kGoal = 0.9;
constexpr int kRounds = 3;

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec * 1e-6;
}

double WallSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Cost {
  double cpu = -1;
  double wall = -1;
};

Cost RunTool(const std::string& command) {
  const double before = CpuSeconds(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  Cost c;
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return c;
  c.wall = WallSince(start);
  c.cpu = CpuSeconds(RUSAGE_CHILDREN) - before;
  return c;
}

// Resident memory in kB from /proc/self/status ("VmRSS" now, "VmHWM" the peak since a reset).
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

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

std::string MinuteFile(const std::string& root, int minute) {
  const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  return archive::MinuteFilePath(root, 1, p.daySlot, p.hour, p.minute).Utf8();
}

// The archive as the recorder leaves it: one writer, minute after minute, stamped.
bool WriteArchive(const std::string& root) {
  std::unique_ptr<archive::WmaWriter> writer;
  archive::WmaProfile profile;
  if (Failed(archive::WmaWriter::Create(&writer)) ||
      Failed(archive::LoadProfileByData(archive::kMonoProfileXml, &profile)) ||
      Failed(writer->SetProfile(profile))) {
    return false;
  }
  Programme signal;
  archive::MediaSamplePtr sample;
  if (Failed(writer->AllocateSample(2 * kRate, &sample))) return false;
  for (int minute = 0; minute < kMinutes; ++minute) {
    const std::string path = MinuteFile(root, minute);
    fs::create_directories(fs::path(path).parent_path());
    const std::wstring wide = platform::Utf8ToWide(path.c_str());
    if (Failed(writer->SetOutputFilename(wide.c_str())) || Failed(writer->BeginWriting())) {
      return false;
    }
    for (int s = 0; s < 60; ++s) {
      auto* pcm = reinterpret_cast<int16_t*>(sample->GetBuffer());
      for (int i = 0; i < kRate; ++i) pcm[i] = signal.Next();
      sample->SetLength(2 * kRate);
      if (Failed(writer->WriteSample(0, uint64_t(s) * 10'000'000, 0, sample))) return false;
    }
    if (Failed(writer->EndWriting())) return false;
    platform::SetCreationTime(path, platform::FileTimeFromUnix(1'393'668'000LL + minute * 60, 0));
  }
  return true;
}

viewer::ExportSelection Selection(const std::string& root, int tenths) {
  viewer::ExportSelection s;
  s.selStart = viewer::RingValue(0, 36'288'000);
  s.selEnd = viewer::RingValue(tenths, 36'288'000);
  s.root = root;
  return s;
}

struct Measured {
  Cost cost;
  long peakKb = -1;  // peak resident memory above what was resident before
  viewer::ExportReport report;
};

template <typename Copy>
Measured Measure(Copy copy) {
  Measured m;
  const long before = StatusKb("VmRSS");
  ResetPeak();
  const double cpu = CpuSeconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  m.report = copy();
  m.cost.wall = WallSince(start);
  m.cost.cpu = CpuSeconds(RUSAGE_SELF) - cpu;
  m.peakKb = StatusKb("VmHWM") - before;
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
  std::string pattern = (fs::temp_directory_path() / "export-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = pattern;
  std::printf("writing %d minute files into %s ...\n", kMinutes, root.c_str());
  std::fflush(stdout);
  if (!WriteArchive(root)) {
    std::fprintf(stderr, "could not write the archive\n");
    fs::remove_all(root);
    return 1;
  }

  // The tool's input: the same minute files, in order.
  const std::string list = root + "/minutes.txt";
  {
    std::ofstream out(list);
    for (int m = 0; m < kMinutes; ++m) out << "file '" << MinuteFile(root, m) << "'\n";
  }
  const std::string ffmpeg = "ffmpeg -nostdin -v error -y -threads 1 -f concat -safe 0 -i '" +
                             list + "' ";

  const std::string wav = root + "/ours.wav";
  const std::string wma = root + "/ours.wma";
  // The first copy pays for the codec's one-time set-up; it is not measured.
  viewer::CopyToWaveFile(Selection(root, 10), wav, nullptr);
  viewer::CopyToWmaFile(Selection(root, 10), wma, nullptr);

  // Each side runs kRounds times, in turn, and its best run counts: the machine may be busy.
  std::printf("exporting %d tenths (%d minutes), %d times each ...\n", kTenths, kMinutes, kRounds);
  std::fflush(stdout);
  Measured ourWav, ourWma;
  Cost toolWav, toolWma;
  auto better = [](Cost a, Cost b) { return a.cpu < 0 || (b.cpu >= 0 && b.cpu < a.cpu) ? b : a; };
  for (int round = 0; round < kRounds; ++round) {
    const Measured w = Measure(
        [&] { return viewer::CopyToWaveFile(Selection(root, kTenths), wav, nullptr); });
    fs::remove(wav);
    if (round == 0 || w.cost.cpu < ourWav.cost.cpu) ourWav = w;
    const Cost tw = RunTool(ffmpeg + "-c:a pcm_s16le '" + root + "/tool.wav'");
    toolWav = better(toolWav, tw);
    fs::remove(root + "/tool.wav");

    const Measured m = Measure(
        [&] { return viewer::CopyToWmaFile(Selection(root, kTenths), wma, nullptr); });
    fs::remove(wma);
    if (round == 0 || m.cost.cpu < ourWma.cost.cpu) ourWma = m;
    const Cost tm = RunTool(ffmpeg + "-c:a wmav2 -b:a 32k -ac 1 '" + root + "/tool.wma'");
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
      [&] { return viewer::CopyToWaveFile(Selection(root, kTenths / 100), wav, nullptr); });
  fs::remove(wav);
  const Measured shortWma = Measure(
      [&] { return viewer::CopyToWmaFile(Selection(root, kTenths / 100), wma, nullptr); });
  fs::remove(wma);
  std::printf("\npeak memory of the file exports (resident, above the start):\n");
  std::printf("WAV  %6d tenths: %6ld kB   %6d tenths: %6ld kB\n", kTenths / 100, shortWav.peakKb,
              kTenths, ourWav.peakKb);
  std::printf("WMA  %6d tenths: %6ld kB   %6d tenths: %6ld kB\n", kTenths / 100, shortWma.peakKb,
              kTenths, ourWma.peakKb);

  std::printf("\npeak memory of the clipboard copy (budget + constant):\n");
  for (int tenths : {1'500, 3'000, 6'000}) {
    viewer::WaveMemoryBlock block;
    const Measured clip = Measure([&] {
      return viewer::CopyToWaveMemory(Selection(root, tenths), nullptr, &block);
    });
    const long budgetKb = static_cast<long>(clip.report.budget / 1024);
    std::printf("%5d tenths: budget %6ld kB, peak %6ld kB, peak - budget %5ld kB\n", tenths,
                budgetKb, clip.peakKb, clip.peakKb - budgetKb);
  }

  fs::remove_all(root);
  return 0;
}
