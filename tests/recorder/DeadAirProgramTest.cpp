// Dead air noticed by the real recorder: fixture audio through ALSA's file plugin into Velcap2
// in a temporary archive, the events file, the journal lines and systemd's STATUS=.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "platform/FileStamp.h"
#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/recorder/RecorderTestSupport.h"
#include "tests/support/ScopedTimeZone.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using archive::EventKind;
using archive::EventRecord;

constexpr size_t kTenth = archive::kSamplesPerTenth;
constexpr const char* kZone = "IST-5:30";

// Fixture audio built a tenth at a time: programme (the tones of TestSignal), or noise whose
// peak is exactly the level given.
class Air {
 public:
  Air& Programme(size_t tenths) {
    const size_t firstSecond = samples_.size() / kSamplesPerSecond;
    const std::vector<int16_t> tone = TestSignal(tenths / 10 + 2, firstSecond);
    const size_t offset = samples_.size() % kSamplesPerSecond;
    samples_.insert(samples_.end(), tone.begin() + static_cast<long>(offset),
                    tone.begin() + static_cast<long>(offset + tenths * kTenth));
    return *this;
  }
  Air& Noise(size_t tenths, int peak) {
    std::uniform_int_distribution<int> level(-peak, peak);
    for (size_t t = 0; t < tenths; ++t) {
      for (size_t i = 0; i < kTenth; ++i) {
        samples_.push_back(static_cast<int16_t>(i == kTenth / 2 ? peak : level(random_)));
      }
    }
    return *this;
  }
  Air& Held(size_t tenths, int16_t value) {
    samples_.insert(samples_.end(), tenths * kTenth, value);
    return *this;
  }
  const std::vector<int16_t>& Samples() const { return samples_; }

 private:
  std::vector<int16_t> samples_;
  std::mt19937 random_{16};
};

struct Expected {
  uint32_t minute;
  int tenth;
  EventKind kind;
  uint32_t length;
};

std::string Describe(const std::vector<EventRecord>& events) {
  std::string text;
  for (const EventRecord& e : events) text += archive::FormatEventLine(e) + "\n";
  return text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DeadAirProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { root.Install("Velcap2"); }
  void TearDown() override {
    for (long pid : ProcessesOf(root.Root() + "/Velcap2")) kill(static_cast<pid_t>(pid), SIGKILL);
  }

  std::vector<EventRecord> Events() const { return archive::ReadEvents(root.Root(), 1); }
  bool WaitForEvents(size_t count) {
    return WaitFor([&] { return Events().size() >= count; });
  }
  // The minute file's stamp plus the tenth, as the recorder times an event.
  platform::FILETIME TenthTime(uint32_t minuteIndex, int tenth) const {
    const archive::MinutePosition p = archive::DecodeMinuteIndex(minuteIndex);
    const std::optional<platform::FILETIME> stamp =
        platform::ReadCreationTime(root.Minute(p.daySlot, p.hour, p.minute, ".wma"));
    const platform::FILETIME t = stamp.value_or(0) + static_cast<platform::FILETIME>(tenth) * 1'000'000;
    return t - t % 1'000'000;
  }
  void Stop(pid_t recorder, CapturePipe& pipe, const std::string& journal) {
    EXPECT_EQ(StopAndEndTheStream(recorder, pipe, journal), 0);
  }

  ScopedTimeZone zone{kZone};  // the recorder inherits it through the environment
  ProgramRoot root;
};

