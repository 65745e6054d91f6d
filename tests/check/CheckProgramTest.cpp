// velmora2-check run as a program over loggers written by the real codec, with the minute peak
// files beside them as the recorder writes them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "archive/MinuteCodec.h"
#include "archive/PeakFiles.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "tests/support/ArchiveFixture.h"
#include "tests/support/Programme.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/web/WebFixture.h"

namespace {

using archive::EventKind;
// Offsets into the audio are seconds times kRate, and one second of 16-bit samples takes kRate * 2
// bytes.
constexpr int kRate = archive::kSamplesPerSecond;

// Minutes first.. of one logger from the samples, stamped on minute boundaries from
// testsupport::MinuteStamp(first), with their minute peak files; the logger's position then
// names the minute after the last.
void WriteLogger(const std::string& root, int logger, int first, const std::vector<float>& audio) {
  // Converted once, so the encoder and the peak entries below are fed the same samples. The
  // ASSERTs need a function returning void, and a failing one leaves this helper but not the test
  // that called it.
  const std::vector<int16_t> pcm = testsupport::ToPcm(audio);
  // One encoder serves all the minutes, taken through SetOutputFilename, BeginWriting, WriteSample
  // and EndWriting again for each file.
  std::unique_ptr<archive::MinuteEncoder> writer;
  ASSERT_TRUE(Succeeded(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer)));
  // Whole minutes: the division drops a remainder, so audio shorter than a minute writes no file
  // and publishes first itself.
  const int minutes = static_cast<int>(pcm.size() / archive::kSamplesPerMinute);
  for (int i = 0; i < minutes; ++i) {
    const int minute = first + i;
    const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
    archive::MakeMinuteDirectories(root, logger, p.daySlot, p.hour, true);
    const std::string path =
        archive::MinuteFilePath(root, logger, p.daySlot, p.hour, p.minute).Utf8();
    // Creates the file empty, so that there is something to stamp before the encoder is given the
    // path.
    std::ofstream(path, std::ios::binary).flush();
    ASSERT_TRUE(platform::SetCreationTime(path, testsupport::MinuteStamp(minute)));
    const std::wstring wide = platform::Utf8ToWide(path.c_str());
    ASSERT_TRUE(Succeeded(writer->SetOutputFilename(wide.c_str())));
    ASSERT_TRUE(Succeeded(writer->BeginWriting()));
    // Opened anew for each minute and closed at the end of the loop body, so the peaks are on disk
    // before the position is published.
    std::ofstream peaks(archive::MinutePeakPath(root, logger, p.daySlot, p.hour, p.minute).text,
                        std::ios::binary);
    for (int s = 0; s < 60; ++s) {
      // Counted from the start of the audio passed in, not from first: with first = 4, minute 4
      // begins at sample 0. For i = 3 and s = 20 this is second 200. The 64-bit product keeps long
      // audio from overflowing an int.
      const int16_t* second = pcm.data() + (int64_t{i} * 60 + s) * kRate;
      archive::MediaSamplePtr sample;
      ASSERT_TRUE(Succeeded(writer->AllocateSample(kRate * 2, &sample)));
      std::memcpy(sample->GetBuffer(), second, kRate * 2);
      (void)sample->SetLength(kRate * 2);
      // Sample times are in units of 100 ns and begin at 0 again in each file; the last second, s
      // = 59, is written at 590,000,000.
      ASSERT_TRUE(Succeeded(writer->WriteSample(0, uint64_t(s) * 10'000'000, 0, sample)));
      // The peaks come from the samples before encoding, one block of entries per second, appended
      // in time order.
      const archive::TenthEntries entries = archive::ComputeTenthEntries(second);
      peaks.write(reinterpret_cast<const char*>(entries.data()), sizeof(entries));
    }
    ASSERT_TRUE(Succeeded(writer->EndWriting()));
    // Stamped again now that the encoder has finished, so the completed file carries the minute's
    // time whatever writing did to the first stamp.
    ASSERT_TRUE(platform::SetCreationTime(path, testsupport::MinuteStamp(minute)));
  }
  // Published last, when the files it covers are complete. Minutes 0 to 3 give position 4, and a
  // later call with first = 4 and four more minutes moves it to 8.
  ASSERT_TRUE(archive::PublishPosition(root, logger, static_cast<uint32_t>(first + minutes)));
}

// Outcome of one run; status stays -1 when the command did not end by a normal exit.
struct CheckRun {
  int status = -1;
  std::string err;
};

