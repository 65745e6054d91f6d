// Playback at real-time pace: ALSA's "default" device is the file plugin writing into a named
// pipe that a helper thread drains at 176,400 bytes a second, as a sound card would take it.
// Measured: time from Play (Resume) to the first audio reaching ALSA, time from a seek during
// playback to the new position's first audio, and the CPU used while playing with the 25 ms
// refresh running, first on a host without windows and then with the real main window painting
// (Qt's offscreen platform): playing, and with Player on and nothing playing. References from
// the same run: a bare platform wave output on a fresh device for the latencies, and decoding
// the same audio with the reader alone for the CPU.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "archive/MinuteCodec.h"
#include "bench/BenchSupport.h"
#include "export/TimecallVoice.h"
#include "platform/BoundedFormat.h"
#include "platform/Registry.h"
#include "platform/WaveOut.h"
#include "viewer/audio/Playback.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/model/ViewerHost.h"
#include "viewer/timeline/DrawingObjects.h"
#include "viewer/ui/Commands.h"
#include "viewer/ui/MainWindow.h"
#include "tests/viewer/model/ChannelParts.h"

namespace {

using bench::Clock;
constexpr int kRate = archive::kSamplesPerSecond;
constexpr int kBytesPerSecond = 176'400;
constexpr int kMinutes = 4;  // minutes 0..3 recorded, 4 live
constexpr double kPlaySeconds = 10.0;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The GUI thread of the bench: posted closures and the 25 ms refresh.
class BenchHost : public viewer::ViewerHost {
 public:
  void Post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lk(lock_);
    posted_.push_back(std::move(fn));
    cv_.notify_one();
  }
  // Runs the loop until the deadline: posted work as it comes, the refresh every 25 ms.
  void RunFor(double seconds, bool refresh) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    auto nextRefresh = Clock::now();
    while (Clock::now() < end) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lk(lock_);
        cv_.wait_until(lk, std::min(end, nextRefresh), [this] { return !posted_.empty(); });
        if (!posted_.empty()) {
          fn = std::move(posted_.front());
          posted_.pop_front();
        }
      }
      if (fn) fn();
      if (refresh && Clock::now() >= nextRefresh) {
        if (channel) channel->RefreshView();
        nextRefresh += std::chrono::milliseconds(viewer::kRefreshTimerPeriodMs);
      }
    }
  }
  bool CreateButton(viewer::ButtonClass, const char*, int, int, int, int, int) override {
    return true;
  }
  viewer::LoggerChannel* channel = nullptr;  // refreshed while the loop runs
  void DestroyButton(int) override {}
  void EnableControl(int, bool) override {}
  bool IsControlEnabled(int) const override { return true; }
  void InvalidateControl(int) override {}
  void SendButtonClick(int) override {}
  void PostButtonClick(int) override {}
  void Invalidate(viewer::Wnd, bool) override {}
  void RefreshTexts() override {}
  void InvalidateColumns(viewer::Wnd, int, int, bool) override {}
  void MoveCursor(viewer::Wnd, int, bool) override {}
  void ShowWindow(viewer::Wnd, bool) override {}
  bool IsWindowVisible(viewer::Wnd) const override { return true; }
  void ScrollHorizontally(viewer::Wnd, int) override {}
  int WindowHeight(viewer::Wnd) const override { return 216; }
  void StartTimer(int, int) override {}
  void StopTimer(int) override {}
  void CaptureMouse(viewer::Wnd) override {}
  void ReleaseMouse() override {}
  void SetPointerShape(viewer::PointerShape) override {}
  void ShowMessage(const std::string&, const std::string&, viewer::MessageIcon, bool) override {}

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
};

