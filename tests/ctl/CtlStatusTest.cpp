// velmora2ctl status as a monitoring check, with and without the real recorder running on the
// archive (Velcap2 as a plain program on ALSA's file plugin with no capture device, so it holds
// the archive's lock and records nothing).
#include <gtest/gtest.h>

#include <regex>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "archive/PeakFiles.h"
#include "platform/ServiceControl.h"
#include "tests/ctl/CtlTestSupport.h"
#include "tests/recorder/RecorderProgramSupport.h"

namespace ctltest {
namespace {

class CtlStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::WriteMinutes(root.Root(), {0, 1, 2}));
    ASSERT_TRUE(archive::PublishPosition(root.Root(), 1, 3));
  }
  // The newest complete minute (2) ended this many seconds ago.
  void NewestEndedAgo(int seconds) {
    const FILETIME now = platform::GetSystemTimeAsFileTime();
    for (int m = 0; m < 3; ++m) {
      ASSERT_TRUE(platform::SetCreationTime(
          testsupport::MinuteFile(root.Root(), m),
          now - FILETIME(seconds + (3 - m) * 60) * platform::kUnitsPerSecond));
    }
  }
  CtlRun Status(bool json = false) {
    const std::string out = root.Scratch("status.out"), err = root.Scratch("status.err");
    std::string command = Quote(std::string(VELMORA_ROOT_DIR) + "/velmora2ctl") + " --archive " +
                          Quote(root.Root()) + " status" + (json ? " --json" : "") + " > " +
                          Quote(out) + " 2> " + Quote(err);
    const int rc = std::system(command.c_str());
    return CtlRun{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testsupport::ReadBytes(out),
                  testsupport::ReadBytes(err)};
  }

  testsupport::ProgramRoot root;
};

TEST_F(CtlStatus, ExitTwoWithoutARecorderZeroWhenRecordingOneWhenItStopsRecording) {
  ASSERT_NO_FATAL_FAILURE(NewestEndedAgo(10));
  CtlRun r = Status();
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("recorder:         does not run"), std::string::npos) << r.out;
  // Times, never the ring's minute indices.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(newest minute:    \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d to )")))
      << r.out;

  root.Install("Velcap2");
  const pid_t recorder = root.Launch("Velcap2", {}, root.Scratch("recorder.err"));
  ASSERT_GT(recorder, 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return root.LockHolder() == recorder; }))
      << "the recorder never took the archive's lock";

  r = Status();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("state:            recording"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("runs as a program (process " + std::to_string(recorder) + ")"),
            std::string::npos) << r.out;

  // The newest minute ended long ago: the recorder runs but does not record.
  ASSERT_NO_FATAL_FAILURE(NewestEndedAgo(300));
  r = Status(true);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\"state\":\"not recording\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"endedSecondsAgo\":300}"), std::string::npos) << r.out;
  // The keys are camelCase, as the web API's.
  EXPECT_FALSE(std::regex_search(r.out, std::regex(R"("[a-z]+_[a-z_]*":)"))) << r.out;
  for (const char* key : {"\"liveMinute\":", "\"newestMinute\":", "\"archiveBytes\":", "\"minuteFiles\":",
                          "\"freeBytes\":", "\"bytesPerDay\":", "\"daysOfFreeSpace\":", "\"ringFits\":"}) {
    EXPECT_NE(r.out.find(key), std::string::npos) << key << " in " << r.out;
  }
  EXPECT_NE(r.out.find("\"runs\":true"), std::string::npos) << r.out;

  kill(recorder, SIGTERM);
  EXPECT_EQ(testsupport::WaitExit(recorder), 0);
  EXPECT_EQ(Status().status, 2) << "a stopped recorder still counts as running";
}

