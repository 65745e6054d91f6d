// The off-site copy's cost: velmora2-copy (with the rclone runs it makes) copying minutes of a
// fixture archive to a directory, against cp copying the same files, measured in the same run.
// Prints the CPU per minute copied and per logger per day (1,440 minutes), the bytes sent per
// minute and per day, and the ratio to cp.
//
//     bench_copy_bench [MINUTES]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "platform/FileStamp.h"
#include "bench/BenchSupport.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
  const std::string dir = bench::MakeTemporaryDirectory("velmora-copy-bench-");
  const std::string root = dir + "/archive";
  int64_t n = 0;
  bench::Must(bench::WriteMinuteFiles(root, minutes, [&n] { return bench::Programme(n++); }),
              "writing the fixture minutes");
  bench::Must(archive::PublishPosition(root, 1, static_cast<uint32_t>(minutes)), "the position");
  // Beside each minute the recorder's other files: a peak file and a loudness file.
  for (int m = 0; m < minutes; ++m) {
    const std::string base = bench::MinuteFile(root, m);
    const std::string stem = base.substr(0, base.size() - 4);
    std::FILE* pkm = std::fopen((stem + ".pkm").c_str(), "wb");
    std::FILE* lum = std::fopen((stem + ".lum").c_str(), "wb");
    std::vector<char> zeros(9'632, 1);
    if (pkm) std::fwrite(zeros.data(), 1, 2'400, pkm), std::fclose(pkm);
    if (lum) std::fwrite(zeros.data(), 1, 9'632, lum), std::fclose(lum);
  }
  uintmax_t bytes = 0;
  for (const auto& f : fs::recursive_directory_iterator(root + "/logger1")) {
    if (f.is_regular_file()) bytes += f.file_size();
  }

  const std::string conf = dir + "/velmora2.conf";
  std::FILE* c = std::fopen(conf.c_str(), "w");
  bench::Must(c != nullptr, "the configuration");
  std::fprintf(c, "copy_to = %s/offsite\n", dir.c_str());
  std::fclose(c);
  const bench::ChildCost copy = bench::RunMeasured(
      {std::string(VELMORA_ROOT_DIR) + "/velmora2-copy", "--archive", root, "--config", conf, "--once"});
  bench::Must(copy.cpu >= 0, "velmora2-copy --once");
  const bench::ChildCost cp = bench::RunMeasured({"cp", "-r", root + "/logger1", dir + "/cp"});
  bench::Must(cp.cpu >= 0, "cp -r");

  const double perMinuteCpu = copy.cpu / minutes;
  const double perMinuteBytes = static_cast<double>(bytes) / minutes;
  std::printf("copy of %d minutes to a directory (%.1f kB a minute with its peak and loudness files)\n",
              minutes, perMinuteBytes / 1e3);
  std::printf("  velmora2-copy + rclone: %.3f s CPU, %.2f s wall: %.1f ms CPU a minute, %.1f s CPU "
              "a logger a day\n",
              copy.cpu, copy.wall, perMinuteCpu * 1e3, perMinuteCpu * 1440);
  std::printf("  cp -r (reference):      %.3f s CPU, %.2f s wall\n", cp.cpu, cp.wall);
  std::printf("  ratio velmora2-copy / cp: %.1f CPU, %.1f wall\n", copy.cpu / std::max(cp.cpu, 1e-3),
              copy.wall / std::max(cp.wall, 1e-3));
  std::printf("  sent a logger a day: %.1f MB of minutes (plus 7.2 kB a minute of coarser peak "
              "files, the events file when it changed, the hash chain four times)\n",
              perMinuteBytes * 1440 / 1e6);

  // The delay behind recording: the service running, each new minute completed (its file
  // written, the position moved on) and timed until it stands whole at the remote.
  const pid_t service = bench::Spawn({std::string(VELMORA_ROOT_DIR) + "/velmora2-copy", "--archive",
                                      root, "--config", conf},
                                     {}, -1);
  bench::Must(service > 0, "velmora2-copy");
  std::vector<double> delays;
  int next = minutes;
  const auto one = [&](int m) {
    // Another minute as the recorder leaves it: the fixture's first minute again, stamped now.
    const std::string path = bench::MinuteFile(root, m);
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(bench::MinuteFile(root, 0), path, fs::copy_options::overwrite_existing);
    bench::Must(platform::SetCreationTime(path, platform::GetSystemTimeAsFileTime()), "the stamp");
    const auto start = bench::Clock::now();
    bench::Must(archive::PublishPosition(root, 1, static_cast<uint32_t>(m + 1)), "the position");
    const std::string there = dir + "/offsite/" + path.substr(root.size() + 1);
    while (!fs::exists(there) && bench::SecondsSince(start) < 60) usleep(10'000);
    delays.push_back(bench::SecondsSince(start));
  };
  usleep(3'000'000);  // it has started and found nothing pending
  for (int k = 0; k < 8; ++k) {
    one(next++);
    usleep(1'500'000);
  }
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  std::printf("  delay behind recording (a minute completed to its file whole at the remote), "
              "%zu minutes: median %.2f s, worst %.2f s\n",
              delays.size(), bench::Percentile(delays, 0.5), bench::Percentile(delays, 1.0));
  fs::remove_all(dir);
  return 0;
}
