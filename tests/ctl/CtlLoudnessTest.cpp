// Loudness as the recorder measures it: reference programme through ALSA's file plugin into
// the real Velcap2, its loudness files, and velmora2ctl loudness over them, every figure against
// FFmpeg's ebur128 filter on the samples that went in; minutes without a valid loudness file are
// measured again from their audio.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "archive/ArchiveLayout.h"
#include "archive/Loudness.h"
#include "platform/FileStamp.h"
#include "tests/ctl/CtlTestSupport.h"
#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/support/FfmpegLoudness.h"

namespace {

using namespace testsupport;
using ctltest::Utc;
namespace fs = std::filesystem;

constexpr size_t kMinute = archive::kSamplesPerMinute;
constexpr int kMinutes = 4;

// Four minutes of reference programme: tone at -23 dBFS, tone at -33 dBFS, pink noise with a
// quiet and a loud part, and a programme of tone bursts and noise; then a few seconds that
// begin the fifth minute, so the fourth is completed.
std::vector<int16_t> Programme() {
  std::vector<int16_t> s;
  AppendSine(s, 60, -23.0);
  AppendSine(s, 60, -33.0);
  AppendPinkNoise(s, 25, -34.0, 5);
  AppendPinkNoise(s, 35, -16.0, 6);
  for (int i = 0; i < 6; ++i) {
    AppendSine(s, 4, -20.0, 500.0 + 200 * i);
    AppendPinkNoise(s, 6, -28.0, 40 + i);
  }
  AppendPinkNoise(s, 5, -25.0, 7);
  return s;
}

std::vector<int16_t> Slice(const std::vector<int16_t>& s, size_t firstMinute, size_t minutes) {
  return std::vector<int16_t>(s.begin() + static_cast<long>(firstMinute * kMinute),
                              s.begin() + static_cast<long>((firstMinute + minutes) * kMinute));
}

// The first number after "key": in the JSON text.
double JsonNumber(const std::string& json, const std::string& key, size_t from = 0) {
  const size_t at = json.find("\"" + key + "\":", from);
  if (at == std::string::npos) return NAN;
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

class CtlLoudness : public ::testing::Test {
 protected:
  void SetUp() override {
    root.Install("Velcap2");
    programme = Programme();
    CapturePipe pipe(root.Scratch("capture.fifo"));
    root.UseCapture(pipe.Path());
    const std::string log = root.Scratch("recorder.txt");
    const pid_t recorder = root.Launch("Velcap2", {}, log);
    ASSERT_GT(recorder, 0);
    std::thread feeder([&] { pipe.Write(programme.data(), programme.size()); });
    feeder.join();
    ASSERT_TRUE(WaitFor([&] { return root.StoredPosition() == uint32_t{kMinutes}; },
                        std::chrono::seconds(60)))
        << ReadBytes(log);
    ASSERT_EQ(StopAndEndTheStream(recorder, pipe, log), 0) << ReadBytes(log);
    // The file plugin delivers a minute in moments; the minutes are stamped as if recorded at
    // real time, one after the other from 10:00 UTC.
    for (int m = 0; m < kMinutes; ++m) {
      ASSERT_TRUE(platform::SetCreationTime(MinuteFile(m, "wma"), Utc(60 * m)));
    }
  }

  std::string MinuteFile(int m, const char* extension) const {
    return root.Minute(0, 0, m, (std::string(".") + extension).c_str());
  }

  ctltest::CtlRun Ctl(const std::vector<std::string>& args) {
    ctltest::CtlRun r;
    r.out = root.Scratch("ctl.out");
    std::string command = "TZ=UTC " + ctltest::Quote(std::string(VELMORA_ROOT_DIR) + "/velmora2ctl") +
                          " --archive " + ctltest::Quote(root.Root());
    for (const std::string& a : args) command += " " + ctltest::Quote(a);
    command += " > " + ctltest::Quote(r.out) + " 2> " + ctltest::Quote(root.Scratch("ctl.err"));
    const int rc = std::system(command.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.err = ReadBytes(root.Scratch("ctl.err"));
    return r;
  }

  ProgramRoot root;
  std::vector<int16_t> programme;
};

TEST_F(CtlLoudness, EachRecordedMinutesStoredFiguresAgreeWithFfmpegOnTheSamplesThatWentIn) {
  for (int m = 0; m < kMinutes; ++m) {
    SCOPED_TRACE("minute " + std::to_string(m));
    archive::LoudnessFileState state;
    const auto stored = archive::ReadLoudnessFile(MinuteFile(m, "lum"), &state);
    ASSERT_TRUE(stored.has_value()) << archive::LoudnessFileStateName(state);
    EXPECT_EQ(stored->continues, m > 0) << "the measurement runs on across minutes";
    const FfmpegLoudness theirs = MeasureWithFfmpeg(Slice(programme, m, 1), root.Scratch("m.raw"));
    ASSERT_TRUE(theirs.ok) << theirs.output;
    ASSERT_TRUE(stored->figures.integrated.has_value());
    EXPECT_NEAR(*stored->figures.integrated, theirs.integrated, 0.1);
    EXPECT_NEAR(stored->figures.range, theirs.range, 0.5);
    EXPECT_NEAR(*stored->figures.truePeak, theirs.truePeak, 0.3);
  }
  // The known loudness of the two tones (dual mono: a stereo programme's figure).
  EXPECT_NEAR(*archive::ReadLoudnessFile(MinuteFile(0, "lum"))->figures.integrated, -23.0, 0.1);
  EXPECT_NEAR(*archive::ReadLoudnessFile(MinuteFile(1, "lum"))->figures.integrated, -33.0, 0.1);
  EXPECT_FALSE(fs::exists(MinuteFile(kMinutes, "wma"))) << "the unfinished minute is deleted";
}

TEST_F(CtlLoudness, AStretchOfSeveralMinutesIsTheMeasurementOfItsJoinedAudio) {
  const std::string from = "2026-12-17T10:01:00Z", to = "2026-12-17T10:04:00Z";
  const ctltest::CtlRun run = Ctl({"loudness", "--from", from, "--to", to, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string json = ReadBytes(run.out);
  const FfmpegLoudness theirs = MeasureWithFfmpeg(Slice(programme, 1, 3), root.Scratch("j.raw"));
  ASSERT_TRUE(theirs.ok) << theirs.output;
  EXPECT_NEAR(JsonNumber(json, "integratedLufs"), theirs.integrated, 0.1) << json;
  EXPECT_NEAR(JsonNumber(json, "rangeLu"), theirs.range, 0.5) << json;
  EXPECT_NEAR(JsonNumber(json, "truePeakDbtp"), theirs.truePeak, 0.3) << json;
  EXPECT_EQ(JsonNumber(json, "minutes"), 3) << json;
  EXPECT_EQ(JsonNumber(json, "measuredAgain"), 0) << json;

  // Our own measurement of the joined samples from a fresh meter: the stored data gives it.
  archive::LoudnessMeter meter;
  archive::LoudnessGate gate;
  const std::vector<int16_t> joined = Slice(programme, 1, 3);
  for (size_t t = 0; t < joined.size() / archive::kSamplesPerTenth; ++t) {
    gate.Add(meter.TakeTenth(joined.data() + t * archive::kSamplesPerTenth), t);
  }
  EXPECT_NEAR(JsonNumber(json, "integratedLufs"), *gate.Figures().integrated, 0.006) << json;

  // Minute by minute: one row each, each the minute's own figure.
  const ctltest::CtlRun rows =
      Ctl({"loudness", "--from", from, "--to", to, "--per", "minute", "--json"});
  ASSERT_EQ(rows.status, 0) << rows.err;
  const std::string rowsJson = ReadBytes(rows.out);
  size_t at = rowsJson.find("\"minuteRows\"");
  ASSERT_NE(at, std::string::npos) << rowsJson;
  for (int m = 1; m < 4; ++m) {
    at = rowsJson.find("\"integratedLufs\":", at + 1);
    const auto stored = archive::ReadLoudnessFile(MinuteFile(m, "lum"));
    EXPECT_NEAR(JsonNumber(rowsJson, "integratedLufs", at), *stored->figures.integrated, 0.006)
        << rowsJson;
  }
  // An export of the same stretch prints the same figure.
  const std::string clipFile = root.Scratch("clip.wav");
  const ctltest::CtlRun exported =
      Ctl({"export", "--from", from, "--to", to, "-o", clipFile, "--loudness"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string said = ReadBytes(exported.out);
  const std::string lead = "loudness of the clip: ";
  ASSERT_EQ(said.rfind(lead, 0), 0u) << said;
  EXPECT_NEAR(std::strtod(said.c_str() + lead.size(), nullptr), JsonNumber(json, "integratedLufs"),
              0.051)
      << said;

  const ctltest::CtlRun text = Ctl({"loudness", "--from", from, "--to", to, "--per", "hour"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(ReadBytes(text.out).find("LUFS"), std::string::npos) << ReadBytes(text.out);
}

TEST_F(CtlLoudness, AMinuteWithoutAValidLoudnessFileIsMeasuredAgainFromItsAudio) {
  fs::remove(MinuteFile(2, "lum"));
  std::filesystem::resize_file(MinuteFile(3, "lum"), 1000);
  const ctltest::CtlRun run = Ctl({"loudness", "--from", "2026-12-17T10:02:00Z", "--to",
                                   "2026-12-17T10:04:00Z", "--per", "minute", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string json = ReadBytes(run.out);
  EXPECT_EQ(JsonNumber(json, "measuredAgain"), 2) << json;
  // The figure is that of the minutes' audio as the archive holds it (decoded from WMA), never
  // a stale or made-up one.
  std::vector<int16_t> decoded = DecodeMinute(root.Root(), 2);
  decoded.resize(kMinute, 0);
  std::vector<int16_t> third = DecodeMinute(root.Root(), 3);
  third.resize(kMinute, 0);
  decoded.insert(decoded.end(), third.begin(), third.end());
  const FfmpegLoudness theirs = MeasureWithFfmpeg(decoded, root.Scratch("d.raw"));
  ASSERT_TRUE(theirs.ok) << theirs.output;
  EXPECT_NEAR(JsonNumber(json, "integratedLufs"), theirs.integrated, 0.1) << json;
  EXPECT_NEAR(JsonNumber(json, "rangeLu"), theirs.range, 0.5) << json;
  EXPECT_NEAR(JsonNumber(json, "truePeakDbtp"), theirs.truePeak, 0.3) << json;
  // And close to what was recorded: the codec at 32 kbit/s changes loudness little.
  const FfmpegLoudness original = MeasureWithFfmpeg(Slice(programme, 2, 2), root.Scratch("o.raw"));
  EXPECT_NEAR(JsonNumber(json, "integratedLufs"), original.integrated, 0.5) << json;
}

TEST_F(CtlLoudness, TheDaysReportHasAnHourByHourTable) {
  const ctltest::CtlRun run = Ctl({"loudness", "--report", "2026-12-17"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string text = ReadBytes(run.out);
  EXPECT_NE(text.find("Loudness report, logger 1, 2026-12-17"), std::string::npos) << text;
  const size_t nine = text.find("\n09:00 ");
  ASSERT_NE(nine, std::string::npos) << text;
  EXPECT_NE(text.substr(nine, text.find('\n', nine + 1) - nine).find("not recorded"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("10:00  "), std::string::npos) << text;
  EXPECT_NE(text.find("4 min"), std::string::npos) << text;
  EXPECT_NE(text.find("\nday "), std::string::npos) << text;

  const struct {
    std::vector<std::string> args;
    int status;
  } refused[] = {
      {{"loudness", "--report", "2026-12-17", "--from", "10:00"}, 2},
      {{"loudness", "--report", "17.12.2026"}, 2},
      {{"loudness", "--from", "2026-12-17T10:00:00Z"}, 2},
      {{"loudness", "--from", "2026-12-17T10:00:00Z", "--to", "2026-12-17T11:00:00Z", "--per",
        "day"},
       2},
      {{"loudness", "--logger", "2", "--report", "2026-12-17"}, 1},
      {{"loudness", "--logger", "x", "--report", "2026-12-17"}, 2},
      {{"loudness", "--report", "2026-12-16"}, 1},
  };
  for (const auto& r : refused) {
    const ctltest::CtlRun bad = Ctl(r.args);
    EXPECT_EQ(bad.status, r.status) << r.args.back() << ": " << bad.err;
    EXPECT_NE(bad.err.find("velmora2ctl: "), std::string::npos) << bad.err;
  }
}

}  // namespace
