// velmora2ctl on an archive of three loggers: logger 1 and "Off-air" (logger 2, a ring of two
// days) configured, logger 3 a tree left on disk by a logger configured no more. Each records a
// programme of its own at its own times; every command reads the logger asked for on its own
// ring, and status tells of all.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "archive/EventLog.h"
#include "tests/ctl/CtlTestSupport.h"

namespace ctltest {
namespace {

using testsupport::ReadBytes;

// Runs the built velmora2ctl as a separate process over an archive whose loggers recorded at
// different hours, so that an answer taken from the wrong logger shows as a wrong time, sample or
// count. SetUp writes the minutes, their creation times, the live positions, one ring length and a
// config whose only section is logger 2's. Each test then goes through Ctl, which hands back the
// exit status, the path of the captured standard output and the text of standard error.
class CtlLoggers : public ::testing::Test {
 protected:
  // Logger 1: minutes 0 and 1 at 10:00; logger 2: minutes 2,878, 2,879 and 0 at 11:00, across
  // the end of its ring of 2,880; logger 3: minute 5 at 12:00. Each logger's live minute follows
  // its last.
  void SetUp() override {
    root = dir.Path() + "/archive";
    fs::create_directories(root);
    const struct {
      int logger;
      std::vector<int> minutes;
      int64_t firstSecond;
    } loggers[] = {{1, {0, 1}, 0}, {2, {2'878, 2'879, 0}, 3'600}, {3, {5}, 7'200}};
    for (const auto& l : loggers) {
      for (size_t k = 0; k < l.minutes.size(); ++k) {
        ASSERT_NO_FATAL_FAILURE(testsupport::WriteMinutes(root, {l.minutes[k]}, l.logger));
        // The recording time is the file's creation time, so it is set once the file exists. The
        // k-th minute listed gets firstSecond + 60 * k: logger 2's minute 0 is third, hence 3,600
        // + 120, which is 11:02:00.
        ASSERT_TRUE(platform::SetCreationTime(testsupport::MinuteFile(root, l.minutes[k], l.logger),
                                              Utc(l.firstSecond + 60 * int64_t(k))));
      }
      // Publishes 2, 1 and 6 for the three loggers. The sum is not wrapped, so a list must not end
      // on its ring's last minute: 2,879 would publish 2,880, outside the ring.
      ASSERT_TRUE(archive::PublishPosition(root, l.logger, uint32_t(l.minutes.back() + 1)));
    }
    // Two days of 1,440 minutes make the ring of 2,880. Loggers 1 and 3 get no such record, and
    // status reports 42 days for them.
    ASSERT_TRUE(archive::RecordRingDays(root, 2, 2));
    config = dir.Path() + "/velmora2.conf";
    testsupport::WriteBytes(config, "archive = " + root +
                                        "\n\n[logger 2]\nname = Off-air\ndevice = hw:2\n");
  }

  // out is a path, to be read with ReadBytes, while err already holds the text.
  CtlRun Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config});
    CtlRun r;
    // The counter goes up here and is reused for the error file below, so this line must stay
    // first. Numbered files keep an earlier run's output readable after later runs.
    r.out = dir.Path() + "/stdout" + std::to_string(++runs_);
    const std::string err = dir.Path() + "/stderr" + std::to_string(runs_);
    // With TZ=UTC, times given without a zone, such as "2026-12-17 11:01:30", mean the same on
    // every machine.
    std::string command = "TZ=UTC " + Quote(std::string(VELMORA_ROOT_DIR) + "/velmora2ctl");
    for (const std::string& a : args) command += " " + Quote(a);
    command += " > " + Quote(r.out) + " 2> " + Quote(err) + " < /dev/null";
    const int rc = std::system(command.c_str());
    // A program ended by a signal has no exit status; -1 matches none that the tests expect.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.err = ReadBytes(err);
    return r;
  }

  testsupport::TemporaryDirectory dir;
  std::string root, config;

 private:
  int runs_ = 0;
};