// Goes through the shell and waits for the program to end, so its error output is complete when
// read back. Arguments are put in single quotes and must not contain one; dir is not quoted in the
// redirection and must hold no spaces.
CheckRun RunCheck(const std::string& dir, const std::vector<std::string>& args) {
  // The fixed zone keeps clock times in the messages, such as 10:03, the same on any machine.
  std::string command = "TZ=UTC " + std::string(VELMORA_ROOT_DIR) + "/velmora2-check";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " 2> " + dir + "/check.err < /dev/null";
  const int rc = std::system(command.c_str());
  CheckRun run;
  // std::system returns a wait status, not the exit code, so an exit with 2 has to be unpacked
  // before it compares equal to 2.
  run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::ifstream in(dir + "/check.err");
  run.err.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

// velmora2ctl check --logger 2 over the fixture's eight minutes, as JSON.
std::string RunCheckOut(const std::string& dir, const std::string& conf) {
  const std::string out = dir + "/ctl-check.json";
  const std::string command = "TZ=UTC " + std::string(VELMORA_ROOT_DIR) +
                              "/velmora2ctl --config " + conf +
                              " check --logger 2 --from 2014-03-01T10:00:00Z --to "
                              "2014-03-01T10:08:00Z --json > " + out + " 2>&1";
  // EXPECT, because ASSERT cannot be used in a function that returns a value. Error output goes to
  // the same file, so a failed run shows its message in the text the caller prints.
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own archive and a configuration in which logger 2 is checked against logger
// 1. The tests write the loggers themselves, then run the programs on that configuration.
class CheckProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.Path() + "/archive";
    std::filesystem::create_directories(root);
    conf = dir.Path() + "/velmora2.conf";
    // The temporary stream closes at the end of the statement, so the file is complete for the
    // programs. The section of logger 2 stands last, so a line appended later belongs to it.
    std::ofstream(conf) << "archive = " << root << "\n[logger 1]\nname = Studio\n"
                        << "[logger 2]\nname = Off air\ncheck_against = 1\n";
  }
  std::vector<archive::EventRecord> Events() { return archive::ReadEvents(root, 2); }

  testsupport::TemporaryDirectory dir;
  std::string root, conf;
};

