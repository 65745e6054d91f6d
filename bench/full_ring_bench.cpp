// The archive's read paths on a full 42-day ring, each beside a reference measured in the same
// run:
//   1. the time line's scan of all 60,480 slots against a bare getxattr scan of the same paths;
//   2. velmora2ctl status and ranges against that scan;
//   3. the viewer (in this process, offscreen): its first paint and its longest stall of the GUI
//      thread in the first five seconds, and when its time line is filled in;
//   4. velmora2-web: the first /api/ranges right after it started listening, and a warm one;
//   5. /api/peaks throughput at 50 and 200 clients against the same answers served as static
//      files by a plain HTTP server with the same thread pool, and a whole-span request;
//   6. MP3: velmora2ctl export of 200 minutes and the web's 1-hour MP3 against the ffmpeg tool
//      encoding the same minute files with the same encoder settings.
// It prints figures and ratios; it asserts nothing about time.
//
// The fixture is built once and kept in a cache directory (VELMORA_BENCH_CACHE, else
// $XDG_CACHE_HOME/velmora2-bench, else ~/.cache/velmora2-bench): one minute encoded by the
// recorder's own minute writer, copied into every slot of the ring (a file of its own each, so
// that each carries its own stamp, set through the recorder's stamp writer), the four peak files
// written by the recorder's peak writer, outages every three days and missing minutes (single
// ones and a run of 25). About 15 GB; the run stops when the disk has less than that and 10 GB
// to spare.
//
//   bench_full_ring [--skip-viewer] [--skip-web] [--skip-mp3]
#include <httplib.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <linux/fs.h>

#include <QApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "archive/PeakFiles.h"
#include "bench/BenchSupport.h"
#include "export/ArchiveTimeline.h"
#include "export/TimecallVoice.h"
#include "viewer/timeline/DrawingObjects.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/PeakBlock.h"
#include "viewer/timeline/ViewerState.h"
#include "viewer/ui/MainWindow.h"
#include "viewer/ui/Shutdown.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::FILETIME;

constexpr int kRing = static_cast<int>(archive::kRingMinutes);
constexpr int kRate = archive::kSamplesPerSecond;
constexpr int kLive = 30'000;  // the minute being recorded: the ring wraps inside the archive
// Ages count from the oldest slot (the one after the live minute): age 0 .. kRing - 2 recorded.
constexpr int kOutageEvery = 4'321;   // minutes of recording between outages
constexpr int kOutageMinutes = 47;    // each outage's length
constexpr int kMissingEvery = 997;    // a single missing minute at age % 997 == 500
constexpr int kMissingRunAge = 20'000;  // and a run of 25 missing minutes from this age
constexpr int kMissingRun = 25;
constexpr int64_t kOldestUnix = 1'760'000'000;  // the oldest minute's stamp
constexpr const char* kFixtureVersion = "full-ring-v1";
// 200 minutes in one recorded stretch without missing minutes, for the MP3 exports.
constexpr int kExportAge = 1'000;
constexpr int kExportMinutes = 200;

int MinuteOfAge(int age) { return (kLive + 1 + age) % kRing; }

bool MissingAge(int age) {
  return age % kMissingEvery == 500 || (age >= kMissingRunAge && age < kMissingRunAge + kMissingRun);
}

FILETIME StampOfAge(int age) {
  const int64_t outages = age / kOutageEvery;
  return platform::FileTimeFromUnix(kOldestUnix + 60LL * (age + outages * kOutageMinutes), 0);
}

std::string CacheDirectory() {
  if (const char* d = std::getenv("VELMORA_BENCH_CACHE"); d && *d) return d;
  if (const char* d = std::getenv("XDG_CACHE_HOME"); d && *d) {
    return std::string(d) + "/velmora2-bench";
  }
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/.cache/velmora2-bench";
}

