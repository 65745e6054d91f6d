// /api/status's "recorder" as an install sees it: the programs in one directory, the archive in
// another, the real recorder running on that archive as the service (without a sound card).
#include <gtest/gtest.h>

#include <string>

#include "platform/ServiceControl.h"
#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/web/WebFixture.h"

namespace webtest {
namespace {

namespace svc = platform::service;

TEST(WebRecorderStatus, TheRecorderRunningAsTheServiceOnTheArchiveIsRunning) {
  testsupport::ProgramRoot root;
  WebProcess server;
  ASSERT_TRUE(server.Start({"--archive", root.Root(), "--listen", "127.0.0.1:0"})) << server.Journal();
  const auto recorder = [&] {
    httplib::Client c("127.0.0.1", server.Port());
    c.set_read_timeout(20, 0);
    auto r = c.Get("/api/status");
    if (!r || r->status != 200) return std::string("(no answer)");
    const std::string key = "\"recorder\":\"";
    const size_t at = r->body.find(key);
    if (at == std::string::npos) return "(no recorder field) " + r->body;
    return r->body.substr(at + key.size(), r->body.find('"', at + key.size()) - at - key.size());
  };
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

}  // namespace
}  // namespace webtest
