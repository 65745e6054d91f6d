// A stream logger against ffmpeg doing the same job, on one Icecast stream in the same run.
//
// icecast2 on a loopback port, fed at real time by ffmpeg with a tone that carries a 50 ms
// click every 5 s of the source's time (its first at the source's start).
//
// 1. Velcap2 records the stream (device = its URL) for a whole minute; ffmpeg records the same
//    stream into one-minute WMA files at 32 kbit/s mono 44,100 Hz beside it. CPU of each, in
//    per cent of one core over the same 40 s, and peak memory.
// 2. The lag of the logger behind its source: where each click lies in the minute file (the
//    file's stamp plus its place) against when the source sent it.
// 3. The time from the server's return to audio in the minute file, over three outages of
//    4 s: the input-back event's place against the moment the server listened again.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DecodedMinute.h"
#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "archive/MinuteCodec.h"
#include "bench/BenchSupport.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "platform/Utf8.h"
#include "tests/support/StreamServers.h"

namespace {

using bench::Clock;
using std::chrono::seconds;
constexpr int kClickEvery = 5;  // seconds of the source's time
constexpr int kCpuWindow = 40;  // seconds

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Where the clicks start: the first sample of each run of loud samples (the tone under them
// stays below a quarter of full scale), at least a second apart.
std::vector<size_t> ClickStarts(const std::vector<int16_t>& samples) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(int{samples[i]}) < 16000) continue;
    if (starts.empty() || i - starts.back() > archive::kSamplesPerSecond) starts.push_back(i);
  }
  return starts;
}

platform::FILETIME Now() { return platform::GetSystemTimeAsFileTime(); }
double Seconds(int64_t units) { return static_cast<double>(units) / 1e7; }

}  // namespace

int main() {
  const std::string dir = bench::MakeTemporaryDirectory("velmora-stream-bench-");
  bench::Must(!dir.empty(), "temporary directory");
  testsupport::IcecastServer icecast;
  bench::Must(icecast.Start(), "icecast2");

  // The source: a quiet 300 Hz tone with a 50 ms click of 1 kHz at every kClickEvery s.
  const platform::FILETIME sourceStart = Now();
  bench::Must(icecast.StartSource("-f lavfi -i 'aevalsrc=exprs=if(lt(mod(t\\," +
                                      std::to_string(kClickEvery) +
                                      ")\\,0.05)\\,0.9*sin(2*PI*1000*t)\\,0.2*sin(2*PI*300*t)):"
                                      "s=44100'",
                                  "-c:a libmp3lame -b:a 64k -f mp3"),
              "ffmpeg source");
  bench::Must(testsupport::WaitUntil([&] { return icecast.MountLive(); }, seconds(20)),
              "the mount");

  const std::string root = dir + "/archive";
  std::filesystem::create_directories(root);
  const std::string journal = dir + "/journal.txt";
  const int journalFd = open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t recorder =
      bench::Spawn({std::string(VELMORA_ROOT_DIR) + "/Velcap2", "--archive", root, "--device",
                    icecast.ListenUrl()},
                   {"VELMORA2_NO_SYSTEMD=1"}, journalFd);
  bench::Must(recorder > 0, "Velcap2");
  const pid_t reference = bench::Spawn(
      {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", icecast.ListenUrl(),
       "-ac", "1", "-ar", "44100", "-c:a", "wmav2", "-b:a", "32k", "-f", "segment",
       "-segment_time", "60", dir + "/ffmpeg-%03d.wma"},
      {}, -1);
  bench::Must(reference > 0, "ffmpeg reference");

  // 1. CPU over the same window, after both have connected.
  std::this_thread::sleep_for(seconds(5));
  const double recorderCpu0 = bench::ProcessCpuSeconds(recorder);
  const double referenceCpu0 = bench::ProcessCpuSeconds(reference);
  const auto window = Clock::now();
  std::this_thread::sleep_for(seconds(kCpuWindow));
  const double wall = bench::SecondsSince(window);
  const double recorderCpu = (bench::ProcessCpuSeconds(recorder) - recorderCpu0) / wall * 100;
  const double referenceCpu = (bench::ProcessCpuSeconds(reference) - referenceCpu0) / wall * 100;
  const long recorderKb = bench::StatusKb("VmHWM", recorder);
  const long referenceKb = bench::StatusKb("VmHWM", reference);
  kill(reference, SIGTERM);
  waitpid(reference, nullptr, 0);

  // 2. The lag, from minute 0 once it is complete.
  const std::string position =
      root + "/registry/hkey_local_machine/software/corvanta/velmora2/position1/currentposition";
  bench::Must(testsupport::WaitUntil([&] { return Read(position).size() == 4 && static_cast<unsigned char>(Read(position)[0]) >= 1; },
                                     seconds(60)),
              "minute 0 completed");
  const std::string minute0 = archive::MinuteFilePath(root, 1, 0, 0, 0).Utf8();
  const platform::FILETIME stamp = platform::ReadCreationTime(minute0).value_or(0);
  const std::vector<int16_t> samples = testsupport::DecodeMinuteFile(minute0);
  std::vector<double> lags;
  for (size_t start : ClickStarts(samples)) {
    const platform::FILETIME at =
        stamp + static_cast<platform::FILETIME>(start) * platform::kUnitsPerSecond /
                    archive::kSamplesPerSecond;
    const double sourceSeconds = Seconds(static_cast<int64_t>(at - sourceStart));
    const double sent = std::floor(sourceSeconds / kClickEvery) * kClickEvery;
    lags.push_back(sourceSeconds - sent);
  }
  std::sort(lags.begin(), lags.end());

  // 3. Three outages of the server.
  std::vector<double> returns;
  for (int outage = 0; outage < 3; ++outage) {
    icecast.Stop();
    std::this_thread::sleep_for(seconds(4));
    bench::Must(icecast.Start(), "icecast2 again");
    const platform::FILETIME back = Now();
    const size_t before = returns.size();
    testsupport::WaitUntil(
        [&] {
          size_t seen = 0;
          for (const archive::EventRecord& e : archive::ReadEvents(root, 1)) {
            if (e.kind != archive::EventKind::kInputBack) continue;
            if (++seen == static_cast<size_t>(outage) + 1) {
              returns.push_back(Seconds(static_cast<int64_t>(e.utc - back)));
              return true;
            }
          }
          return false;
        },
        seconds(30));
    if (returns.size() == before) returns.push_back(-1);
    std::this_thread::sleep_for(seconds(3));
  }
  kill(recorder, SIGTERM);
  waitpid(recorder, nullptr, 0);
  icecast.Stop();

  std::printf("stream logger CPU: Velcap2 %.2f %% of one core, ffmpeg %.2f %%, ratio %.2f\n",
              recorderCpu, referenceCpu, referenceCpu > 0 ? recorderCpu / referenceCpu : 0.0);
  std::printf("peak memory: Velcap2 %.1f MB, ffmpeg %.1f MB\n", recorderKb / 1024.0,
              referenceKb / 1024.0);
  if (lags.empty()) {
    std::printf("lag behind the source: no click found in minute 0\n");
  } else {
    std::printf("lag behind the source: median %.2f s (min %.2f, max %.2f, %zu clicks)\n",
                lags[lags.size() / 2], lags.front(), lags.back(), lags.size());
  }
  std::printf("server back -> audio in the minute file:");
  for (double r : returns) std::printf(" %.1f s", r);
  std::printf("\n");
  const std::string text = Read(journal);
  for (const char* line : {"connected:", "lost:", "back after"}) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    std::printf("journal \"%s\": %zu\n", line, count);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
