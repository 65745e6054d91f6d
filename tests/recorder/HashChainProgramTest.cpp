// The hash chain as the real recorder keeps it: Velcap2 records from ALSA's file plugin into a
// temporary archive, velmora2ctl verify checks it as a program. A crash (SIGKILL, from a
// preloaded library) at every step of an append leaves a chain that verifies after the restart;
// the ring's second lap replaces lines without breaking the chain.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/ChainSignature.h"
#include "archive/EventLog.h"
#include "archive/HashChain.h"
#include "archive/LegalHolds.h"
#include "platform/FileStamp.h"
#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/recorder/RecorderTestSupport.h"

namespace {

using namespace testsupport;

struct CtlRun {
  int status = -1;
  std::string out;
};

class HashChainProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  // A new archive (and home) for the next case.
  void Fresh() {
    owned = std::make_unique<ProgramRoot>();
    owned->Install("Velcap2");
  }

  // Records `seconds` of audio and waits until the position has moved `minutes` on; stopped with
  // SIGTERM afterwards. The journal's text.
  std::string Record(size_t seconds, uint32_t minutes, const std::vector<std::string>& env = {}) {
    const uint32_t start = owned->StoredPosition().value_or(0);
    CapturePipe pipe(owned->Scratch("capture" + std::to_string(++runs) + ".fifo"));
    owned->UseCapture(pipe.Path());
    const std::string log = owned->Scratch("journal" + std::to_string(runs) + ".txt");
    const pid_t recorder = owned->Launch("Velcap2", env, log);
    EXPECT_GT(recorder, 0);
    const std::vector<int16_t> audio = TestSignal(seconds, seconds * runs);
    std::thread feeder([&] { pipe.Write(audio.data(), audio.size()); });
    const uint32_t ring = archive::kRingMinutes;
    EXPECT_TRUE(WaitFor([&] {
      return (owned->StoredPosition().value_or(0) + ring - start) % ring >= minutes;
    })) << ReadBytes(log);
    EXPECT_EQ(StopAndEndTheStream(recorder, pipe, log), 0) << ReadBytes(log);
    feeder.join();
    return ReadBytes(log);
  }

