// The viewer's painting: a full repaint of the waveform container (display, strips, ruler) at
// each span, the painting of one 25 ms refresh's worth of updates (date box, current cursor and,
// when the view pages along, a one-pixel scroll of the four time-line windows), and the peak
// resident memory with the main window up and a channel open. The reference for the paint
// figures is the same repaint with no channel (backgrounds only), measured in the same run; for
// the memory, the process before the main window is made.
//
// Goals: full repaint < 5 ms, one refresh's painting < 1 ms, peak RSS < 80 MB.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "archive/ArchiveLayout.h"
#include "archive/PeakFiles.h"
#include "bench/BenchSupport.h"
#include "platform/BoundedFormat.h"
#include "platform/FileTime.h"
#include "export/TimecallVoice.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/DateTimeWindow.h"
#include "viewer/timeline/PeakBlock.h"
#include "viewer/timeline/RulerWindow.h"
#include "viewer/timeline/WaveformWindow.h"
#include "viewer/ui/Commands.h"
#include "viewer/timeline/DrawingObjects.h"
#include "viewer/ui/MainWindow.h"
#include "tests/viewer/model/ChannelParts.h"

namespace fs = std::filesystem;
using namespace viewer;

namespace {

constexpr int kSpans[] = {1, 10, 60, 1440};
constexpr int kSpanButtons[] = {kMinuteSpanId, kTenMinuteSpanId, kHourSpanId, kDaySpanId};
constexpr int kFullRepaints = 200;
constexpr int kRefreshes = 400;

// Peak files with a busy waveform for the blocks around `minute` at every span.
void WritePeakFiles(const std::string& root, int minute) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> level(0, 127);
  for (int span : kSpans) {
    const int centre = minute / span;
    for (int b = centre - 3; b <= centre + 3; ++b) {
      char path[platform::kMaxPath];
      if (PeakBlock::FormatPeakPath(root, 1, b, span, path) != S_OK) continue;
      fs::create_directories(fs::path(path).parent_path());
      std::string bytes(archive::kPeakFileBytes, '\0');
      for (int i = 0; i < archive::kEntriesPerFile; ++i) {
        const int a = level(random);
        bytes[4 * i] = static_cast<char>(a);
        bytes[4 * i + 1] = static_cast<char>(-a);
        bytes[4 * i + 2] = static_cast<char>(a / 2);
        bytes[4 * i + 3] = static_cast<char>(-a / 2);
      }
      std::ofstream(path, std::ios::binary) << bytes;
    }
  }
}

void WaitForLoaders(const PeakLoaderBook& loaders) {
  for (int i = 0; i < 5000 && loaders.runningLoaders.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  QCoreApplication::processEvents();
}

// Average milliseconds of painting the whole waveform container with its children (as an
// uncovering of the whole area does), into an image of its size.
double FullRepaintMs(WaveformContainer& container) {
  QImage image(container.size(), QImage::Format_RGB32);
  container.render(&image);  // warm the caches
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < kFullRepaints; ++i) container.render(&image);
  return timer.nsecsElapsed() / 1e6 / kFullRepaints;
}