TEST_F(CtlLoggers, RangesAndEventsReadTheLoggerAskedFor) {
  const struct {
    std::vector<std::string> logger;
    const char* start;
    const char* end;
  } cases[] = {
      {{}, "2026-12-17T10:00:00", "2026-12-17T10:02:00"},
      {{"--logger", "1"}, "2026-12-17T10:00:00", "2026-12-17T10:02:00"},
      // One stretch across the end of its ring: read as a ring of 2,880 minutes.
      {{"--logger", "2"}, "2026-12-17T11:00:00", "2026-12-17T11:03:00"},
      {{"--logger", "3"}, "2026-12-17T12:00:00", "2026-12-17T12:01:00"},
  };
  // The first case passes no --logger and must give the same stretch as logger 1.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ranges", "--json"};
    args.insert(args.end(), c.logger.begin(), c.logger.end());
    const CtlRun r = Ctl(args);
    const std::string out = ReadBytes(r.out);
    SCOPED_TRACE(out + r.err);
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(out.find(std::string("\"start\":\"") + c.start), std::string::npos);
    EXPECT_NE(out.find(std::string("\"end\":\"") + c.end), std::string::npos);
    // Each JSON object opens one brace: one for the answer, one for its single stretch. Were
    // logger 2's minutes 2,879 and 0 not taken as neighbours, there would be a second stretch and
    // a third brace.
    EXPECT_EQ(std::count(out.begin(), out.end(), '{'), 2) << "one stretch and the answer";
  }

  archive::EventRecord silence;
  // Utc counts from 10:00, so this is 11:00:20. That agrees with minute 2,878, which starts at
  // 11:00:00, and with tenth 200, 20 seconds into it.
  silence.utc = Utc(3'600 + 20);
  silence.minuteIndex = 2'878;
  silence.tenth = 200;
  silence.kind = archive::EventKind::kClipping;
  silence.lengthTenths = 35;
  ASSERT_TRUE(archive::AppendEvent(root, 2, silence));
  CtlRun r = Ctl({"events", "--logger", "2", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ReadBytes(r.out).find("\"kind\":\"clipping\""), std::string::npos) << ReadBytes(r.out);
  // The event just appended belongs to logger 2, so the default logger still has none to list,
  // which is exit status 1.
  r = Ctl({"events"});
  EXPECT_EQ(r.status, 1) << "logger 1 noticed nothing: " << ReadBytes(r.out);
}

TEST_F(CtlLoggers, ALoggerTheArchiveDoesNotHoldIsToldAndOneOutOfRangeRefused) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* said;
  } cases[] = {
      {{"ranges", "--logger", "4"}, 1, "holds no logger 4"},
      {{"export", "--logger", "5", "--from", "2026-12-17 10:00", "--to", "2026-12-17 10:01", "-o", "-"},
       1, "holds no logger 5"},
      {{"status", "--logger", "6"}, 1, "holds no logger 6"},
      {{"loudness", "--logger", "7", "--report", "2026-12-17"}, 1, "holds no logger 7"},
      {{"ranges", "--logger", "9"}, 2, "from 1 to 8"},
      {{"events", "--logger", "0"}, 2, "from 1 to 8"},
      {{"ranges", "--logger", "two"}, 2, "from 1 to 8"},
  };
  // A number from 1 to 8 that the archive lacks ends in status 1; a number outside that range, or
  // a word, in status 2. Standard output stays empty even for the export with "-o -", so no audio
  // precedes the refusal.
  for (const auto& c : cases) {
    const CtlRun r = Ctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.front() << ": " << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_TRUE(ReadBytes(r.out).empty()) << ReadBytes(r.out);
  }
}

TEST_F(CtlLoggers, AnExportIsTheLoggersOwnProgramme) {
  const std::string out = dir.Path() + "/offair.wav";
  // Across the end of its ring: minutes 2,879 and 0.
  const CtlRun r = Ctl({"export", "--logger", "2", "--from", "2026-12-17 11:01:30", "--duration",
                        "60s", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<int16_t> got = FfmpegDecode(out, 1, out);
  std::vector<int16_t> expected = testsupport::DecodeMinute(root, 2'879, 0, 2);
  // Cut or padded to exactly one minute before the first 30 seconds go, so that the join with
  // minute 0 falls on the right sample whatever length the decoder returned.
  expected.resize(kMinuteSamples);
  expected.erase(expected.begin(), expected.begin() + 30 * testsupport::kRate);
  std::vector<int16_t> next = testsupport::DecodeMinute(root, 0, 0, 2);
  next.resize(30 * testsupport::kRate);
  expected.insert(expected.end(), next.begin(), next.end());
  ASSERT_EQ(got.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch prints the message and not a minute of samples.
  EXPECT_TRUE(got == expected) << "not logger 2's samples";
  // Logger 1 at that time recorded nothing: the same clip of it is refused.
  const CtlRun one = Ctl({"export", "--from", "2026-12-17 11:01:30", "--duration", "60s", "-o",
                          dir.Path() + "/one.wav"});
  EXPECT_EQ(one.status, 1) << one.err;
}

TEST_F(CtlLoggers, StatusWithoutALoggerTellsOfEveryLoggerWithItsName) {
  CtlRun r = Ctl({"status"});
  std::string out = ReadBytes(r.out);
  EXPECT_EQ(r.status, 2) << "no recorder runs: " << out << r.err;
  const std::regex headings(R"(^logger (\d) \(([^)]*)\):$)", std::regex::multiline);
  std::vector<std::string> seen;
  // The iterator points into out, so the matches are copied to seen before out is assigned again
  // below. seen keeps the order of printing, which makes the comparison check the order of the
  // loggers too.
  for (auto it = std::sregex_iterator(out.begin(), out.end(), headings); it != std::sregex_iterator(); ++it) {
    seen.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1 Logger 1", "2 Off-air", "3 Logger 3"})) << out;
  // This is logger 2's minute 0: the newest by time although it has the lowest index in its ring.
  EXPECT_NE(out.find("  newest minute:    2026-12-17 11:02:00.0 to 2026-12-17 11:03:00.0"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  archive:          "), std::string::npos) << out;
  EXPECT_NE(out.find("the whole 2-day ring"), std::string::npos) << out;
  EXPECT_NE(out.find("the whole 42-day ring"), std::string::npos) << out;

  r = Ctl({"status", "--json"});
  out = ReadBytes(r.out);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(out.find("\"state\":\"not running\",\"loggers\":[{\"logger\":1,\"name\":\"Logger 1\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("{\"logger\":2,\"name\":\"Off-air\",\"ringDays\":2,"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"logger\":3,\"name\":\"Logger 3\""), std::string::npos) << out;
  // Logger 1 has two minute files and logger 2 has three, so a count of 1 can only be logger 3's.
  // The comma keeps 10 or 12 from matching.
  EXPECT_NE(out.find("\"minuteFiles\":1,"), std::string::npos) << "logger 3's one minute: " << out;

  // One logger asked for: that logger alone, named.
  r = Ctl({"status", "--logger", "2", "--json"});
  out = ReadBytes(r.out);
  // rfind from position 0 tests for a prefix: the logger's object is the whole answer, and the
  // recorder's state stands inside it and not beside a list.
  EXPECT_EQ(out.rfind("{\"logger\":2,\"name\":\"Off-air\",\"ringDays\":2,\"state\":\"not running\"", 0), 0u)
      << out;
  EXPECT_EQ(out.find("\"loggers\""), std::string::npos) << out;
}

}  // namespace
}  // namespace ctltest