// One minute through the recorder's minute writer, and the peak entries of its seconds.
bool EncodeTemplate(const std::string& path, std::vector<archive::TenthEntries>& seconds) {
  std::unique_ptr<archive::MinuteEncoder> writer;
  if (Failed(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer))) return false;
  archive::MediaSamplePtr sample;
  if (Failed(writer->AllocateSample(2 * kRate, &sample))) return false;
  const std::wstring wide = platform::Utf8ToWide(path.c_str());
  if (Failed(writer->SetOutputFilename(wide.c_str())) || Failed(writer->BeginWriting())) {
    return false;
  }
  seconds.clear();
  int64_t n = 0;
  for (int s = 0; s < 60; ++s) {
    auto* pcm = reinterpret_cast<int16_t*>(sample->GetBuffer());
    for (int i = 0; i < kRate; ++i) pcm[i] = bench::Programme(n++);
    if (Failed(sample->SetLength(2 * kRate))) return false;
    if (Failed(writer->WriteSample(0, uint64_t(s) * 10'000'000, 0, sample))) return false;
    seconds.push_back(archive::ComputeTenthEntries(pcm));
  }
  return Succeeded(writer->EndWriting());
}

// A file of its own with the template's bytes: a reflink where the file system has them, else
// an in-kernel copy.
bool CopyInto(int from, off_t size, const std::string& to) {
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  bool ok = ioctl(out, FICLONE, from) == 0;
  if (!ok) {
    loff_t in = 0;
    off_t left = size;
    while (left > 0) {
      const ssize_t n = copy_file_range(from, &in, out, nullptr, static_cast<size_t>(left), 0);
      if (n <= 0) break;
      left -= n;
    }
    ok = left == 0;
  }
  return close(out) == 0 && ok;
}

bool BuildFixture(const std::string& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  const std::string templ = root + "/../template.wma";
  std::vector<archive::TenthEntries> seconds;
  if (!EncodeTemplate(templ, seconds)) return false;
  const int from = open(templ.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (from < 0 || fstat(from, &st) != 0) return false;
  struct statvfs vfs{};
  const double need = static_cast<double>(st.st_size) * kRing + 1e9;
  if (statvfs(root.c_str(), &vfs) == 0 &&
      static_cast<double>(vfs.f_bavail) * vfs.f_frsize < need + 10e9) {
    std::fprintf(stderr, "full_ring_bench: the fixture needs %.1f GB and 10 GB to spare\n",
                 need / 1e9);
    return false;
  }
  std::printf("  building the fixture: %d minute files of %lld bytes ...\n", kRing,
              static_cast<long long>(st.st_size));
  std::fflush(stdout);
  archive::PeakFileWriter peaks;
  const auto start = Clock::now();
  for (int age = 0; age < kRing; ++age) {  // the last age is the live minute
    const int minute = MinuteOfAge(age);
    const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
    if (age == 0 || p.minute == 0) {
      archive::MakeMinuteDirectories(root, 1, p.daySlot, p.hour, age == 0);
    }
    if (age == 0) {
      peaks.OpenAtStartUp(root, 1, p.daySlot, p.hour, p.minute);
    } else {
      peaks.OpenAtBoundary(root, 1, p.daySlot, p.hour, p.minute);
    }
    const bool live = age == kRing - 1;
    // The live minute has its first 20 seconds.
    for (int s = 0; s < (live ? 20 : 60); ++s) {
      if (!peaks.WriteSecond(seconds[static_cast<size_t>(s)], p.minute * 60 + s)) return false;
    }
    if (MissingAge(age) && !live) continue;
    const std::string path = bench::MinuteFile(root, minute);
    if (!CopyInto(from, st.st_size, path) ||
        !platform::SetCreationTime(path, StampOfAge(age))) {
      return false;
    }
    if ((age + 1) % 10'080 == 0) {
      std::printf("    %d of %d (%.0f s)\n", age + 1, kRing, bench::SecondsSince(start));
      std::fflush(stdout);
    }
  }
  peaks.CloseAll();
  close(from);
  if (!archive::PublishPosition(root, 1, kLive)) return false;
  std::ofstream(root + "/../" + kFixtureVersion) << "complete\n";
  std::printf("  fixture built in %.0f s\n", bench::SecondsSince(start));
  return true;
}

double Ms(double seconds) { return seconds * 1e3; }

// The best of a few runs of a step, in seconds.
template <typename Step>
double BestOf(int runs, Step step) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    step();
    best = std::min(best, bench::SecondsSince(start));
  }
  return best;
}

void Ratio(const char* what, double ours, double reference, const char* referenceName) {
  std::printf("  %-34s %9.1f ms   %s %9.1f ms   ratio %.2f\n", what, Ms(ours), referenceName,
              Ms(reference), reference > 0 ? ours / reference : 0.0);
}