  // Records with the crash library preloaded until it kills the recorder: true when it died of
  // SIGKILL. The journal in *journal.
  bool RecordUntilKilled(const std::string& plan, std::string* journal) {
    CapturePipe pipe(owned->Scratch("capture" + std::to_string(++runs) + ".fifo"));
    owned->UseCapture(pipe.Path());
    const std::string log = owned->Scratch("journal" + std::to_string(runs) + ".txt");
    const pid_t recorder =
        owned->Launch("Velcap2",
                    {std::string("LD_PRELOAD=") + VELMORA_CHAIN_CRASH_SHIM,
                     "VELMORA_CHAIN_CRASH=" + plan},
                    log);
    if (recorder <= 0) return false;
    const std::vector<int16_t> audio = TestSignal(240);
    std::thread feeder([&] { pipe.Write(audio.data(), audio.size()); });
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(recorder, &status, WNOHANG) == recorder; },
                               std::chrono::seconds(60));
    pipe.Close();
    feeder.join();
    *journal = ReadBytes(log);
    if (!ended) {
      kill(recorder, SIGKILL);
      waitpid(recorder, nullptr, 0);
      return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  CtlRun Verify(const std::vector<std::string>& extra = {}) {
    CtlRun r;
    const std::string out = owned->Scratch("verify" + std::to_string(++runs) + ".txt");
    std::string command = std::string(VELMORA_ROOT_DIR) + "/velmora2ctl verify --archive '" +
                          owned->Root() + "'";
    for (const std::string& e : extra) command += " '" + e + "'";
    command += " > '" + out + "' 2>&1";
    const int rc = std::system(command.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = ReadBytes(out);
    return r;
  }

  std::vector<archive::ChainLine> MinuteLines() const {
    std::vector<archive::ChainLine> lines;
    for (const auto& e : archive::ReadChain(owned->Root(), 1).entries) {
      if (e.line && e.line->kind == archive::ChainLineKind::kMinute) lines.push_back(*e.line);
    }
    return lines;
  }

  std::unique_ptr<ProgramRoot> owned;
  int runs = 0;
};

TEST_F(HashChainProgramTest, EachCompletedMinuteIsChainedAndVerifies) {
  Record(150, 2);
  const std::vector<archive::ChainLine> lines = MinuteLines();
  ASSERT_EQ(lines.size(), 2u);
  for (uint32_t m = 0; m < 2; ++m) {
    EXPECT_EQ(lines[m].minuteIndex, m);
    EXPECT_EQ(lines[m].replaces, 0u);
    EXPECT_EQ(lines[m].audio, archive::Sha256OfFile(owned->Minute(0, 0, m, ".wma")).value());
    EXPECT_EQ(lines[m].peaks, archive::Sha256OfFile(owned->Minute(0, 0, m, ".pkm")).value());
    EXPECT_EQ(lines[m].loudness, archive::Sha256OfFile(owned->Minute(0, 0, m, ".lum")).value());
  }
  const CtlRun v = Verify();
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_NE(v.out.find("2 of 2 minutes whole"), std::string::npos) << v.out;
}

// The ring's end: from its last minute into its first, then a second lap over the same minutes,
// whose lines replace the first lap's.
TEST_F(HashChainProgramTest, TheRingsSecondLapReplacesLinesAndTheChainStaysWhole) {
  const uint32_t last = archive::kRingMinutes - 1;
  ASSERT_TRUE(archive::PublishPosition(owned->Root(), 1, last));
  Record(150, 2);
  // The ring comes round: the first minute's file is older than the last's, as a lap ago, and
  // the position names the last minute again.
  const archive::MinutePosition end = archive::DecodeMinuteIndex(last);
  const std::string lastFile = owned->Minute(end.daySlot, end.hour, end.minute, ".wma");
  ASSERT_TRUE(platform::SetCreationTime(owned->Minute(0, 0, 0, ".wma"),
                                        *platform::ReadCreationTime(lastFile) -
                                            86'400LL * platform::kUnitsPerSecond));
  ASSERT_TRUE(archive::PublishPosition(owned->Root(), 1, last));
  Record(150, 2);
  const std::vector<archive::ChainLine> lines = MinuteLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].minuteIndex, archive::kRingMinutes - 1);
  EXPECT_EQ(lines[1].minuteIndex, 0u);
  EXPECT_EQ(lines[2].minuteIndex, archive::kRingMinutes - 1);
  EXPECT_EQ(lines[2].replaces, lines[0].sequence);
  EXPECT_EQ(lines[3].replaces, lines[1].sequence);
  EXPECT_NE(lines[2].audio, lines[0].audio) << "another lap, other audio";
  const CtlRun v = Verify();
  EXPECT_EQ(v.status, 0) << v.out;
}

// A crash at each step of an append: after the restart the chain holds every completed
// minute, a torn line is cut off and recorded as a repair (and said), and it verifies.
TEST_F(HashChainProgramTest, ACrashAtEveryStepOfAnAppendLeavesAChainThatVerifies) {
#ifdef VELMORA_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer runtime must come first; no library can be preloaded before it";
#endif
  struct Case {
    const char* step;
    const char* journalSays;  // at the restart
  };
  const Case cases[] = {
      {"before-write", ""},
      {"torn", "ended in a torn line"},
      {"before-sync", ""},
      {"after-sync", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Fresh();
    std::string crashed;
    ASSERT_TRUE(RecordUntilKilled(std::string(c.step) + ":2", &crashed)) << crashed;
    const std::string restart = Record(70, 1);
    if (*c.journalSays) EXPECT_NE(restart.find(c.journalSays), std::string::npos) << restart;
    const CtlRun v = Verify();
    EXPECT_EQ(v.status, 0) << v.out << restart;
    // Every minute up to the one the restart recorded is chained: the minutes completed before
    // the crash whose lines were lost are chained at the restart (when the crash came after the
    // position moved on), or recorded again, their new lines replacing the old (when it came
    // before; verify checks the replacements).
    const std::vector<archive::ChainLine> lines = MinuteLines();
    ASSERT_GE(lines.size(), 2u) << v.out;
    uint32_t next = 0;
    for (const archive::ChainLine& l : lines) {
      EXPECT_LE(l.minuteIndex, next) << v.out;
      if (l.minuteIndex == next) ++next;
    }
    if (std::string(c.step) == "torn") {
      EXPECT_NE(v.out.find("a torn line"), std::string::npos) << v.out;
    }
  }
}

// A minute completed and synced whose line never reached the chain (the recorder died after
// the position moved on): chained at the next start, and said.
TEST_F(HashChainProgramTest, AMinuteLeftUnchainedByACrashIsChainedAtTheNextStart) {
  Record(150, 2);
  const archive::ChainRead read = archive::ReadChain(owned->Root(), 1);
  ASSERT_EQ(read.entries.size(), 2u);
  std::filesystem::resize_file(archive::ChainPath(owned->Root(), 1).text, read.entries[1].offset);
  const std::string restart = Record(70, 1);
  EXPECT_NE(restart.find("lacked 1 minute completed before the recorder stopped"),
            std::string::npos)
      << restart;
  const std::vector<archive::ChainLine> lines = MinuteLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].minuteIndex, 1u);
  const CtlRun v = Verify();
  EXPECT_EQ(v.status, 0) << v.out;
}

}  // namespace

