// GET /metrics and GET /healthz of velmora2-web over an archive the real recorder writes: the
// figures after known events (dead air still on, a lost input, minutes the disk did not take),
// /healthz while the logger records and once it does not, the exposition checked by Debian's
// promtool, and the alert rules of doc/monitoring.md checked by it too.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "archive/EventLog.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/recorder/RecorderTestSupport.h"
#include "tests/support/CapturePipe.h"
#include "tests/web/WebFixture.h"

namespace webtest {
namespace {

namespace svc = platform::service;

struct Answer {
  int status = 0;
  std::string body, type;
};

Answer Get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(20, 0);
  Answer a;
  if (auto r = c.Get(path)) {
    a.status = r->status;
    a.body = r->body;
    a.type = r->get_header_value("Content-Type");
  }
  return a;
}

// The value of the sample whose line starts with `series` ("name{labels}"), or NAN.
double Sample(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return NAN;
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

// promtool's verdict on a text given on its standard input, or on a file: its exit status and
// what it said.
std::pair<int, std::string> Promtool(const std::vector<std::string>& args, const std::string& input,
                                     const std::string& scratch) {
  std::ofstream(scratch + ".in") << input;
  std::string command = "promtool";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " < '" + scratch + ".in' > '" + scratch + ".out' 2>&1";
  const int rc = std::system(command.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testsupport::ReadBytes(scratch + ".out")};
}

const std::string kLabels = "archive=\"velmora2\",logger=\"1\",name=\"Logger 1\"";

TEST(WebMetrics, FiguresAfterKnownEventsAndHealthWhileRecordingAndAfter) {
  if (platform::FindProgram("promtool").empty()) GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
  testsupport::ProgramRoot root;
  testsupport::CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  const std::string journal = root.Scratch("recorder.err");
  const pid_t recorder = root.LaunchBuilt("Velcap2", {"VELMORA2_SERVICE=1"}, journal);
  ASSERT_GT(recorder, 0);
  WebProcess server;
  ASSERT_TRUE(server.Start({"--archive", root.Root(), "--listen", "127.0.0.1:0"})) << server.Journal();

  // Not yet a minute: the recorder runs, nothing is complete.
  ASSERT_TRUE(testsupport::WaitFor([&] { return Get(server.Port(), "/healthz").body.find("runs but") != std::string::npos; }))
      << Get(server.Port(), "/healthz").body << testsupport::ReadBytes(journal);
  EXPECT_EQ(Get(server.Port(), "/healthz").status, 503);

  // A minute and a second of programme: minute 0 completes, the logger records.
  const std::vector<int16_t> audio = testsupport::TestSignal(61);
  ASSERT_TRUE(pipe.Write(audio.data(), audio.size()));
  ASSERT_TRUE(testsupport::WaitFor([&] { return Get(server.Port(), "/healthz").status == 200; }))
      << Get(server.Port(), "/healthz").body << testsupport::ReadBytes(journal);
  EXPECT_EQ(Get(server.Port(), "/healthz").body, "ok: 1 logger records\n");

  // Known events: dead air since 10 s into minute 0 (still on), the input lost for 30 s, two
  // minutes the disk did not take.
  const platform::FILETIME now = platform::GetSystemTimeAsFileTime();
  const auto event = [&](archive::EventKind kind, platform::FILETIME at, uint32_t tenths) {
    archive::EventRecord r;
    r.utc = at - at % platform::kUnitsPerTenth;
    r.kind = kind;
    r.lengthTenths = tenths;
    ASSERT_TRUE(archive::AppendEvent(root.Root(), 1, r));
  };
  const platform::FILETIME second = platform::kUnitsPerSecond;
  event(archive::EventKind::kInputLost, now - 600 * second, 0);
  event(archive::EventKind::kInputBack, now - 570 * second, 0);
  event(archive::EventKind::kArchiveLost, now - 500 * second, 1200);
  event(archive::EventKind::kSilenceStart, now - 45 * second, 0);

  const Answer m = Get(server.Port(), "/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.type, "text/plain; version=0.0.4; charset=utf-8");
  const std::string& t = m.body;
  EXPECT_EQ(Sample(t, "velmora2_recorder_running{" + kLabels + "}"), 1) << t;
  EXPECT_EQ(Sample(t, "velmora2_recording{" + kLabels + "}"), 1) << t;
  EXPECT_LT(Sample(t, "velmora2_newest_minute_age_seconds{" + kLabels + "}"), 90) << t;
  EXPECT_NEAR(Sample(t, "velmora2_lost_seconds{" + kLabels + ",reason=\"input\"}"), 30, 0.2) << t;
  EXPECT_NEAR(Sample(t, "velmora2_lost_seconds{" + kLabels + ",reason=\"disk\"}"), 120, 0.01) << t;
  EXPECT_EQ(Sample(t, "velmora2_event_active{" + kLabels + ",kind=\"silence\"}"), 1) << t;
  EXPECT_NEAR(Sample(t, "velmora2_event_open_seconds{" + kLabels + ",kind=\"silence\"}"), 45, 5) << t;
  EXPECT_EQ(Sample(t, "velmora2_event_active{" + kLabels + ",kind=\"stuck\"}"), 0) << t;
  EXPECT_FALSE(std::isnan(Sample(t, "velmora2_short_term_loudness_lufs{" + kLabels + "}"))) << t;
  EXPECT_FALSE(std::isnan(Sample(t, "velmora2_true_peak_dbtp{" + kLabels + "}"))) << t;
  EXPECT_GT(Sample(t, "velmora2_archive_bytes{" + kLabels + "}"), 200'000) << t;
  EXPECT_GT(Sample(t, "velmora2_free_bytes{" + kLabels + "}"), 0) << t;
  EXPECT_GT(Sample(t, "velmora2_http_requests_total{code=\"2xx\"}"), 0) << t;
  EXPECT_EQ(Sample(t, "velmora2_export_slots_in_use"), 0) << t;
  // No copy runs for this logger: no copy figures at all, rather than zeros that say "up to date".
  EXPECT_EQ(t.find("velmora2_copy_pending_minutes{"), std::string::npos) << t;
  const auto [rc, said] = Promtool({"check", "metrics"}, t, root.Scratch("promtool"));
  EXPECT_EQ(rc, 0) << said << t;
  EXPECT_EQ(said, "") << "promtool's lint: " << said;

  // The recorder stopped: 503 and why, in one line.
  svc::SERVICE_STATUS status;
  ASSERT_TRUE(svc::ControlService(root.Root(), svc::kRecorderServiceName, svc::SERVICE_CONTROL_STOP,
                                  &status));
  pipe.Close();  // the device's next read ends with the stream
  EXPECT_EQ(testsupport::WaitExit(recorder), 0) << testsupport::ReadBytes(journal);
  ASSERT_TRUE(testsupport::WaitFor([&] { return Get(server.Port(), "/healthz").status == 503; }));
  const std::string down = Get(server.Port(), "/healthz").body;
  EXPECT_NE(down.find("logger 1 (Logger 1): not running; newest minute ended "), std::string::npos) << down;
  EXPECT_EQ(down.find('\n'), down.size() - 1) << "one line: " << down;
  EXPECT_EQ(Sample(Get(server.Port(), "/metrics").body, "velmora2_recorder_running{" + kLabels + "}"), 0);
}

TEST(WebMetrics, TheCopysFiguresComeFromItsStatusFile) {
  testsupport::ProgramRoot root;
  std::filesystem::create_directories(root.Root() + "/copy");
  std::ofstream(root.Root() + "/copy/logger1.status")
      << "pending 14\nbehind 1\nnewest_copied 0\ncopied 120\nfailures 7\n";
  WebProcess server;
  ASSERT_TRUE(server.Start({"--archive", root.Root(), "--listen", "127.0.0.1:0"})) << server.Journal();
  const std::string t = Get(server.Port(), "/metrics").body;
  EXPECT_EQ(Sample(t, "velmora2_copy_pending_minutes{" + kLabels + "}"), 14) << t;
  EXPECT_EQ(Sample(t, "velmora2_copy_behind{" + kLabels + "}"), 1) << t;
  EXPECT_EQ(Sample(t, "velmora2_copy_minutes_total{" + kLabels + "}"), 120) << t;
  EXPECT_EQ(Sample(t, "velmora2_copy_failures_total{" + kLabels + "}"), 7) << t;
  const Answer h = Get(server.Port(), "/healthz");
  EXPECT_EQ(h.status, 503);
  EXPECT_NE(h.body.find("not running; nothing recorded"), std::string::npos) << h.body;
}

TEST(WebMetrics, UnderTheSameAccessRulesAsTheApi) {
  testsupport::ProgramRoot root;
  const std::string token = root.Scratch("token");
  std::ofstream(token) << "s3cret-token-of-the-station\n";
  std::filesystem::permissions(token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  const std::string config = WriteConfig(root.Scratch(""), "web_token = " + token + "\n");
  WebProcess server;
  ASSERT_TRUE(server.Start({"--config", config, "--archive", root.Root(), "--listen", "127.0.0.1:0"}))
      << server.Journal();
  for (const char* path : {"/metrics", "/healthz"}) {
    httplib::Client c("127.0.0.1", server.Port());
    auto without = c.Get(path);
    ASSERT_TRUE(without) << path;
    EXPECT_EQ(without->status, 401) << path;
    EXPECT_EQ(without->get_header_value("Content-Type"), "application/json") << path;
    auto with = c.Get(path, {{"Authorization", "Bearer s3cret-token-of-the-station"}});
    ASSERT_TRUE(with) << path;
    EXPECT_NE(with->status, 401) << path;
  }
}

// The four alert rules of doc/monitoring.md, as a station copies them, are valid rules.
TEST(WebMetrics, TheDocumentsAlertRulesPassPromtool) {
  if (platform::FindProgram("promtool").empty()) GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
  const std::string doc = testsupport::ReadBytes(std::string(VELMORA_SOURCE_DIR) + "/doc/monitoring.md");
  const std::string marker = "```yaml\n# velmora2.rules.yml";
  const size_t at = doc.find(marker);
  ASSERT_NE(at, std::string::npos) << "doc/monitoring.md has no rules block";
  const size_t from = at + 8, to = doc.find("```", from);
  const std::string rules = doc.substr(from, to - from);
  testsupport::TemporaryDirectory dir;
  std::ofstream(dir.Path() + "/velmora2.rules.yml") << rules;
  const auto [rc, said] = Promtool({"check", "rules", dir.Path() + "/velmora2.rules.yml"}, "", dir.Path() + "/p");
  EXPECT_EQ(rc, 0) << said << rules;
  EXPECT_NE(said.find("SUCCESS: 4 rules found"), std::string::npos) << said;
}

}  // namespace
}  // namespace webtest