// Takes audio out of the pipe no faster than a sound card plays it.
class PacedDrain {
 public:
  explicit PacedDrain(std::string fifo) : fifo_(std::move(fifo)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PacedDrain() {
    stop_ = true;
    thread_.join();
  }
  uint64_t Drained() const { return drained_; }
  // CPU seconds the drain thread itself used: the card's work, not the player's.
  double Cpu() const { return cpu_; }
  double Rate() const {  // bytes per second since the first byte
    const double s = std::chrono::duration<double>(Clock::now() - start_.load()).count();
    return s > 0 ? drained_ / s : 0;
  }

 private:
  void Run() {
    const int fd = open(fifo_.c_str(), O_RDONLY);  // waits for the device to open the pipe
    if (fd < 0) return;
    fcntl(fd, F_SETPIPE_SZ, 16384);  // about 90 ms: a sound card's buffer, not a reservoir
    fcntl(fd, F_SETFL, O_NONBLOCK);
    std::vector<char> buf(65536);
    bool started = false;
    auto begin = Clock::now();
    while (!stop_) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
      const int64_t allowed = started ? int64_t(elapsed * kBytesPerSecond) - int64_t(drained_) : 4096;
      if (allowed >= 1024) {
        const ssize_t n = read(fd, buf.data(), std::min<size_t>(buf.size(), size_t(allowed)));
        if (n > 0) {
          if (!started) {
            started = true;
            begin = Clock::now();
            start_ = begin;
          }
          drained_ += uint64_t(n);
          continue;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cpu_ = bench::CpuSeconds(RUSAGE_THREAD);
    }
    close(fd);
  }
  std::string fifo_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> drained_{0};
  std::atomic<double> cpu_{0};
  std::atomic<Clock::time_point> start_{Clock::now()};
};

// Watches a device's byte position from its own thread: the first time after `from` that the
// position shows new audio (above 0 and below `below`, the position before a reset).
double MsUntilNewAudio(const platform::WaveOut& out, Clock::time_point from, uint32_t below,
                       const std::atomic<bool>& armed) {
  while (!armed) std::this_thread::yield();
  const auto deadline = from + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    const uint32_t pos = out.GetPositionBytes();
    if (pos > 0 && pos < below) return Ms(Clock::now() - from);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return -1;
}

// CPU seconds our reader needs to decode `seconds` of the archive: the floor of playback.
double DecodeCpu(const std::string& root, double seconds) {
  std::unique_ptr<archive::MinuteDecoder> reader;
  const double cpu0 = bench::CpuSeconds();
  double decoded = 0;
  for (int minute = 0; decoded < seconds; minute = (minute + 1) % kMinutes) {
    const std::wstring wide = platform::Utf8ToWide(bench::MinuteFile(root, minute).c_str());
    if (Failed(archive::OpenMinuteFile(wide.c_str(), &reader))) return -1;
    archive::MediaSamplePtr s;
    uint64_t t, d;
    while (decoded < seconds && Succeeded(reader->GetNextSample(1, &s, &t, &d))) {
      decoded += s->GetLength() / 2.0 / kRate;
    }
  }
  return bench::CpuSeconds() - cpu0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// Counts the paints of every widget while it lives.
class PaintCounter : public QObject {
 public:
  PaintCounter() { QCoreApplication::instance()->installEventFilter(this); }
  ~PaintCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }

  long paints = 0;
};

struct WindowedLoad {
  double stoppedCpu = -1;  // percent of one core, Player on and nothing playing
  double playingCpu = -1;
  double stoppedPaints = 0;  // widget paints a second
  double playingPaints = 0;
};

// The real main window on Qt's offscreen platform, its timers driving the refresh: what the
// viewer costs with its painting, stopped and playing.
WindowedLoad MeasureWithWindows(const std::string& root, viewer::TimecallVoice& voice,
                                const PacedDrain& drain, double seconds) {
  WindowedLoad load;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int argc = 1;
  char name[] = "bench_playback";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  const std::unique_ptr<viewer::DrawingObjects> drawing = viewer::CreateDrawingObjects();
  {
    viewer::ViewerState state;
    state.root = root;
    state.drawing = drawing.get();
    viewer::QtViewerHost host(state);
    state.host = &host;
    auto window = std::make_unique<viewer::MainWindow>(state);
    host.SetMainWindow(window.get());
    window->show();
    auto* channel = new viewer::LoggerChannel(&host, state.ui, &voice, root);
    state.channel = channel;
    // A loop of its own: quitting the application's would close the window.
    auto runFor = [](double s) {
      QEventLoop loop;
      QTimer::singleShot(static_cast<int>(s * 1000), &loop, &QEventLoop::quit);
      loop.exec();
    };
    auto measure = [&](double s, double* cpuShare, double* paintRate) {
      PaintCounter counter;
      const double cpu0 = bench::CpuSeconds() - drain.Cpu();
      const auto wall0 = Clock::now();
      runFor(s);
      const double wall = bench::SecondsSince(wall0);
      *cpuShare = 100.0 * (bench::CpuSeconds() - drain.Cpu() - cpu0) / wall;
      *paintRate = counter.paints / wall;
    };
    viewer::OnCommand(state, viewer::kPlayerButtonId);
    runFor(1.0);
    measure(seconds, &load.stoppedCpu, &load.stoppedPaints);
    viewer::OnCommand(state, viewer::kPlayId);
    runFor(0.5);
    measure(seconds, &load.playingCpu, &load.playingPaints);
    viewer::OnCommand(state, viewer::kPlayerButtonId);
    runFor(0.3);
    channel->Release();
    state.channel = nullptr;
    window.reset();
    state.host = nullptr;
  }
  return load;
}

}  // namespace

int main() {
  const std::string root = bench::MakeTemporaryDirectory("velmora-play-");
  if (root.empty()) return 1;
  std::printf("writing %d minutes of archive...\n", kMinutes);
  uint32_t seed = 1;
  const auto noise = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int16_t>(static_cast<int>((seed >> 16) % 12000) - 6000);
  };
  if (!bench::WriteMinuteFiles(root, kMinutes, noise)) {
    std::fprintf(stderr, "cannot write the fixture archive\n");
    return 1;
  }
  using namespace platform::registry;
  if (!CreateKey(root, kLocalMachine, archive::kPositionKeyLogger1).opened ||
      !SetDword(root, kLocalMachine, archive::kPositionKeyLogger1, archive::kPositionValue,
                kMinutes)) {
    std::fprintf(stderr, "cannot store the position in the fixture archive\n");
    return 1;
  }

