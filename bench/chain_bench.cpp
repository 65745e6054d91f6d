// The hash chain's cost, each figure beside a reference measured in the same run:
//   1. per minute in the recorder: hashing a minute (its minute file, peak and loudness files)
//      and appending its line with the sync, against encoding the same minute;
//   2. velmora2ctl verify's check of a full 42-day ring on one core, against reading the same
//      minute files' bytes without hashing them.
// It prints figures and ratios; it asserts nothing about time.
//
// The full ring is bench_full_ring's fixture (VELMORA_BENCH_CACHE, else
// $XDG_CACHE_HOME/velmora2-bench, else ~/.cache/velmora2-bench), read in place through links:
// its chain is written into a temporary directory of this run. Without the fixture, part 2 is
// skipped (bench_full_ring builds it).
//
//   bench_chain_bench [--minutes N]   N minutes for part 1 (default 30)
#include <sched.h>

#include <cstring>
#include <filesystem>

#include "archive/ChainVerify.h"
#include "archive/HashChain.h"
#include "archive/Loudness.h"
#include "archive/PeakFiles.h"
#include "bench/BenchSupport.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::SecondsSince;

constexpr int kRate = archive::kSamplesPerSecond;

std::string CacheDirectory() {
  if (const char* d = std::getenv("VELMORA_BENCH_CACHE"); d && *d) return d;
  if (const char* d = std::getenv("XDG_CACHE_HOME"); d && *d) {
    return std::string(d) + "/velmora2-bench";
  }
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/.cache/velmora2-bench";
}

// One minute through the recorder's encoder into `path`: the reference of part 1.
double EncodeMinute(const std::string& path, int64_t firstSample) {
  std::unique_ptr<archive::MinuteEncoder> writer;
  bench::Must(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer), "encoder");
  archive::MediaSamplePtr sample;
  bench::Must(writer->AllocateSample(2 * kRate, &sample), "sample");
  const std::wstring wide = platform::Utf8ToWide(path.c_str());
  bench::Must(writer->SetOutputFilename(wide.c_str()), "file name");
  const auto start = Clock::now();
  bench::Must(writer->BeginWriting(), "begin");
  int64_t n = firstSample;
  for (int s = 0; s < 60; ++s) {
    auto* pcm = reinterpret_cast<int16_t*>(sample->GetBuffer());
    for (int i = 0; i < kRate; ++i) pcm[i] = bench::Programme(n++);
    bench::Must(sample->SetLength(2 * kRate), "length");
    bench::Must(writer->WriteSample(0, uint64_t(s) * 10'000'000, 0, sample), "write");
  }
  bench::Must(writer->EndWriting(), "end");
  return SecondsSince(start);
}

void PerMinute(int minutes) {
  const std::string root = bench::MakeTemporaryDirectory("velmora-chain-");
  bench::Must(!root.empty(), "temporary directory");
  archive::MakeMinuteDirectories(root, 1, 0, 0, true);
  double encode = 0, hash = 0, append = 0;
  archive::ChainWriter writer;
  std::string note;
  int error = 0;
  bench::Must(writer.Open(root, 1, &note, &error), "chain");
  for (int m = 0; m < minutes; ++m) {
    archive::MakeMinuteDirectories(root, 1, 0, m / 60, false);
    const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(m));
    encode += EncodeMinute(*archive::MinuteFileName(root, 1, p.daySlot, p.hour, p.minute),
                           int64_t{m} * archive::kSamplesPerMinute);
    // The peak and loudness files the recorder writes beside it, as large as they are.
    std::ofstream(archive::MinutePeakPath(root, 1, p.daySlot, p.hour, p.minute).text)
        << std::string(archive::kPeakFileBytes, '\1');
    std::ofstream(archive::MinuteLoudnessPath(root, 1, p.daySlot, p.hour, p.minute).text)
        << std::string(6'000, '\2');
    auto start = Clock::now();
    const std::optional<archive::ChainLine> line =
        archive::DescribeMinute(root, 1, static_cast<uint32_t>(m), {});
    hash += SecondsSince(start);
    bench::Must(line.has_value(), "describe");
    start = Clock::now();
    bench::Must(writer.Append(*line, &error), "append");
    append += SecondsSince(start);
  }
  const double n = minutes;
  std::printf("1. per minute (%d minutes, %.0f KB minute files)\n", minutes,
              static_cast<double>(fs::file_size(*archive::MinuteFileName(root, 1, 0, 0, 0))) / 1e3);
  std::printf("   encoding the minute (reference)   %8.3f ms\n", 1e3 * encode / n);
  std::printf("   hashing audio, peaks, loudness    %8.3f ms   %6.3f of the encoder\n",
              1e3 * hash / n, hash / encode);
  std::printf("   appending the line, fdatasync     %8.3f ms   %6.3f of the encoder\n",
              1e3 * append / n, append / encode);
  std::printf("   all of the chain's work           %8.3f ms   %6.3f of the encoder (on its own "
              "thread; capture never waits for it)\n",
              1e3 * (hash + append) / n, (hash + append) / encode);
  std::error_code ec;
  fs::remove_all(root, ec);
}