// The archive's size as status gives it is what its files take, byte for byte: taken from the
// format when the minute files are all of one size, measured file by file when they are not.
TEST(CtlStatusSize, ArchiveBytesAreWhatTheFilesTake) {
  struct Case {
    const char* what;
    uintmax_t oldestCutBy;  // bytes cut off the oldest minute file
    bool loudness;          // loudness files beside the minutes (the live one's a third written)
  };
  for (const Case c : {Case{"minute files of one size", 0, false},
                       Case{"the oldest one shorter", 5000, false},
                       Case{"with loudness files", 0, true}}) {
    SCOPED_TRACE(c.what);
    testsupport::ProgramRoot root;
    // Minutes 0 .. 12 recorded with their peak files, 13 live with 20 seconds: the first ten
    // minutes' peak file is complete, the hour's and the day's are being filled.
    constexpr int kLive = 13;
    ASSERT_NO_FATAL_FAILURE(
        testsupport::WriteMinutes(root.Root(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, kLive}));
    archive::PeakFileWriter peaks;
    int16_t second[archive::kSamplesPerSecond];
    for (int i = 0; i < archive::kSamplesPerSecond; ++i) second[i] = static_cast<int16_t>(i * 7);
    const archive::TenthEntries entries = archive::ComputeTenthEntries(second);
    for (int m = 0; m <= kLive; ++m) {
      if (m == 0) {
        peaks.OpenAtStartUp(root.Root(), 1, 0, 0, 0);
      } else {
        peaks.OpenAtBoundary(root.Root(), 1, 0, 0, m);
      }
      for (int s = 0; s < (m == kLive ? 20 : 60); ++s) ASSERT_TRUE(peaks.WriteSecond(entries, m * 60 + s));
    }
    peaks.CloseAll();
    ASSERT_TRUE(archive::PublishPosition(root.Root(), 1, kLive));
    for (int m = 0; m <= kLive && c.loudness; ++m) {
      const std::string minute = testsupport::MinuteFile(root.Root(), m);
      const std::string lum = minute.substr(0, minute.size() - 3) + "lum";
      std::ofstream(lum, std::ios::binary) << std::string(m == kLive ? 3210 : 9632, '\0');
    }
    if (c.oldestCutBy > 0) {
      const std::string oldest = testsupport::MinuteFile(root.Root(), 0);
      std::filesystem::resize_file(oldest, std::filesystem::file_size(oldest) - c.oldestCutBy);
    }
    uintmax_t bytes = 0;
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.Root() + "/logger1")) {
      if (!e.is_regular_file()) continue;
      bytes += e.file_size();
      files += e.path().extension() == ".wma";
    }

    const std::string out = root.Scratch("status.out");
    const int rc = std::system((Quote(std::string(VELMORA_ROOT_DIR) + "/velmora2ctl") +
                                " --archive " + Quote(root.Root()) + " status --json > " +
                                Quote(out) + " 2>/dev/null")
                                   .c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << rc;
    const std::string json = testsupport::ReadBytes(out);
    EXPECT_NE(json.find("\"archiveBytes\":" + std::to_string(bytes) + ","), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"minuteFiles\":" + std::to_string(files) + ","), std::string::npos)
        << json;
  }
}

