// Several loggers of one archive, each recorded by a Velcap2 of its own (--logger N) from its
// own ALSA file-plugin device: what one records never touches another's tree, position,
// socket, lock, journal identity or status line, and whatever befalls one recorder (killed,
// stopped, its input starved, its tree's disk full) costs the others not a second.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/recorder/RecorderTestSupport.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
namespace svc = platform::service;

// Runs the recorder as separate processes over one temporary archive root. A test writes an
// .asoundrc and a configuration, launches recorders through Start, supplies known signals through
// named pipes or raw files, and mostly waits on the stored position or on journal text. Recorded
// minutes are checked by comparing their peak files with peaks worked out from the same signal.
// For an orderly stop of a recorder fed by a pipe, the stop request comes first, then the end of
// the feed, then the wait for the exit status.
std::string FilePcm(const std::string& name, const std::string& input) {
  return FilePluginPcm(name, input);
}

// Holds the archive root, the configuration path and the optional small disk that the tests share.
// TearDown also runs after a failed assertion has ended a test early, so recorders still alive,
// even one left in SIGSTOP, are killed before the disk is unmounted.
class LoggersProgramTest : public ::testing::Test {
 protected:
  LoggersProgramTest() { root.Install("Velcap2"); }
  void TearDown() override {
    for (long pid : ProcessesOf(root.Root() + "/Velcap2")) {
      kill(static_cast<pid_t>(pid), SIGCONT);
      kill(static_cast<pid_t>(pid), SIGKILL);
    }
    // MNT_DETACH takes the mount out of the tree at once, even while a process just killed has not
    // yet let go of its files; a plain unmount could fail as busy.
    if (mounted) umount2(mounted->c_str(), MNT_DETACH);
  }

  void Devices(const std::string& asoundrc) { std::ofstream(root.Home() + "/.asoundrc") << asoundrc; }
  void Configure(const std::string& text) { std::ofstream(config) << text; }
  // The number is the one given to Start, not always the logger recorded: Start(0) records logger
  // 1 but writes journal0, while Start(1) writes journal1.
  std::string Journal(int logger) const { return root.Scratch("journal" + std::to_string(logger)); }

  // Velcap2 for a logger (0: without --logger), as the service when asService; its journal
  // under systemd's stream convention.
  pid_t Start(int logger, std::vector<std::string> extraEnv = {}, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"--config", config};
    if (logger != 0) argv.insert(argv.end(), {"--logger", std::to_string(logger)});
    argv.insert(argv.end(), args.begin(), args.end());
    extraEnv.push_back(JournalStreamFor(Journal(logger)));
    return root.Launch("Velcap2", extraEnv, Journal(logger), argv);
  }

  bool Stopping(int logger) const {
    return WaitFor([&] { return ReadBytes(Journal(logger)).find(": stopping") != std::string::npos; });
  }

  // Empty as long as no position has been stored for the logger.
  std::optional<uint32_t> Position(int logger) const {
    return platform::registry::QueryDword(root.Root(), platform::registry::kLocalMachine,
                                          archive::PositionKeyPath(logger).text,
                                          archive::kPositionValue);
  }
  std::string Pkm(int logger, int minute) const {
    // Day slot and hour are fixed at 0, so this serves only the first 60 minutes of a ring.
    return archive::MinutePeakPath(root.Root(), logger, 0, 0, minute).text;
  }
  // A missing position counts as not reached. The position names the minute in progress, so
  // Reached(1, 2) means that minutes 0 and 1 are complete. The plain comparison does not allow for
  // the ring's wrap, which these tests, starting on a fresh ring, do not come near.
  bool Reached(int logger, uint32_t minute) const {
    const auto p = Position(logger);
    return p && *p >= minute;
  }

  // The minute's peak entries are exactly those of the signal from `firstSample` on: not a
  // tenth lost, doubled or out of place.
  void ExpectMinute(int logger, int minute, const std::vector<int16_t>& signal, size_t firstSample) {
    const std::vector<Peak> peaks = ReadPeaks(Pkm(logger, minute));
    // The assertion leaves only this helper, not the calling test; it keeps the loop below from
    // reading past a short peak file.
    ASSERT_EQ(peaks.size(), 600u) << "logger " << logger << " minute " << minute;
    int wrong = 0;
    std::string first;
    for (size_t t = 0; t < 600; ++t) {
      // A tenth of a second is 4410 samples, so 600 of them make 2,646,000, one minute at 44,100 a
      // second. With firstSample 2,646,000, tenth 10 starts at sample 2,690,100. The signal must
      // reach to the minute's end, as nothing here checks its length.
      const Peak expected = TenthPeak(signal.data() + firstSample + t * 4410);
      if (peaks[t] == expected) continue;
      // Only the first mismatch is spelled out and the rest are counted: a count near 600 points
      // to shifted audio, a small one to a local gap.
      if (wrong++ == 0) {
        first = "tenth " + std::to_string(t) + ": " + std::to_string(peaks[t].max1) + "/" +
                std::to_string(peaks[t].min1) + " instead of " + std::to_string(expected.max1) +
                "/" + std::to_string(expected.min1);
      }
    }
    EXPECT_EQ(wrong, 0) << "tenths of logger " << logger << " minute " << minute
                        << " that are not the programme's, the first " << first;
  }

  ProgramRoot root;
  // Members are initialised in the order of declaration, so root must stay above this line, which
  // uses it.
  std::string config = root.Scratch("velmora2.conf");
  // Set only after a mount has succeeded; empty means that TearDown has nothing to unmount.
  std::optional<std::string> mounted;
};

