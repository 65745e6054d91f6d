#pragma once
// Surroundings of the window tests: the offscreen application, the shared drawing objects, a
// channel on a recording host over a fixture archive with hand-written peak files, the real
// main window on the real host, and pixel helpers for grabbed widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QWidget>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "archive/ArchiveLayout.h"
#include "platform/BoundedFormat.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/StampedMinutes.h"
#include "tests/support/TemporaryArchive.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestApplication.h"
#include "tests/viewer/model/FakeHost.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/PeakBlock.h"
#include "viewer/timeline/ViewerState.h"
#include "viewer/ui/Commands.h"
#include "viewer/timeline/DrawingObjects.h"
#include "viewer/ui/MainWindow.h"
#include "tests/viewer/model/ChannelParts.h"

namespace uitest {

// A fixed time zone while it lives: one hour east of UTC, no daylight saving, so local times
// are known without the system's zone files. The zone before it comes back afterwards.
class TestTimeZone : public testsupport::ScopedTimeZone {
 public:
  TestTimeZone() : ScopedTimeZone("CET-1") {}
};

// A host that also keeps which windows are shown, and the pointer shape.
class RecordingHost : public testsupport::FakeHost {
 public:
  void ShowWindow(viewer::Wnd w, bool show) override { shown[w] = show; }
  bool IsWindowVisible(viewer::Wnd w) const override {
    const auto it = shown.find(w);
    return it != shown.end() && it->second;
  }
  void SetPointerShape(viewer::PointerShape shape) override { pointer = shape; }
  std::map<viewer::Wnd, bool> shown;
  viewer::PointerShape pointer = viewer::PointerShape::Arrow;
};

// Drawing objects of the test's own, made once the application is there (fonts need it).
class DrawingObjectsScope {
 public:
  DrawingObjectsScope() {
    testsupport::TestApplication();
    objects_ = viewer::CreateDrawingObjects();
  }
  DrawingObjectsScope(const DrawingObjectsScope&) = delete;
  DrawingObjectsScope& operator=(const DrawingObjectsScope&) = delete;
  const viewer::DrawingObjects* get() const { return objects_.get(); }

 private:
  std::unique_ptr<viewer::DrawingObjects> objects_;
};

// One peak entry's four bytes.
struct Entry {
  int8_t max1 = 0, min1 = 0, max2 = 0, min2 = 0;
};

// The viewer's state with a channel on a recording host over a temporary archive, open on
// channel 1 (as "Player" leaves it) but without a wave-out device.
class ChannelWindowTest : public testsupport::TemporaryArchiveTest {
 protected:
  void SetUp() override {
    testsupport::TestApplication();
    TemporaryArchiveTest::SetUp();
    if (HasFatalFailure()) return;
    state.root = dir.Path();
    channel = new viewer::LoggerChannel(&host, state.ui, nullptr, state.root);
    state.drawing = drawing.get();
    state.host = &host;
    state.channel = channel;
    channel->selectedChannel = 1;
    channel->active = true;
  }
  void TearDown() override {
    EXPECT_TRUE(testsupport::WaitForPeakLoaders(channel->peaks())) << "peak loaders still running";
    host.Pump();
    channel->Release();
    state.channel = nullptr;
    host.Pump();
    TemporaryArchiveTest::TearDown();
  }

  // A peak file for block `block` of `span` holding `entries` from entry 0 on (the rest zero).
  void WritePeakFile(int block, int span, const std::map<int, Entry>& entries) const {
    char path[platform::kMaxPath];
    ASSERT_EQ(viewer::PeakBlock::FormatPeakPath(dir.Path(), 1, block, span, path), S_OK);
    std::string bytes(archive::kPeakFileBytes, '\0');
    for (const auto& [i, e] : entries) {
      bytes[4 * i] = static_cast<char>(e.max1);
      bytes[4 * i + 1] = static_cast<char>(e.min1);
      bytes[4 * i + 2] = static_cast<char>(e.max2);
      bytes[4 * i + 3] = static_cast<char>(e.min2);
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::WriteBytes(path, bytes);
  }

  // Places the current and start positions at tenth `position`, column x, with the live minute
  // given, and fills the peak cache around it from the files. The minutes the waveform shows
  // there (three spans each side) have stamped minute files: they are recorded.
  void PlaceAt(int32_t position, int x, int32_t liveMinute) {
    const int span = ui.SpanMinutes;
    testsupport::StampMinutes(dir.Path(), position / 600 + viewer::kRingMinutes - 3 * span,
                              6 * span, [](int m) {
                                return platform::FileTimeFromUnix(1'393'668'000LL + m * 60, 0);
                              });
    channel->timeline->Refresh(liveMinute);
    testsupport::Arrange(*channel).view.startPos.assign(position);
    testsupport::Arrange(*channel).view.currentPos.assign(position);
    testsupport::Arrange(*channel).view.startX = x;
    testsupport::Arrange(*channel).view.currentX = x;
    testsupport::Arrange(*channel).live.liveMinute.assign(liveMinute);
    channel->ClearPeakCache();
    channel->FillPeakCache();
    ASSERT_TRUE(testsupport::WaitForPeakLoaders(channel->peaks())) << "peak loaders still running";
    host.Pump();
  }

  RecordingHost host;
  viewer::ViewerState state;
  viewer::InterfaceState& ui = state.ui;
  viewer::LoggerChannel* channel = nullptr;
  DrawingObjectsScope drawing;
};

// The program's main window on the real host over a temporary archive, with the viewer's state
// they share. The state's channel is the derived fixture's; its TearDown ends the channel
// before calling this one's, which ends the window, then the host.
class MainWindowFixture : public testsupport::TemporaryArchiveTest {
 protected:
  void SetUp() override {
    testsupport::TestApplication();
    TemporaryArchiveTest::SetUp();
    if (HasFatalFailure()) return;
    state.drawing = drawing.get();
    host = std::make_unique<viewer::QtViewerHost>(state);
    state.host = host.get();
    window = std::make_unique<viewer::MainWindow>(state);
    host->SetMainWindow(window.get());
  }
  void TearDown() override {
    window.reset();
    state.host = nullptr;
    host.reset();
    TemporaryArchiveTest::TearDown();
  }

  DrawingObjectsScope drawing;
  viewer::ViewerState state;
  viewer::InterfaceState& ui = state.ui;
  std::unique_ptr<viewer::QtViewerHost> host;
  std::unique_ptr<viewer::MainWindow> window;
};

inline QImage Grab(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }

inline QRgb Pixel(const QImage& image, int x, int y) {
  const QRgb p = image.pixel(x, y);
  return qRgb(qRed(p), qGreen(p), qBlue(p));
}

// "r,g,b" for messages.
inline std::string Rgb(QRgb c) {
  return std::to_string(qRed(c)) + "," + std::to_string(qGreen(c)) + "," +
         std::to_string(qBlue(c));
}

}  // namespace uitest
