// The recording writer around damage to its archive: a position store that cannot be read or
// written, peak files deleted under it. Capture through ALSA's file plugin (as fast as the
// channel takes it), the journal's lines caught by a sink.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "platform/FileStamp.h"
#include "platform/Journal.h"
#include "platform/MessageQueue.h"
#include "platform/Registry.h"
#include "recorder/CaptureBuffer.h"
#include "recorder/RecorderChannel.h"
#include "recorder/RecorderService.h"
#include "tests/platform/WaveInCaptureHome.h"
#include "tests/recorder/RecorderTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace recorder;
using namespace testsupport;
namespace fs = std::filesystem;

int handed = 0;

platform::LRESULT HandingProc(platform::HWND hwnd, uint32_t message, platform::WPARAM wParam,
                              platform::LPARAM lParam) {
  if (message != platform::MM_WIM_DATA) return platform::DefWindowProc(hwnd, message, wParam, lParam);
  ++handed;
  HandReturnedBuffer(lParam);
  return 0;
}

class RecorderDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CaptureHome::Get();
    static bool registered = platform::RegisterClass("DamageTestClass", HandingProc);
    ASSERT_TRUE(registered);
    window = platform::CreateWindow("DamageTestClass", "damage test");
    handed = 0;
    root = dir.Path() + "/root";
    fs::create_directory(root);
    platform::journal::SetSink([this](std::string_view line) {
      std::lock_guard lock(linesMutex);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    if (channel) Shutdown();
    platform::journal::SetSink({});
    EXPECT_TRUE(platform::DestroyWindow(window));
    CaptureHome::Get().Unplug();
  }

  void UseSignal(size_t seconds) {
    const std::string path = dir.Path() + "/signal.raw";
    WriteRaw(path, TestSignal(seconds));
    CaptureHome::Get().Use(path);
  }
  void Start() {
    channel = RecorderChannel::Create(window, root, kRecorderLogger, archive::kRingDays);
  }
  void PumpUntil(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (handed < count && std::chrono::steady_clock::now() < deadline) {
      platform::MSG msg;
      if (platform::PeekMessage(&msg, window)) {
        platform::DispatchMessage(msg);
      } else {
        platform::WaitMessage(std::chrono::milliseconds(20));
      }
    }
    ASSERT_EQ(handed, count) << "the device stopped returning buffers";
  }
  void Shutdown() {
    channel->StopCapture();
    platform::MSG msg;
    while (platform::PeekMessage(&msg, window, platform::MM_WIM_DATA, platform::MM_WIM_DATA)) {
      CaptureBuffer::FromHeader(reinterpret_cast<platform::WAVEHDR*>(msg.lParam))->Release();
    }
    channel->Release();
    channel = nullptr;
  }

  std::string Path(const std::string& rest) const { return root + "/logger1/" + rest; }
  std::string ValueFile() const {
    return platform::registry::KeyDirectory(root, platform::registry::kLocalMachine,
                                            archive::kPositionKeyLogger1) + "/currentposition";
  }
  // Minute files of day slot 0, hour 2, minutes first..last, recorded a minute apart.
  void RecordedMinutes(int first, int last) {
    fs::create_directories(Path("0/2"));
    for (int m = first; m <= last; ++m) {
      const std::string file = Path("0/2/" + std::to_string(m) + ".wma");
      std::ofstream(file) << "x";
      ASSERT_TRUE(platform::SetCreationTime(file, 134'105'328'000'000'000ULL +
                                                      static_cast<uint64_t>(m) * 600'000'000ULL));
    }
  }
  std::vector<std::string> LinesWith(const std::string& text) {
    std::lock_guard lock(linesMutex);
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  TemporaryDirectory dir;
  std::string root;
  platform::HWND window = 0;
  RecorderChannel* channel = nullptr;
  std::mutex linesMutex;
  std::vector<std::string> lines;
};

TEST_F(RecorderDamageTest, AnUnreadableStoreIsReportedAndRecordingGoesOnAfterTheNewestMinute) {
  // Minutes 0/2/10 .. 0/2/20 recorded; the store holds 3 bytes. Minute 0 of the ring would
  // have been overwritten before.
  UseSignal(2);
  RecordedMinutes(10, 20);
  fs::create_directories(fs::path(ValueFile()).parent_path());
  std::ofstream(ValueFile(), std::ios::binary) << "\x01\x02\x03";
  Start();
  ASSERT_TRUE(channel->IsRecording());
  EXPECT_EQ(channel->DaySlot(), 0);
  EXPECT_EQ(channel->Hour(), 2);
  EXPECT_EQ(channel->Minute(), 21);
  EXPECT_FALSE(fs::exists(Path("0/0/0.wma"))) << "the ring's minute 0 was touched";
  const auto reported = LinesWith(ValueFile());
  ASSERT_EQ(reported.size(), 1u) << "the damaged store must be reported once, naming its file";
  EXPECT_NE(reported[0].find("3 bytes"), std::string::npos) << reported[0];
  EXPECT_NE(reported[0].find("minute 141"), std::string::npos) << reported[0];
}

TEST_F(RecorderDamageTest, AStoreThatCannotBeWrittenIsReportedRetriedAndTheViewerStillFindsTheLiveMinute) {
  // A directory where the value belongs: every boundary's publish fails.
  UseSignal(185);
  fs::create_directories(ValueFile());
  Start();
  ASSERT_TRUE(channel->IsRecording());
  archive::LiveMinuteWatch viewer(root, 1, archive::kRingMinutes);
  PumpUntil(62);
  EXPECT_EQ(viewer.Poll(), 1u) << "the viewer's live minute after the first boundary";
  PumpUntil(182);
  EXPECT_EQ(channel->Minute(), 3);
  EXPECT_EQ(viewer.Poll(), 3u) << "the viewer follows the minute files while the store fails";
  const auto reported = LinesWith("cannot store the position");
  ASSERT_EQ(reported.size(), 1u) << "one line for a failure that lasts, not one per minute";
  EXPECT_NE(reported[0].find(ValueFile()), std::string::npos) << reported[0];

  // Writable again: the next boundary stores the position and says so.
  fs::remove(ValueFile());
  Shutdown();
  UseSignal(62);
  handed = 0;
  Start();
  EXPECT_EQ(channel->Minute(), 3) << "the start-up after the failure goes on after the files";
  PumpUntil(61);
  EXPECT_EQ(platform::registry::QueryDword(root, platform::registry::kLocalMachine,
                                           archive::kPositionKeyLogger1, archive::kPositionValue),
            4u);
}

TEST_F(RecorderDamageTest, PeakFilesOfEveryLevelComeBackAtTheNextMinuteWhenDeleted) {
  UseSignal(150);
  Start();
  ASSERT_TRUE(channel->IsRecording());
  PumpUntil(30);
  // The hour directory (with the ten-minute file), the hour file and the day file go.
  fs::remove_all(Path("0/0"));
  fs::remove(Path("0/0.pkh"));
  fs::remove(Path("0.pkd"));
  PumpUntil(150);
  struct Case {
    const char* file;
    uintmax_t size;   // the entries from minute 1 on, at their places
  };
  const Case cases[] = {
      {"0/0/1.pkm", 60 * 40},  // the minute files are made anew at every boundary anyway
      {"0/0/0.pkt", 150 * 4},  // one entry a second from second 60 on, from offset 240
      {"0/0.pkh", 25 * 4},     // entries 10 .. 24 (seconds 65 .. 149), from offset 40
      {"0.pkd", 4},            // entry 0, written at second 143
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::exists(Path(c.file))) << c.file << " was not opened again";
    EXPECT_EQ(fs::file_size(Path(c.file)), c.size) << c.file;
  }
}

}  // namespace