// A day of recording is a complete minute's audio and loudness files 1440 times over and a
// day's peak files (1440 + 144 + 24 + 1 of 2400 bytes): the minute being recorded is no measure of a minute, as
// it has not yet grown to one. A young archive, whose live minute is a large part of what it
// holds, must not tell a day as less than that.
TEST(CtlStatusSize, ADayIsACompleteMinuteFileAndItsPeakFilesTimes1440) {
  struct Case {
    const char* what;
    std::initializer_list<int> complete;
    uintmax_t oldestCutBy;  // bytes cut off minute 0 (complete minutes of two sizes)
    bool loudness;          // a loudness file beside each minute, the live one's a third written
  };
  for (const Case c : {Case{"one complete minute and the live one", {0}, 0, false},
                       Case{"six complete minutes", {0, 1, 2, 3, 4, 5}, 0, false},
                       Case{"six complete minutes with loudness files", {0, 1, 2, 3, 4, 5}, 0, true},
                       Case{"complete minutes of two sizes", {0, 1, 2, 3}, 6000, false}}) {
    SCOPED_TRACE(c.what);
    testsupport::ProgramRoot root;
    ASSERT_NO_FATAL_FAILURE(testsupport::WriteMinutes(root.Root(), c.complete));
    const int live = static_cast<int>(c.complete.size());
    // The live minute a third written.
    ASSERT_NO_FATAL_FAILURE(testsupport::WriteMinutes(root.Root(), {live}));
    const std::string liveFile = testsupport::MinuteFile(root.Root(), live);
    std::filesystem::resize_file(liveFile, std::filesystem::file_size(liveFile) / 3);
    ASSERT_TRUE(archive::PublishPosition(root.Root(), 1, live));
    if (c.oldestCutBy > 0) {
      const std::string oldest = testsupport::MinuteFile(root.Root(), 0);
      std::filesystem::resize_file(oldest, std::filesystem::file_size(oldest) - c.oldestCutBy);
    }
    for (int m = 0; m <= live && c.loudness; ++m) {
      const std::string minute = testsupport::MinuteFile(root.Root(), m);
      std::ofstream(minute.substr(0, minute.size() - 3) + "lum", std::ios::binary)
          << std::string(m == live ? 3210 : 9632, '\0');
    }
    uintmax_t completeBytes = 0;
    for (int m : c.complete) {
      completeBytes += std::filesystem::file_size(testsupport::MinuteFile(root.Root(), m)) +
                       (c.loudness ? 9632 : 0);
    }
    const double perDay = static_cast<double>(completeBytes) / c.complete.size() * 1440 +
                          (1440 + 144 + 24 + 1) * 2400.0;

    const std::string out = root.Scratch("status.out");
    const std::string ctl = Quote(std::string(VELMORA_ROOT_DIR) + "/velmora2ctl") + " --archive " +
                            Quote(root.Root()) + " status";
    ASSERT_EQ(std::system((ctl + " --json > " + Quote(out) + " 2>/dev/null").c_str()) >> 8, 2);
    const std::string json = testsupport::ReadBytes(out);
    EXPECT_NE(json.find("\"bytesPerDay\":" + std::to_string(static_cast<int64_t>(perDay)) + ","),
              std::string::npos)
        << "expected " << static_cast<int64_t>(perDay) << " bytes a day: " << json;
    ASSERT_EQ(std::system((ctl + " > " + Quote(out) + " 2>/dev/null").c_str()) >> 8, 2);
    char day[32];
    std::snprintf(day, sizeof day, "at %.1f MB a day", perDay / 1e6);
    EXPECT_NE(testsupport::ReadBytes(out).find(day), std::string::npos)
        << day << " in " << testsupport::ReadBytes(out);
  }
}

// The install's layout: the programs in one directory, the archive in another. The recorder
// runs as the service on that archive, and velmora2ctl (beside it, as installed) says so from
// the service's socket in the archive.
TEST_F(CtlStatus, TheServiceIsSeenOnItsArchiveWhereverItsProgramsLie) {
  ASSERT_NO_FATAL_FAILURE(NewestEndedAgo(10));
  const pid_t recorder =
      root.LaunchBuilt("Velcap2", {"VELMORA2_SERVICE=1"}, root.Scratch("recorder.err"));
  ASSERT_GT(recorder, 0);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    platform::service::SERVICE_STATUS s;
    return platform::service::QueryServiceStatus(root.Root(),
                                                 platform::service::kRecorderServiceName, &s) &&
           s.dwCurrentState == platform::service::SERVICE_RUNNING;
  })) << "the service never answered on its archive: " << testsupport::ReadBytes(root.Scratch("recorder.err"));

  CtlRun r = Status();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("recorder:         runs as the service Velmora2"), std::string::npos)
      << r.out;
  r = Status(true);
  EXPECT_NE(r.out.find("\"runs\":true,\"service\":true"), std::string::npos) << r.out;

  kill(recorder, SIGTERM);
  EXPECT_EQ(testsupport::WaitExit(recorder), 0);
  r = Status();
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("recorder:         does not run"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ctltest
