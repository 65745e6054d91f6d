// The recorder's per-second peak work: the tenth-entry pass over one second of audio and the
// peak file writes, against a plain summing pass over the same buffer and against real time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/PeakFiles.h"
#include "bench/BenchSupport.h"

using bench::Clock;
using bench::SecondsSince;

// Times three things on one buffer of pseudo-random samples: a summing loop, ComputeTenthEntries,
// and an hour of peak writes into a temporary directory. The two loops run the same number of
// rounds, so their averages can be divided by each other. The writes are timed as a whole and
// scaled to one second when printed.
int main() {
  std::vector<int16_t> second(archive::kSamplesPerSecond);
  uint32_t seed = 12345;
  for (auto& s : second) {
    // Unsigned arithmetic wraps, so the fixed seed repeats the same noise on every run; the upper
    // half is taken because the low bits of such a generator cycle quickly.
    seed = seed * 1103515245u + 12345u;
    s = static_cast<int16_t>(seed >> 16);
  }

  constexpr int kRounds = 2000;
  // Volatile, so the optimiser cannot drop the results of the two timed loops.
  volatile int64_t sink = 0;
  auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    int64_t sum = 0;
    for (int16_t s : second) sum += s;
    sink = sink + sum;
  }
  const double reference = SecondsSince(start) / kRounds;

  start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    const archive::TenthEntries e = archive::ComputeTenthEntries(second.data());
    sink = sink + e[r % 10].max1;
  }
  const double pass = SecondsSince(start) / kRounds;

  const std::string root = bench::MakeTemporaryDirectory("velmora-bench-");
  if (root.empty()) return 1;
  archive::MakeMinuteDirectories(root, 1, 0, 0, true);
  archive::PeakFileWriter writer;
  const archive::TenthEntries entries = archive::ComputeTenthEntries(second.data());
  start = Clock::now();
  for (int s = 0; s < 3600; ++s) {
    // Second 0 opens the files before the first write, and second 3540 opens minute 59.
    if (s % 60 == 0) writer.OpenAtBoundary(root, 1, 0, 0, s / 60);
    bench::Must(writer.WriteSecond(entries, s), "write the peak files");
  }
  // Closing counts towards the measured time.
  writer.CloseAll();
  const double hourOfWrites = SecondsSince(start);
  std::filesystem::remove_all(root);

  std::printf("peak pass over one second:     %8.1f us\n", pass * 1e6);
  std::printf("plain summing pass (reference): %7.1f us  (peak pass / reference = %.2f)\n",
              reference * 1e6, pass / reference);
  std::printf("peak pass share of real time:  %8.5f %%\n", pass * 100);
  std::printf("peak file writes for one hour: %8.1f ms  (%.1f us a second, %.5f %% of real time)\n",
              hourOfWrites * 1e3, hourOfWrites / 3600 * 1e6, hourOfWrites / 3600 * 100);
  return 0;
}
