// The Recorder lamp is painted from the last answer of the service, asked off the GUI thread:
// a service that does not answer never holds up a paint, and the lamp follows the real service
// as it starts and stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <QTest>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "archive/ArchiveLayout.h"
#include "platform/ServiceControl.h"
#include "tests/platform/WaveInCaptureHome.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestApplication.h"
#include "tests/viewer/ui/CommandTestSupport.h"
#include "tests/viewer/ui/UiTestSupport.h"
#include "viewer/ui/Commands.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/ui/Buttons.h"

extern char** environ;

namespace viewer {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace svc = platform::service;

constexpr QRgb kRunning = qRgb(0, 255, 0);
constexpr QRgb kNotRunning = qRgb(255, 0, 0);

class RecorderLampTest : public ::testing::Test {
 protected:
  ViewerState state;
  InterfaceState& ui = state.ui;
  void SetUp() override {
    testsupport::TestApplication();
    ui.Reset();
    state.drawing = drawing.get();
    root = dir.Path() + "/root";
    fs::create_directories(root);
    state.root = root;
    owner = std::make_unique<QWidget>();
    owner->resize(200, 100);
  }
  void TearDown() override {
    owner.reset();
    if (service > 0) {
      kill(service, SIGKILL);
      waitpid(service, nullptr, 0);
    }
  }
  GenericButtonWindow* Lamp() {
    return CreateButtonWindow(state, owner.get(), ButtonClass::Recorder, "Recorder", kRecorderButtonId,
                              0, 0, 80, 30);
  }
  QRgb Centre(GenericButtonWindow* lamp) { return uitest::Pixel(uitest::Grab(*lamp), 40, 15); }
  // Paints and lets the GUI thread run until the lamp shows the colour (or 20 s have passed).
  bool Shows(GenericButtonWindow* lamp, QRgb colour) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (Centre(lamp) == colour) return true;
      QTest::qWait(50);
    }
    return Centre(lamp) == colour;
  }

  uitest::DrawingObjectsScope drawing;
  testsupport::TemporaryDirectory dir;
  std::string root;
  std::unique_ptr<QWidget> owner;
  pid_t service = -1;
};

TEST_F(RecorderLampTest, AServiceThatNeverAnswersDoesNotHoldUpPainting) {
  // The program is installed and its socket takes connections, but nothing ever answers: each
  // status query runs to its timeout.
  std::ofstream(root + "/Velcap2") << "#!/bin/sh\n";
  fs::permissions(root + "/Velcap2", fs::perms::owner_all);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                svc::ServiceSocketPath(root, svc::kRecorderServiceName).c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 64), 0);

  GenericButtonWindow* lamp = Lamp();
  const auto start = Clock::now();
  for (int k = 0; k < 10; ++k) EXPECT_EQ(Centre(lamp), kNotRunning) << "paint " << k;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("[ figures  ] 10 paints of the Recorder lamp with a silent service: %.1f ms\n", ms);
  // Asked while painting, ten paints took ten query timeouts (5 s).
  EXPECT_LT(ms, 2000.0) << "painting waited for the service";
  delete lamp;
  close(listener);
}

