// The minute walk decoding 200 consecutive minute files back to back, against the ffmpeg
// command-line tool decoding the same files to 16-bit PCM in the same run. Prints both speeds,
// their ratio (goal: the walk at 0.9 of the tool's speed or better) and the walk's peak memory.
// Usage: bench_minute_walk_bench [minutes] (default 200).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "bench/BenchSupport.h"
#include "export/MinuteWalk.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

constexpr int kRate = archive::kSamplesPerSecond;
constexpr int kRounds = 2;  // each side runs this often; the best time counts

// Programme-like material: a tone that glides, with some noise over it.
int16_t Material(int64_t n) {
  static uint32_t noise = 12345;
  noise = noise * 1'664'525u + 1'013'904'223u;
  const double t = static_cast<double>(n) / kRate;
  const double tone = 7000 * std::sin(2 * M_PI * (300 + 200 * std::sin(t / 7)) * t);
  return static_cast<int16_t>(tone + static_cast<int32_t>(noise >> 20) - 2048);
}

struct WalkRun {
  double seconds = 0;
  int64_t samples = 0;
  long rssBeforeKb = 0;
  long peakKb = 0;
};

// The walk over the fixture's minutes. Every minute is a slot, and the slots after the last
// file are silence for a walk with no live minute, so the walk is bounded by the fixture.
WalkRun RunWalk(const std::string& root, int minutes) {
  WalkRun run;
  bench::ResetPeakMemory();
  run.rssBeforeKb = bench::StatusKb("VmRSS");
  const auto start = Clock::now();
  {
    clip::OwnedMinuteWalk w(root, archive::kLoggerNumber);
    clip::DecodedBlock block;
    int64_t checksum = 0;
    if (w.walk.OpenAt(0, 0)) {
      const int64_t wanted = int64_t{minutes} * archive::kSamplesPerMinute;
      while (run.samples < wanted && w.walk.TakeBlock(&block)) {
        const uint32_t bytes = block.sample->GetLength();
        run.samples += bytes / 2;
        if (bytes >= 2) checksum += reinterpret_cast<const int16_t*>(block.sample->GetBuffer())[0];
      }
    }
    if (checksum == 0x7fffffffffffLL) std::printf(" ");  // keeps the reads
  }
  run.seconds = bench::SecondsSince(start);
  run.peakKb = bench::StatusKb("VmHWM");
  return run;
}

// Wall seconds of ffmpeg decoding the listed minute files to PCM, -1 when it failed.
double RunTool(const std::string& ffmpeg, const std::string& list) {
  return bench::RunTool({ffmpeg, "-nostdin", "-v", "error", "-threads", "1", "-f", "concat",
                         "-safe", "0", "-i", list, "-f", "s16le", "-y", "/dev/null"})
      .wall;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 200;
  if (minutes < 1 || minutes > static_cast<int>(archive::kRingMinutes)) {
    std::fprintf(stderr, "minutes must be 1 to %u\n", archive::kRingMinutes);
    return 2;
  }
  const std::string ffmpeg = platform::FindProgram("ffmpeg");
  if (ffmpeg.empty()) {
    std::fprintf(stderr, "ffmpeg is not on the PATH; it is the reference of this benchmark\n");
    return 1;
  }
  const std::string root = bench::MakeTemporaryDirectory("minute-walk-bench.");
  if (root.empty()) {
    std::perror("mkdtemp");
    return 1;
  }

  std::printf("Writing %d minute files under %s\n", minutes, root.c_str());
  const auto writeStart = Clock::now();
  int64_t n = 0;
  if (!bench::WriteMinuteFiles(root, minutes, [&n] { return Material(n++); }, 20)) {
    std::fprintf(stderr, "writing the fixture archive failed\n");
    fs::remove_all(root);
    return 1;
  }
  std::printf("  %.1f s to write\n", bench::SecondsSince(writeStart));

  const std::string list = root + "/concat.txt";
  {
    std::ofstream out(list);
    for (int m = 0; m < minutes; ++m) out << "file '" << bench::MinuteFile(root, m) << "'\n";
  }

  WalkRun best;
  double toolBest = -1;
  for (int round = 0; round < kRounds; ++round) {
    const WalkRun walk = RunWalk(root, minutes);
    const double tool = RunTool(ffmpeg, list);
    std::printf("  round %d: walk %.2f s, ffmpeg %.2f s\n", round + 1, walk.seconds, tool);
    if (round == 0 || walk.seconds < best.seconds) best = walk;
    if (tool > 0 && (toolBest < 0 || tool < toolBest)) toolBest = tool;
  }
  fs::remove_all(root);

  const double audioSeconds = minutes * 60.0;
  const int64_t expectedSamples = int64_t{minutes} * 60 * kRate;
  std::printf("\nMinute walk over %d minutes (%.0f s of audio)\n", minutes, audioSeconds);
  std::printf("  samples taken     %lld (%s)\n", static_cast<long long>(best.samples),
              best.samples == expectedSamples ? "all" : "NOT ALL");
  std::printf("  walk              %.2f s, %.0f x real time\n", best.seconds,
              audioSeconds / best.seconds);
  if (toolBest > 0) {
    std::printf("  ffmpeg tool       %.2f s, %.0f x real time\n", toolBest, audioSeconds / toolBest);
    std::printf("  speed ratio       %.2f of the tool's speed (goal >= 0.90)\n",
                toolBest / best.seconds);
  } else {
    std::printf("  ffmpeg tool       failed to decode the files\n");
  }
  std::printf("  walk peak memory  %ld kB resident at most (%ld kB before the walk, +%ld kB)\n",
              best.peakKb, best.rssBeforeKb, best.peakKb - best.rssBeforeKb);
  return best.samples == expectedSamples ? 0 : 1;
}
