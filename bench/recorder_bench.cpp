// The recorder's speed, memory and CPU, against the ffmpeg command-line tool in the same run.
//
// 1. Velcap2 records 10 minutes from ALSA's file plugin as fast as it can (the plugin reads a
//    raw file as fast as the recorder takes it): seconds of audio per wall second, peak RSS.
// 2. ffmpeg encodes the same 10 minutes to WMA at 32 kbit/s: seconds of audio per wall second.
// 3. Velcap2 records in real time from a named pipe that a feeder fills at 88,200 bytes a
//    second: its CPU use, in per cent of one core.
//
// 4. In this process, over the same 10 minutes with 15 s of dead air in every minute: the dead-air
//    watch (detector and reporter, every detection on, events written) against the encoder
//    writing the minute files, and against the peak pass it takes its levels from.
//
// 5. In this process: the sync of each completed minute (its minute file, its hour directory and
//    the four peak files) before the next position is published, against encoding that minute.
//
// Goals: recorder / ffmpeg speed >= 0.9, peak RSS < 20 MB, real-time CPU < 1 % of one core,
// dead-air watch not measurable against the encoder (under 1 % of its time).
#include <fcntl.h>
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "archive/MinuteCodec.h"
#include "archive/PeakFiles.h"
#include "bench/BenchSupport.h"
#include "platform/File.h"
#include "platform/Journal.h"
#include "recorder/DeadAirDetector.h"
#include "recorder/EventReporter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::Clock;

constexpr int kMinutes = 10;
constexpr size_t kRate = archive::kSamplesPerSecond;
constexpr int kPacedSeconds = 20;
constexpr int kPacedWarmUpSeconds = 4;

std::vector<int16_t> Signal(size_t seconds) {
  std::vector<int16_t> samples(seconds * kRate);
  double p1 = 0, p2 = 0;
  for (size_t s = 0; s < seconds; ++s) {
    const double f1 = 180.0 + 11.0 * static_cast<double>(s % 97);
    const double f2 = 900.0 + 23.0 * static_cast<double>(s % 53);
    for (size_t i = 0; i < kRate; ++i) {
      p1 += 2 * M_PI * f1 / kRate;
      p2 += 2 * M_PI * f2 / kRate;
      samples[s * kRate + i] =
          static_cast<int16_t>(std::lround(12000.0 * std::sin(p1) + 8000.0 * std::sin(p2)));
    }
  }
  return samples;
}