// Feeds the signal into the pipe a second at a time, `gap` apart (a paced source), from a
// thread of its own; Stop() ends it and the stream.
class PacedFeed {
 public:
  PacedFeed(CapturePipe& pipe, const std::vector<int16_t>& signal, std::chrono::milliseconds gap)
      : pipe_(pipe), thread_([this, &signal, gap] {
          // Only whole seconds are sent, so a shorter tail would be left out. The stop flag is
          // looked at between seconds, which means Stop may have to wait out one gap.
          for (size_t s = 0; s + kSamplesPerSecond <= signal.size() && !stop_; s += kSamplesPerSecond) {
            if (!pipe_.Write(signal.data() + s, kSamplesPerSecond)) return;
            std::this_thread::sleep_for(gap);
          }
        }) {}
  ~PacedFeed() { Stop(); }
  // The flag cannot reach a thread that is held up in a write, so the pipe is closed before the
  // join. The destructor calls this again after an explicit Stop, and joinable() then skips the
  // second join.
  void Stop() {
    stop_ = true;
    pipe_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  CapturePipe& pipe_;
  std::atomic<bool> stop_{false};
  // Declared last because the thread starts in the constructor and reads stop_ at once; stop_ must
  // be initialised by then.
  std::thread thread_;
};

TEST_F(LoggersProgramTest, TwoDevicesWithDifferentProgrammesRecordAtOnceEachInItsOwnTree) {
  CapturePipe one(root.Scratch("one.fifo")), two(root.Scratch("two.fifo"));
  Devices(FilePcm("studio", one.Path()) + FilePcm("offair", two.Path()));
  // Keys above the first section belong to logger 1.
  Configure("device = studio\n[logger 2]\nname = Off-air\ndevice = offair\nring_days = 60\n");
  // 125 seconds are two whole minutes and five seconds more, enough for the position to move on to
  // 2. The signals differ, so audio that lands in the wrong tree shows up in the peaks.
  const std::vector<int16_t> studio = TestSignal(125), offAir = TestSignal(125, 500);
  NotifySocket notify(root.Scratch("notify2.sock"));
  ASSERT_TRUE(notify.Bound());
  const pid_t first = Start(0, {"VELMORA2_SERVICE=1"});
  const pid_t second = Start(2, {"NOTIFY_SOCKET=" + notify.Path()});
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  PacedFeed feedOne(one, studio, std::chrono::milliseconds(0));
  PacedFeed feedTwo(two, offAir, std::chrono::milliseconds(0));
  ASSERT_TRUE(WaitFor([&] { return Reached(1, 2) && Reached(2, 2); }, std::chrono::seconds(60)))
      << ReadBytes(Journal(0)) << ReadBytes(Journal(2));

  for (int minute : {0, 1}) {
    ExpectMinute(1, minute, studio, minute * kSamplesPerMinute);
    ExpectMinute(2, minute, offAir, minute * kSamplesPerMinute);
  }
  // No ring_days is set for logger 1, so it gets the default of 42; the 60 in logger 2's section
  // must not leak into it.
  EXPECT_EQ(ReadBytes(root.Root() + "/logger1/ring_days"), "42\n");
  EXPECT_EQ(ReadBytes(root.Root() + "/logger2/ring_days"), "60\n");
  EXPECT_NE(notify.WaitFor("STATUS=logger 2 (Off-air): Recording from offair, minute ",
                           std::chrono::seconds(10)),
            "")
      << notify.Seen();
  EXPECT_NE(notify.WaitFor("WATCHDOG=1", std::chrono::seconds(5)), "") << notify.Seen();

  // Logger 1 speaks as one of two loggers; logger 2 says its number and name on every line.
  std::istringstream lines(ReadBytes(Journal(2)));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // The first three characters are the priority prefix, such as "<6>", and "logger 2 (Off-air):
    // " is exactly 20 characters long. Another name in the configuration needs another length
    // here.
    EXPECT_EQ(line.substr(3, 20), "logger 2 (Off-air): ") << line;
  }
  // An empty journal would pass the loop without a single check.
  EXPECT_GT(count, 1);
  EXPECT_NE(ReadBytes(Journal(0)).find("<6>logger 1: started: archive " + root.Root() +
                                       ", logger 1, capture device studio"),
            std::string::npos)
      << ReadBytes(Journal(0));

