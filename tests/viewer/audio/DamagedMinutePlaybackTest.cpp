// Playback over damaged minutes: a minute file whose packet times say 2^32 ms, one cut short,
// one that holds two minutes of audio. Each is played as exactly its minute's slot, silence
// where it has no audio, so the minutes after it keep their times; the queue runs dry and Stop
// is pressed at the end instead of the feed spinning on empty blocks. Also played at the card's
// own pace, where a minute of silence must take the time of a minute of audio.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/FileStamp.h"
#include "tests/support/PacedDrain.h"
#include "tests/support/PlaybackFixture.h"
#include "viewer/audio/Playback.h"

namespace viewer {
namespace {

using testsupport::DecodeMinute;
using testsupport::FirstDifference;
using testsupport::MinuteFile;
using testsupport::MinuteStamp;
using testsupport::ReadStereo;
using testsupport::WriteMinutes;
using namespace std::chrono_literals;

constexpr size_t kSlot = 2'646'000;

class DamagedMinutePlaybackTest : public testsupport::PlaybackFixture {
 protected:
  // Minute 4 of the archive replaced by a damaged file, stamped as its own minute.
  void PutInMinute4(const std::string& bytes) {
    const std::string path = MinuteFile(dir.Path(), 4);
    testsupport::WriteBytes(path, bytes);
    ASSERT_TRUE(platform::SetCreationTime(path, MinuteStamp(4)));
  }
  std::string Minute4Like(int seconds) {
    // The recorder's file of another length, written as minute 40 and moved into minute 4.
    WriteMinutesOfLength(40, seconds);
    return testsupport::ReadBytes(MinuteFile(dir.Path(), 40));
  }
  void WriteMinutesOfLength(int minute, int seconds) {
    std::unique_ptr<archive::MinuteEncoder> writer;
    ASSERT_TRUE(Succeeded(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer)));
    const std::string path = MinuteFile(dir.Path(), minute);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(Succeeded(writer->SetOutputFilename(platform::Utf8ToWide(path.c_str()).c_str())));
    ASSERT_TRUE(Succeeded(writer->BeginWriting()));
    for (int s = 0; s < seconds; ++s) {
      archive::MediaSamplePtr sample;
      ASSERT_TRUE(Succeeded(writer->AllocateSample(44'100 * 2, &sample)));
      auto* pcm = reinterpret_cast<int16_t*>(sample->GetBuffer());
      for (int i = 0; i < 44'100; ++i) pcm[i] = testsupport::Signal(int64_t{s} * 44'100 + i + 7);
      (void)sample->SetLength(44'100 * 2);
      ASSERT_TRUE(Succeeded(writer->WriteSample(0, uint64_t(s) * 10'000'000, 0, sample)));
    }
    ASSERT_TRUE(Succeeded(writer->EndWriting()));
  }
};

TEST_F(DamagedMinutePlaybackTest, EachDamagedMinutePlaysAsItsOwnSlotAndNothingAfterItMoves) {
  const std::string regression = std::string(VELMORA_SOURCE_DIR) +
                                 "/tests/fuzz/regressions/packet-time-2-to-the-32.wma";
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
  };
  const Case cases[] = {
      {"packet times 469,791,728 and 2^32 ms, no sample count",
       [&] { return testsupport::ReadBytes(regression); }},
      {"cut to 100,000 bytes", [&] { return Minute4Like(60).substr(0, 100'000); }},
      {"two minutes of audio in one file", [&] { return Minute4Like(120); }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.Path() + "/logger1");
    WriteMinutes(dir.Path(), {3, 5});
    PutInMinute4(c.bytes());
    StorePosition(6);
    ASSERT_EQ(channel->OpenChannel(1), S_OK) << c.what;
    ASSERT_EQ(channel->Seek(RingValue(3 * 600, kRingTenths)), S_OK) << c.what;
    channel->Resume();
    ASSERT_TRUE(RunUntil([this] { return StopPosted(); }, nullptr, 60s))
        << c.what << ": the queue never ran dry (the feed spins or the walk never ends)";
    CloseAndDrain();

    const std::vector<int16_t> played = ReadStereo(Played()).left;
    EXPECT_EQ(played.size(), 3 * kSlot) << c.what << ": three minutes, each its slot";
    const std::vector<int16_t> three = DecodeMinute(dir.Path(), 3);
    const std::vector<int16_t> five = DecodeMinute(dir.Path(), 5);
    ASSERT_EQ(three.size(), kSlot);
    ASSERT_GE(played.size(), 2 * kSlot);
    EXPECT_EQ(FirstDifference(std::vector<int16_t>(played.begin(), played.begin() + kSlot), three),
              -1)
        << c.what << ": minute 3";
    EXPECT_EQ(FirstDifference(std::vector<int16_t>(played.begin() + 2 * kSlot, played.end()), five),
              -1)
        << c.what << ": minute 5 did not start at its own time";
    host.postedClicks.clear();
  }
}

TEST_F(DamagedMinutePlaybackTest, AMinuteOfSilencePlaysAtTheCardsPaceWithoutSpinning) {
  // Minute 4 holds a tenth of a second of audio and claims a huge time: what follows it is
  // silence of its slot. Played into a card that takes audio at real time, the position must
  // move at the card's pace through the silence, using little processor time.
  WriteMinutes(dir.Path(), {3, 5});
  PutInMinute4(testsupport::ReadBytes(std::string(VELMORA_SOURCE_DIR) +
                                      "/tests/fuzz/regressions/packet-time-2-to-the-32.wma"));
  StorePosition(6);
  testsupport::PacedDrain drain(dir.Path() + "/card.pipe");
  ASSERT_TRUE(drain.Ready());
  testsupport::PlaybackHome::Get().PlayInto(drain.Path());
  ASSERT_EQ(channel->OpenChannel(1), S_OK);
  ASSERT_EQ(channel->Seek(RingValue(4 * 600 + 20, kRingTenths)), S_OK);  // 2 s into minute 4
  const clock_t cpuStart = std::clock();
  const auto start = std::chrono::steady_clock::now();
  channel->Resume();
  const auto refresh = [this, next = std::chrono::steady_clock::now()]() mutable {
    if (std::chrono::steady_clock::now() < next) return;
    next += std::chrono::milliseconds(kRefreshTimerPeriodMs);
    channel->RefreshView();
  };
  const int32_t from = channel->view().currentPos.value;
  RunUntil([&] { return std::chrono::steady_clock::now() - start >= 4s; }, refresh, 10s);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  const double advanced = RingValue(channel->view().currentPos.value, kRingTenths)
                              .signedDistance(RingValue(from, kRingTenths)) /
                          10.0;
  const double drained = static_cast<double>(drain.Drained()) / testsupport::PacedDrain::kBytesPerSecond;
  std::printf("[ figures  ] through silence: position moved %.1f s, card took %.1f s of audio in "
              "%.1f s, processor %.2f s\n",
              advanced, drained, wall, cpu);
  EXPECT_FALSE(StopPosted()) << "the silence was skipped over";
  EXPECT_GT(advanced, 0.5 * wall) << "the clock stood still";
  EXPECT_LT(advanced, 2.0 * wall + 1.0) << "the silence ran faster than real time";
  EXPECT_LT(cpu, 0.5 * wall) << "the feed spun";
  CloseAndDrain();
}

}  // namespace
}  // namespace viewer
