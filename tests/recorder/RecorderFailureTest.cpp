// The recorder as a program in the failure states a station meets: no capture device, a device
// that stalls, a full disk, an archive that turns read-only. In each it keeps running, writes
// the journal line that names the trouble (with the priority systemd files it under), shows it
// in systemd's status line, and costs next to nothing while the trouble lasts: a busy loop
// shows as CPU time in /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/EventLog.h"
#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/recorder/RecorderTestSupport.h"
#include "tests/support/CpuUsage.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class RecorderFailureTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (recorder > 0) {
      kill(recorder, SIGKILL);
      WaitExit(recorder);
    }
    if (mounted) umount2(archive.c_str(), MNT_DETACH);
  }

  // The recorder on `archive`, its stderr in a file, under systemd's stream convention so that
  // each line carries its priority.
  void Launch() {
    root.Install("Velcap2");
    ASSERT_TRUE(notify.Bound());
    recorder = root.Launch("Velcap2",
                           {JournalStreamFor(log), "NOTIFY_SOCKET=" + notify.Path()}, log,
                           {"--archive", archive});
    ASSERT_GT(recorder, 0);
  }
  std::string Journal() const { return ReadBytes(log); }
  bool JournalHas(const std::string& line, std::chrono::seconds timeout) const {
    return WaitFor([&] { return Journal().find(line) != std::string::npos; }, timeout);
  }
  // Stops the recorder as systemd would; it must end cleanly.
  void Stop(CapturePipe* pipe) {
    if (pipe) {
      EXPECT_EQ(StopAndEndTheStream(recorder, *pipe, log), 0) << Journal();
    } else {
      kill(recorder, SIGTERM);
      EXPECT_EQ(WaitExit(recorder), 0) << Journal();
    }
    recorder = -1;
  }
  void ExpectIdle(const char* state) {
    const double cpu = CpuShareOver(std::chrono::seconds(3), recorder);
    std::printf("[ figures  ] recorder CPU, %s: %.2f %% of a core\n", state, cpu * 100);
    EXPECT_LT(cpu, 0.05) << state << ": the recorder must not spin";
  }
  bool MountTmpfs(const char* options) {
    fs::create_directories(archive);
    if (mount("tmpfs", archive.c_str(), "tmpfs", 0, options) != 0) return false;
    mounted = true;
    return true;
  }

  ProgramRoot root;
  std::string archive = root.Scratch("archive");
  std::string log = root.Scratch("journal.txt");
  NotifySocket notify{root.Scratch("notify.sock")};
  pid_t recorder = -1;
  bool mounted = false;
};

TEST_F(RecorderFailureTest, NoCaptureDeviceIsToldAndRetriedQuietly) {
  root.Unplug();
  Launch();
  EXPECT_TRUE(JournalHas("<3>no capture device: default: No such file or directory; trying again "
                         "every 2 s\n",
                         std::chrono::seconds(10)))
      << Journal();
  EXPECT_TRUE(JournalHas("<6>started: archive " + archive + ", logger 1, capture device default",
                         std::chrono::seconds(1)))
      << Journal();
  // The status line first, then ready: set up, though idle.
  EXPECT_NE(notify.WaitFor("STATUS=No capture device: No such file or directory, retrying",
                           std::chrono::seconds(10)),
            "")
      << notify.Seen();
  EXPECT_NE(notify.WaitFor("READY=1", std::chrono::seconds(10)), "") << notify.Seen();
  ExpectIdle("no capture device");
  EXPECT_FALSE(fs::exists(archive + "/logger1")) << "no archive file without a device";
  Stop(nullptr);
  EXPECT_EQ(Journal().find("no capture device", Journal().find("no capture device") + 1),
            std::string::npos)
      << "the retries every 2 s are counted, not written: " << Journal();
}

