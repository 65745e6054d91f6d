// The program's end while the Player plays: the real host and main window, the commands as the
// buttons send them, the Qt event loop running the refresh and the buffers' completions, and a
// sound card that takes audio at real-time pace (ALSA's file plugin writing into a paced pipe),
// so that buffers are still queued at the device when the teardown comes.
#include "viewer/ui/Shutdown.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/Registry.h"
#include "tests/support/PacedDrain.h"
#include "tests/support/PlaybackFixture.h"
#include "tests/support/TestApplication.h"
#include "tests/viewer/ui/UiTestSupport.h"
#include "viewer/audio/Playback.h"
#include "export/TimecallVoice.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/ui/Commands.h"
#include "viewer/ui/MainWindow.h"

namespace viewer {
namespace {

using namespace std::chrono_literals;
using testsupport::PacedDrain;

class ShutdownTest : public uitest::MainWindowFixture {
 protected:
  // As the program starts: host, window, then the one channel.
  void SetUp() override {
    MainWindowFixture::SetUp();
    if (HasFatalFailure()) return;
    testsupport::WriteMinutes(dir.Path(), {11, 12, 13});
    using namespace platform::registry;
    ASSERT_TRUE(CreateKey(dir.Path(), kLocalMachine, archive::kPositionKeyLogger1).opened);
    ASSERT_TRUE(SetDword(dir.Path(), kLocalMachine, archive::kPositionKeyLogger1,
                         archive::kPositionValue, 14));
    ASSERT_TRUE(drain.Ready()) << "cannot make the card's pipe";
    testsupport::PlaybackHome::Get().Plug();
    testsupport::PlaybackHome::Get().PlayInto(drain.Path());
    state.root = dir.Path();
    state.channel = new LoggerChannel(host.get(), state.ui, &voice, state.root);
    peakLoaders = state.channel->peaks().Book();
  }
  void TearDown() override {
    ShutDownChannel(state);  // after a failure: still no device left behind
    testsupport::WaitForPeakLoaders(*peakLoaders);
    MainWindowFixture::TearDown();
  }

  // The end of the program, with a reference of the test's own on the channel so that what it
  // left out can be looked at afterwards; the program's reference goes in ShutDownChannel.
  int BuffersOutAfterTheEnd() {
    LoggerChannel* channel = state.channel;
    channel->AddRef();
    ShutDownChannel(state);
    const int out = channel->playback().BuffersOut();
    channel->Release();
    return out;
  }

  // The event loop, as QApplication::exec runs it, until done() holds; false on a timeout.
  bool RunLoopUntil(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  PacedDrain drain{dir.Path() + "/card.pipe"};
  TimecallVoice voice;
  std::shared_ptr<const PeakLoaderBook> peakLoaders;
};

TEST_F(ShutdownTest, TheEndWhilePlayingSwitchesTheChannelOffAndClosesTheDeviceBeforeTheHostGoes) {
  OnCommand(state, kPlayerButtonId);
  ASSERT_NE(state.channel->playback().waveOut, nullptr);
  OnCommand(state, kPlayId);
  ASSERT_TRUE(state.channel->playback().playing);
  // Playing: the card takes audio and finished buffers are replaced, so the queue stays full.
  ASSERT_TRUE(RunLoopUntil([&] { return drain.Drained() >= PacedDrain::kBytesPerSecond / 2; }))
      << "the Player did not play";
  // The device holds a full queue; beside it, buffers it has handed back may still wait for
  // their completion to run.
  EXPECT_GE(state.channel->playback().BuffersOut(), kMaxPlaybackBuffers);
  EXPECT_LE(state.channel->playback().waveOut->handle.QueuedBuffers(), kMaxPlaybackBuffers);

  // The event loop has ended (the window was closed); the teardown of the program follows.
  EXPECT_EQ(BuffersOutAfterTheEnd(), 0)
      << "buffers outlived the teardown, and with them the channel, the device and its thread";
  EXPECT_EQ(state.channel, nullptr);

  testsupport::WaitForPeakLoaders(*peakLoaders);
  window.reset();
  state.host = nullptr;
  host.reset();
  // A device still running would now post its completions to the host just destroyed.
  std::this_thread::sleep_for(300ms);  // the pipe and the plugin's last write drain
  const uint64_t drained = drain.Drained();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(drain.Drained(), drained) << "the device went on playing after the program's end";
}

TEST_F(ShutdownTest, TheEndRightAfterSwitchingOffStillReleasesTheReturnedBuffers) {
  OnCommand(state, kPlayerButtonId);
  OnCommand(state, kPlayId);
  ASSERT_TRUE(RunLoopUntil([&] { return drain.Drained() > 0; })) << "the Player did not play";
  OnCommand(state, kPlayerButtonId);  // switched off: the returned buffers' completions are queued
  EXPECT_GT(state.channel->playback().BuffersOut(), 0) << "no completion left queued to test with";
  EXPECT_EQ(BuffersOutAfterTheEnd(), 0) << "the completions queued before the end were never run";
}

}  // namespace
}  // namespace viewer