// ---- 1, 2: scans ---------------------------------------------------------------------------

double BareScan(const std::vector<std::string>& paths, int* found) {
  return BestOf(3, [&] {
    int n = 0;
    unsigned char stamp[8];
    for (const std::string& p : paths) {
      if (getxattr(p.c_str(), platform::kCreationTimeAttribute, stamp, sizeof stamp) == 8) ++n;
    }
    *found = n;
  });
}

// ---- 3: the viewer --------------------------------------------------------------------------

struct ViewerFigures {
  double firstPaintMs = -1;
  double longestStallMs = 0;
  double stallAtMs = 0;
  double timelineMs = -1;
};

class PaintWatch : public QObject {
 public:
  explicit PaintWatch(Clock::time_point start) : start_(start) {}
  double firstPaintMs = -1;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Paint && firstPaintMs < 0) {
      firstPaintMs = Ms(bench::SecondsSince(start_));
    }
    return QObject::eventFilter(object, event);
  }

 private:
  Clock::time_point start_;
};

ViewerFigures MeasureViewer(const std::string& root, int argc, char** argv) {
  ViewerFigures f;
  QApplication app(argc, argv);
  const auto start = Clock::now();
  PaintWatch watch(start);
  app.installEventFilter(&watch);
  clip::TimecallVoice voice;
  {
    const std::unique_ptr<viewer::DrawingObjects> drawing = viewer::CreateDrawingObjects();
    viewer::ViewerState state;
    state.root = root;
    state.drawing = drawing.get();
    viewer::QtViewerHost host(state);
    state.host = &host;
    auto window = std::make_unique<viewer::MainWindow>(state);
    host.SetMainWindow(window.get());
    window->PlaceAndShow();
    state.channel = new viewer::LoggerChannel(&host, state.ui, &voice, root);
    const std::shared_ptr<const viewer::PeakLoaderBook> loaders = state.channel->peaks().Book();

    // A 2 ms tick: the longest gap between two ticks is the longest time the GUI thread was
    // busy with something else.
    auto last = Clock::now();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const auto now = Clock::now();
      const double gap = std::chrono::duration<double, std::milli>(now - last).count() - 2.0;
      if (gap > f.longestStallMs) {
        f.longestStallMs = gap;
        f.stallAtMs = Ms(std::chrono::duration<double>(now - start).count());
      }
      last = now;
      if (f.timelineMs < 0 && state.channel && state.channel->timeline->NewestMinute()) {
        f.timelineMs = Ms(bench::SecondsSince(start));
      }
    });
    tick.start(2);
    QTimer::singleShot(5000, &app, &QCoreApplication::quit);
    QApplication::exec();
    f.firstPaintMs = watch.firstPaintMs;
    viewer::ShutDownChannel(state);
    for (int i = 0; i < 5000 && loaders->runningLoaders.load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    window.reset();
    state.host = nullptr;
  }
  app.removeEventFilter(&watch);
  return f;
}

// ---- 4, 5, 6: the web server ----------------------------------------------------------------

void StopServer(bench::WebServerProcess& s) {
  if (s.pid > 0) {
    kill(s.pid, SIGTERM);
    int status = 0;
    waitpid(s.pid, &status, 0);
  }
  if (s.drain.joinable()) s.drain.join();
}

double GetMs(int port, const std::string& path, std::string* body = nullptr) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  const auto start = Clock::now();
  const auto r = client.Get(path.c_str());
  const double ms = Ms(bench::SecondsSince(start));
  if (!r || r->status != 200) return -1;
  if (body) *body = r->body;
  return ms;
}

struct Load {
  double perSecond = 0;
  double p50 = 0, p99 = 0, max = 0;
  int failed = 0;
};

// `clients` threads, each on a kept-alive connection, asking for the paths at random for
// `seconds`.
Load RunLoad(int port, const std::vector<std::string>& paths, int clients, double seconds) {
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<int> failed{0};
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(c) * 7919u + 3u);
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(60, 0);
      std::vector<double> mine;
      while (running) {
        const std::string& p = paths[random() % paths.size()];
        const auto a = Clock::now();
        const auto r = client.Get(p.c_str());
        if (!r || r->status != 200) {
          ++failed;
          continue;
        }
        mine.push_back(Ms(bench::SecondsSince(a)));
      }
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  running = false;
  for (auto& t : threads) t.join();
  Load l;
  l.perSecond = static_cast<double>(latencies.size()) / bench::SecondsSince(start);
  l.p50 = bench::Percentile(latencies, 0.5);
  l.p99 = bench::Percentile(latencies, 0.99);
  l.max = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  l.failed = failed.load();
  return l;
}