namespace {

using namespace testsupport;

// With signing_key the recorder signs the chain's head when it stops; a key that others may
// read is refused, said in the journal, and the recording and its chain go on unsigned.
TEST(HashChainSigningTest, TheRecorderSignsAtItsStopAndRefusesAKeyOthersMayRead) {
  ProgramRoot root;
  root.Install("Velcap2");
  std::string problem;
  const std::string keyFile = root.Scratch("station.key");
  ASSERT_TRUE(archive::GenerateSigningKey(keyFile, &problem)) << problem;
  const std::string config = root.Scratch("velmora2.conf");
  std::ofstream(config) << "signing_key = " << keyFile << "\n";
  for (const bool readableByOthers : {false, true}) {
    SCOPED_TRACE(readableByOthers ? "mode 0644" : "mode 0600");
    chmod(keyFile.c_str(), readableByOthers ? 0644 : 0600);
    std::filesystem::remove(archive::SignaturesPath(root.Root(), 1).text);
    const uint32_t start = root.StoredPosition().value_or(0);
    CapturePipe pipe(root.Scratch(std::string("capture") + (readableByOthers ? "2" : "1")));
    root.UseCapture(pipe.Path());
    const std::string log = root.Scratch(readableByOthers ? "journal2.txt" : "journal1.txt");
    const pid_t recorder = root.Launch("Velcap2", {}, log, {"--config", config});
    ASSERT_GT(recorder, 0);
    const std::vector<int16_t> audio = TestSignal(70, readableByOthers ? 100 : 0);
    std::thread feeder([&] { pipe.Write(audio.data(), audio.size()); });
    EXPECT_TRUE(WaitFor([&] { return root.StoredPosition().value_or(0) == start + 1; }));
    EXPECT_EQ(StopAndEndTheStream(recorder, pipe, log), 0) << ReadBytes(log);
    feeder.join();
    const archive::SignaturesRead signatures = archive::ReadSignatures(root.Root(), 1);
    if (readableByOthers) {
      EXPECT_NE(ReadBytes(log).find("may be read by others (mode 0644)"), std::string::npos)
          << ReadBytes(log);
      EXPECT_TRUE(signatures.lines.empty());
    } else {
      ASSERT_EQ(signatures.lines.size(), 1u) << ReadBytes(log);
      ASSERT_TRUE(signatures.lines[0]);
      EXPECT_EQ(signatures.lines[0]->reason, "stop");
      EXPECT_EQ(signatures.lines[0]->sequence, 1u);
    }
  }
  EXPECT_EQ(archive::ReadChain(root.Root(), 1).entries.size(), 2u) << "both runs chained";
}

}  // namespace