TEST_F(CheckProgramTest, TellsASwitchAwayAndBackInTheCheckedLoggersEvents) {
  // Eight minutes of programme; the off-air logger hears it 4.2 s late, and another programme
  // from 3:20 to 5:00.
  const std::vector<float> programme = testsupport::MakeProgramme(31, 480);
  const std::vector<float> other = testsupport::MakeProgramme(32, 480);
  std::vector<float> heard = testsupport::Delayed(programme, 4.2);
  // Placed by the checked logger's own clock, without the 4.2 s delay, so the expected event times
  // are 200 s and 300 s exactly as written here.
  for (size_t i = 200 * kRate; i < 300 * kRate; ++i) heard[i] = other[i];
  WriteLogger(root, 1, 0, programme);
  WriteLogger(root, 2, 0, heard);
  // The checked logger's on_event program hears of both, with the kind, the time and the length.
  const std::string told = dir.Path() + "/told";
  const std::string program = dir.Path() + "/on-event";
  // Appends its arguments as one line per call, so the calls for both events can be found in the
  // file afterwards.
  std::ofstream(program) << "#!/bin/sh\necho \"$@\" >> " << told << "\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::ofstream(conf, std::ios::app) << "on_event = " << program << "\n";

  const CheckRun run =
      RunCheck(dir.Path(), {"--config", conf, "--from", "2014-03-01T10:00:00Z", "--once"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<archive::EventRecord> events = Events();
  ASSERT_EQ(events.size(), 2u) << run.err;
  const platform::FILETIME start = testsupport::MinuteStamp(0);
  EXPECT_EQ(events[0].kind, EventKind::kMismatchStart);
  // The difference is in units of 100 ns, so dividing by 1e7 gives seconds.
  EXPECT_NEAR((events[0].utc - start) / 1e7, 200.0, 1.0);
  // Second 200 lies in the fourth minute, 180 to 240 s, whose index is 3.
  EXPECT_EQ(events[0].minuteIndex, 3u);
  EXPECT_EQ(archive::DetailValue(events[0].detail, "against").value_or("-"), "1");
  EXPECT_EQ(events[1].kind, EventKind::kMismatchEnd);
  // The return is the first tenth agreeing again; where it falls in a quiet passage on both
  // sides the levels cannot place it closer than a couple of seconds.
  EXPECT_NEAR((events[1].utc - start) / 1e7, 300.0, 2.5);
  // A missing delay reads as 0 and fails the comparison instead of throwing from std::stod.
  EXPECT_NEAR(std::stod(archive::DetailValue(events[1].detail, "delay").value_or("0")), 4.2, 0.05);
  // The text stops before the seconds, since a start within 1 s of 200 s falls anywhere from
  // 10:03:19 to 10:03:21.
  EXPECT_NE(run.err.find("Off air: on air DIFFERENT from Studio since 10:03:"), std::string::npos)
      << run.err;
  std::ifstream toldIn(told);
  const std::string toldText((std::istreambuf_iterator<char>(toldIn)), {});
  EXPECT_NE(toldText.find("mismatch-start 2014-03-01T10:03:"), std::string::npos) << toldText;
  // The 300 s mark is 10:05:00, so this expects the return to be told slightly before it, within
  // the tolerance allowed above.
  EXPECT_NE(toldText.find("mismatch-end 2014-03-01T10:04:"), std::string::npos) << toldText;

  // velmora2ctl check judges the same stretch again, minute by minute.
  const std::string text = RunCheckOut(dir.Path(), conf);
  EXPECT_NE(text.find("\"against\":1"), std::string::npos) << text;
  // Minutes lying wholly outside the switch. Minute 3 holds both programmes, and minutes 0 and 5
  // border on the start of the delayed audio and on the return, so they are not asserted. Ending
  // at 4.2 lets further decimals follow.
  for (const char* minute : {"10:01", "10:02", "10:06", "10:07"}) {
    EXPECT_NE(text.find(std::string("{\"start\":\"2014-03-01T") + minute +
                        ":00.000+00:00\",\"state\":\"match\",\"delaySeconds\":4.2"),
              std::string::npos)
        << minute << " " << text;
  }
  // Minute 4, from 240 to 300 s, is the one minute filled entirely by the other programme.
  EXPECT_NE(text.find("{\"start\":\"2014-03-01T10:04:00.000+00:00\",\"state\":\"DIFFERENT\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"kind\":\"mismatch-start\""), std::string::npos) << text;
}

TEST_F(CheckProgramTest, TheWebServerGivesTheSeriesOfACheckedLogger) {
  const std::vector<float> programme = testsupport::MakeProgramme(35, 240);
  const std::vector<float> other = testsupport::MakeProgramme(36, 240);
  std::vector<float> heard = testsupport::Delayed(programme, 1.5);
  // The other programme runs to the end here, so minutes 0 and 1 carry the delayed programme and
  // minutes 2 and 3 do not.
  for (size_t i = 120 * kRate; i < 240 * kRate; ++i) heard[i] = other[i];
  WriteLogger(root, 1, 0, programme);
  WriteLogger(root, 2, 0, heard);
  webtest::WebProcess web;
  // Port 0 lets the system pick a free port, which web.Port() then reports to the client.
  ASSERT_TRUE(web.Start({"--config", conf, "--listen", "127.0.0.1:0"}, {"TZ=UTC0"}))
      << web.Journal();
  httplib::Client client("127.0.0.1", web.Port());
  client.set_read_timeout(60, 0);

  const auto loggers = client.Get("/api/loggers");
  ASSERT_TRUE(loggers);
  EXPECT_NE(loggers->body.find("\"checkAgainst\":1,\"checkAgainstName\":\"Studio\""),
            std::string::npos)
      << loggers->body;
  // The query counts loggers from 0, the configuration from 1: logger=1 is the section of logger
  // 2, and logger=0 further down is the reference.
  const auto series = client.Get(
      "/api/check?logger=1&from=2014-03-01T10:00:00Z&to=2014-03-01T10:04:00Z");
  // The result is empty when the request itself failed, so it must be tested before status or body
  // is reached through it.
  ASSERT_TRUE(series);
  ASSERT_EQ(series->status, 200) << series->body;
  EXPECT_NE(series->body.find("\"start\":\"2014-03-01T10:01:00.000+00:00\",\"state\":\"match\","
                              "\"delaySeconds\":1.5"),
            std::string::npos)
      << series->body;
  EXPECT_NE(series->body.find("\"start\":\"2014-03-01T10:03:00.000+00:00\",\"state\":\"DIFFERENT\""),
            std::string::npos)
      << series->body;
  // The reference itself is checked against nothing; a window too long is refused.
  const auto unchecked = client.Get(
      "/api/check?logger=0&from=2014-03-01T10:00:00Z&to=2014-03-01T10:04:00Z");
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->status, 404) << unchecked->body;
  // Seven hours, against the four minutes accepted above.
  const auto wide = client.Get(
      "/api/check?logger=1&from=2014-03-01T10:00:00Z&to=2014-03-01T17:00:00Z");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->status, 422) << wide->body;
}