void PrintLoad(const char* what, const Load& l) {
  std::printf("    %-28s %8.0f requests/s   median %6.2f ms   p99 %7.2f ms   max %7.1f ms%s\n",
              what, l.perSecond, l.p50, l.p99, l.max,
              l.failed ? ("   (" + std::to_string(l.failed) + " failed)").c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  bool skipViewer = false, skipWeb = false, skipMp3 = false;
  for (int i = 1; i < argc; ++i) {
    skipViewer |= std::strcmp(argv[i], "--skip-viewer") == 0;
    skipWeb |= std::strcmp(argv[i], "--skip-web") == 0;
    skipMp3 |= std::strcmp(argv[i], "--skip-mp3") == 0;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::string build = fs::path(VELMORA_ROOT_DIR).parent_path().string();
  const std::string cache = CacheDirectory();
  const std::string root = cache + "/archive";
  std::printf("full_ring_bench: a full ring of %d minute slots in %s\n", kRing, root.c_str());
  std::fflush(stdout);
  std::error_code ec;
  if (!fs::exists(cache + "/" + kFixtureVersion, ec)) {
    fs::create_directories(cache, ec);
    if (!BuildFixture(root)) {
      std::fprintf(stderr, "full_ring_bench: could not build the fixture\n");
      return 1;
    }
  }
  const std::string work = bench::MakeTemporaryDirectory("velmora-full-ring-");
  const std::string home = work + "/home";
  fs::create_directories(home, ec);
  std::ofstream(home + "/.asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n"
                                        "  file \"/dev/null\"\n  format \"raw\"\n}\n";
  setenv("HOME", home.c_str(), 1);

  // 1. The scan.
  std::vector<std::string> paths;
  for (int m = 0; m < kRing; ++m) paths.push_back(bench::MinuteFile(root, m));
  int found = 0;
  const double bare = BareScan(paths, &found);
  int recorded = 0;
  const double timelineScan = BestOf(3, [&] {
    clip::ArchiveTimeline timeline(root, 1);
    timeline.Refresh();
    recorded = static_cast<int>(timeline.Stretches().size());
  });
  std::printf("\n1. scan of %d slots (%d minute files, %d pieces of time line)\n", kRing, found,
              recorded);
  Ratio("time line scan", timelineScan, bare, "bare getxattr scan");

  // 2. velmora2ctl.
  const std::string ctl = build + "/velmora2/velmora2ctl";
  const double start = BestOf(3, [&] { bench::RunMeasured({ctl, "--version"}); });
  const double status = BestOf(3, [&] { bench::RunMeasured({ctl, "--archive", root, "status"}); });
  const double ranges = BestOf(3, [&] { bench::RunMeasured({ctl, "--archive", root, "ranges"}); });
  std::printf("\n2. velmora2ctl (best of 3; a bare start of the program takes %.1f ms)\n",
              Ms(start));
  Ratio("status", status, bare, "bare getxattr scan");
  Ratio("ranges", ranges, bare, "bare getxattr scan");

  // 3. The viewer.
  if (!skipViewer) {
    const ViewerFigures v = MeasureViewer(root, argc, argv);
    std::printf("\n3. viewer, first five seconds (offscreen)\n");
    std::printf("  first paint                        %9.1f ms after the window was made\n",
                v.firstPaintMs);
    std::printf("  longest GUI-thread stall           %9.1f ms (at %.0f ms; goal: none over 50)\n",
                v.longestStallMs, v.stallAtMs);
    std::printf("  time line filled in                %9.1f ms\n", v.timelineMs);
  }

  bench::WebServerProcess server;
  if ((!skipWeb || !skipMp3) && !bench::StartWebServer(build, root, {"HOME=" + home}, server)) {
    std::fprintf(stderr, "full_ring_bench: velmora2-web did not start\n%s", server.journal.c_str());
    return 1;
  }
  // 4, 5. The web server.
  if (!skipWeb) {
    std::string body;
    const double first = GetMs(server.port, "/api/ranges", &body);
    std::vector<double> warm;
    for (int i = 0; i < 5; ++i) warm.push_back(GetMs(server.port, "/api/ranges"));
    std::printf("\n4. velmora2-web /api/ranges (%zu bytes)\n", body.size());
    Ratio("first, right after start", first / 1e3, bare, "bare getxattr scan");
    Ratio("warm (median of 5)", bench::Percentile(warm, 0.5) / 1e3, bare, "bare getxattr scan");

    // Windows at the viewer's spans over the whole ring, 600 columns each.
    std::mt19937_64 random(11);
    const FILETIME oldest = StampOfAge(0), newest = StampOfAge(kRing - 2) + 600'000'000;
    std::vector<std::string> peakPaths;
    static constexpr int64_t kSpans[] = {60, 600, 3600, 86'400};
    for (int i = 0; i < 400; ++i) {
      const FILETIME span = static_cast<FILETIME>(kSpans[i % 4]) * 10'000'000;
      const FILETIME from = oldest + random() % (newest - oldest - span);
      peakPaths.push_back("/api/peaks?from=" + bench::IsoUtc(from) +
                          "&to=" + bench::IsoUtc(from + span) + "&columns=600");
    }
    const std::string whole =
        "/api/peaks?from=" + bench::IsoUtc(oldest) + "&to=" + bench::IsoUtc(newest) + "&columns=600";
    std::vector<double> wholeMs;
    for (int i = 0; i < 5; ++i) wholeMs.push_back(GetMs(server.port, whole));
    // The same answers as static files.
    const std::string staticDir = work + "/static";
    fs::create_directories(staticDir, ec);
    std::vector<std::string> staticPaths;
    for (size_t i = 0; i < peakPaths.size(); ++i) {
      std::string answer;
      if (GetMs(server.port, peakPaths[i], &answer) < 0) {
        std::fprintf(stderr, "full_ring_bench: %s failed\n", peakPaths[i].c_str());
        return 1;
      }
      std::ofstream(staticDir + "/" + std::to_string(i) + ".json") << answer;
      staticPaths.push_back("/" + std::to_string(i) + ".json");
    }
    httplib::Server files;
    // The same thread pool and connection settings as velmora2-web's.
    files.new_task_queue = [] { return new httplib::ThreadPool(32); };
    files.set_keep_alive_timeout(5);
    files.set_keep_alive_max_count(100);
    files.set_tcp_nodelay(true);
    files.set_mount_point("/", staticDir);
    const int filesPort = files.bind_to_any_port("127.0.0.1");
    std::thread filesThread([&] { files.listen_after_bind(); });
    while (!files.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::printf("\n5. /api/peaks, 600 columns at the four spans, kept-alive clients (%u cores)\n",
                std::thread::hardware_concurrency());
    std::printf("  whole ring in one request          %9.1f ms (median of 5)\n",
                bench::Percentile(wholeMs, 0.5));
    for (int clients : {50, 200}) {
      const double cpu0 = bench::ProcessCpuSeconds(server.pid);
      const auto t0 = Clock::now();
      const Load ours = RunLoad(server.port, peakPaths, clients, 5.0);
      const double cpu = (bench::ProcessCpuSeconds(server.pid) - cpu0) / bench::SecondsSince(t0);
      const Load reference = RunLoad(filesPort, staticPaths, clients, 5.0);
      std::printf("  %d clients:\n", clients);
      PrintLoad("velmora2-web", ours);
      PrintLoad("static files", reference);
      std::printf("    ratio %.2f of the static throughput; the server used %.1f cores\n",
                  reference.perSecond > 0 ? ours.perSecond / reference.perSecond : 0.0, cpu);
    }
    files.stop();
    filesThread.join();
  }

  // 6. MP3.
  if (!skipMp3) {
    const std::string list = work + "/minutes.txt", hourList = work + "/hour.txt";
    {
      std::ofstream out(list), hour(hourList);
      for (int a = kExportAge; a < kExportAge + kExportMinutes; ++a) {
        out << "file '" << bench::MinuteFile(root, MinuteOfAge(a)) << "'\n";
        if (a < kExportAge + 60) hour << "file '" << bench::MinuteFile(root, MinuteOfAge(a)) << "'\n";
      }
    }
    // The reference as asked (the decoder's floats straight into LAME), and the same with the
    // decoded audio made 16-bit first, as the exports to 16-bit formats carry it (and the MP3
    // export did before it took the decoder's floats).
    const auto tool = [&](const std::string& from, const std::string& out, bool sixteenBit) {
      std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "1",
                                       "-f", "concat", "-safe", "0", "-i", from};
      if (sixteenBit) argv.insert(argv.end(), {"-af", "aformat=sample_fmts=s16"});
      argv.insert(argv.end(), {"-c:a", "libmp3lame", "-b:a", "96k", "-ac", "1", out});
      return bench::RunMeasured(argv);
    };
    const FILETIME from = StampOfAge(kExportAge);
    const auto exportMp3 = [&](int minutes, const std::string& out) {
      return bench::RunMeasured({ctl, "--archive", root, "export", "--from", bench::IsoUtc(from),
                                 "--duration", std::to_string(minutes) + "m", "-o", out});
    };
    bench::ChildCost ours, ourHour, reference, reference16, hourReference;
    for (int round = 0; round < 2; ++round) {
      ours = bench::Best(ours, exportMp3(kExportMinutes, work + "/ours.mp3"));
      // The web's hour through velmora2ctl: what the web server adds to the same export.
      ourHour = bench::Best(ourHour, exportMp3(60, work + "/ours-hour.mp3"));
      reference = bench::Best(reference, tool(list, work + "/tool.mp3", false));
      reference16 = bench::Best(reference16, tool(list, work + "/tool16.mp3", true));
      hourReference = bench::Best(hourReference, tool(hourList, work + "/hour.mp3", false));
    }
    double webCpu = 1e9, webWall = 1e9;
    for (int round = 0; round < 2; ++round) {
      const double cpu0 = bench::ProcessCpuSeconds(server.pid);
      const double wall = GetMs(server.port, "/api/export?from=" + bench::IsoUtc(from) + "&to=" +
                                                 bench::IsoUtc(from + 36'000'000'000ULL) +
                                                 "&format=mp3") / 1e3;
      const double cpu = bench::ProcessCpuSeconds(server.pid) - cpu0;
      if (wall > 0) {
        webCpu = std::min(webCpu, cpu);
        webWall = std::min(webWall, wall);
      }
    }
    // What the server spends meanwhile on nothing but running (its time line's refreshes, the
    // front's polling): part of its export's figure, none of velmora2ctl's.
    double idleCpu = 0;
    if (webWall < 1e9) {
      const double cpu0 = bench::ProcessCpuSeconds(server.pid);
      std::this_thread::sleep_for(std::chrono::duration<double>(webWall));
      idleCpu = bench::ProcessCpuSeconds(server.pid) - cpu0;
    }
    std::printf("\n6. MP3, 96 kbit/s mono (libmp3lame; best of 2; ratio = ours / ffmpeg CPU)\n");
    std::printf("  velmora2ctl export, %d minutes  %7.2f CPU s (%6.2f s wall)   ffmpeg %7.2f CPU s "
                "(%6.2f s wall)   ratio %.2f\n",
                kExportMinutes, ours.cpu, ours.wall, reference.cpu, reference.wall,
                reference.cpu > 0 ? ours.cpu / reference.cpu : 0.0);
    std::printf("  the same, ffmpeg fed 16-bit audio                          ffmpeg %7.2f CPU s "
                "(%6.2f s wall)   ratio %.2f\n",
                reference16.cpu, reference16.wall,
                reference16.cpu > 0 ? ours.cpu / reference16.cpu : 0.0);
    std::printf("  web /api/export, 1 hour          %7.2f CPU s (%6.2f s wall)   ffmpeg %7.2f CPU s "
                "(%6.2f s wall)   ratio %.2f\n",
                webCpu, webWall, hourReference.cpu, hourReference.wall,
                hourReference.cpu > 0 ? webCpu / hourReference.cpu : 0.0);
    std::printf("  the same hour by velmora2ctl     %7.2f CPU s (%6.2f s wall)   web / velmora2ctl "
                "CPU %.2f\n",
                ourHour.cpu, ourHour.wall, ourHour.cpu > 0 ? webCpu / ourHour.cpu : 0.0);
    std::printf("  the web server idle as long       %7.2f CPU s\n", idleCpu);
  }
  StopServer(server);
  fs::remove_all(work, ec);
  return 0;
}