  // Logger 1's service answers on its socket; a second recorder of logger 2 is refused.
  svc::SERVICE_STATUS status;
  ASSERT_TRUE(svc::QueryServiceStatus(root.Root(), svc::kRecorderServiceName, &status));
  EXPECT_EQ(status.dwCurrentState, svc::SERVICE_RUNNING);
  // The recorder started as second is still running, so this one must give up with status 2 and
  // name the pid of the one in its way.
  const pid_t again = Start(2, {}, {});
  EXPECT_EQ(WaitExit(again), 2);
  EXPECT_NE(ReadBytes(Journal(2)).find("logger 2 of the archive in " + root.Root() +
                                       " is being recorded by another recorder (process " +
                                       std::to_string(second)),
            std::string::npos)
      << ReadBytes(Journal(2));
  kill(second, SIGTERM);
  // The stop must have been taken in before the feed ends, since a stream that ends under a
  // running recorder is reported as a lost input.
  EXPECT_TRUE(Stopping(2));
  feedTwo.Stop();  // a device waiting in its read gets out at the end of the stream
  EXPECT_EQ(WaitExit(second), 0);
  // Logger 1 is stopped through its service socket instead of by a signal, which covers the other
  // way to an orderly exit.
  ASSERT_TRUE(svc::ControlService(root.Root(), svc::kRecorderServiceName, svc::SERVICE_CONTROL_STOP,
                                  &status));
  EXPECT_TRUE(Stopping(0));
  feedOne.Stop();
  EXPECT_EQ(WaitExit(first), 0);
}

TEST_F(LoggersProgramTest, AFourChannelCardSplitIntoTwoLoggers) {
  // Inputs 1 and 2 a stereo pair at two levels, 3 a tone the loggers must not take, 4 the
  // off-air receiver: every frame holds four samples.
  const std::vector<int16_t> pair1 = TestSignal(70), pair2 = TestSignal(70, 300),
                             other = TestSignal(70, 600), receiver = TestSignal(70, 900);
  std::vector<int16_t> quad(pair1.size() * 4);
  std::vector<int16_t> mixed(pair1.size());
  for (size_t i = 0; i < pair1.size(); ++i) {
    // Frames are interleaved: frame i takes samples 4i to 4i+3, so input 4 of the configuration,
    // counted from 1, is offset 3 here.
    quad[i * 4 + 0] = pair1[i];
    quad[i * 4 + 1] = pair2[i];
    quad[i * 4 + 2] = other[i];
    quad[i * 4 + 3] = receiver[i];
    // The sum is formed as int, so 30000 + 30000 does not overflow and gives 30000. The division
    // drops the fraction towards zero: 3 and 4 give 3, -3 and -4 give -3. The peaks are compared
    // exactly, so the recorder's mix has to agree with this rounding.
    mixed[i] = static_cast<int16_t>((pair1[i] + pair2[i]) / 2);
  }
  const std::string card = root.Scratch("card.raw");
  WriteRaw(card, quad);
  // The file plugin takes any channel count: the configuration says the source has four.
  Devices(FilePcm("card", card));
  Configure("device = card\nchannels = 1-2\ninput_channels = 4\n[logger 2]\nname = Receiver\n"
            "device = card\nchannel = 4\ninput_channels = 4\n");
  // Each process opens the raw file for itself, so both get the whole signal from its start, and
  // there is no feed to end when they stop.
  const pid_t first = Start(1);
  const pid_t second = Start(2);
  ASSERT_TRUE(WaitFor([&] { return Reached(1, 1) && Reached(2, 1); }, std::chrono::seconds(60)))
      << ReadBytes(Journal(1)) << ReadBytes(Journal(2));
  ExpectMinute(1, 0, mixed, 0);
  ExpectMinute(2, 0, receiver, 0);
  EXPECT_NE(ReadBytes(Journal(1)).find("capture device card channels 1-2 mixed to mono"),
            std::string::npos)
      << ReadBytes(Journal(1));
  EXPECT_NE(ReadBytes(Journal(2)).find("capture device card channel 4"), std::string::npos);
  kill(first, SIGTERM);
  kill(second, SIGTERM);
  EXPECT_EQ(WaitExit(first), 0);
  EXPECT_EQ(WaitExit(second), 0);
}