// The bytes of every minute file read and thrown away: what any check of the ring must do.
double ReadAll(const std::string& root, uint32_t ring, uint64_t* bytes) {
  std::vector<char> buffer(256 * 1024);
  *bytes = 0;
  const auto start = Clock::now();
  for (uint32_t m = 0; m < ring; ++m) {
    const archive::MinutePosition p = archive::DecodeMinuteIndex(m);
    const std::optional<std::string> file = archive::MinuteFileName(root, 1, p.daySlot, p.hour, p.minute);
    const int fd = open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) *bytes += uint64_t(n);
    close(fd);
  }
  return SecondsSince(start);
}

void FullRing() {
  const std::string fixture = CacheDirectory() + "/archive";
  std::error_code ec;
  if (!fs::exists(CacheDirectory() + "/full-ring-v1", ec)) {
    std::printf("2. full ring: skipped, no fixture in %s (bench_full_ring builds it)\n",
                fixture.c_str());
    return;
  }
  const std::string root = bench::MakeTemporaryDirectory("velmora-chain-ring-");
  fs::create_directories(root + "/logger1");
  for (const auto& e : fs::directory_iterator(fixture + "/logger1")) {
    fs::create_symlink(e.path(), root + "/logger1/" + e.path().filename().string(), ec);
  }
  const uint32_t ring = archive::kRingMinutes;
  const uint32_t live = archive::ReadPosition(fixture, 1) % ring;
  bench::Must(archive::PublishPosition(root, 1, live), "position");

  // The chain, in recording order (the oldest minute first), as the recorder would have kept it.
  archive::ChainWriter writer;
  std::string note;
  int error = 0;
  bench::Must(writer.Open(root, 1, &note, &error), "chain");
  auto start = Clock::now();
  uint32_t chained = 0;
  for (uint32_t age = 0; age + 1 < ring; ++age) {
    const uint32_t m = (live + 1 + age) % ring;
    if (const auto line = archive::DescribeMinute(root, 1, m, {})) {
      bench::Must(writer.Append(*line, &error), "append");
      ++chained;
    }
  }
  const double build = SecondsSince(start);

  // One core, as the operator's verify runs.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  uint64_t bytes = 0;
  const double read = ReadAll(root, ring, &bytes);
  archive::VerifyOptions options;
  options.root = root;
  options.logger = 1;
  options.liveMinute = live;
  const double cpuBefore = bench::CpuSeconds();
  start = Clock::now();
  const archive::VerifyReport report = archive::VerifyArchive(options);
  const double verify = SecondsSince(start);
  const double cpu = bench::CpuSeconds() - cpuBefore;
  std::printf("2. full ring: %u minutes chained (%.1f GB of minute files, page cache warm), "
              "one core\n",
              chained, static_cast<double>(bytes) / 1e9);
  std::printf("   building the chain               %8.2f s\n", build);
  std::printf("   reading the files (reference)    %8.2f s   %6.0f MB/s\n", read,
              static_cast<double>(bytes) / 1e6 / read);
  std::printf("   velmora2ctl verify's check       %8.2f s   %6.2f x the reading; %llu of %llu "
              "minutes whole, %zu faults, %.2f s CPU\n",
              verify, verify / read, static_cast<unsigned long long>(report.minutesVerified),
              static_cast<unsigned long long>(report.minutesChecked), report.Faults(), cpu);
  fs::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::max(1, std::atoi(argv[i + 1]));
  }
  PerMinute(minutes);
  std::fflush(stdout);
  FullRing();
  return 0;
}
