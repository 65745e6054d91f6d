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
#include "archive/WmaCodec.h"
#include "platform/BoundedFormat.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "platform/Registry.h"
#include "tests/support/TemporaryArchive.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/viewer/model/FakeHost.h"
#include "viewer/audio/Playback.h"
#include "viewer/audio/TimecallVoice.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/model/LoggerChannel.h"
#include "viewer/timeline/PeakBlock.h"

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

constexpr int kRate = 44'100;
constexpr int64_t kUnitsPerSecond = 10'000'000;

// Noise that the codec keeps recognisable, the same for every writing of sample n.
inline int16_t Signal(int64_t n) {
  uint64_t z = static_cast<uint64_t>(n) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<int16_t>(static_cast<int64_t>(z % 16'001) - 8'000);
}

// 1 March 2014 10:00:00 UTC plus a number of minutes: stamps on minute boundaries.
inline platform::FILETIME MinuteStamp(int minutes) {
  return platform::FileTimeFromUnix(1'393'668'000LL + int64_t{minutes} * 60, 0);
}

inline std::string MinuteFile(const std::string& root, int minute) {
  const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  return archive::MinuteFilePath(root, 1, p.daySlot, p.hour, p.minute).Utf8();
}

// Minute files of 60 one-second samples written as the recorder writes them, stamped on
// minute boundaries (minute m at MinuteStamp(m)).
inline void WriteMinutes(const std::string& root, std::initializer_list<int> minutes) {
  std::unique_ptr<archive::WmaWriter> writer;
  ASSERT_TRUE(Succeeded(archive::WmaWriter::Create(&writer)));
  archive::WmaProfile profile;
  ASSERT_TRUE(Succeeded(archive::LoadProfileByData(archive::kMonoProfileXml, &profile)));
  ASSERT_TRUE(Succeeded(writer->SetProfile(profile)));
  for (int minute : minutes) {
    const std::string path = MinuteFile(root, minute);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::wstring wide = platform::Utf8ToWide(path.c_str());
    ASSERT_TRUE(Succeeded(writer->SetOutputFilename(wide.c_str())));
    ASSERT_TRUE(Succeeded(writer->BeginWriting()));
    int64_t n = int64_t{minute} * 60 * kRate;
    for (int s = 0; s < 60; ++s) {
      archive::MediaSamplePtr sample;
      ASSERT_TRUE(Succeeded(writer->AllocateSample(kRate * 2, &sample)));
      auto* pcm = reinterpret_cast<int16_t*>(sample->GetBuffer());
      for (int i = 0; i < kRate; ++i) pcm[i] = Signal(n++);
      sample->SetLength(kRate * 2);
      ASSERT_TRUE(Succeeded(writer->WriteSample(0, uint64_t(s) * kUnitsPerSecond, 0, sample)));
    }
    ASSERT_TRUE(Succeeded(writer->EndWriting()));
    ASSERT_TRUE(platform::SetCreationTime(path, MinuteStamp(minute))) << "cannot stamp " << path;
  }
}

// What our reader decodes from a minute file, from an offset (100-ns units) to its end.
inline std::vector<int16_t> DecodeMinute(const std::string& root, int minute, int64_t offset = 0) {
  std::vector<int16_t> out;
  std::unique_ptr<archive::WmaSyncReader> reader;
  if (Failed(archive::WmaSyncReader::Create(&reader))) return out;
  const std::wstring wide = platform::Utf8ToWide(MinuteFile(root, minute).c_str());
  if (Failed(reader->Open(wide.c_str()))) return out;
  if (offset != 0) reader->SetRange(static_cast<uint64_t>(offset), 0);
  for (;;) {
    archive::MediaSamplePtr sample;
    uint64_t time = 0, duration = 0;
    if (Failed(reader->GetNextSample(1, &sample, &time, &duration))) break;
    const size_t n = sample->GetLength() / 2;
    const size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, sample->GetBuffer(), n * 2);
  }
  return out;
}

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

// A voice file of the required size whose sample i is a value no nearby sample shares.
inline void WriteVoiceFile(const std::string& directory) {
  const int64_t samples = viewer::kVoiceFileMinimumBytes / 2;
  std::vector<int16_t> v(static_cast<size_t>(samples));
  for (int64_t i = 0; i < samples; ++i) v[i] = static_cast<int16_t>(1 + (i * 7) % 30'000);
  std::ofstream(directory + "/" + viewer::kVoiceFileName, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 2));
}

struct ScrollCall {
  viewer::Wnd window;
  int dx;
  bool operator==(const ScrollCall&) const = default;
};

// The recording host, also keeping the sideways scrolls and the controls repainted.
class PlaybackHost : public FakeHost {
 public:
  void ScrollHorizontally(viewer::Wnd w, int dx) override { scrolls.push_back({w, dx}); }
  void InvalidateControl(int id) override { repaintedControls.push_back(id); }
  std::vector<ScrollCall> scrolls;
  std::vector<int> repaintedControls;
};

class PlaybackFixture : public TemporaryArchiveTest {
 protected:
  void SetUp() override {
    TemporaryArchiveTest::SetUp();
    if (HasFatalFailure()) return;
    PlaybackHome::Get().Plug();
    PlaybackHome::Get().PlayInto(Played());
    channel = new viewer::LoggerChannel(&host, &voice);
    viewer::TheChannel = channel;
  }
  void TearDown() override {
    if (channel->selectedChannel != 0) channel->CloseChannel();
    EXPECT_TRUE(RunUntil([] { return viewer::liveBufferCount == 0; }))
        << "buffers still queued after the close";
    EXPECT_TRUE(WaitForPeakLoaders()) << "peak loaders still running";
    channel->Release();
    viewer::TheChannel = nullptr;
    host.Pump();
    TemporaryArchiveTest::TearDown();
  }

  std::string Played() const { return dir.Path() + "/played.raw"; }

  void StorePosition(uint32_t minuteIndex) {
    using namespace platform::registry;
    ASSERT_TRUE(CreateKey(dir.Path(), kLocalMachine, archive::kPositionKeyLogger1).opened);
    ASSERT_TRUE(SetDword(dir.Path(), kLocalMachine, archive::kPositionKeyLogger1,
                         archive::kPositionValue, minuteIndex));
  }

  // The GUI thread's loop: runs what the device posted (and the 25 ms refresh, when given)
  // until done() holds; false on a timeout.
  bool RunUntil(const std::function<bool()>& done, const std::function<void()>& tick = nullptr,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (host.Pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (tick) tick();
    }
    return true;
  }

  // The channel switched off and every buffer back, so that the device has closed and the
  // played file is complete.
  void CloseAndDrain() {
    channel->CloseChannel();
    ASSERT_TRUE(RunUntil([] { return viewer::liveBufferCount == 0; })) << "buffers never came back";
  }

  bool StopPosted() const {
    for (int id : host.postedClicks) {
      if (id == viewer::kStopId) return true;
    }
    return false;
  }

  PlaybackHost host;
  viewer::TimecallVoice voice;
  viewer::LoggerChannel* channel = nullptr;
};

}  // namespace testsupport
