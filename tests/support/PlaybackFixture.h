#pragma once
// Playback for real without a sound card: ALSA's "default" device is the file plugin over
// "null", writing what it plays to a file the test chooses, over a fixture archive of minute
// files written with our own codec, with a channel on a host that records what it is asked.
//
// ALSA reads its configuration once per process, so HOME gets one .asoundrc for the whole run;
// what changes between tests is read from the environment when a device is opened:
//   VELMORA_TEST_PLAYED  the file the played audio goes to
//   VELMORA_TEST_SLAVE   the slave device ("null"; a missing name makes the open fail)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/MinuteCodec.h"
#include "platform/BoundedFormat.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "platform/Registry.h"
#include "tests/support/ArchiveFixture.h"
#include "tests/support/TemporaryArchive.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/viewer/model/FakeHost.h"
#include "viewer/audio/Playback.h"
#include "export/TimecallVoice.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"

namespace testsupport {

class PlaybackHome {
 public:
  static PlaybackHome& Get() {
    static PlaybackHome home;
    return home;
  }
  void PlayInto(const std::string& path) const { setenv("VELMORA_TEST_PLAYED", path.c_str(), 1); }
  void Unplug() const { setenv("VELMORA_TEST_SLAVE", "velmora_no_such_device", 1); }
  void Plug() const { unsetenv("VELMORA_TEST_SLAVE"); }

 private:
  PlaybackHome() {
    std::ofstream(home_.Path() + "/.asoundrc")
        << "pcm.!default {\n"
           "  type file\n"
           "  slave.pcm { @func getenv vars [ VELMORA_TEST_SLAVE ] default \"null\" }\n"
           "  file { @func getenv vars [ VELMORA_TEST_PLAYED ] default \"/dev/null\" }\n"
           "  format \"raw\"\n"
           "}\n";
    setenv("HOME", home_.Path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    Plug();
  }
  TemporaryDirectory home_;
};

// The played file split into its two channels.
struct StereoTrack {
  std::vector<int16_t> left;
  std::vector<int16_t> right;
};
inline StereoTrack ReadStereo(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  StereoTrack t;
  const size_t frames = bytes.size() / 4;
  t.left.resize(frames);
  t.right.resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    std::memcpy(&t.left[i], bytes.data() + 4 * i, 2);
    std::memcpy(&t.right[i], bytes.data() + 4 * i + 2, 2);
  }
  return t;
}

// Index of the first difference of two tracks, or -1 when they are equal.
inline int64_t FirstDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<int64_t>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}


struct ScrollCall {
  viewer::Wnd window;
  int dx;
  bool operator==(const ScrollCall&) const = default;
};

// The recording host, also keeping the sideways scrolls and the controls repainted; a test may
// watch the cursor moves as they happen.
class PlaybackHost : public FakeHost {
 public:
  void ScrollHorizontally(viewer::Wnd w, int dx) override { scrolls.push_back({w, dx}); }
  void InvalidateControl(int id) override { repaintedControls.push_back(id); }
  void MoveCursor(viewer::Wnd c, int x, bool repaint) override {
    FakeHost::MoveCursor(c, x, repaint);
    if (onMoveCursor) onMoveCursor(c);
  }
  std::vector<ScrollCall> scrolls;
  std::vector<int> repaintedControls;
  std::function<void(viewer::Wnd)> onMoveCursor;
};

class PlaybackFixture : public TemporaryArchiveTest {
 protected:
  void SetUp() override {
    TemporaryArchiveTest::SetUp();
    if (HasFatalFailure()) return;
    PlaybackHome::Get().Plug();
    PlaybackHome::Get().PlayInto(Played());
    channel = new viewer::LoggerChannel(&host, ui, &voice, dir.Path());
  }
  void TearDown() override {
    if (channel->selectedChannel != 0) (void)channel->CloseChannel();
    EXPECT_TRUE(RunUntil([this] { return BuffersOut() == 0; }))
        << "buffers still queued after the close";
    EXPECT_TRUE(WaitForPeakLoaders(channel->peaks())) << "peak loaders still running";
    channel->Release();
    host.Pump();
    TemporaryArchiveTest::TearDown();
  }

  std::string Played() const { return dir.Path() + "/played.raw"; }
  // The channel's playback buffers not yet taken back.
  int BuffersOut() const { return channel->playback().BuffersOut(); }

  void StorePosition(uint32_t minuteIndex) {
    using namespace platform::registry;
    ASSERT_TRUE(CreateKey(dir.Path(), kLocalMachine, archive::kPositionKeyLogger1).opened);
    ASSERT_TRUE(SetDword(dir.Path(), kLocalMachine, archive::kPositionKeyLogger1,
                         archive::kPositionValue, minuteIndex));
  }

  // The GUI thread's loop: runs what the device posted (and the 25 ms refresh, when given)
  // until done() holds; false on a timeout. A turn runs at most closuresPerTurn posted
  // closures: a device that hands each buffer back as soon as it is written keeps the queue
  // from ever running empty, and a test that samples the position between turns needs a
  // turn now and then while it plays.
  bool RunUntil(const std::function<bool()>& done, const std::function<void()>& tick = nullptr,
                std::chrono::milliseconds timeout = std::chrono::seconds(20),
                size_t closuresPerTurn = SIZE_MAX) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (host.Pump(closuresPerTurn) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (tick) tick();
    }
    return true;
  }

  // The channel switched off and every buffer back, so that the device has closed and the
  // played file is complete.
  void CloseAndDrain() {
    (void)channel->CloseChannel();
    ASSERT_TRUE(RunUntil([this] { return BuffersOut() == 0; })) << "buffers never came back";
  }

  bool StopPosted() const {
    for (int id : host.postedClicks) {
      if (id == viewer::kStopId) return true;
    }
    return false;
  }

  PlaybackHost host;
  viewer::InterfaceState ui;
  viewer::TimecallVoice voice;
  viewer::LoggerChannel* channel = nullptr;
};

}  // namespace testsupport