struct Workspace {
  std::string dir, root, home;
  Workspace() {
    dir = bench::MakeTemporaryDirectory("velmora-bench-");
    if (dir.empty()) std::exit(1);
    root = dir + "/velmora2";
    home = dir + "/home";
    fs::create_directories(root);
    fs::create_directories(home);
    fs::copy_file(std::string(VELMORA_ROOT_DIR) + "/Velcap2", root + "/Velcap2");
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  void CaptureFrom(const std::string& file) const {
    std::ofstream(home + "/.asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n"
                                       << "  file \"/dev/null\"\n  infile \"" << file
                                       << "\"\n  format \"raw\"\n}\n";
  }
  void FreshArchive() const {
    std::error_code ignored;
    fs::remove_all(root + "/logger1", ignored);
    fs::remove_all(root + "/registry", ignored);
  }
  uint32_t Position() const {
    std::ifstream in(root + "/registry/hkey_local_machine/software/corvanta/velmora2/position1/"
                            "currentposition",
                     std::ios::binary);
    uint32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), 4);
    return in ? v : 0;
  }
};

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("HOME=", 0) != 0) env.push_back(*e);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// CPU time of a process so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t i = text.rfind(')');
  if (i == std::string::npos) return 0;
  std::vector<std::string> fields;
  i += 2;
  while (i < text.size()) {
    size_t end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  // Fields 14 and 15 of proc(5) (utime, stime) are the 12th and 13th after the name.
  const double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct WatchCost {
  double encoder = 0;    // s for the whole signal
  double peakPass = 0;   // s
  double detector = 0;   // s, detector alone
  double reporter = 0;   // s, detector with the events file, journal and status
  size_t events = 0;
};

// The signal with its seconds 20..34 of every minute silenced.
WatchCost MeasureDeadAirWatch(const std::vector<int16_t>& signal, const std::string& dir) {
  constexpr int kSeconds = kMinutes * 60;
  std::vector<int16_t> air(signal.begin(), signal.begin() + kSeconds * static_cast<long>(kRate));
  for (int m = 0; m < kMinutes; ++m) {
    std::fill_n(air.begin() + (m * 60 + 20) * static_cast<long>(kRate), 15 * kRate, int16_t{0});
  }
  WatchCost cost;

  std::unique_ptr<archive::MinuteEncoder> writer;
  if (Failed(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer))) {
    return cost;
  }
  auto start = Clock::now();
  for (int m = 0; m < kMinutes; ++m) {
    const std::wstring path = platform::Utf8ToWide((dir + "/enc" + std::to_string(m) + ".wma").c_str());
    bench::Must(writer->SetOutputFilename(path.c_str()), "set the file name");
    bench::Must(writer->BeginWriting(), "begin a minute");
    for (int s = 0; s < 60; ++s) {
      archive::MediaSamplePtr sample;
      if (Failed(writer->AllocateSample(kRate * 2, &sample)) || !sample) return cost;
      std::memcpy(sample->GetBuffer(), air.data() + (m * 60 + s) * kRate, kRate * 2);
      (void)sample->SetLength(kRate * 2);
      bench::Must(writer->WriteSample(0, static_cast<uint64_t>(s) * 10'000'000, 0, sample), "write a second");
    }
    bench::Must(writer->EndWriting(), "complete a minute");
  }
  cost.encoder = bench::SecondsSince(start);

  std::vector<archive::TenthLevels> levels(kSeconds);
  start = Clock::now();
  for (int s = 0; s < kSeconds; ++s) levels[s] = archive::ComputeTenthLevels(air.data() + s * kRate);
  cost.peakPass = bench::SecondsSince(start);

  recorder::DeadAirSettings all;
  all.stuckLevel = true;
  all.clippingTenthsPerMinute = 10;
  // The detector alone is fast enough to need many rounds for a clock to see it.
  constexpr int kRounds = 50;
  std::vector<recorder::DetectedEvent> found;
  start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    recorder::DeadAirDetector detector(all);
    for (int s = 0; s < kSeconds; ++s) {
      found.clear();
      detector.TakeSecond(levels[s], kRate, {static_cast<uint32_t>(s / 60), (s % 60) * 10, 0}, found);
    }
  }
  cost.detector = bench::SecondsSince(start) / kRounds;

  // The reporter as the recorder runs it: stamps read once a minute, events appended, the
  // journal and the status line told (the journal into a sink here, not the terminal).
  const std::string root = dir + "/watch";
  std::filesystem::create_directories(root + "/logger1");
  const std::string minuteFile = dir + "/enc0.wma";
  archive::WidePath path;
  std::wcsncpy(path.text, platform::Utf8ToWide(minuteFile.c_str()).c_str(), platform::kMaxPath - 1);
  platform::journal::SetSink([](std::string_view) {});
  {
    recorder::EventSettings settings;
    settings.detection = all;
    recorder::EventReporter reporter(root, 1, archive::kRingDays, settings);
    start = Clock::now();
    for (int s = 0; s < kSeconds; ++s) {
      reporter.TakeSecond(levels[s], kRate, static_cast<uint32_t>(s / 60), s % 60, path);
    }
    cost.reporter = bench::SecondsSince(start);
  }
  platform::journal::SetSink({});
  cost.events = archive::ReadEvents(root, 1).size();
  return cost;
}

struct SyncCost {
  double encodeMs = 0;  // per minute
  double syncMs = 0;    // per minute, mean
  double slowestSyncMs = 0;
  int failures = 0;  // syncs that did not succeed
};