  // ALSA reads its configuration once, at the first device: HOME is set before any.
  const std::string fifo = root + "/card.pipe";
  mkfifo(fifo.c_str(), 0600);
  // The sink is read from the environment at each open: the paced pipe, or /dev/null for a card
  // that always has room.
  std::ofstream(root + "/.asoundrc")
      << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n"
         "  file { @func getenv vars [ VELMORA_BENCH_SINK ] default \"/dev/null\" }\n"
         "  format \"raw\"\n}\n";
  setenv("VELMORA_BENCH_SINK", fifo.c_str(), 1);
  setenv("HOME", root.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  // Reference: a bare wave output on a device of its own, Restart to first audio.
  std::vector<double> bareMs;
  {
    std::vector<int16_t> tenth(archive::kSamplesPerTenth * 2, 100);
    for (int i = 0; i < 5; ++i) {
      platform::WaveOut bare;
      if (!bare.Open("null", platform::WaveFormat{}, [](void*) {})) break;
      bool queued = true;
      for (int b = 0; b < 8; ++b) {
        queued = bare.Write(tenth.data(), uint32_t(tenth.size() * 2), nullptr) && queued;
      }
      if (!queued || !bare.IsOpen()) break;
      std::atomic<bool> armed{false};
      const auto t0 = Clock::now();
      std::thread watch([&] { bareMs.push_back(MsUntilNewAudio(bare, t0, UINT32_MAX, armed)); });
      (void)bare.Restart();  // the device is open (checked above)
      armed = true;
      watch.join();
    }
  }

  PacedDrain drain(fifo);

  BenchHost host;
  viewer::InterfaceState ui;
  viewer::TimecallVoice voice;
  auto* channel = new viewer::LoggerChannel(&host, ui, &voice, root);
  host.channel = channel;
  const auto openStart = Clock::now();
  const HRESULT opened = channel->OpenChannel(1);
  const double openMs = Ms(Clock::now() - openStart);
  if (Failed(opened) || !channel->playback().waveOut ||
      !channel->playback().waveOut->handle.IsOpen()) {
    std::fprintf(stderr, "the channel did not open (0x%08x)\n", unsigned(opened));
    return 1;
  }
  const platform::WaveOut& out = channel->playback().waveOut->handle;

  // Play from a stopped, filled queue: Resume to the first audio at ALSA.
  std::vector<double> playMs;
  std::vector<double> seekMs;
  for (int round = 0; round < 5; ++round) {
    testsupport::Arrange(*channel).playback.playing = false;
    (void)channel->Seek(viewer::RingValue(round * 600, viewer::kRingTenths));  // paused, 32 queued
    host.RunFor(0.4, false);  // the card plays out what it held, as a stopped card has
    std::atomic<bool> armed{false};
    const auto t0 = Clock::now();
    std::thread watch([&] { playMs.push_back(MsUntilNewAudio(out, t0, UINT32_MAX, armed)); });
    channel->Resume();
    armed = true;
    watch.join();
    host.RunFor(1.0, true);

    // A seek while playing: to the new position's first audio.
    const uint32_t before = out.GetPositionBytes();
    std::atomic<bool> seekArmed{false};
    const auto t1 = Clock::now();
    std::thread seekWatch(
        [&] { seekMs.push_back(MsUntilNewAudio(out, t1, before / 2, seekArmed)); });
    seekArmed = true;
    (void)channel->Seek(viewer::RingValue(1200 + round * 60, viewer::kRingTenths));
    // The new audio is queued as the buffers the reset returned come back to the GUI thread.
    host.RunFor(0.3, true);
    seekWatch.join();
  }

  // Steady playing with the refresh running: CPU and pace.
  (void)channel->Seek(viewer::RingValue(0, viewer::kRingTenths));
  host.RunFor(0.5, true);
  const uint64_t drained0 = drain.Drained();
  const uint64_t tenths0 = channel->playback().waveOut->TenthsSinceReset();
  const uint64_t underruns0 = out.Underruns();
  const double cpu0 = bench::CpuSeconds() - drain.Cpu();
  const auto wall0 = Clock::now();
  host.RunFor(kPlaySeconds, true);
  const double wall = bench::SecondsSince(wall0);
  const double cpu = bench::CpuSeconds() - drain.Cpu() - cpu0;
  const double drainedRate = (drain.Drained() - drained0) / wall;
  const double tenthsRate = (channel->playback().waveOut->TenthsSinceReset() - tenths0) / wall;
  const uint64_t underruns = out.Underruns() - underruns0;

  (void)channel->CloseChannel();
  host.RunFor(0.3, false);

  // With the windows painting, on the same paced card.
  const WindowedLoad windowed = MeasureWithWindows(root, voice, drain, kPlaySeconds);

  // The same seeks on a card that always has room: the engine's own part of the latency.
  unsetenv("VELMORA_BENCH_SINK");
  std::vector<double> roomSeekMs;
  std::vector<double> roomPlayMs;
  (void)channel->OpenChannel(1);
  if (channel->playback().waveOut && channel->playback().waveOut->handle.IsOpen()) {
    const platform::WaveOut& room = channel->playback().waveOut->handle;
    for (int round = 0; round < 5; ++round) {
      testsupport::Arrange(*channel).playback.playing = false;
      (void)channel->Seek(viewer::RingValue(round * 600, viewer::kRingTenths));
      host.RunFor(0.05, false);
      std::atomic<bool> armed{false};
      const auto t0 = Clock::now();
      std::thread watch([&] { roomPlayMs.push_back(MsUntilNewAudio(room, t0, UINT32_MAX, armed)); });
      channel->Resume();
      armed = true;
      watch.join();
      host.RunFor(0.2, true);
      const uint32_t before = room.GetPositionBytes();
      std::atomic<bool> seekArmed{false};
      const auto t1 = Clock::now();
      std::thread seekWatch(
          [&] { roomSeekMs.push_back(MsUntilNewAudio(room, t1, before / 2, seekArmed)); });
      seekArmed = true;
      (void)channel->Seek(viewer::RingValue(1200 + round * 60, viewer::kRingTenths));
      host.RunFor(0.2, true);
      seekWatch.join();
    }
  }
  (void)channel->CloseChannel();
  host.RunFor(0.2, false);
  channel->Release();
  host.channel = nullptr;

  const double decodeCpu = DecodeCpu(root, kPlaySeconds);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);

