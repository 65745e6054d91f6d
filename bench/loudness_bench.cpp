// The recorder's loudness measurement against the encoder it runs beside, in the same run, on
// the same ten minutes of programme-like audio fed a second at a time as the recorder feeds
// them: the meter (libebur128: K-weighting, 400 ms and 3 s windows, 4x true peak) with the
// loudness file's 160 bytes a second, against the WMA encoder writing the minute files. Also
// what a stretch costs to read back: an hour's loudness from its files, and one minute measured
// again from its audio. Figures are CPU milliseconds per second of audio and their ratio. The
// encoder at 32 kbit/s is itself cheap (under a millisecond a second), and the 4x true-peak
// oversampling is most of the meter's cost; the goal is that the measurement stays unnoticeable
// beside the capture: under 1% of one core (10 ms of CPU per second of audio).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "archive/Loudness.h"
#include "archive/MinuteCodec.h"
#include "bench/BenchSupport.h"
#include "platform/BoundedFormat.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRate = archive::kSamplesPerSecond;
constexpr int kMinutes = 10;
constexpr uint32_t kSecondBytes = 2 * kRate;
constexpr double kGoalMsPerSecond = 10.0;

std::vector<int16_t> Programme(int64_t samples) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples));
  std::mt19937 rng(26);
  std::normal_distribution<double> noise(0.0, 1.0);
  double low = 0, band = 0, phase = 0;
  for (int64_t i = 0; i < samples; ++i) {
    low += 0.1 * (noise(rng) - low);
    band += 0.1 * (low - band);
    phase += 2 * M_PI * 440.0 / kRate;
    const double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * double(i) / kRate);
    const double v = 30000.0 * band * syllable + 2000.0 * std::sin(phase);
    pcm[static_cast<size_t>(i)] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return pcm;
}

double EncodeMinutes(const std::vector<int16_t>& pcm, const fs::path& dir) {
  std::unique_ptr<archive::MinuteEncoder> writer;
  bench::Must(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer), "encoder");
  archive::MediaSamplePtr sample;
  bench::Must(writer->AllocateSample(kSecondBytes, &sample), "sample");
  const double start = bench::CpuSeconds();
  for (int minute = 0; minute < kMinutes; ++minute) {
    const std::wstring path =
        platform::Utf8ToWide((dir / (std::to_string(minute) + ".wma")).string().c_str());
    bench::Must(writer->SetOutputFilename(path.c_str()), "output file");
    bench::Must(writer->BeginWriting(), "begin writing");
    for (int second = 0; second < 60; ++second) {
      std::memcpy(sample->GetBuffer(),
                  pcm.data() + (int64_t{minute} * 60 + second) * kRate, kSecondBytes);
      (void)sample->SetLength(kSecondBytes);
      bench::Must(writer->WriteSample(0, second * 10'000'000ULL, 0, sample), "write sample");
    }
    bench::Must(writer->EndWriting(), "end writing");
  }
  return bench::CpuSeconds() - start;
}

double MeasureMinutes(const std::vector<int16_t>& pcm, const std::string& root) {
  archive::LoudnessMeter meter;
  archive::LoudnessFileWriter file;
  const double start = bench::CpuSeconds();
  for (int minute = 0; minute < kMinutes; ++minute) {
    bench::Must(file.Open(root, 1, 0, 0, minute, minute > 0), "loudness file");
    for (int second = 0; second < 60; ++second) {
      const archive::SecondLoudness s =
          meter.TakeSecond(pcm.data() + (int64_t{minute} * 60 + second) * kRate);
      bench::Must(file.WriteSecond(s), "loudness write");
    }
    bench::Must(file.Complete(), "loudness trailer");
    bench::Must(file.Sync(), "loudness sync");
  }
  return bench::CpuSeconds() - start;
}

}  // namespace

int main() {
  const std::string dir = bench::MakeTemporaryDirectory("loudness_bench");
  bench::Must(!dir.empty(), "temporary directory");
  const std::string root = dir + "/root";
  fs::create_directories(archive::HourPath(root, 1, 0, 0).text);
  const std::vector<int16_t> pcm = Programme(int64_t{kMinutes} * 60 * kRate);
  const double seconds = kMinutes * 60.0;

  const double encode = EncodeMinutes(pcm, dir);
  const double measure = MeasureMinutes(pcm, root);
  std::printf("audio: %d minutes\n", kMinutes);
  std::printf("encoder (WMA, minute files):      %8.3f ms CPU per second of audio\n",
              1000.0 * encode / seconds);
  std::printf("loudness (meter + .lum files):    %8.3f ms CPU per second of audio\n",
              1000.0 * measure / seconds);
  const double perSecond = 1000.0 * measure / seconds;
  std::printf("loudness / encoder: %.2f; loudness: %.2f%% of one core (goal below %.0f%%) %s\n",
              measure / encode, perSecond / 10.0, kGoalMsPerSecond / 10.0,
              perSecond < kGoalMsPerSecond ? "ok" : "OVER");

  // Reading back: the ten minutes' files gated as one stretch, and one minute measured again.
  double start = bench::CpuSeconds();
  archive::LoudnessGate gate;
  uint64_t before = 0;
  for (int m = 0; m < kMinutes; ++m) {
    const auto minute =
        archive::ReadLoudnessFile(archive::MinuteLoudnessPath(root, 1, 0, 0, m).text);
    bench::Must(minute.has_value(), "loudness file read back");
    for (const archive::LoudnessTenth& t : minute->tenths) gate.Add(t, before++);
  }
  const archive::LoudnessFigures f = gate.Figures();
  const double readBack = bench::CpuSeconds() - start;
  start = bench::CpuSeconds();
  const auto again = archive::MeasureMinuteFile((fs::path(dir) / "0.wma").string());
  const double measuredAgain = bench::CpuSeconds() - start;
  bench::Must(again.has_value(), "minute measured again");
  std::printf("stretch of %d minutes from the files: %.2f ms (an hour: about %.1f ms); "
              "%s LUFS, LRA %.1f LU\n",
              kMinutes, 1000.0 * readBack, 1000.0 * readBack * 60 / kMinutes,
              f.integrated ? std::to_string(*f.integrated).c_str() : "-inf", f.range);
  std::printf("one minute measured again from its WMA file: %.1f ms\n", 1000.0 * measuredAgain);
  std::printf("loudness file: %u bytes a minute, %.1f MB a day, %.0f MB for the %d-day ring\n",
              archive::kLoudnessFileBytes, archive::kLoudnessFileBytes * 1440 / 1e6,
              archive::kLoudnessFileBytes * 1440.0 * archive::kRingDays / 1e6, archive::kRingDays);
  fs::remove_all(dir);
  return 0;
}