// Both layouts: the recorder's program in the archive root (a build tree, a copied directory),
// and the install's, where the program lies elsewhere (/usr/lib/velmora2) and is given the
// archive (/var/lib/velmora2). The service's socket in the archive is what the lamp follows.
TEST_F(RecorderLampTest, TheLampFollowsTheServiceAsItStartsAndStops) {
  const std::string home = dir.Path() + "/home";
  fs::create_directories(home);
  std::ofstream(home + "/.asoundrc") << testsupport::AsoundrcFor(home + "/no-such-device");
  struct Layout {
    const char* name;
    bool programInRoot;
  };
  for (const Layout layout : {Layout{"program in the archive root", true},
                              Layout{"program apart from the archive (installed)", false}}) {
    SCOPED_TRACE(layout.name);
    GenericButtonWindow* lamp = Lamp();
    EXPECT_TRUE(Shows(lamp, kNotRunning));

    // The real recorder as a detached service on the root, without a sound card.
    std::string program = std::string(VELMORA_ROOT_DIR) + "/Velcap2";
    std::vector<std::string> args = {program, "--archive", root};
    if (layout.programInRoot) {
      fs::copy_file(program, root + "/Velcap2", fs::copy_options::overwrite_existing);
      program = root + "/Velcap2";
      args = {program};
    }
    std::vector<std::string> env = {"HOME=" + home, "VELMORA2_SERVICE=1", "VELMORA2_NO_SYSTEMD=1",
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&service, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    EXPECT_TRUE(Shows(lamp, kRunning)) << "the lamp did not light when the service ran";

    kill(service, SIGTERM);
    waitpid(service, nullptr, 0);
    service = -1;
    EXPECT_TRUE(Shows(lamp, kNotRunning)) << "the lamp stayed lit after the service stopped";
    delete lamp;
    fs::remove(root + "/Velcap2");
  }
}

// A recorder started as a plain program answers no service socket but holds the recorder's
// lock on the archive: it runs, by the rule velmora2ctl status and the web server share.
TEST_F(RecorderLampTest, TheLampLightsForARecorderRunningAsAPlainProgram) {
  GenericButtonWindow* lamp = Lamp();
  EXPECT_TRUE(Shows(lamp, kNotRunning));
  {
    svc::InstanceLock held(root);  // the lock the recorder takes
    ASSERT_EQ(held.result(), svc::InstanceLock::Result::kAcquired);
    EXPECT_TRUE(Shows(lamp, kRunning)) << "the lamp did not light for the lock's holder";
  }
  EXPECT_TRUE(Shows(lamp, kNotRunning)) << "the lamp stayed lit after the lock was let go";
  delete lamp;
}

// The Recorder button asks the running service for the volume control; where that program is
// not installed, the recorder can start nothing, and a box says which program it looked for.
TEST_F(RecorderLampTest, RecorderButtonSaysWhichVolumeControlIsMissing) {
  const std::string home = dir.Path() + "/home";
  fs::create_directories(home);
  std::ofstream(home + "/.asoundrc") << testsupport::AsoundrcFor(home + "/no-such-device");
  const std::string bin = dir.Path() + "/bin";  // a PATH without pavucontrol
  fs::create_directories(bin);
  std::string program = std::string(VELMORA_ROOT_DIR) + "/Velcap2";
  std::vector<std::string> args = {program, "--archive", root};
  std::vector<std::string> env = {"HOME=" + home, "VELMORA2_SERVICE=1", "VELMORA2_NO_SYSTEMD=1",
                                  "PATH=" + bin};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&service, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  GenericButtonWindow* lamp = Lamp();
  ASSERT_TRUE(Shows(lamp, kRunning)) << "the service did not start";
  delete lamp;

  testsupport::CommandHost host;
  state.host = &host;
  const char* path = getenv("PATH");
  const std::string savedPath = path ? path : "";
  setenv("PATH", bin.c_str(), 1);
  OnCommand(state, kRecorderButtonId);
  ASSERT_EQ(host.messages.size(), 1u) << "nothing said of the missing volume control";
  EXPECT_EQ(host.messages[0].caption, "No recording volume control");
  EXPECT_NE(host.messages[0].text.find("\"pavucontrol\""), std::string::npos)
      << host.messages[0].text;

  // Installed, nothing is said.
  std::ofstream(bin + "/pavucontrol") << "#!/bin/sh\n";
  fs::permissions(bin + "/pavucontrol", fs::perms::owner_all);
  host.messages.clear();
  OnCommand(state, kRecorderButtonId);
  EXPECT_TRUE(host.messages.empty());
  setenv("PATH", savedPath.c_str(), 1);
  state.host = nullptr;
}

}  // namespace
}  // namespace viewer