TEST_F(RecorderFailureTest, AStalledDeviceIsLostWithinSecondsAndCostsNothing) {
  CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  Launch();
  const auto second = TestSignal(1);
  pipe.Write(second.data(), second.size());
  // Then nothing more: the device waits in a read that does not return.
  EXPECT_TRUE(JournalHas("<3>capture device default lost: no audio for 2.", std::chrono::seconds(15)))
      << Journal();
  EXPECT_NE(notify.WaitFor("STATUS=No capture device: no audio for 2.", std::chrono::seconds(10)),
            "")
      << notify.Seen();
  ExpectIdle("device stalled");
  // The loss is in the events file, for the coverage report; the stop ends it.
  const std::string events = archive + "/logger1/events.tsv";
  EXPECT_TRUE(WaitFor([&] { return ReadBytes(events).find("\tinput-lost\t") != std::string::npos; },
                      std::chrono::seconds(5)))
      << ReadBytes(events);
  Stop(&pipe);
  EXPECT_NE(ReadBytes(events).find("\tinput-back\t"), std::string::npos) << ReadBytes(events);
}

// A source that runs dry: the demonstration's feed killed, its pipe without a writer. ALSA's
// file plugin then hands back frames it did not fill, as fast as they are read; with the pace
// check off they were stale audio without end (the recorder spun encoding it), with it on four
// seconds of it went into the minute before the check tripped. Neither may happen: the archive
// holds what was fed and no more, the loss is told, and the recorder waits at no cost.
TEST_F(RecorderFailureTest, ASourceThatRunsDryRecordsNothingStaleAndCostsNothing) {
  for (const char* pace : {"on", "off"}) {
    SCOPED_TRACE(std::string("pace check ") + pace);
    const std::string caseArchive = root.Scratch(std::string("archive-") + pace);
    const std::string caseLog = root.Scratch(std::string("journal-") + pace + ".txt");
    CapturePipe pipe(root.Scratch(std::string("capture-") + pace + ".fifo"));
    root.UseCapture(pipe.Path());
    root.Install("Velcap2");
    recorder = root.Launch("Velcap2",
                           {JournalStreamFor(caseLog), std::string("VELMORA2_CAPTURE_PACE=") + pace},
                           caseLog, {"--archive", caseArchive});
    ASSERT_GT(recorder, 0);
    const auto fed = TestSignal(3);
    ASSERT_TRUE(pipe.Write(fed.data(), fed.size()));
    const std::string peaks = caseArchive + "/logger1/0/0/0.pkt";  // 4 bytes a second
    ASSERT_TRUE(WaitFor([&] { return fs::exists(peaks) && fs::file_size(peaks) >= 12; },
                        std::chrono::seconds(15)))
        << ReadBytes(caseLog);
    pipe.Close();  // the writer goes: the device reads the end of its input from now on
    EXPECT_TRUE(WaitFor(
        [&] {
          return ReadBytes(caseLog).find("<3>capture device default lost: no audio for 2.") !=
                 std::string::npos;
        },
        std::chrono::seconds(15)))
        << ReadBytes(caseLog);
    const double cpu = CpuShareOver(std::chrono::seconds(3), recorder);
    std::printf("[ figures  ] recorder CPU, source run dry, pace check %s: %.2f %% of a core\n",
                pace, cpu * 100);
    EXPECT_LT(cpu, 0.05) << "a source that has run dry must not spin the recorder";
    EXPECT_EQ(fs::file_size(peaks), 12u) << "3 s were fed; anything more is stale audio";
    EXPECT_EQ(ReadBytes(caseLog).find("faster than real time"), std::string::npos)
        << ReadBytes(caseLog);
    // The device's next open waits for a writer (the file plugin opens its input blocking): one
    // comes, so that the recorder can be stopped, and goes once the stop is asked for.
    int writer = -1;
    WaitFor([&] {
      writer = open(pipe.Path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0;
    });
    kill(recorder, SIGTERM);
    WaitFor([&] { return ReadBytes(caseLog).find("<6>stopping") != std::string::npos; });
    if (writer >= 0) close(writer);
    EXPECT_EQ(WaitExit(recorder), 0) << ReadBytes(caseLog);
    recorder = -1;
  }
}

TEST_F(RecorderFailureTest, AFullDiskIsToldWithThePathAndTheReason) {
  if (!MountTmpfs("size=2m")) GTEST_SKIP() << "mounting a small tmpfs is not permitted here";
  CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  Launch();
  ASSERT_TRUE(JournalHas("capture device default opened", std::chrono::seconds(10))) << Journal();
  // The disk fills up while the minute is being written.
  {
    std::ofstream filler(archive + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  const auto signal = TestSignal(30);
  PacedFeeder feeder(pipe, signal);
  EXPECT_TRUE(JournalHas("<3>cannot write the minute file " + archive +
                             "/logger1/0/0/0.wma: No space left on device; minute 0/0/0 is lost",
                         std::chrono::seconds(20)))
      << Journal();
  EXPECT_NE(notify.WaitFor("STATUS=Disk full: minute 0/0/0 lost", std::chrono::seconds(10)), "")
      << notify.Seen();
  ExpectIdle("disk full");
  EXPECT_EQ(Journal().find("cannot write the minute file",
                           Journal().find("cannot write the minute file") + 1),
            std::string::npos)
      << "one line for the minute, not one a second: " << Journal();
  Stop(&pipe);
}

TEST_F(RecorderFailureTest, AnArchiveThatTurnsReadOnlyIsToldWithThePathAndTheReason) {
  CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  Launch();
  ASSERT_TRUE(JournalHas("capture device default opened", std::chrono::seconds(10))) << Journal();
  // The archive turns read-only under the running recorder (a bind mount of itself, read-only:
  // the files it has open stay writable, new ones cannot be made).
  fs::create_directories(archive);
  if (mount(archive.c_str(), archive.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts are not permitted here";
  }
  mounted = true;
  ASSERT_EQ(mount(nullptr, archive.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
            0);
  // The minute ends (the file plugin takes a minute of audio at once), then real time.
  const auto minute = TestSignal(61);
  ASSERT_TRUE(pipe.Write(minute.data(), minute.size()));
  EXPECT_TRUE(JournalHas("<3>cannot create the minute file " + archive +
                             "/logger1/0/0/1.wma: Read-only file system; minute 0/0/1 is lost",
                         std::chrono::seconds(20)))
      << Journal();
  EXPECT_TRUE(JournalHas("<3>cannot write the peak files of minute 0/0/1", std::chrono::seconds(5)))
      << Journal();
  EXPECT_NE(notify.WaitFor("STATUS=Cannot write the archive (Read-only file system): minute 0/0/1 "
                           "lost",
                           std::chrono::seconds(10)),
            "")
      << notify.Seen();
  const auto signal = TestSignal(30);
  PacedFeeder feeder(pipe, signal);
  ExpectIdle("archive read-only");
  Stop(&pipe);
}

TEST_F(RecorderFailureTest, MinutesTheArchiveDidNotTakeAreNotedOnceItTakesThemAgain) {
  CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  Launch();
  ASSERT_TRUE(JournalHas("capture device default opened", std::chrono::seconds(10))) << Journal();
  fs::create_directories(archive);
  if (mount(archive.c_str(), archive.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts are not permitted here";
  }
  mounted = true;
  ASSERT_EQ(mount(nullptr, archive.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
            0);
  const auto first = TestSignal(61);
  ASSERT_TRUE(pipe.Write(first.data(), first.size()));
  ASSERT_TRUE(JournalHas("minute 0/0/1 is lost", std::chrono::seconds(20))) << Journal();
  // Writable again: minute 1 is still lost, minute 2 is written whole and ends the run.
  ASSERT_EQ(umount2(archive.c_str(), MNT_DETACH), 0);
  mounted = false;
  const auto more = TestSignal(121);
  ASSERT_TRUE(pipe.Write(more.data(), more.size()));
  ASSERT_TRUE(JournalHas("writing minute files possible again", std::chrono::seconds(30)))
      << Journal();
  const std::string events = archive + "/logger1/events.tsv";
  EXPECT_TRUE(WaitFor([&] { return ReadBytes(events).find("\tarchive-lost\t") != std::string::npos; },
                      std::chrono::seconds(5)))
      << ReadBytes(events);
  // One line for the run: minute 1, about a minute long.
  const std::vector<archive::EventRecord> told = archive::ReadEvents(archive, 1);
  ASSERT_EQ(told.size(), 1u) << ReadBytes(events);
  EXPECT_EQ(told[0].kind, archive::EventKind::kArchiveLost);
  EXPECT_EQ(told[0].minuteIndex, 1u);
  EXPECT_EQ(told[0].tenth, 0);
  Stop(&pipe);
}

}  // namespace