  const double bare = Median(bareMs);
  const double play = Median(playMs);
  const double seek = Median(seekMs);
  const double cpuShare = 100.0 * cpu / wall;
  std::printf("open channel (poll, decoder, 32 buffers): %.2f ms\n", openMs);
  std::printf("Play -> first audio at ALSA: median %.2f ms, max %.2f ms (goal < 30 ms)\n", play,
              *std::max_element(playMs.begin(), playMs.end()));
  std::printf("seek while playing -> new position's first audio: median %.2f ms, max %.2f ms "
              "(goal < 30 ms)\n",
              seek, *std::max_element(seekMs.begin(), seekMs.end()));
  std::printf("  (a seek drops what ALSA holds; the file plugin then writes its 100 ms of\n"
              "   buffered audio into the paced pipe first, as a card would play it out)\n");
  std::printf("card with room: Play -> first audio median %.2f ms; seek -> first audio median "
              "%.2f ms, max %.2f ms\n",
              Median(roomPlayMs), Median(roomSeekMs),
              roomSeekMs.empty() ? -1 : *std::max_element(roomSeekMs.begin(), roomSeekMs.end()));
  std::printf("reference, bare wave output Restart -> first audio: median %.3f ms\n", bare);
  std::printf("  ratios: play/bare %.1f, seek/bare %.1f\n", bare > 0 ? play / bare : 0,
              bare > 0 ? seek / bare : 0);
  std::printf("playing %.1f s: CPU %.3f s = %.2f%% of one core (goal < 3%%)\n", wall, cpu, cpuShare);
  std::printf("with the main window painting (offscreen): playing %.2f%% of one core, %.0f paints/s;"
              " Player on and stopped %.2f%% (goal < 0.3%%), %.1f paints/s\n",
              windowed.playingCpu, windowed.playingPaints, windowed.stoppedCpu,
              windowed.stoppedPaints);
  std::printf("reference, decoding %.0f s with the reader alone: CPU %.3f s; playback/decode %.2f\n",
              kPlaySeconds, decodeCpu, decodeCpu > 0 ? cpu / decodeCpu : 0);
  std::printf("pace: pipe drained %.0f bytes/s (card 176400), position %.2f tenths/s (10), "
              "underruns %llu\n",
              drainedRate, tenthsRate, static_cast<unsigned long long>(underruns));
  return 0;
}
