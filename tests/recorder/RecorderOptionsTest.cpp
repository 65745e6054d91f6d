// Velcap2's command line and configuration, with the program run from a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/recorder/RecorderTestSupport.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Runs the installed program as a child process and judges it from outside, by its exit status,
// its stderr and the files it leaves. Runs that end by themselves go through Run(), which waits
// for the exit; the recording tests launch the program directly, feed a pipe and stop it once
// enough is archived. RootListing() then shows whether anything appeared beside the binary.
// Configurations, logs and archives go to scratch paths, which must stay out of that listing.
class RecorderOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { root.Install("Velcap2"); }
  void TearDown() override {
    // A failed ASSERT leaves a recording test before its stop call, so a recorder may still be
    // running here; it is found by the path of its binary.
    for (long pid : ProcessesOf(root.Root() + "/Velcap2")) kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // Runs Velcap2 to its end: its exit status and what it wrote on stderr.
  struct Outcome {
    int status;
    std::string err;
  };
  // underSystemd: stderr is the journal's stream, as systemd connects it.
  Outcome Run(const std::vector<std::string>& args, bool underSystemd = false) {
    // One path serves every run of a test, so an Outcome carries the text itself and not the
    // file's name.
    const std::string err = root.Scratch("stderr.txt");
    std::vector<std::string> env;
    if (underSystemd) env.push_back(JournalStreamFor(err));
    const pid_t pid = root.Launch("Velcap2", env, err, args);
    const int status = WaitExit(pid);
    return {status, ReadBytes(err)};
  }

  // Bare file names from all levels below the root, sorted because directory iteration has no
  // defined order. A file made in a subdirectory shows up too, along with the subdirectory.
  std::vector<std::string> RootListing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root.Root())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ProgramRoot root;
};

TEST_F(RecorderOptionsTest, HelpVersionAndDeviceListTouchNoArchive) {
  const std::string elsewhere = root.Scratch("elsewhere");
  // Each option comes with an archive path that does not exist yet, so a run that went on to set
  // up its archive would leave the directory behind.
  for (const char* option : {"--help", "--version", "--list-devices"}) {
    const Outcome o = Run({option, "--archive", elsewhere});
    // The device list is empty (exit 1) only on a machine whose ALSA names no PCM at all.
    EXPECT_TRUE(o.status == 0 || (o.status == 1 && std::string(option) == "--list-devices"))
        << option << " gave " << o.status << ": " << o.err;
  }
  EXPECT_EQ(RootListing(), std::vector<std::string>{"Velcap2"});
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(RecorderOptionsTest, MistakesAreToldAndExitTwoBeforeRecording) {
  const std::string conf = root.Scratch("station.conf");
  std::ofstream(conf) << "# station\narchive = " << root.Scratch("a") << "\narchiv = /x\n";
  const std::string blocker = root.Scratch("file");
  // Creates an empty regular file. A directory cannot be made below it, which gives "Not a
  // directory" even when the tests run as root.
  std::ofstream(blocker) << "";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--config", conf}, conf + ":3: unknown key \"archiv\""},
      {{"--archive", blocker + "/sub"}, "cannot make the archive directory " + blocker +
                                            "/sub (--archive): Not a directory"},
      {{"--bogus"}, "unknown option \"--bogus\" (see Velcap2 --help)"},
      {{"--config", conf + ".missing"}, conf + ".missing: cannot be read: No such file or directory"},
  };
  for (const auto& c : cases) {
    // In a terminal after the program's name; in the journal as an error (priority 3), so that
    // `journalctl -p warning` shows why the service does not start.
    for (const bool underSystemd : {false, true}) {
      const Outcome o = Run(c.args, underSystemd);
      EXPECT_EQ(o.status, 2) << c.args.front();
      const std::string expected = (underSystemd ? "<3>" : "Velcap2: ") + c.message;
      // rfind with position 0 matches only at the very start, so the message must be the first
      // thing on stderr; text may follow it.
      EXPECT_EQ(o.err.rfind(expected, 0), 0u) << "got: " << o.err;
    }
  }
  EXPECT_EQ(RootListing(), std::vector<std::string>{"Velcap2"});
  EXPECT_FALSE(fs::exists(root.Scratch("a")));
}

