// velmora2ctl export of 200 minutes to WAV and to MP3, against the ffmpeg tool decoding,
// concatenating and encoding the same minute files in the same run (one thread each). Figures
// are CPU seconds of each process and the ratio ffmpeg / ours; and each export's peak resident
// memory for 20 and for 200 minutes (the goal: flat in the length).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "bench/BenchSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMinutes = 200;
constexpr int kRounds = 2;

// The ratio is the tool's CPU time over ours, so above 1 means velmora2ctl used less: 12 s against
// 8 s prints 1.50. Wall time and peak memory are shown but do not enter it.
void Compare(const char* what, const bench::ChildCost& ours, const bench::ChildCost& tool) {
  // A CPU time of zero or below counts as no measurement; returning here also keeps the division
  // below from having a zero divisor.
  if (ours.cpu <= 0 || tool.cpu <= 0) {
    std::printf("%-4s could not be measured (ffmpeg or velmora2ctl failed)\n", what);
    return;
  }
  std::printf("%-4s velmora2ctl %6.2f CPU s (%6.2f s wall, peak %6ld kB)   ffmpeg %6.2f CPU s "
              "(%6.2f s wall, peak %6ld kB)   ratio %.2f\n",
              what, ours.cpu, ours.wall, ours.peakKb, tool.cpu, tool.wall, tool.peakKb,
              tool.cpu / ours.cpu);
}

}  // namespace

int main() {
  const std::string root = bench::MakeTemporaryDirectory("ctl-export-bench-");
  if (root.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("writing %d minute files into %s ...\n", kMinutes, root.c_str());
  std::fflush(stdout);
  // The counter lives outside the lambda and is captured by reference, so the tone runs on without
  // a phase jump from one minute file to the next.
  int64_t n = 0;
  const auto signal = [&n] {
    const double t = double(n++) / archive::kSamplesPerSecond;
    // The slow factor swings between 0.2 and 1.0, so the 440 Hz tone peaks between 1,600 and
    // 8,000, well inside 16 bits.
    return static_cast<int16_t>(8'000 * std::sin(2 * M_PI * 440 * t) * (0.6 + 0.4 * std::sin(t)));
  };
  // The position is published only once the files are written. They are numbered 0 to 199, so
  // kMinutes is the slot just after the last.
  if (!bench::WriteMinuteFiles(root, kMinutes, signal, 50) ||
      !archive::PublishPosition(root, archive::kLoggerNumber, kMinutes)) {
    std::fprintf(stderr, "could not write the archive\n");
    fs::remove_all(root);
    return 1;
  }
  const std::string list = root + "/minutes.txt";
  {
    // The inner scope closes the stream, so the whole list is on disk before ffmpeg reads it.
    std::ofstream out(list);
    for (int m = 0; m < kMinutes; ++m) out << "file '" << bench::MinuteFile(root, m) << "'\n";
  }
  const std::string ctl = std::string(VELMORA_ROOT_DIR) + "/velmora2ctl";
  const auto ours = [&](int minutes, const std::string& out) {
    return bench::RunMeasured({ctl, "--archive", root, "export", "--from", "2014-03-01T10:00:00Z",
                        "--duration", std::to_string(minutes) + "m", "-o", out});
  };
  const auto tool = [&](const std::vector<std::string>& output) {
    // The list holds absolute paths, which the concat demuxer accepts only with -safe 0; -y lets
    // the second round overwrite the first one's output.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "1",
                                     "-f", "concat", "-safe", "0", "-i", list};
    argv.insert(argv.end(), output.begin(), output.end());
    return bench::RunMeasured(argv);
  };

  bench::ChildCost ourWav, ourMp3, toolWav, toolMp3;
  // The two programs take turns within a round, so a busy spell of the machine is less likely to
  // fall on one side only.
  for (int round = 0; round < kRounds; ++round) {
    ourWav = bench::Best(ourWav, ours(kMinutes, root + "/ours.wav"));
    toolWav = bench::Best(toolWav, tool({"-c:a", "pcm_s16le", root + "/tool.wav"}));
    ourMp3 = bench::Best(ourMp3, ours(kMinutes, root + "/ours.mp3"));
    toolMp3 = bench::Best(toolMp3, tool({"-c:a", "libmp3lame", "-b:a", "96k", "-ac", "1", root + "/tool.mp3"}));
    std::printf("  round %d done\n", round + 1);
    std::fflush(stdout);
  }
  // A tenth of the length, 20 minutes, run once, since only the peak memory of these two is
  // printed.
  const bench::ChildCost shortWav = ours(kMinutes / 10, root + "/short.wav");
  const bench::ChildCost shortMp3 = ours(kMinutes / 10, root + "/short.mp3");

  std::printf("\nexport of %d minutes (ratio = ffmpeg CPU / velmora2ctl CPU):\n", kMinutes);
  Compare("WAV", ourWav, toolWav);
  Compare("MP3", ourMp3, toolMp3);
  std::printf("\npeak resident memory of velmora2ctl export:\n");
  std::printf("WAV  %3d minutes: %6ld kB   %3d minutes: %6ld kB\n", kMinutes / 10, shortWav.peakKb,
              kMinutes, ourWav.peakKb);
  std::printf("MP3  %3d minutes: %6ld kB   %3d minutes: %6ld kB\n", kMinutes / 10, shortMp3.peakKb,
              kMinutes, ourMp3.peakKb);
  // The archive, list and exports all lie under root, so this removes everything the run wrote.
  fs::remove_all(root);
  return 0;
}
