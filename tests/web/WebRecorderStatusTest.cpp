// /api/status's "recorder" as an install sees it: the programs in one directory, the archive in
// another, the real recorder running on that archive as the service (without a sound card).
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "platform/ServiceControl.h"
#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/web/WebFixture.h"

namespace webtest {
namespace {

namespace svc = platform::service;

// /api/status's "recorder" field, or what stood in its way.
std::string RecorderField(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(20, 0);
  auto r = c.Get("/api/status");
  if (!r || r->status != 200) return std::string("(no answer)");
  const std::string key = "\"recorder\":\"";
  const size_t at = r->body.find(key);
  if (at == std::string::npos) return "(no recorder field) " + r->body;
  return r->body.substr(at + key.size(), r->body.find('"', at + key.size()) - at - key.size());
}

TEST(WebRecorderStatus, TheRecorderRunningAsTheServiceOnTheArchiveIsRunning) {
  testsupport::ProgramRoot root;
  WebProcess server;
  ASSERT_TRUE(server.Start({"--archive", root.Root(), "--listen", "127.0.0.1:0"})) << server.Journal();
  const auto recorder = [&] { return RecorderField(server.Port()); };
  EXPECT_EQ(recorder(), "stopped") << "velmora2-web lies beside Velcap2: the service is known";

  const std::string journal = root.Scratch("recorder.err");
  const pid_t service = root.LaunchBuilt("Velcap2", {"VELMORA2_SERVICE=1"}, journal);
  ASSERT_GT(service, 0);
  EXPECT_TRUE(testsupport::WaitFor([&] { return recorder() == "running"; }))
      << recorder() << "; " << testsupport::ReadBytes(journal);

  svc::SERVICE_STATUS status;
  ASSERT_TRUE(svc::ControlService(root.Root(), svc::kRecorderServiceName, svc::SERVICE_CONTROL_STOP,
                                  &status));
  EXPECT_EQ(testsupport::WaitExit(service), 0);
  EXPECT_EQ(recorder(), "stopped");
}

// A recorder started as a plain program answers no service socket, but holds the archive's
// lock: it runs, as velmora2ctl status and the viewer's lamp say too.
TEST(WebRecorderStatus, TheRecorderRunningAsAPlainProgramIsRunning) {
  testsupport::ProgramRoot root;
  root.Install("Velcap2");
  WebProcess server;
  ASSERT_TRUE(server.Start({"--archive", root.Root(), "--listen", "127.0.0.1:0"})) << server.Journal();
  EXPECT_EQ(RecorderField(server.Port()), "stopped");
  const pid_t recorder = root.Launch("Velcap2", {}, root.Scratch("recorder.err"));
  ASSERT_GT(recorder, 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return root.LockHolder() == recorder; }))
      << "the recorder never took the archive's lock";
  EXPECT_EQ(RecorderField(server.Port()), "running");
  kill(recorder, SIGTERM);
  EXPECT_EQ(testsupport::WaitExit(recorder), 0);
  EXPECT_EQ(RecorderField(server.Port()), "stopped");
}

}  // namespace
}  // namespace webtest