TEST_F(CheckProgramTest, ARestartGoesOnWhereTheLastRunStopped) {
  // The checker runs over the first four minutes, in which the switch happens, and stops; the
  // recording goes on; started again, it catches up and tells the end of the mismatch once.
  const std::vector<float> programme = testsupport::MakeProgramme(33, 480);
  const std::vector<float> other = testsupport::MakeProgramme(34, 480);
  std::vector<float> heard = testsupport::Delayed(programme, 2.0);
  // The switch runs from 2:30 to 5:30, across the cut at 4:00, so the first run can see its start
  // but not its end.
  for (size_t i = 150 * kRate; i < 330 * kRate; ++i) heard[i] = other[i];
  // Cuts whole minutes out of the full signal. The delay was applied before cutting, so the second
  // part of heard continues the first without a new gap.
  const auto minutes = [](const std::vector<float>& v, int from, int count) {
    return std::vector<float>(v.begin() + int64_t{from} * 60 * kRate,
                              v.begin() + int64_t{from + count} * 60 * kRate);
  };
  WriteLogger(root, 1, 0, minutes(programme, 0, 4));
  WriteLogger(root, 2, 0, minutes(heard, 0, 4));
  CheckRun run = RunCheck(dir.Path(), {"--config", conf, "--from", "2014-03-01T10:00:00Z", "--once"});
  ASSERT_EQ(run.status, 0) << run.err;
  // One event, the start: audio ending while the programmes still differ must not be told as a
  // return.
  ASSERT_EQ(Events().size(), 1u) << run.err;
  EXPECT_TRUE(std::filesystem::exists(root + "/logger2/check.state"));

  // Continues at minute 4 with the audio from second 240, so files, stamps and position follow on
  // from the first batch.
  WriteLogger(root, 1, 4, minutes(programme, 4, 4));
  WriteLogger(root, 2, 4, minutes(heard, 4, 4));
  // No --from this time: the place to go on from has to come from what the first run left behind.
  run = RunCheck(dir.Path(), {"--config", conf, "--once"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<archive::EventRecord> events = Events();
  // Two in all, so catching up neither repeated the start nor told the end twice.
  ASSERT_EQ(events.size(), 2u) << run.err;
  EXPECT_EQ(events[0].kind, EventKind::kMismatchStart);
  EXPECT_EQ(events[1].kind, EventKind::kMismatchEnd);
  EXPECT_NEAR((events[1].utc - testsupport::MinuteStamp(0)) / 1e7, 330.0, 2.5);
  EXPECT_NE(run.err.find("goes on"), std::string::npos) << run.err;
}

TEST_F(CheckProgramTest, MistakesInTheConfigurationExitWithStatusTwo) {
  // Each message is searched for as part of the error output, so rewording it in the program means
  // changing it here too.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[logger 2]\ncheck_against = 2\n", "cannot be checked against itself"},
      {"[logger 2]\ncheck_against = 9\n", "\"check_against\" must be a whole number from 1 to 8"},
      {"[logger 2]\ncheck_against = 1\ncheck_seconds = 0\n", "\"check_seconds\" must be a number"},
  };
  for (const auto& c : cases) {
    // Opening without the append mode empties the file, so each case replaces the configuration
    // from SetUp and the case before.
    std::ofstream(conf) << "archive = " << root << "\n" << c.text;
    const CheckRun run = RunCheck(dir.Path(), {"--config", conf, "--once"});
    EXPECT_EQ(run.status, 2) << c.text;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // Nothing to check is no mistake.
  std::ofstream(conf) << "archive = " << root << "\n";
  // With no check_against in the file, the run must end with status 0, unlike the mistakes above.
  const CheckRun run = RunCheck(dir.Path(), {"--config", conf, "--once"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("nothing to check"), std::string::npos) << run.err;
}

}  // namespace