TEST_F(RecorderOptionsTest, RecordsIntoTheConfiguredArchiveAndNotBesideItself) {
  const std::string archive = root.Scratch("station/archive");  // made, two levels
  const std::string conf = root.Scratch("station.conf");
  std::ofstream(conf) << "archive = " << archive << "\n";
  // 65 s fill minute 0 and run 5 s into minute 1, so minute 0 gets finished while the recorder is
  // still running.
  const auto signal = TestSignal(65);
  CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  const std::string journal = root.Scratch("journal.txt");
  const pid_t recorder = root.Launch("Velcap2", {}, journal, {"--config", conf});
  ASSERT_GT(recorder, 0);
  pipe.Write(signal.data(), signal.size());
  const std::string minute0 = archive + "/logger1/0/0/0.wma";
  // Peak entries take 4 bytes for each tenth of a second, so 40 bytes are 10 entries: minute 1 is
  // a second old and minute 0 is over.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(archive + "/logger1/0/0/1.pkm") &&
                                   fs::file_size(archive + "/logger1/0/0/1.pkm") >= 40; }))
      << "nothing recorded into " << archive << ": " << ReadBytes(journal);
  // The recorder is stopped before the minute is decoded, so nothing is writing to the archive any
  // more.
  EXPECT_EQ(StopAndEndTheStream(recorder, pipe, journal), 0) << ReadBytes(journal);
  ExpectMinuteMatches(DecodeMinute(minute0), signal.data(), "minute 0");
  EXPECT_EQ(RootListing(), std::vector<std::string>{"Velcap2"})
      << "the program's own directory stays untouched";
}

TEST_F(RecorderOptionsTest, ListsTheCaptureDevicesThatAlsaNames) {
  // A PCM with a name hint, as ALSA's card configurations give them.
  std::ofstream(root.Home() + "/.asoundrc", std::ios::app)
      << "pcm.velmora_card { type null\n"
         "  hint { show on\n description \"Velmora Test Card, front line input\" } }\n";
  const std::string out = root.Scratch("devices.txt");
  // env -i empties the environment and HOME alone is set, so ALSA takes its user configuration
  // from the test's .asoundrc and not from that of whoever runs the tests.
  const std::string command = "env -i HOME='" + root.Home() + "' '" + root.Root() +
                              "/Velcap2' --list-devices > '" + out + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadBytes(out);
  const std::string listed = ReadBytes(out);
  // Searched for, not compared whole, since the machine's own PCMs may be listed too.
  EXPECT_NE(listed.find("velmora_card\n    Velmora Test Card, front line input\n"),
            std::string::npos)
      << listed;
  EXPECT_EQ(RootListing(), std::vector<std::string>{"Velcap2"});
}

TEST_F(RecorderOptionsTest, RecordsTheConfiguredDeviceAndTheOptionReplacesIt) {
  // Two PCMs of the file plugin: "default" reads a pipe that stays silent, the station's card
  // reads the signal. Only recording the named device gives the signal's minute.
  const auto signal = TestSignal(65);
  const std::string cardPath = root.Scratch("card.fifo");
  // Appended, so the definition of "default" stays in place beside the new PCM.
  std::ofstream(root.Home() + "/.asoundrc", std::ios::app)
      << "pcm.station_card {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
      << "  infile \"" << cardPath << "\"\n  format \"raw\"\n}\n";
  const struct {
    const char* name;
    std::string configured;            // device in the configuration ("" = none)
    std::vector<std::string> options;  // on the command line
  } cases[] = {
      {"configured", "station_card", {}},
      {"option over configuration", "default", {"--device", "station_card"}},
  };
  for (const auto& c : cases) {
    // An archive for each case, "archive-a" without options and "archive-b" with them: minute
    // files left by the first case would otherwise satisfy the second one's wait at once.
    const std::string archive = root.Scratch(std::string("archive-") + (c.options.empty() ? "a" : "b"));
    const std::string conf = root.Scratch("device.conf");
    std::ofstream(conf, std::ios::trunc) << "archive = " << archive << "\ndevice = " << c.configured << "\n";
    std::vector<std::string> args = {"--config", conf};
    // For the second case this gives --config, the file, --device, station_card, while the file
    // itself says default; the option has to win.
    args.insert(args.end(), c.options.begin(), c.options.end());
    CapturePipe card(cardPath);
    const std::string journal = root.Scratch("journal.txt");
    const pid_t recorder = root.Launch("Velcap2", {}, journal, args);
    ASSERT_GT(recorder, 0);
    card.Write(signal.data(), signal.size());
    const std::string next = archive + "/logger1/0/0/1.pkm";
    // A recorder listening to the silent "default" never reaches minute 1, so the wrong device
    // shows here as a timeout.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(next) && fs::file_size(next) >= 40; }))
        << c.name << ": the station's card was not recorded: " << ReadBytes(journal);
    EXPECT_EQ(StopAndEndTheStream(recorder, card, journal), 0)
        << c.name << ": " << ReadBytes(journal);
    ExpectMinuteMatches(DecodeMinute(archive + "/logger1/0/0/0.wma"), signal.data(), c.name);
  }
}

}  // namespace
