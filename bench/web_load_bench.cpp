// The web server under load beside a recording recorder, on loopback only.
//
// A fixture archive of two hours (written by our codec, with peak files) is served by
// velmora2-web while the real Velcap2 records into the same archive from ALSA's file plugin,
// fed at real-time pace (88,200 bytes a second) through a named pipe. Then:
//   1. 30 s without clients: the recorder's CPU (baseline);
//   2. 60 s with 20 clients, each fetching peaks of a random window at one of the viewer's spans
//      and 5 s of WAV audio in turn, 20 ms apart: the recorder's CPU again, and the server's
//      latency (median, 99th percentile) per kind of request;
//   3. the recorder's minutes since it started: every one present, stamped 60 s ± 1 s after the
//      one before, its minute peak file complete: no minute lost.
// Goals: the recorder's CPU under load within noise of the baseline; no minute lost; peaks
// answered in well under 100 ms at the 99th percentile.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "bench/BenchSupport.h"
#include "platform/FileStamp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFixtureMinutes = 120;
constexpr int kClients = 20;
constexpr int kBaselineSeconds = 30;
constexpr int kLoadSeconds = 60;
constexpr int kThinkMs = 20;  // each client's pause between one peaks-and-audio pair and the next

uint32_t Position(const std::string& root) {
  std::ifstream in(root + "/registry/hkey_local_machine/software/corvanta/velmora2/position1/"
                          "currentposition",
                   std::ios::binary);
  uint32_t v = 0;
  in.read(reinterpret_cast<char*>(&v), 4);
  return in ? v : 0;
}

}  // namespace