namespace {

using namespace testsupport;

std::string RunProgram(const std::string& command, int* status) {
  const std::string out = command + " 2>&1";
  std::string text;
  FILE* pipe = popen(out.c_str(), "r");
  char block[4096];
  for (size_t n; pipe && (n = fread(block, 1, sizeof block, pipe)) > 0;) text.append(block, n);
  const int rc = pipe ? pclose(pipe) : -1;
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return text;
}

// A legal hold taken on a minute two minutes before the ring records over it keeps it whole,
// and the stretch, gone from the ring, is exported from the hold by its time.
TEST_F(HashChainProgramTest, AHoldTakenTwoMinutesBeforeTheRingOverwritesAMinuteKeepsItWhole) {
  Record(150, 2);  // minutes 0 and 1
  const std::string minute0 = owned->Minute(0, 0, 0, ".wma");
  const std::string original = ReadBytes(minute0);
  // The file plugin hands the recorder a minute in milliseconds: the two minutes are given the
  // stamps of a recording two days ago, a minute apart.
  const platform::FILETIME stamp =
      platform::GetSystemTimeAsFileTime() - 2 * 86'400 * platform::kUnitsPerSecond;
  ASSERT_TRUE(platform::SetCreationTime(minute0, stamp));
  ASSERT_TRUE(platform::SetCreationTime(owned->Minute(0, 0, 1, ".wma"),
                                        stamp + 60 * platform::kUnitsPerSecond));
  // The recorder goes on two minutes before the ring's end: minute 0 is recorded over in the
  // third minute from now.
  ASSERT_TRUE(archive::PublishPosition(owned->Root(), 1, archive::kRingMinutes - 2));
  const std::string ctl = std::string(VELMORA_ROOT_DIR) + "/velmora2ctl --archive '" +
                          owned->Root() + "' ";
  const std::string from = archive::FormatUtcIso(stamp);
  const std::string to = archive::FormatUtcIso(stamp + 59 * platform::kUnitsPerSecond);
  int status = 0;
  std::string out = RunProgram(ctl + "hold --from " + from + " --to " + to + " --reason 'complaint 17'",
                        &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("1 minutes of logger 1"), std::string::npos) << out;

  Record(200, 3);  // 60,478, 60,479 and 0 again
  ASSERT_NE(ReadBytes(minute0), original) << "the ring recorded over minute 0";

  out = RunProgram(ctl + "holds", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("1 minutes  whole"), std::string::npos) << out;
  EXPECT_NE(out.find("complaint 17"), std::string::npos) << out;
  const std::vector<archive::LegalHold> holds = archive::ReadHolds(owned->Root(), 1);
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(ReadBytes(holds[0].root + "/logger1/0/0/0.wma"), original) << "the held copy is whole";
  EXPECT_EQ(*platform::ReadCreationTime(holds[0].root + "/logger1/0/0/0.wma"), stamp);

  // Found by its time, as ring audio is.
  const std::string clip = owned->Scratch("held.wav");
  out = RunProgram(ctl + "export --from " + from + " --duration 30s -o '" + clip + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("kept by the legal hold " + holds[0].id), std::string::npos) << out;
  EXPECT_EQ(std::filesystem::file_size(clip), 44u + 30u * 88'200u);

  // The hold and its release are in the chain and in the audit trail.
  out = RunProgram(ctl + "release --id " + holds[0].id, &status);
  EXPECT_EQ(status, 0) << out;
  out = RunProgram(ctl + "holds", &status);
  EXPECT_EQ(status, 1) << out;
  size_t holdLines = 0;
  for (const auto& e : archive::ReadChain(owned->Root(), 1).entries) {
    holdLines += e.line && (e.line->kind == archive::ChainLineKind::kHold ||
                            e.line->kind == archive::ChainLineKind::kRelease);
  }
  EXPECT_EQ(holdLines, 2u);
  out = RunProgram(ctl + "audit", &status);
  EXPECT_NE(out.find("hold "), std::string::npos) << out;
  EXPECT_NE(out.find("release"), std::string::npos) << out;
}

}  // namespace