// Average milliseconds to paint one refresh's updates; pageEvery > 0 scrolls the time line by
// one pixel on every pageEvery-th refresh, as playback at span 1 does every fourth.
double RefreshMs(QtViewerHost& host, int pageEvery) {
  int x = 300;
  QElapsedTimer timer;
  qint64 total = 0;
  for (int i = 0; i < kRefreshes; ++i) {
    timer.start();
    host.Invalidate(Wnd::DateTime, false);
    if (pageEvery > 0 && i % pageEvery == 0) {
      for (Wnd w : {Wnd::Display, Wnd::Preview, Wnd::Postview, Wnd::Ruler}) {
        host.ScrollHorizontally(w, -1);
      }
    } else {
      x = x >= 599 ? 300 : x + 1;
    }
    host.MoveCursor(Wnd::CurrentCursor, x, true);
    QCoreApplication::processEvents();  // the paints of the refresh, through the backing store
    total += timer.nsecsElapsed();
  }
  return total / 1e6 / kRefreshes;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The wave output of the open channel goes to ALSA's file plugin over its null device.
  const std::string made = bench::MakeTemporaryDirectory("velmora-paint-bench-");
  if (made.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = made;
  fs::create_directories(work / "home");
  std::ofstream(work / "home" / ".asoundrc")
      << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
         "  format \"raw\"\n}\n";
  setenv("HOME", (work / "home").c_str(), 1);
  const std::string root = (work / "archive").string();
  fs::create_directories(work / "archive");

  QApplication app(argc, argv);
  const long rssBare = bench::StatusKb("VmHWM");

  const int liveMinute = 20000;
  const int minute = liveMinute - 2000;
  WritePeakFiles(root, minute);

  const std::unique_ptr<DrawingObjects> drawing = CreateDrawingObjects();
  ViewerState state;
  state.root = root;
  state.drawing = drawing.get();
  InterfaceState& ui = state.ui;
  QtViewerHost host(state);
  state.host = &host;
  MainWindow window(state);
  host.SetMainWindow(&window);
  window.PlaceAndShow();
  QCoreApplication::processEvents();

  std::printf("paint_bench: waveform container %dx%d, %d full repaints and %d refreshes per figure\n",
              window.Waveform()->width(), window.Waveform()->height(), kFullRepaints, kRefreshes);

  // Reference: no channel, so every window paints its background only.
  const double referenceMs = FullRepaintMs(*window.Waveform());
  std::printf("  reference: full repaint without a channel        %8.3f ms\n", referenceMs);

  TimecallVoice voice;
  auto* channel = new LoggerChannel(&host, ui, &voice, root);
  state.channel = channel;
  const std::shared_ptr<const PeakLoaderBook> loaders = channel->peaks().Book();
  ui.SelectedChannelId = kPlayerButtonId;
  // Opens the wave output; the fixture has peak files only, so its first minute file is
  // missing and nothing is decoded (the time line is drawn all the same).
  const HRESULT opened = channel->OpenChannel(1);
  std::printf("  channel open: %s (first minute file %s)\n",
              channel->selectedChannel != 0 ? "yes" : "no", Succeeded(opened) ? "read" : "absent");

  bool allGood = true;
  for (size_t k = 0; k < std::size(kSpans); ++k) {
    ui.SpanMinutes = kSpans[k];
    ui.SpanButtonId = kSpanButtons[k];
    channel->ClearPeakCache();
    testsupport::Arrange(*channel).live.liveMinute.assign(liveMinute);
    testsupport::Arrange(*channel).view.startPos.assign(int64_t{minute} * 600 +
                                                        300 * ui.SpanMinutes);
    testsupport::Arrange(*channel).view.currentPos = channel->view().startPos;
    testsupport::Arrange(*channel).view.startX = testsupport::Arrange(*channel).view.currentX = 300;
    testsupport::Arrange(*channel).view.startTime =
        static_cast<int64_t>(platform::GetSystemTimeAsFileTime());
    testsupport::Arrange(*channel).selection.selStart =
        channel->view().startPos.minus(100 * ui.SpanMinutes);
    testsupport::Arrange(*channel).selection.selEnd =
        channel->view().startPos.plus(100 * ui.SpanMinutes);
    channel->FillPeakCache();
    WaitForLoaders(*loaders);
    host.ShowWindow(Wnd::CurrentCursor, true);
    host.ShowWindow(Wnd::StartCursor, true);

    const double full = FullRepaintMs(*window.Waveform());
    const double refresh = RefreshMs(host, 0);
    const double paging = RefreshMs(host, 4);
    std::printf("  span %4d: full repaint %7.3f ms (x%.1f of the reference, goal < 5)\n",
                ui.SpanMinutes, full, full / referenceMs);
    std::printf("             refresh    %7.3f ms (date box and cursor, goal < 1)\n", refresh);
    std::printf("             refresh    %7.3f ms (paging one pixel every 4th, goal < 1)\n",
                paging);
    allGood = allGood && full < 5 && refresh < 1 && paging < 1;
  }

  const long rss = bench::StatusKb("VmHWM");
  std::printf("  peak RSS: %.1f MB with the window up and a channel open (%.1f MB before the "
              "window; goal < 80)\n",
              rss / 1024.0, rssBare / 1024.0);
  allGood = allGood && rss / 1024.0 < 80;
  std::printf("  %s\n", allGood ? "all goals met" : "SOME GOALS MISSED");

  if (channel->selectedChannel != 0) (void)channel->CloseChannel();
  channel->Release();
  state.channel = nullptr;
  WaitForLoaders(*loaders);
  state.host = nullptr;
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
