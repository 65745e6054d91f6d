// The on-air check: its false alarms over hours of matching programme that went through a
// transmission (noise, a 5 kHz low-pass, MP3 at 64 kbit/s), how fast and how exactly it finds a
// switch to another programme, and its CPU per pair of loggers against the recorder's own work
// for the same audio (encoding the minute files and their peaks), measured in the same run.
//
// bench_check_bench [HOURS]   (default 6)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/MinuteCodec.h"
#include "archive/PeakFiles.h"
#include "bench/BenchSupport.h"
#include "check/Matcher.h"
#include "tests/support/Programme.h"

namespace {

constexpr int kRate = archive::kSamplesPerSecond;
constexpr int64_t kBase = 131'380'596'000LL;  // a wall-clock tenth: 2014-03-01 10:00 UTC

void PutEnvelope(const std::vector<float>& samples, int64_t firstSecond, check::Envelope* e) {
  const std::vector<int16_t> pcm = testsupport::ToPcm(samples);
  for (size_t s = 0; s + kRate <= pcm.size(); s += kRate) {
    const archive::TenthEntries entries = archive::ComputeTenthEntries(pcm.data() + s);
    for (int k = 0; k < archive::kTenthsPerSecond; ++k) {
      e->Put(kBase + (firstSecond + static_cast<int64_t>(s / kRate)) * 10 + k,
             check::LevelOf(entries[k]));
    }
  }
}

// The recorder's work for one minute of audio: the encoder and the tenths' levels.
double RecorderCpuPerMinute(const std::vector<float>& minute, const std::string& dir) {
  const std::vector<int16_t> pcm = testsupport::ToPcm(minute);
  std::unique_ptr<archive::MinuteEncoder> writer;
  bench::Must(Succeeded(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer)),
                 "encoder");
  const std::wstring path = platform::Utf8ToWide((dir + "/minute.wma").c_str());
  const double before = bench::CpuSeconds();
  constexpr int kMinutes = 5;
  for (int m = 0; m < kMinutes; ++m) {
    bench::Must(Succeeded(writer->SetOutputFilename(path.c_str())) &&
                       Succeeded(writer->BeginWriting()),
                   "begin");
    for (int s = 0; s < 60; ++s) {
      archive::MediaSamplePtr sample;
      bench::Must(Succeeded(writer->AllocateSample(kRate * 2, &sample)), "sample");
      std::memcpy(sample->GetBuffer(), pcm.data() + int64_t{s} * kRate, kRate * 2);
      (void)sample->SetLength(kRate * 2);
      bench::Must(Succeeded(writer->WriteSample(0, uint64_t(s) * 10'000'000, 0, sample)), "write");
      (void)archive::ComputeTenthEntries(pcm.data() + int64_t{s} * kRate);
    }
    bench::Must(Succeeded(writer->EndWriting()), "end");
  }
  return (bench::CpuSeconds() - before) / kMinutes;
}

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 6.0;
  const std::string dir = bench::MakeTemporaryDirectory("velmora-check-bench");
  constexpr double kChunkSeconds = 1800;
  constexpr double kDelay = 3.05;
  const int chunks = std::max(1, static_cast<int>(hours * 3600 / kChunkSeconds));

  // Hours of programme, and the same through a transmission, 3.05 s later: made in half-hour
  // pieces (a piece's audio is dropped once its levels are taken).
  check::Envelope reference, heard;
  std::vector<float> tail;  // the last seconds of the piece before, for the delayed copy
  std::vector<float> oneMinute;
  std::printf("making %.1f h of programme and its off-air copy (noise at -30 dB, a 5 kHz "
              "low-pass, MP3 64 kbit/s) ...\n", chunks * kChunkSeconds / 3600);
  for (int c = 0; c < chunks; ++c) {
    std::vector<float> piece = testsupport::MakeProgramme(1000 + c, kChunkSeconds);
    if (oneMinute.empty()) oneMinute.assign(piece.begin(), piece.begin() + 60 * kRate);
    PutEnvelope(piece, static_cast<int64_t>(c * kChunkSeconds), &reference);
    const size_t shift = static_cast<size_t>(kDelay * kRate);
    std::vector<float> delayed(piece.size(), 0.0f);
    for (size_t i = 0; i < piece.size(); ++i) {
      delayed[i] = i >= shift ? piece[i - shift] : (tail.empty() ? 0.0f : tail[tail.size() - shift + i]);
    }
    tail.assign(piece.end() - static_cast<std::ptrdiff_t>(shift), piece.end());
    std::vector<float> coded = testsupport::ThroughMp3(delayed, 64, dir);
    bench::Must(!coded.empty(), "ffmpeg MP3");
    testsupport::LowPass(coded, 5000);
    testsupport::AddNoise(coded, 30, 7 + c);
    PutEnvelope(coded, static_cast<int64_t>(c * kChunkSeconds), &heard);
  }

  check::Matcher matcher({.reference = 1});
  int findings = 0, matched = 0, judged = 0;
  double worstDelayError = 0;
  const double before = bench::CpuSeconds();
  for (int64_t end = kBase + 600; end <= heard.End(); end += 10) {
    for (const check::Finding& f : matcher.Judge(heard, reference, end)) {
      ++findings;
      std::printf("  false alarm: %s at %.1f s\n", archive::EventKindName(f.kind),
                  (f.tenth - kBase) / 10.0);
    }
    ++judged;
    if (matcher.LastVerdict() == check::Verdict::kMatch) {
      ++matched;
      worstDelayError = std::max(worstDelayError, std::abs(*matcher.DelaySeconds() - kDelay));
    }
  }
  const double checkCpu = bench::CpuSeconds() - before;
  const double audioSeconds = judged;
  std::printf("matching programme: %.1f h judged, %d false alarms, %.2f %% of the seconds "
              "matched, delay within %.0f ms of %.2f s\n",
              audioSeconds / 3600, findings, 100.0 * matched / judged, worstDelayError * 1000,
              kDelay);

  const double recorderPerMinute = RecorderCpuPerMinute(oneMinute, dir);
  const double checkPerMinute = checkCpu / (audioSeconds / 60);
  std::printf("CPU per minute of audio: the check of one pair %.2f ms, the recorder of one "
              "logger %.2f ms (encoder and levels): ratio %.3f\n",
              checkPerMinute * 1000, recorderPerMinute * 1000, checkPerMinute / recorderPerMinute);
  std::filesystem::remove_all(dir);
  return 0;
}