// Minutes written as the recorder writes them (encoder, peak files, a file per minute in its
// hour directory), each followed by the boundary's sync, timed apart.
SyncCost MeasureBoundarySync(const std::vector<int16_t>& signal, const std::string& dir) {
  SyncCost cost;
  const std::string root = dir + "/sync";
  std::filesystem::create_directories(root);
  archive::MakeMinuteDirectories(root, 1, 0, 0, true);
  std::unique_ptr<archive::MinuteEncoder> writer;
  if (Failed(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer))) {
    return cost;
  }
  archive::PeakFileWriter peaks;
  peaks.OpenAtStartUp(root, 1, 0, 0, 0);
  double encodeTotal = 0, syncTotal = 0;
  for (int m = 0; m < kMinutes; ++m) {
    const archive::WidePath path = archive::ReplaceMinuteFile(root, 1, 0, 0, m);
    bench::Must(writer->SetOutputFilename(path.text), "set the file name");
    if (m > 0) peaks.OpenAtBoundary(root, 1, 0, 0, m);
    const auto encodeStart = Clock::now();
    bench::Must(writer->BeginWriting(), "begin a minute");
    for (int s = 0; s < 60; ++s) {
      archive::MediaSamplePtr sample;
      bench::Must(writer->AllocateSample(kRate * 2, &sample), "allocate a second");
      std::memcpy(sample->GetBuffer(), signal.data() + (m * 60 + s) * kRate, kRate * 2);
      (void)sample->SetLength(kRate * 2);
      bench::Must(writer->WriteSample(0, static_cast<uint64_t>(s) * 10'000'000, 0, sample), "write a second");
      bench::Must(peaks.WriteSecond(archive::ComputeTenthEntries(
                                        reinterpret_cast<const int16_t*>(sample->GetBuffer())),
                                    m * 60 + s),
                  "write the peak files");
    }
    bench::Must(writer->EndWriting(), "complete a minute");
    encodeTotal += bench::SecondsSince(encodeStart);
    const auto syncStart = Clock::now();
    if (!platform::SyncFileData(path.Utf8())) ++cost.failures;
    if (!platform::SyncDirectory(archive::HourPath(root, 1, 0, 0).text)) ++cost.failures;
    if (!peaks.SyncAll()) ++cost.failures;
    const double sync = bench::SecondsSince(syncStart);
    syncTotal += sync;
    cost.slowestSyncMs = std::max(cost.slowestSyncMs, sync * 1e3);
  }
  cost.encodeMs = encodeTotal * 1e3 / kMinutes;
  cost.syncMs = syncTotal * 1e3 / kMinutes;
  return cost;
}

}  // namespace