TEST_F(DeadAirProgramTest, SilencesOverTheMinimumAreToldOnceEachAndNothingElseIs) {
  // Recording starts in the ring's last minute, so one silence runs across the minute boundary
  // that is also the ring's end.
  ASSERT_TRUE(archive::PublishPosition(root.Root(), 1, archive::kRingMinutes - 1));
  Air air;
  air.Programme(100)
      .Noise(99, 60)    // 9.9 s of dead air: a tenth short of the minimum
      .Programme(50)
      .Noise(100, 60)   // exactly the minimum, tenths 249 .. 348
      .Programme(50)
      .Noise(150, 110)  // quiet noise just above -50 dBFS (a peak of 104): not dead air
      .Programme(2)
      .Noise(200, 0)    // digital silence from tenth 551 into the next minute, the ring's first
      .Programme(600);
  CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  const std::string log = root.Scratch("stderr.txt");
  const pid_t recorder = root.Launch("Velcap2", {}, log);
  ASSERT_GT(recorder, 0);
  std::thread feeder([&] { pipe.Write(air.Samples().data(), air.Samples().size()); });
  feeder.join();
  ASSERT_TRUE(WaitForEvents(4)) << Describe(Events());
  ASSERT_TRUE(WaitFor([&] { return root.StoredPosition() == 1u; }));

  const std::vector<EventRecord> events = Events();
  const Expected expected[] = {
      {archive::kRingMinutes - 1, 249, EventKind::kSilenceStart, 0},
      {archive::kRingMinutes - 1, 349, EventKind::kSilenceEnd, 100},
      {archive::kRingMinutes - 1, 551, EventKind::kSilenceStart, 0},
      {0, 151, EventKind::kSilenceEnd, 200},
  };
  ASSERT_EQ(events.size(), std::size(expected)) << Describe(events);
  for (size_t i = 0; i < events.size(); ++i) {
    const EventRecord& e = events[i];
    const Expected& x = expected[i];
    EXPECT_EQ(e.minuteIndex, x.minute) << Describe(events);
    EXPECT_EQ(e.tenth, x.tenth) << Describe(events);
    EXPECT_EQ(e.kind, x.kind) << Describe(events);
    EXPECT_EQ(e.lengthTenths, x.length) << Describe(events);
    EXPECT_EQ(e.utc, TenthTime(e.minuteIndex, e.tenth)) << "event " << i << " is timed by its minute's stamp";
    EXPECT_EQ(e.local, archive::FormatLocalIso(e.utc)) << "local time in the recorder's zone";
    EXPECT_NE(e.local.find("+05:30"), std::string::npos) << e.local;
  }

  Stop(recorder, pipe, log);
  const std::string journal = ReadText(log);
  for (int i : {0, 2}) {
    EXPECT_NE(journal.find("dead air since " + archive::FormatLocalTimeOfDay(events[i].utc) + "\n"),
              std::string::npos)
        << journal;
  }
  EXPECT_NE(journal.find("ended at " + archive::FormatLocalTimeOfDay(events[1].utc) +
                         " after 10.0 s"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("after 20.0 s"), std::string::npos) << journal;
}

TEST_F(DeadAirProgramTest, ASilenceAcrossARestartIsReportedOnceAndShownInTheStatus) {
  const std::string notifyPath = root.Scratch("notify.sock");
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notifyPath.c_str());
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The next STATUS= message about dead air (other notifications, and the status lines of
  // recording itself, are passed over).
  const auto status = [&] {
    for (;;) {
      pollfd p{notify, POLLIN, 0};
      if (poll(&p, 1, 20'000) <= 0) return std::string();
      char text[512] = {};
      const ssize_t n = recv(notify, text, sizeof text - 1, 0);
      const std::string message(text, n > 0 ? static_cast<size_t>(n) : 0);
      if (message.rfind("STATUS=Dead air", 0) == 0) return message;
    }
  };

  // First run, as a systemd service: programme, then dead air from tenth 300 that is still
  // going on when the recorder is stopped in the second minute. After the fixture audio the
  // dead air goes on at real time (up to 40 s more, still within the second minute), so that
  // the device is still capturing whenever the status line is next composed: a device that has
  // run out of audio is lost 2 s later, and its loss would take the status line.
  {
    CapturePipe pipe(root.Scratch("capture1.fifo"));
    root.UseCapture(pipe.Path());
    const std::string log = root.Scratch("stderr1.txt");
    const pid_t recorder = root.Launch("Velcap2", {"NOTIFY_SOCKET=" + notifyPath}, log);
    ASSERT_GT(recorder, 0);
    Air air;
    air.Programme(300).Noise(450, 30);
    std::thread feeder([&] { pipe.Write(air.Samples().data(), air.Samples().size()); });
    feeder.join();
    Air more;
    more.Noise(400, 30);
    const PacedFeeder goingOn(pipe, more.Samples());
    ASSERT_TRUE(WaitForEvents(1));
    ASSERT_TRUE(WaitFor([&] { return root.StoredPosition() == 1u; }));
    const EventRecord start = Events().front();
    EXPECT_EQ(status(), "STATUS=Dead air since " + archive::FormatLocalTimeOfDay(start.utc));
    Stop(recorder, pipe, log);
  }
  const EventRecord start = Events().front();
  EXPECT_EQ(start.kind, EventKind::kSilenceStart);
  EXPECT_EQ(start.minuteIndex, 0u);
  EXPECT_EQ(start.tenth, 300);

  // Second run: minute 1 is recorded again from its start; the dead air goes on for 5 s,
  // then programme returns. One end, no second start.
  CapturePipe pipe(root.Scratch("capture2.fifo"));
  root.UseCapture(pipe.Path());
  const std::string log = root.Scratch("stderr2.txt");
  const pid_t recorder = root.Launch("Velcap2", {}, log);
  Air air;
  air.Noise(50, 30).Programme(100);
  std::thread feeder([&] { pipe.Write(air.Samples().data(), air.Samples().size()); });
  feeder.join();
  ASSERT_TRUE(WaitForEvents(2)) << Describe(Events());
  Stop(recorder, pipe, log);

  const std::vector<EventRecord> events = Events();
  ASSERT_EQ(events.size(), 2u) << Describe(events);
  const EventRecord& end = events[1];
  EXPECT_EQ(end.kind, EventKind::kSilenceEnd);
  EXPECT_EQ(end.minuteIndex, 1u);
  EXPECT_EQ(end.tenth, 50);
  // The length runs from the start, the time the recorder was stopped included: from the
  // start to the first tenth recorded after the restart (none when the file plugin ran ahead
  // of the clock), then the 5 s recorded.
  const platform::FILETIME restart = end.utc - 50 * platform::kUnitsPerTenth;
  const int64_t stopped =
      restart > start.utc ? static_cast<int64_t>((restart - start.utc) / platform::kUnitsPerTenth) : 0;
  EXPECT_LE(std::abs(static_cast<int64_t>(end.lengthTenths) - (stopped + 50)), 1)
      << "length " << end.lengthTenths << " tenths, stopped for " << stopped << " tenths";
  const std::string journal = ReadText(log);
  EXPECT_NE(journal.find("dead air since " + archive::FormatLocalTimeOfDay(start.utc) +
                         " goes on after the restart"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("ended at " + archive::FormatLocalTimeOfDay(end.utc)), std::string::npos)
      << journal;
  close(notify);
}

TEST_F(DeadAirProgramTest, TheOnEventProgramHearsEachEventAndNoProgramStopsTheRecording) {
  const std::string hooks = root.Scratch("hooks");
  fs::create_directories(hooks);
  const auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = hooks + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  const std::string argsFile = hooks + "/args.txt";
  const std::string pidFile = hooks + "/hang.pid";
  struct Case {
    const char* name;
    std::string program;
    std::string journal;  // a part of the recorder's journal
  };
  const Case cases[] = {
      {"a program that reports", script("report", "printf '%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" >> " + argsFile + "\necho \"paged the duty engineer\""),
       "paged the duty engineer"},
      {"a program that hangs", script("hang", "echo $$ > " + pidFile + "\nexec sleep 600"),
       "still runs"},
      {"a program that fails", script("fail", "exit 3"), "failed, exit status 3"},
      {"a program that does not exist", hooks + "/missing", "cannot run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRoot run;
    run.Install("Velcap2");
    const std::string config = run.Scratch("velmora2.conf");
    std::ofstream(config) << "on_event = " << c.program << "\nsilence_seconds = 3\n";
    Air air;
    air.Programme(20).Noise(45, 0).Programme(20).Noise(31, 0).Programme(620);
    CapturePipe pipe(run.Scratch("capture.fifo"));
    run.UseCapture(pipe.Path());
    const std::string log = run.Scratch("stderr.txt");
    const pid_t recorder = run.Launch("Velcap2", {}, log, {"--config", config});
    ASSERT_GT(recorder, 0);
    std::thread feeder([&] { pipe.Write(air.Samples().data(), air.Samples().size()); });
    feeder.join();
    ASSERT_TRUE(WaitFor([&] { return archive::ReadEvents(run.Root(), 1).size() >= 4; }))
        << Describe(archive::ReadEvents(run.Root(), 1));
    EXPECT_TRUE(WaitFor([&] { return run.StoredPosition() == 1u; })) << "recording went on";
    EXPECT_TRUE(WaitFor([&] { return ReadText(log).find(c.journal) != std::string::npos; }))
        << ReadText(log);
    EXPECT_EQ(StopAndEndTheStream(recorder, pipe, log), 0)
        << "the recorder stops whatever its program does";
  }

  // The reporting program heard all four events, in order, with their local times.
  const std::string args = ReadText(argsFile);
  EXPECT_NE(args.find("silence-start|"), std::string::npos) << args;
  size_t lines = 0;
  for (char ch : args) lines += ch == '\n';
  EXPECT_EQ(lines, 4u) << args;
  EXPECT_EQ(args.rfind("silence-start|", 0), 0u) << args;
  EXPECT_NE(args.find("+05:30|3.0\nsilence-end|"), std::string::npos) << args;
  EXPECT_NE(args.find("+05:30|4.5\nsilence-start|"), std::string::npos) << args;
  EXPECT_NE(args.find("+05:30|3.1\n"), std::string::npos) << args;
  // The hanging program outlives its recorder; the test ends it.
  std::ifstream pidIn(pidFile);
  long hung = 0;
  pidIn >> hung;
  ASSERT_GT(hung, 0);
  EXPECT_TRUE(ProcessAlive(hung));
  kill(static_cast<pid_t>(hung), SIGKILL);
}

TEST_F(DeadAirProgramTest, AStuckLevelAndSustainedClippingAreToldWhenTurnedOn) {
  const std::string config = root.Scratch("velmora2.conf");
  std::ofstream(config) << "silence_seconds = 3\nstuck_level = yes\nclipping_tenths_per_minute = 5\n";
  Air air;
  air.Programme(20);
  // A dead digital input: one value, well above the threshold, for 4 s.
  air.Held(40, 1234).Programme(20);
  // Five full-scale tenths within a minute.
  for (int i = 0; i < 5; ++i) air.Noise(1, 32767).Programme(9);
  air.Programme(600);
  CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  const std::string log = root.Scratch("stderr.txt");
  const pid_t recorder = root.Launch("Velcap2", {}, log, {"--config", config});
  std::thread feeder([&] { pipe.Write(air.Samples().data(), air.Samples().size()); });
  feeder.join();
  ASSERT_TRUE(WaitForEvents(3)) << Describe(Events());
  ASSERT_TRUE(WaitFor([&] { return root.StoredPosition() == 1u; }));
  Stop(recorder, pipe, log);
  const std::vector<EventRecord> events = Events();
  ASSERT_EQ(events.size(), 3u) << Describe(events);
  EXPECT_EQ(events[0].kind, EventKind::kStuckStart);
  EXPECT_EQ(events[0].tenth, 20);
  EXPECT_EQ(events[1].kind, EventKind::kStuckEnd);
  EXPECT_EQ(events[1].tenth, 60);
  EXPECT_EQ(events[1].lengthTenths, 40u);
  EXPECT_EQ(events[2].kind, EventKind::kClipping);
  EXPECT_EQ(events[2].tenth, 80);
  EXPECT_EQ(events[2].lengthTenths, 41u) << "from the first to the fifth full-scale tenth";
}

TEST_F(DeadAirProgramTest, EventsOlderThanTheRingAreTrimmedAtStartUp) {
  // The ring has come round: the minute after the one to be recorded (minute 11) is the oldest
  // audio left, stamped at t0. Events before t0 describe audio that is gone.
  ASSERT_TRUE(archive::PublishPosition(root.Root(), 1, 10));
  fs::create_directories(root.Root() + "/logger1/0/0");
  const std::string oldest = root.Minute(0, 0, 11, ".wma");
  std::ofstream(oldest) << "x";
  const platform::FILETIME t0 = platform::GetSystemTimeAsFileTime() - 42ULL * 86400 * 10'000'000;
  ASSERT_TRUE(platform::SetCreationTime(oldest, t0));
  const platform::FILETIME minute = 600'000'000;
  for (const auto& [utc, kind] : std::vector<std::pair<platform::FILETIME, EventKind>>{
           {t0 - 3 * minute, EventKind::kSilenceStart},
           {t0 - 2 * minute, EventKind::kSilenceEnd},
           {t0 - minute, EventKind::kClipping},
           {t0 + minute, EventKind::kSilenceStart},
           {t0 + 2 * minute, EventKind::kSilenceEnd}}) {
    EventRecord r;
    r.utc = utc - utc % platform::kUnitsPerTenth;
    r.kind = kind;
    r.minuteIndex = 11;
    ASSERT_TRUE(archive::AppendEvent(root.Root(), 1, r));
  }
  CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  const std::string log = root.Scratch("stderr.txt");
  const pid_t recorder = root.Launch("Velcap2", {}, log);
  Air air;
  air.Programme(20);
  pipe.Write(air.Samples().data(), air.Samples().size());
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 2; })) << Describe(Events());
  Stop(recorder, pipe, log);
  EXPECT_EQ(Events().front().utc, (t0 + minute) - (t0 + minute) % platform::kUnitsPerTenth);
  EXPECT_FALSE(fs::exists(root.Root() + "/logger1/events.tsv.tmp"));
}

TEST_F(DeadAirProgramTest, AnUnusableSettingStopsTheRecorderBeforeItRecords) {
  const std::string config = root.Scratch("velmora2.conf");
  std::ofstream(config) << "silence_seconds = soon\n";
  const std::string log = root.Scratch("stderr.txt");
  const pid_t recorder = root.Launch("Velcap2", {}, log, {"--config", config});
  EXPECT_EQ(WaitExit(recorder), 2);
  EXPECT_NE(ReadText(log).find("silence_seconds"), std::string::npos) << ReadText(log);
  EXPECT_FALSE(fs::exists(root.Root() + "/logger1"));
}

}  // namespace
