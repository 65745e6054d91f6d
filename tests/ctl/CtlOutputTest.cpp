// What velmora2ctl export does to the path -o names when the export fails or is stopped: only
// what the export made itself goes; a file takes its name only when it is complete.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "export/TimecallVoice.h"
#include "platform/FileStamp.h"
#include "tests/ctl/CtlTestSupport.h"

namespace ctltest {
namespace {

using testsupport::ReadBytes;
constexpr int64_t kRate = archive::kSamplesPerSecond;

const std::string kProgram = std::string(VELMORA_ROOT_DIR) + "/velmora2ctl";

// Names in the directory other than the given ones.
std::vector<std::string> Others(const std::string& directory, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(directory)) {
    const std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

class CtlOutput : public CtlArchive {
 protected:
  void SetUp() override {
    CtlArchive::SetUp();
    out = dir.Path() + "/out";
    fs::create_directories(out);
  }
  std::string out;
};

TEST_F(CtlOutput, AFailedWriteLeavesDevicesLinksAndEarlierFilesAsTheyWere) {
  // A device node of our own (the same device as /dev/full), a link to it, a link to a file.
  const std::string full = out + "/full";
  if (::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "cannot make a device node";
  fs::create_symlink(full, out + "/link-to-full");
  for (const std::string& target : {full, out + "/link-to-full"}) {
    for (const char* format : {"wav", "flac", "mp3", "wma"}) {
      SCOPED_TRACE(target + " as " + format);
      const CtlRun r = Ctl(With({"export", "--from", "2026-12-17 10:03:30", "--duration", "30s",
                                 "--format", format, "-o", target}));
      EXPECT_EQ(r.status, 4) << r.err;
      EXPECT_NE(r.err.find("velmora2ctl: "), std::string::npos) << "no word on stderr";
      struct stat st {};
      ASSERT_EQ(::lstat(full.c_str(), &st), 0) << "the device node was removed";
      EXPECT_TRUE(S_ISCHR(st.st_mode));
      EXPECT_TRUE(fs::is_symlink(out + "/link-to-full")) << "the link was removed";
      EXPECT_EQ(Others(out, {"full", "link-to-full"}), std::vector<std::string>{})
          << "something was left beside it";
    }
  }
  // A good export through a link to a file replaces the file and keeps the link.
  std::ofstream(out + "/real.wav") << "earlier";
  fs::create_symlink(out + "/real.wav", out + "/link.wav");
  const CtlRun r = Ctl(With({"export", "--from", "2026-12-17 10:03:30", "--duration", "1s", "-o", out + "/link.wav"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(out + "/link.wav"));
  EXPECT_EQ(fs::file_size(out + "/real.wav"), 44u + 2u * archive::kSamplesPerSecond);
  // /dev/null takes a clip without being touched.
  EXPECT_EQ(Ctl(With({"export", "--from", "2026-12-17 10:03:30", "--duration", "1s", "--format", "wav",
                      "-o", "/dev/null"})).status, 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(CtlOutput, AStoppedExportLeavesNoPartialFileAndTheEarlierOneStands) {
  for (const int sig : {SIGINT, SIGTERM}) {
    for (const char* format : {"wav", "flac"}) {
      for (const bool existed : {false, true}) {
        SCOPED_TRACE(std::string(strsignal(sig)) + ", " + format + (existed ? ", over a file" : ""));
        const std::string target = out + "/clip." + format;
        fs::remove_all(out);
        fs::create_directories(out);
        if (existed) std::ofstream(target) << "the earlier clip";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          if (::freopen("/dev/null", "w", stderr) == nullptr) ::_exit(126);
          // The whole fixture: many megabytes, long enough to be stopped in the middle.
          ::execl(kProgram.c_str(), kProgram.c_str(), "--archive", root.c_str(), "export", "--from",
                  "2026-12-17T10:00:00Z", "--to", "2026-12-17T10:14:00Z", "-o", target.c_str(), nullptr);
          ::_exit(127);
        }
        // Stopped once it writes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool writing = false;
        while (!writing && std::chrono::steady_clock::now() < deadline) {
          for (const std::string& name : Others(out, {})) {
            std::error_code ec;
            if (name != fs::path(target).filename() && fs::file_size(out + "/" + name, ec) > 100'000) writing = true;
          }
          if (!writing && !existed && fs::exists(target) && fs::file_size(target) > 100'000) writing = true;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(writing) << "the export never wrote";
        ::kill(child, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "it did not end by the signal";
        if (existed) {
          EXPECT_EQ(ReadBytes(target), "the earlier clip") << "the earlier file was overwritten";
        } else {
          EXPECT_FALSE(fs::exists(target)) << "a partial clip was left under its name";
        }
        EXPECT_EQ(Others(out, {fs::path(target).filename().string()}), std::vector<std::string>{})
            << "the partial clip was left beside it";
      }
    }
  }
}

TEST_F(CtlOutput, AClosedPipeEndsWithExitFourAndAWord) {
  for (const char* format : {"wav", "flac", "mp3"}) {
    SCOPED_TRACE(format);
    const std::string err = dir.Path() + "/pipe.err";
    const std::string command = "bash -c " + Quote(Quote(kProgram) + " --archive " + Quote(root) +
                                " export --from 2026-12-17T10:00:00Z --duration 5m --format " + format +
                                " -o - 2> " + Quote(err) + " | head -c 100 > /dev/null; exit ${PIPESTATUS[0]}");
    const int rc = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 4) << ReadBytes(err);
    EXPECT_NE(ReadBytes(err).find("closed the pipe"), std::string::npos) << ReadBytes(err);
  }
}

// Stamps as a live recorder leaves them: each minute 1 ms more than 60 s after the one before.
TEST_F(CtlArchive, ShortExportsOfJitteredMinutesKeepEverySampleAndReportNoOutage) {
  const int minutes[] = {60'477, 60'478, 60'479, 0, 1};
  constexpr FILETIME kMs = platform::kUnitsPerSecond / 1'000;
  std::vector<int16_t> all;  // the five minutes as recorded, one after the other
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(platform::SetCreationTime(testsupport::MinuteFile(root, minutes[k]), Utc(60 * k) + k * kMs));
    const std::vector<int16_t> m = Decoded(minutes[k], 0, kMinuteSamples);
    all.insert(all.end(), m.begin(), m.end());
  }
  int exitThree = 0, exports = 0;
  for (int start = 5; start + 20 <= 300; start += 17) {
    SCOPED_TRACE("from 10:00:00 + " + std::to_string(start) + " s");
    ++exports;
    const std::string clip = dir.Path() + "/jitter.wav";
    const std::string from = "2026-12-17T10:0" + std::to_string(start / 60) + ":" +
                             (start % 60 < 10 ? "0" : "") + std::to_string(start % 60) + "Z";
    const CtlRun r = Ctl(With({"export", "--from", from, "--duration", "20s", "-o", clip}));
    exitThree += r.status == 3;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("no audio"), std::string::npos) << r.err;
    const std::vector<int16_t> got = FfmpegDecode(clip, 1, clip);
    ASSERT_EQ(got.size(), 20u * kRate);
    // From where its own minute's stamp puts the start, the recorded samples one after another.
    const int k = start / 60;
    const int64_t first = int64_t{k} * kMinuteSamples +
                          (int64_t{start} * platform::kUnitsPerSecond - (60 * k * platform::kUnitsPerSecond + k * kMs)) *
                              kRate / platform::kUnitsPerSecond;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + first)) << "not the recorded samples";
  }
  RecordProperty("exports", exports);
  RecordProperty("exit_three", exitThree);
}

}  // namespace
}  // namespace ctltest

namespace ctltest {
namespace {

// The programs beside a voice file cut short: velmora2ctl refuses --timecall with the viewer's
// warning, velmora2-web says it in its journal when it starts.
TEST_F(CtlArchive, AShortVoiceFileIsToldAndTimecallExportsAreRefused) {
  const std::string programs = dir.Path() + "/programs";
  fs::create_directories(programs);
  for (const char* p : {"velmora2ctl", "velmora2-web"}) {
    fs::copy_file(std::string(VELMORA_ROOT_DIR) + "/" + p, programs + "/" + p);
  }
  const std::string voice = std::string(VELMORA_ROOT_DIR) + "/" + clip::kVoiceFileName;
  fs::copy_file(voice, programs + "/" + clip::kVoiceFileName);
  fs::resize_file(programs + "/" + clip::kVoiceFileName, 4'000'000);
  const std::string clip = dir.Path() + "/short-voice.wav";
  const std::string err = dir.Path() + "/short-voice.err";
  const std::string command = Quote(programs + "/velmora2ctl") + " --archive " + Quote(root) +
                              " export --from 2026-12-17T10:03:30Z --duration 1m --timecall -o " +
                              Quote(clip) + " 2> " + Quote(err);
  const int rc = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 2) << ReadBytes(err);
  EXPECT_NE(ReadBytes(err).find("is 4,000,000 bytes long instead of 10,522,260 bytes: timecalls will be "
                                "incomplete"), std::string::npos) << ReadBytes(err);
  EXPECT_FALSE(fs::exists(clip));
  // Without --timecall the voice is not needed, and nothing is said.
  const std::string plain = Quote(programs + "/velmora2ctl") + " --archive " + Quote(root) +
                            " export --from 2026-12-17T10:03:30Z --duration 1s -o " + Quote(clip) +
                            " 2> " + Quote(err);
  EXPECT_EQ(std::system(plain.c_str()), 0) << ReadBytes(err);

  const std::string web = Quote(programs + "/velmora2-web") + " --archive " + Quote(root) +
                          " --listen 127.0.0.1:0 2> " + Quote(err) + " & pid=$!; sleep 1; kill $pid; wait $pid";
  // The server is stopped by the signal; its exit status says nothing here.
  const int stopped = std::system(("bash -c " + Quote(web)).c_str());
  static_cast<void>(stopped);
  EXPECT_NE(ReadBytes(err).find("timecalls will be incomplete"), std::string::npos) << ReadBytes(err);
}

}  // namespace
}  // namespace ctltest

namespace ctltest {
namespace {

// The wall clock set back while recording: minutes 5 and 6 stamped 10:06:30 and 10:07:30, over
// minutes 3 and 4 (10:06, 10:07). A time in both is refused with the two places named.
TEST_F(CtlArchive, ATimeTheClockPassedTwiceIsRefusedNamingBothStretches) {
  ASSERT_TRUE(platform::SetCreationTime(testsupport::MinuteFile(root, 5), Utc(390)));
  ASSERT_TRUE(platform::SetCreationTime(testsupport::MinuteFile(root, 6), Utc(450)));
  const std::string clip = dir.Path() + "/twice.wav";
  const CtlRun r = Ctl(With({"export", "--from", "2026-12-17 10:07:00", "--duration", "10s", "-o", clip}));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("2026-12-17 10:07:00.0 was recorded twice"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("minutes 3 to 4 (2026-12-17 10:06:00.0 to 2026-12-17 10:08:00.0)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("minutes 5 to 6 (2026-12-17 10:06:30.0 to 2026-12-17 10:08:30.0)"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(clip));
  // Before the overlap the time is plain.
  EXPECT_EQ(Ctl(With({"export", "--from", "2026-12-17 10:04:30", "--duration", "10s", "-o", clip})).status, 0);
}

}  // namespace
}  // namespace ctltest