TEST_F(LoggersProgramTest, AChannelTheCardDoesNotHaveIsToldAndRetried) {
  const std::string card = root.Scratch("card.raw");
  WriteRaw(card, TestSignal(5));
  // A card of two inputs, fixed as a card's are.
  Devices(FilePcm("stereo", card) +
          "pcm.stereo2 { type multi slaves.a { pcm \"stereo\" channels 2 } "
          "bindings.0 { slave a channel 0 } bindings.1 { slave a channel 1 } }\n");
  // With no input_channels given, the recorder has to ask the device for three channels to reach
  // the third.
  Configure("device = stereo2\nchannel = 3\n");
  const pid_t recorder = Start(1);
  ASSERT_TRUE(WaitFor([&] {
    return ReadBytes(Journal(1)).find("does the device offer 3 channels") != std::string::npos;
  })) << ReadBytes(Journal(1));
  EXPECT_FALSE(fs::exists(root.Root() + "/logger1/0")) << "nothing is recorded";
  kill(recorder, SIGTERM);
  // The recorder has stayed alive to try again, so it still ends in good order with status 0.
  EXPECT_EQ(WaitExit(recorder), 0);
}

// Logger 1 records three minutes of a paced source while logger 2's recorder has its tree's
// disk filled, its input starved, is stopped with SIGSTOP for seconds and finally killed: not a
// tenth of logger 1's programme is lost or out of place.
TEST_F(LoggersProgramTest, WhateverBefallsOneLoggerTheOtherRecordsEverySecond) {
  const std::string tree2 = root.Root() + "/logger2";
  fs::create_directories(tree2);
  // Mounting needs privileges. Where it fails, the test goes on without the full disk and keeps
  // the other disturbances.
  const bool smallDisk = mount("tmpfs", tree2.c_str(), "tmpfs", 0, "size=160k") == 0;
  if (smallDisk) mounted = tree2;
  if (!smallDisk) std::printf("[ note     ] no tmpfs may be mounted here: the full disk is left out\n");
  CapturePipe one(root.Scratch("one.fifo")), two(root.Scratch("two.fifo"));
  Devices(FilePcm("studio", one.Path()) + FilePcm("offair", two.Path()));
  Configure("device = studio\n[logger 2]\ndevice = offair\n");
  const std::vector<int16_t> studio = TestSignal(200), offAir = TestSignal(100, 700);
  const pid_t first = Start(1);
  const pid_t second = Start(2);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  // The pace sets the time available for disturbing logger 2: at 80 ms for each second of audio,
  // the three minutes compared below take at least 14.4 s, and the 4 s sleep covers about 50 s of
  // programme.
  PacedFeed feedOne(one, studio, std::chrono::milliseconds(80));
  // A PacedFeed can be neither copied nor moved, so it is built in place; the optional lets the
  // test end the feed midway.
  std::optional<PacedFeed> feedTwo(std::in_place, two, offAir, std::chrono::milliseconds(0));

  // Logger 2's tree of 160 kB is full within its first minute.
  if (smallDisk) {
    EXPECT_TRUE(WaitFor([&] {
      return ReadBytes(Journal(2)).find("the minute file " + tree2 + "/") != std::string::npos;
    }, std::chrono::seconds(30)))
        << ReadBytes(Journal(2));
  }
  // Its input starved: the feed ends and nothing comes.
  feedTwo.reset();
  ASSERT_TRUE(WaitFor([&] { return ReadBytes(Journal(2)).find("lost") != std::string::npos; }))
      << ReadBytes(Journal(2));
  // Stopped where it stands, and killed.
  ASSERT_EQ(kill(second, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // If logger 1 were past its third minute already, the disturbances would have come too late to
  // prove anything about the minutes compared.
  EXPECT_FALSE(Reached(1, 3)) << "logger 1 must still be recording while logger 2 is disturbed";
  ASSERT_EQ(kill(second, SIGKILL), 0);
  // A process ended by a signal has no exit status, and -1 stands for that.
  EXPECT_EQ(WaitExit(second), -1);

  ASSERT_TRUE(WaitFor([&] { return Reached(1, 3); }, std::chrono::seconds(60)))
      << ReadBytes(Journal(1));
  for (int minute : {0, 1, 2}) ExpectMinute(1, minute, studio, minute * kSamplesPerMinute);
  // Checked while logger 1's feed is still open, because the end of its own stream could put the
  // same word in this journal.
  EXPECT_EQ(ReadBytes(Journal(1)).find("lost"), std::string::npos) << ReadBytes(Journal(1));
  EXPECT_EQ(ReadBytes(Journal(1)).find("overrun"), std::string::npos) << ReadBytes(Journal(1));
  kill(first, SIGTERM);
  EXPECT_TRUE(Stopping(1));
  feedOne.Stop();
  EXPECT_EQ(WaitExit(first), 0);
}

// What a configuration of loggers may not say: FILE:LINE and exit status 2, nothing recorded.
TEST_F(LoggersProgramTest, ConfigurationMistakesAreRefusedWithTheirLine) {
  struct Case {
    const char* text;
    int logger;  // 0: without --logger
    const char* said;
  };
  const Case cases[] = {
      {"device = a\n[logger 0]\ndevice = b\n", 0, "velmora2.conf:2:"},
      {"device = a\n[logger 9]\ndevice = b\n", 0, "velmora2.conf:2:"},
      {"[logger 2]\ndevice = b\n[logger 2]\ndevice = c\n", 2, "velmora2.conf:3: the section [logger 2] is already on line 1"},
      {"[logger 2]\ndevice = b\nring_days = 0\n", 2, "velmora2.conf:3: \"ring_days\" must be a whole number from 1 to 366"},
      {"ring_days = 367\n", 0, "velmora2.conf:1: \"ring_days\" must be a whole number from 1 to 366"},
      {"[logger 3]\ndevice = b\nring_days = 2w\n", 3, "velmora2.conf:3:"},
      {"[logger 2]\ndevice = b\nchannels = 3-1\n", 2, "velmora2.conf:3: `channels` must be K-L"},
      {"[logger 2]\ndevice = b\nchannel = 0\n", 2, "velmora2.conf:3: `channel` must be a number from 1 to 64"},
      {"channel = 2\nchannels = 1-2\n", 0, "velmora2.conf:2: `channels` and `channel` (line 1)"},
      {"channels = 3-4\ninput_channels = 3\n", 0, "velmora2.conf:2: `input_channels` must be a number from 4"},
      {"input_channels = 4\n", 0, "velmora2.conf:1: `input_channels` needs `channel` or `channels`"},
      {"device = a\n", 4, "logger 4 is not configured: " },
  };
  for (const Case& c : cases) {
    Configure(c.text);
    const pid_t recorder = Start(c.logger);
    EXPECT_EQ(WaitExit(recorder), 2) << c.text;
    EXPECT_NE(ReadBytes(Journal(c.logger)).find(c.said), std::string::npos)
        << c.text << "\n" << ReadBytes(Journal(c.logger));
    // The registry holds the stored positions, so its absence shows that the recorder gave up
    // before storing one.
    EXPECT_FALSE(fs::exists(root.Root() + "/registry")) << c.text;
  }
  // Here the configuration is sound and the command line is at fault; the exit status is 2 all the
  // same.
  Configure("[logger 2]\ndevice = b\n");
  EXPECT_EQ(WaitExit(Start(9)), 2);
  EXPECT_NE(ReadBytes(Journal(9)).find("--logger must be a logger number from 1 to 8"),
            std::string::npos);
}

TEST_F(LoggersProgramTest, ARingLengthChangedOnARecordedLoggerIsRefusedUntilConverted) {
  const std::string card = root.Scratch("card.raw");
  WriteRaw(card, TestSignal(70));
  Devices(FilePcm("card", card));
  Configure("[logger 2]\ndevice = card\nring_days = 5\n");
  pid_t recorder = Start(2);
  // A whole minute is recorded first, so that the ring holds audio and its length may no longer
  // change unasked.
  ASSERT_TRUE(WaitFor([&] { return Reached(2, 1); }, std::chrono::seconds(60)));
  kill(recorder, SIGTERM);
  ASSERT_EQ(WaitExit(recorder), 0);
  EXPECT_EQ(ReadBytes(root.Root() + "/logger2/ring_days"), "5\n");

  Configure("[logger 2]\ndevice = card\nring_days = 3\n");
  EXPECT_EQ(WaitExit(Start(2)), 2);
  EXPECT_NE(ReadBytes(Journal(2)).find("the ring of " + root.Root() + "/logger2 has 5 days, but "
                                       "ring_days (" + config + ":3) asks for 3; the ring length "
                                       "of a logger that has recorded is changed only on request: "
                                       "run `Velcap2 --logger 2 --convert-ring` once (it deletes "
                                       "the audio older than 3 days), or set ring_days back to 5"),
            std::string::npos)
      << ReadBytes(Journal(2));
  EXPECT_EQ(ReadBytes(root.Root() + "/logger2/ring_days"), "5\n") << "nothing changed";

  // The same process converts the ring and then goes on to record, so it has to be stopped like
  // any other recorder.
  recorder = Start(2, {}, {"--convert-ring"});
  ASSERT_TRUE(WaitFor([&] { return ReadBytes(Journal(2)).find("recording minute") != std::string::npos; }))
      << ReadBytes(Journal(2));
  EXPECT_EQ(ReadBytes(root.Root() + "/logger2/ring_days"), "3\n");
  EXPECT_NE(ReadBytes(Journal(2)).find("converted from 5 to 3 days"), std::string::npos);
  kill(recorder, SIGTERM);
  EXPECT_EQ(WaitExit(recorder), 0);
  // From now on the converted ring starts as any other.
  recorder = Start(2);
  ASSERT_TRUE(WaitFor([&] { return ReadBytes(Journal(2)).find("recording minute") != std::string::npos; }))
      << ReadBytes(Journal(2));
  kill(recorder, SIGTERM);
  EXPECT_EQ(WaitExit(recorder), 0);
}

TEST_F(LoggersProgramTest, VelbootStartsTheRecorderOfEveryConfiguredLogger) {
  root.Install("Velboot");
  const std::string card = root.Scratch("card.raw");
  WriteRaw(card, TestSignal(3));
  Devices(FilePcm("card", card));
  Configure("device = card\n[logger 2]\ndevice = card\n[logger 5]\ndevice = card\nring_days = 400\n");
  EXPECT_EQ(WaitExit(root.Launch("Velboot", {}, Journal(0), {"--config", config})), 2);
  EXPECT_NE(ReadBytes(Journal(0)).find("velmora2.conf:6: \"ring_days\" must be a whole number"),
            std::string::npos)
      << ReadBytes(Journal(0));
  EXPECT_TRUE(ProcessesOf(root.Root() + "/Velcap2").empty()) << "a mistake starts no logger";

  Configure("device = card\n[logger 2]\ndevice = card\n[logger 5]\ndevice = card\n");
  // Velboot exits while the recorders run on, so their state is polled through their services
  // below.
  EXPECT_EQ(WaitExit(root.Launch("Velboot", {}, "", {"--config", config})), 0);
  for (int logger : {1, 2, 5}) {
    const std::string name = svc::RecorderServiceName(logger);
    svc::SERVICE_STATUS status{};
    EXPECT_TRUE(WaitFor([&] {
      return svc::QueryServiceStatus(root.Root(), name.c_str(), &status) &&
             status.dwCurrentState == svc::SERVICE_RUNNING;
    })) << name;
  }
  EXPECT_EQ(ProcessesOf(root.Root() + "/Velcap2").size(), 3u) << "a process per logger";
  for (int logger : {5, 2, 1}) {
    svc::SERVICE_STATUS status{};
    EXPECT_TRUE(svc::ControlService(root.Root(), svc::RecorderServiceName(logger).c_str(),
                                    svc::SERVICE_CONTROL_STOP, &status));
  }
  // The recorders were started by Velboot and not by this test, so their end is seen from the
  // process list instead of from an exit status.
  EXPECT_TRUE(WaitFor([&] { return ProcessesOf(root.Root() + "/Velcap2").empty(); }));
}

}  // namespace