int main() {
  Workspace ws;
  std::printf("recorder_bench: %d minutes of audio (%.0f s)\n", kMinutes, kMinutes * 60.0);
  std::printf("  generating the signal ...\n");
  std::fflush(stdout);
  const auto signal = Signal(kMinutes * 60 + 5);
  const std::string raw = ws.dir + "/signal.raw";
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(signal.data()),
              static_cast<std::streamsize>(signal.size() * 2));
  }

  // 1. The recorder, as fast as the file plugin delivers.
  ws.CaptureFrom(raw);
  ws.FreshArchive();
  std::printf("  Velcap2 recording %d minutes from the file plugin ...\n", kMinutes);
  std::fflush(stdout);
  const auto recStart = Clock::now();
  // As fast as the file plugin gives it: the capture's pace check (which refuses that) is off.
  const pid_t recorder =
      Spawn({ws.root + "/Velcap2"}, {"HOME=" + ws.home, "VELMORA2_CAPTURE_PACE=off"});
  if (recorder < 0) return 1;
  uint32_t shown = 0;
  long peakAnonKb = 0;
  while (ws.Position() < static_cast<uint32_t>(kMinutes)) {
    peakAnonKb = std::max(peakAnonKb, bench::StatusKb("RssAnon", recorder));
    if (ws.Position() != shown) {
      shown = ws.Position();
      std::printf("    minute %u done\n", shown);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double recSeconds = bench::SecondsSince(recStart);
  // The kernel's high-water mark of the recorder's resident set since its exec (the rusage of a
  // child started by posix_spawn would also count the parent's pages from before the exec).
  const double peakRssMb = static_cast<double>(bench::StatusKb("VmHWM", recorder)) / 1024.0;
  const double fileRssMb = static_cast<double>(bench::StatusKb("RssFile", recorder)) / 1024.0;
  kill(recorder, SIGTERM);
  int status = 0;
  waitpid(recorder, &status, 0);

  // 2. ffmpeg on the same 10 minutes.
  std::printf("  ffmpeg encoding the same %d minutes to WMA at 32 kbit/s ...\n", kMinutes);
  std::fflush(stdout);
  const double ffSeconds =
      bench::RunTool({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "s16le", "-ar", "44100",
                      "-ac", "1", "-i", raw, "-t", std::to_string(kMinutes * 60), "-c:a", "wmav2",
                      "-b:a", "32k", ws.dir + "/ffmpeg.wma"})
          .wall;
  const bool ffOk = ffSeconds > 0;

  // 3. Real time from a paced pipe.
  std::printf("  Velcap2 recording in real time from a paced pipe for %d s ...\n", kPacedSeconds);
  std::fflush(stdout);
  ws.FreshArchive();
  const std::string fifo = ws.dir + "/paced.fifo";
  mkfifo(fifo.c_str(), 0600);
  const int feed = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  fcntl(feed, F_SETPIPE_SZ, 1 << 20);
  ws.CaptureFrom(fifo);
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    // A tenth of a second at a time, on an absolute schedule.
    const auto start = Clock::now();
    size_t tenth = 0;
    while (feeding) {
      const int16_t* p = signal.data() + (tenth % (signal.size() / archive::kSamplesPerTenth)) *
                                             archive::kSamplesPerTenth;
      if (write(feed, p, 8820) != 8820) break;
      ++tenth;
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * tenth));
    }
  });
  const pid_t paced = Spawn({ws.root + "/Velcap2"}, {"HOME=" + ws.home});
  std::this_thread::sleep_for(std::chrono::seconds(kPacedWarmUpSeconds));
  const double cpu0 = CpuSeconds(paced);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(kPacedSeconds - kPacedWarmUpSeconds));
  const double cpu1 = CpuSeconds(paced);
  const double wall = bench::SecondsSince(t0);
  const double pacedPeakMb = static_cast<double>(bench::StatusKb("VmHWM", paced)) / 1024.0;
  const double pacedAnonMb = static_cast<double>(bench::StatusKb("RssAnon", paced)) / 1024.0;
  kill(paced, SIGTERM);
  feeding = false;
  feeder.join();
  close(feed);
  waitpid(paced, &status, 0);
  const double cpuPercent = 100.0 * (cpu1 - cpu0) / wall;

  // 4. The dead-air watch against the encoder, in this process.
  std::printf("  dead-air watch and encoder on the same %d minutes, in process ...\n", kMinutes);
  std::fflush(stdout);
  const WatchCost watch = MeasureDeadAirWatch(signal, ws.dir);

  // 5. The boundary's sync, in process.
  std::printf("  syncing %d completed minutes as the recorder does, in process ...\n", kMinutes);
  std::fflush(stdout);
  const SyncCost sync = MeasureBoundarySync(signal, ws.dir);

  const double recSpeed = kMinutes * 60.0 / recSeconds;
  const double ffSpeed = kMinutes * 60.0 / ffSeconds;
  std::printf("\nresults\n");
  std::printf("  Velcap2, file plugin:  %7.1f s of audio per s (%.2f s for %d minutes)\n",
              recSpeed, recSeconds, kMinutes);
  std::printf("  ffmpeg wmav2 32k:      %7.1f s of audio per s (%.2f s)%s\n", ffSpeed, ffSeconds,
              ffOk ? "" : "  [ffmpeg failed]");
  std::printf("  ratio recorder/ffmpeg: %7.2f   (goal >= 0.9)  %s\n", recSpeed / ffSpeed,
              recSpeed / ffSpeed >= 0.9 ? "met" : "NOT met");
  std::printf("  recorder peak RSS:     %7.1f MB (goal < 20 MB)  %s\n", peakRssMb,
              peakRssMb < 20 ? "met" : "NOT met");
  std::printf("    of which shared library pages %.1f MB (FFmpeg and the libraries it loads),\n"
              "    the recorder's own memory (anonymous) at most %.1f MB\n",
              fileRssMb, static_cast<double>(peakAnonKb) / 1024.0);
  std::printf("  real-time CPU:         %7.2f %% of one core over %.0f s (goal < 1 %%)  %s\n",
              cpuPercent, wall, cpuPercent < 1.0 ? "met" : "NOT met");
  std::printf("  real-time peak RSS:    %7.1f MB (anonymous now %.1f MB)\n", pacedPeakMb,
              pacedAnonMb);
  const double perSecond = 1e6 / (kMinutes * 60.0);
  std::printf("  encoder (WMA writer):  %7.1f us a second of audio (%.3f s)\n",
              watch.encoder * perSecond, watch.encoder);
  std::printf("  peak pass (levels):    %7.1f us a second  (%.2f %% of the encoder)\n",
              watch.peakPass * perSecond, 100.0 * watch.peakPass / watch.encoder);
  std::printf("  dead-air detector:     %7.3f us a second  (%.4f %% of the encoder)\n",
              watch.detector * perSecond, 100.0 * watch.detector / watch.encoder);
  const double watchShare = 100.0 * watch.reporter / watch.encoder;
  std::printf("  detector + reporting:  %7.3f us a second  (%.4f %% of the encoder, %zu events "
              "written; goal < 1 %%)  %s\n",
              watch.reporter * perSecond, watchShare, watch.events,
              watchShare < 1.0 ? "met" : "NOT met");
  std::printf("  boundary sync:         %7.2f ms a minute, slowest %.2f ms (%.1f %% of encoding the "
              "minute, %.4f %% of the minute's own time)%s\n",
              sync.syncMs, sync.slowestSyncMs, 100.0 * sync.syncMs / sync.encodeMs,
              100.0 * sync.syncMs / 60'000.0, sync.failures > 0 ? "  [a sync failed]" : "");
  return 0;
}