int main() {
  const std::string dir = bench::MakeTemporaryDirectory("velmora-web-load-");
  if (dir.empty()) return 1;
  const std::string root = dir + "/archive", home = dir + "/home", fifo = dir + "/capture.fifo";
  fs::create_directories(root);
  fs::create_directories(home);
  const std::string build = fs::path(VELMORA_ROOT_DIR).parent_path().string();
  std::printf("web_load_bench: %d clients for %d s on loopback, the recorder recording\n",
              kClients, kLoadSeconds);

  // The fixture: two hours that ended half an hour ago; the recorder goes on after it.
  const int64_t now = platform::UnixSecondsFromFileTime(platform::GetSystemTimeAsFileTime());
  const int64_t fixtureStart = now - (kFixtureMinutes + 30) * 60;
  std::printf("  writing a fixture archive of %d minutes ...\n", kFixtureMinutes);
  std::fflush(stdout);
  if (bench::RunTool({build + "/tests/make_web_fixture", root, std::to_string(fixtureStart),
                      std::to_string(kFixtureMinutes)})
          .wall < 0) {
    std::fprintf(stderr, "web_load_bench: make_web_fixture failed (build the tests first)\n");
    return 1;
  }

  // The capture: a tenth of a second at a time into the pipe, on an absolute schedule.
  mkfifo(fifo.c_str(), 0600);
  const int feed = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  fcntl(feed, F_SETPIPE_SZ, 1 << 20);
  std::ofstream(home + "/.asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n"
                                     << "  file \"/dev/null\"\n  infile \"" << fifo
                                     << "\"\n  format \"raw\"\n}\n";
  std::atomic<bool> feeding{true};
  std::atomic<int64_t> fed{0};
  const auto feedStart = Clock::now();
  std::thread feeder([&] {
    std::vector<int16_t> tenth(archive::kSamplesPerTenth);
    const auto start = feedStart;
    for (int64_t n = 0; feeding; ++n) {
      for (size_t i = 0; i < tenth.size(); ++i) {
        tenth[i] = static_cast<int16_t>(
            9000.0 * std::sin(0.05 * static_cast<double>(n * archive::kSamplesPerTenth + i)) *
            (0.3 + 0.7 * ((n / 7) % 5) / 4.0));
      }
      if (write(feed, tenth.data(), 8820) != 8820) break;
      fed += 8820;
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (n + 1)));
    }
  });

  const uint32_t firstMinute = Position(root);
  const pid_t recorder = bench::Spawn({build + "/velmora2/Velcap2", "--archive", root}, {"HOME=" + home});
  bench::WebServerProcess web;
  const bool listening = bench::StartWebServer(build, root, {"HOME=" + home}, web);
  const pid_t server = web.pid;
  const int port = web.port;
  const std::string& journal = web.journal;
  if (recorder < 0 || !listening) {
    std::fprintf(stderr, "web_load_bench: could not start the recorder or the server\n%s",
                 journal.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));

  std::printf("  baseline: %d s without clients ...\n", kBaselineSeconds);
  std::fflush(stdout);
  double cpu0 = bench::ProcessCpuSeconds(recorder), serverCpu0 = bench::ProcessCpuSeconds(server);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(kBaselineSeconds));
  const double baseCpu = 100.0 * (bench::ProcessCpuSeconds(recorder) - cpu0) / bench::SecondsSince(t0);
  const double baseServerCpu = 100.0 * (bench::ProcessCpuSeconds(server) - serverCpu0) / bench::SecondsSince(t0);

  std::printf("  load: %d clients for %d s ...\n", kClients, kLoadSeconds);
  std::fflush(stdout);
  std::mutex mutex;
  std::vector<double> peaksMs, audioMs;
  std::atomic<int> failures{0};
  std::atomic<int64_t> audioBytes{0};
  std::atomic<bool> loading{true};
  const platform::FILETIME from = platform::FileTimeFromUnix(fixtureStart, 0);
  const platform::FILETIME fixtureEnd = platform::FileTimeFromUnix(fixtureStart + kFixtureMinutes * 60, 0);
  cpu0 = bench::ProcessCpuSeconds(recorder);
  serverCpu0 = bench::ProcessCpuSeconds(server);
  t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937_64 random(static_cast<uint64_t>(c) * 7919 + 1);
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(60, 0);
      static constexpr int64_t kSpans[] = {60, 600, 3600, 86400};
      while (loading) {
        const int64_t span = kSpans[random() % 4];
        const platform::FILETIME start = from + random() % (fixtureEnd - from);
        std::string path = "/api/peaks?from=" + bench::IsoUtc(start) +
                           "&to=" + bench::IsoUtc(start + static_cast<platform::FILETIME>(span) * 10'000'000) +
                           "&columns=600";
        auto a = Clock::now();
        auto r = client.Get(path.c_str());
        const double ms1 = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
        const platform::FILETIME clipStart = from + random() % (fixtureEnd - from - 60'000'000);
        path = "/api/audio?from=" + bench::IsoUtc(clipStart) + "&to=" + bench::IsoUtc(clipStart + 50'000'000) + "&format=wav";
        a = Clock::now();
        auto s = client.Get(path.c_str());
        const double ms2 = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
        if (!r || r->status != 200 || !s || s->status != 200) {
          ++failures;
          continue;
        }
        audioBytes += static_cast<int64_t>(s->body.size());
        {
          std::lock_guard<std::mutex> lock(mutex);
          peaksMs.push_back(ms1);
          audioMs.push_back(ms2);
        }
        // A browser's pace rather than a flood: the machine is shared.
        std::this_thread::sleep_for(std::chrono::milliseconds(kThinkMs));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(kLoadSeconds));
  loading = false;
  for (auto& t : clients) t.join();
  const double loadWall = bench::SecondsSince(t0);
  const double loadCpu = 100.0 * (bench::ProcessCpuSeconds(recorder) - cpu0) / loadWall;
  const double loadServerCpu = 100.0 * (bench::ProcessCpuSeconds(server) - serverCpu0) / loadWall;

  // The recorder's minutes: wait for the one in progress to be completed, then look at each.
  const uint32_t reached = Position(root);
  for (auto until = Clock::now() + std::chrono::seconds(75);
       Position(root) == reached && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const uint32_t lastComplete = Position(root);  // the live minute: all before it are complete
  int minutes = 0, lost = 0;
  std::optional<platform::FILETIME> previous;
  for (uint32_t m = firstMinute; m < lastComplete; ++m) {
    const archive::MinutePosition p = archive::DecodeMinuteIndex(m);
    const std::string file =
        archive::MinuteFilePath(root, 1, p.daySlot, p.hour, p.minute).Utf8();
    const std::string peaks = archive::MinutePeakPath(root, 1, p.daySlot, p.hour, p.minute).text;
    const auto stamp = platform::ReadCreationTime(file);
    std::error_code ec;
    const bool whole = fs::exists(file, ec) && fs::file_size(peaks, ec) == 2400;
    const bool onTime = !previous || (stamp && std::llabs(static_cast<long long>(*stamp - *previous) -
                                                          600'000'000LL) <= 10'000'000LL);
    // The first minute follows the fixture's end after an outage; only its file counts.
    if (!stamp || !whole || (m > firstMinute && !onTime)) ++lost;
    previous = stamp;
    ++minutes;
  }
  const double fedSeconds = static_cast<double>(fed.load()) / double{archive::kBytesPerSecond};
  const double feedWall = bench::SecondsSince(feedStart);

  kill(server, SIGTERM);
  kill(recorder, SIGTERM);
  int status = 0;
  waitpid(server, &status, 0);
  waitpid(recorder, &status, 0);
  web.drain.join();
  feeding = false;
  feeder.join();
  close(feed);
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  std::printf("\nresults\n");
  std::printf("  requests answered:     %zu peaks, %zu audio (%.1f MB of WAV), %d failed\n",
              peaksMs.size(), audioMs.size(), static_cast<double>(audioBytes.load()) / 1e6,
              failures.load());
  std::printf("  requests per second:   %.1f\n",
              static_cast<double>(peaksMs.size() + audioMs.size()) / loadWall);
  std::printf("  peaks latency:         median %.2f ms, 99th percentile %.2f ms\n",
              bench::Percentile(peaksMs, 0.5), bench::Percentile(peaksMs, 0.99));
  std::printf("  audio (5 s WAV):       median %.2f ms, 99th percentile %.2f ms\n",
              bench::Percentile(audioMs, 0.5), bench::Percentile(audioMs, 0.99));
  std::printf("  recorder CPU:          %.2f %% idle server, %.2f %% under load (ratio %.2f)\n",
              baseCpu, loadCpu, baseCpu > 0 ? loadCpu / baseCpu : 0.0);
  std::printf("  server CPU:            %.2f %% idle, %.2f %% under load\n", baseServerCpu,
              loadServerCpu);
  std::printf("  capture fed:           %.1f s of audio in %.1f s (the pipe holds ~12 s more)\n",
              fedSeconds, feedWall);
  std::printf("  recorder minutes:      %d completed during the run, %d lost  %s\n", minutes,
              lost, lost == 0 && minutes > 0 ? "(goal met)" : "(goal NOT met)");
  return 0;
}
