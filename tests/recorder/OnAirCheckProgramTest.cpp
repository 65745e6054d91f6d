// The on-air check beside real recorders: Velcap2 records the studio (logger 1) and the off-air
// receiver (logger 2) from two ALSA file-plugin devices fed at the pace of the air, and the web
// stream of the same programme (logger 3) from Debian's icecast2 fed by ffmpeg; velmora2-check
// follows them as they record. The checker is stopped for most of a minute while
// the receiver's programme goes wrong: the recorders keep their pace without it, and started
// again it catches up from the recording and tells the mismatch from where it began.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "archive/MinuteStamp.h"
#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/recorder/RecorderTestSupport.h"
#include "tests/support/Programme.h"
#include "tests/support/StreamServers.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

// Both programmes into their pipes a second at a time, each second at its own time from the
// start (not a sleep after each write), as a sound card delivers them.
class AirFeed {
 public:
  AirFeed(CapturePipe& one, const std::vector<int16_t>& first, CapturePipe& two,
          const std::vector<int16_t>& second)
      : thread_([&, this] {
          const auto start = Clock::now();
          for (size_t s = 0; s + kSamplesPerSecond <= first.size() && !stop_; s += kSamplesPerSecond) {
            if (!one.Write(first.data() + s, kSamplesPerSecond) ||
                !two.Write(second.data() + s, kSamplesPerSecond)) {
              return;
            }
            seconds_ = s / kSamplesPerSecond + 1;
            std::this_thread::sleep_until(start + std::chrono::seconds(seconds_.load()));
          }
        }) {}
  ~AirFeed() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t Seconds() const { return seconds_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> seconds_{0};
  std::thread thread_;
};

TEST(OnAirCheckProgramTest, TheCheckFollowsTwoRecordersAndCatchesUpAfterAStop) {
  ProgramRoot root;
  root.Install("Velcap2");
  root.Install("velmora2-check");
  CapturePipe studioPipe(root.Scratch("studio.fifo")), offAirPipe(root.Scratch("offair.fifo"));
  std::ofstream(root.Home() + "/.asoundrc")
      << FilePluginPcm("studio", studioPipe.Path()) << FilePluginPcm("offair", offAirPipe.Path());
  const std::string config = root.Scratch("velmora2.conf");
  std::ofstream(config) << "device = studio\nname = Studio\n"
                        << "[logger 2]\nname = Off air\ndevice = offair\ncheck_against = 1\n";
  // The web stream, where icecast2 is there to serve it.
  const bool streams = std::system("command -v icecast2 >/dev/null 2>&1") == 0;
  IcecastServer icecast;
  if (streams) {
    ASSERT_TRUE(icecast.Start()) << ReadBytes(icecast.Log());
    std::ofstream(config, std::ios::app)
        << "[logger 3]\nname = Web stream\ndevice = " << icecast.ListenUrl()
        << "\ncheck_against = 1\n";
  }

  // 140 s of programme; the receiver hears it 2.5 s late, and another programme from 60 s to
  // 105 s.
  constexpr double kSeconds = 140, kDelay = 2.5, kAway = 60, kBack = 105;
  const std::vector<float> programme = MakeProgramme(41, kSeconds);
  const std::vector<float> other = MakeProgramme(42, kSeconds);
  std::vector<float> heard = Delayed(programme, kDelay);
  for (size_t i = static_cast<size_t>(kAway * kSamplesPerSecond);
       i < static_cast<size_t>(kBack * kSamplesPerSecond); ++i) {
    heard[i] = other[i];
  }
  const std::vector<int16_t> studio = ToPcm(programme), offAir = ToPcm(heard);
  const std::string programmeFile = root.Scratch("programme.raw");
  std::ofstream(programmeFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(studio.data()),
             static_cast<std::streamsize>(studio.size() * sizeof(int16_t)));

  const std::string studioJournal = root.Scratch("studio.journal");
  const std::string offAirJournal = root.Scratch("offair.journal");
  const std::string checkJournal = root.Scratch("check.journal");
  const pid_t one = root.Launch("Velcap2", {JournalStreamFor(studioJournal)}, studioJournal,
                                {"--config", config});
  const pid_t two = root.Launch("Velcap2", {JournalStreamFor(offAirJournal)}, offAirJournal,
                                {"--config", config, "--logger", "2"});
  ASSERT_GT(one, 0);
  ASSERT_GT(two, 0);
  AirFeed feed(studioPipe, studio, offAirPipe, offAir);
  const std::string streamJournal = root.Scratch("stream.journal");
  pid_t three = -1;
  if (streams) {
    // The studio's programme, encoded as a station's stream is (MP3, 64 kbit/s).
    ASSERT_TRUE(icecast.StartSource("-f s16le -ar 44100 -ac 1 -i '" + programmeFile + "'"));
    three = root.Launch("Velcap2", {JournalStreamFor(streamJournal)}, streamJournal,
                        {"--config", config, "--logger", "3"});
    ASSERT_GT(three, 0);
  }
  const pid_t checker = root.Launch("velmora2-check", {}, checkJournal, {"--config", config});
  ASSERT_GT(checker, 0);

  // Matching at first; then stopped from 45 s (before the receiver goes wrong) to 100 s.
  ASSERT_TRUE(WaitFor([&] { return feed.Seconds() >= 45; }, std::chrono::seconds(90)));
  kill(checker, SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return feed.Seconds() >= 100; }, std::chrono::seconds(90)));
  EXPECT_TRUE(archive::ReadEvents(root.Root(), 2).empty()) << "nothing told while stopped";
  kill(checker, SIGCONT);
  // Caught up, it tells the mismatch that began while it was stopped, and its end.
  const auto told = [&](archive::EventKind kind) {
    for (const archive::EventRecord& e : archive::ReadEvents(root.Root(), 2)) {
      if (e.kind == kind) return std::optional<archive::EventRecord>(e);
    }
    return std::optional<archive::EventRecord>();
  };
  EXPECT_TRUE(WaitFor([&] { return told(archive::EventKind::kMismatchStart).has_value(); },
                      std::chrono::seconds(20)))
      << ReadBytes(checkJournal);
  EXPECT_TRUE(WaitFor([&] { return told(archive::EventKind::kMismatchEnd).has_value(); },
                      std::chrono::seconds(40)))
      << ReadBytes(checkJournal);
  feed.Stop();

  // The recorders kept the air's pace: each logger's second minute began a minute after its
  // first (to within the second the feed hands over at its start, not its end).
  const auto stamp = [&](int logger, int minute) {
    return archive::ReadMinuteStamp(archive::MinuteFilePath(root.Root(), logger, 0, 0, minute).Utf8());
  };
  for (int logger : {1, 2}) {
    ASSERT_TRUE(stamp(logger, 0) && stamp(logger, 1)) << logger;
    EXPECT_NEAR((*stamp(logger, 1) - *stamp(logger, 0)) / 1e7, 60.0, 1.5) << logger;
  }
  const platform::FILETIME start = *stamp(2, 0);
  const std::optional<archive::EventRecord> mismatch = told(archive::EventKind::kMismatchStart);
  const std::optional<archive::EventRecord> back = told(archive::EventKind::kMismatchEnd);
  ASSERT_TRUE(mismatch && back);
  EXPECT_NEAR((mismatch->utc - start) / 1e7, kAway, 1.5);
  EXPECT_NEAR((back->utc - start) / 1e7, kBack, 3.0);
  EXPECT_NEAR(std::stod(archive::DetailValue(back->detail, "delay").value_or("0")), kDelay, 0.3);
  EXPECT_NE(ReadBytes(checkJournal).find("Off air: on air DIFFERENT from Studio since"),
            std::string::npos)
      << ReadBytes(checkJournal);

  if (streams) {
    // The stream carried the programme throughout: nothing told, a match a second or two
    // behind the studio (its encoder, the server and the reading between).
    const std::string status = ReadBytes(checkJournal);
    for (const archive::EventRecord& e : archive::ReadEvents(root.Root(), 3)) {
      EXPECT_NE(e.kind, archive::EventKind::kMismatchStart) << archive::FormatEventLine(e);
    }
    const std::string series = root.Scratch("series.json");
    const std::string command = "TZ=UTC " + std::string(VELMORA_ROOT_DIR) +
                                "/velmora2ctl --archive " + root.Root() + " --config " + config +
                                " check --logger 3 --json > " + series + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadBytes(series);
    EXPECT_NE(ReadBytes(series).find("\"state\":\"match\""), std::string::npos)
        << ReadBytes(series) << ReadBytes(streamJournal);
  }

  kill(checker, SIGTERM);
  EXPECT_EQ(WaitExit(checker), 0);
  kill(one, SIGTERM);
  kill(two, SIGTERM);
  if (three > 0) {
    kill(three, SIGTERM);
    EXPECT_EQ(WaitExit(three), 0) << ReadBytes(streamJournal);
  }
  studioPipe.Close();
  offAirPipe.Close();
  EXPECT_EQ(WaitExit(one), 0) << ReadBytes(studioJournal);
  EXPECT_EQ(WaitExit(two), 0) << ReadBytes(offAirJournal);
}

}  // namespace
