// The configuration file's lines and the common command line, read as the programs read them.
#include "platform/Configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::Configuration;

// The blanks around key and value, and the carriage return before the newline, must be gone from
// what Get returns. Get's second argument is the fallback, so "-" would show that a key was not
// found.
TEST(ConfigurationTest, ReadsKeysValuesAndComments) {
  const std::string text =
      "# Velmora 2\n"
      "\n"
      "   archive   =   /var/lib/velmora2   \r\n"
      "device=hw:CARD=PCH,DEV=0   # the desk's card\n"
      "\t# an indented comment\n";
  Configuration config;
  std::string error;
  ASSERT_TRUE(Configuration::Parse(text, "/etc/velmora2/velmora2.conf", &config, &error)) << error;
  EXPECT_EQ(config.Get("archive", "-"), "/var/lib/velmora2");
  EXPECT_EQ(config.Get("device", "-"), "hw:CARD=PCH,DEV=0");
  EXPECT_EQ(config.Where("device"), "/etc/velmora2/velmora2.conf:4");
  ASSERT_NE(config.Find("archive"), nullptr);
  EXPECT_EQ(config.Find("archive")->line, 3);
}

// A '#' opens a comment where a blank or a tab stands before it, which is why "hw:1#2" stays whole
// and "x\t#\tcomment" becomes "x".
TEST(ConfigurationTest, ValuesKeepWhatIsNotAComment) {
  const struct {
    const char* line;
    const char* value;
  } cases[] = {
      {"device = plug:dsnoop", "plug:dsnoop"},
      {"device = hw:1#2", "hw:1#2"},                  // '#' inside a word is not a comment
      {"archive = /srv/radio logs/a", "/srv/radio logs/a"},  // blanks inside a value stay
      {"archive = /a=b", "/a=b"},                     // only the first '=' separates
      {"device = x\t#\tcomment", "x"},
  };
  for (const auto& c : cases) {
    Configuration config;
    std::string error;
    // These texts have no newline at the end, so this also checks that an unfinished last line is
    // read.
    ASSERT_TRUE(Configuration::Parse(c.line, "f", &config, &error)) << c.line << ": " << error;
    // The key is the text before the first blank, so a new case must have a blank between its key
    // and the '='.
    const auto key = std::string(c.line).substr(0, std::string(c.line).find(' '));
    EXPECT_EQ(config.Get(key, "-"), c.value) << c.line;
  }
}

TEST(ConfigurationTest, MistakesNameTheFileAndLine) {
  using namespace std::string_view_literals;
  // The text is a string_view because two cases hold a NUL byte. Those need the sv suffix:
  // converted from a plain literal, the view would end at the NUL and the case would test another
  // text.
  const struct {
    std::string_view text;
    const char* message;
  } cases[] = {
      {"archive = /a\njust words\n", "conf:2: not a `key = value` line: \"just words\""},
      {"\n\nsilence = 3\n", "conf:3: unknown key \"silence\" (known keys: archive, device"},
      {"Archive = /a\n", "conf:1: not a `key = value` line: \"Archive = /a\""},
      {"= /a\n", "conf:1: not a `key = value` line"},
      {"device =   \n", "conf:1: the key \"device\" has no value"},
      {"device = a\n# x\ndevice = b\n", "conf:3: the key \"device\" is already set on line 1"},
      {"device = a\narchive = /srv/fx-good\0evil\n"sv, "conf:2: the line holds a NUL byte"},
      {"device = a\0\n"sv, "conf:1: the line holds a NUL byte"},
  };
  for (const auto& c : cases) {
    Configuration config;
    std::string error;
    EXPECT_FALSE(Configuration::Parse(c.text, "conf", &config, &error)) << c.text;
    // rfind with position 0 matches at the start and nowhere else, so each message is a required
    // beginning. The list of known keys may grow behind "archive, device" without breaking the
    // test.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << "got: " << error;
  }
}

// The sections stand in the order 3, 2 and one header has extra blanks and a comment, so the test
// covers both the sorting of the numbers and a loosely written header.
TEST(ConfigurationTest, LoggerSectionsHoldEachLoggersKeys) {
  const std::string text =
      "archive = /srv/a\n"
      "device = hw:0\n"
      "silence_seconds = 5\n"
      "[logger 3]\n"
      "  name = Off air\n"
      "device = dsnoop:CARD=USB,DEV=1\n"
      "[ logger  2 ]  # a web stream\n"
      "device = http://127.0.0.1:8000/live\n";
  Configuration config;
  std::string error;
  ASSERT_TRUE(Configuration::Parse(text, "conf", &config, &error)) << error;
  // Logger 1 is listed although it has no header, because the keys above the first section set it
  // up.
  EXPECT_EQ(config.Loggers(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(config.HasSection(3));
  // HasSection asks for a written header, not for a configured logger, so it differs from
  // Loggers() here.
  EXPECT_FALSE(config.HasSection(1));

  // Logger 1 keeps what the top of the file says; the others see only their own keys, and
  // every logger sees the keys of the whole file.
  const Configuration one = config.ForLogger(1);
  EXPECT_EQ(one.Get("device", "-"), "hw:0");
  EXPECT_EQ(one.Get("silence_seconds", "-"), "5");
  EXPECT_EQ(one.Get("archive", "-"), "/srv/a");
  const Configuration three = config.ForLogger(3);
  EXPECT_EQ(three.Get("device", "-"), "dsnoop:CARD=USB,DEV=1");
  EXPECT_EQ(three.Where("device"), "conf:6");
  EXPECT_EQ(three.Get("name", "-"), "Off air");
  // The top of the file sets silence_seconds to 5, but that belongs to logger 1. Logger 3 gets the
  // fallback instead of inheriting it.
  EXPECT_EQ(three.Get("silence_seconds", "-"), "-");
  EXPECT_EQ(three.Get("archive", "-"), "/srv/a");
  EXPECT_EQ(config.ForLogger(2).Get("device", "-"), "http://127.0.0.1:8000/live");
  // Asking for a logger the file does not mention is no error: it has no device, yet it still sees
  // the archive of the whole file.
  EXPECT_EQ(config.ForLogger(7).Get("device", "-"), "-");
  EXPECT_EQ(config.ForLogger(7).Get("archive", "-"), "/srv/a");

  // Logger 1's keys may stand in a section of its own instead.
  ASSERT_TRUE(Configuration::Parse("archive = /a\n[logger 1]\ndevice = hw:2\n", "c", &config,
                                   &error));
  // The same object held loggers 1, 2 and 3 before this second Parse, so the result also requires
  // that nothing of the earlier text remains.
  EXPECT_EQ(config.Loggers(), (std::vector<int>{1}));
  EXPECT_EQ(config.ForLogger(1).Get("device", "-"), "hw:2");
}

// The range runs from 1 to 8, tested just outside at 0 and 9. A device at the top and one under
// [logger 1] count as the same setting given twice, since both describe logger 1.
TEST(ConfigurationTest, SectionMistakesNameTheFileAndLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[logger 0]\n", "conf:1: the logger number must be a whole number from 1 to 8, not \"0\""},
      {"\n[logger 9]\n", "conf:2: the logger number must be a whole number from 1 to 8, not \"9\""},
      {"[logger two]\n", "conf:1: the logger number must be a whole number from 1 to 8"},
      {"[logger]\n", "conf:1: not a section this file knows: \"[logger]\""},
      {"[station]\n", "conf:1: not a section this file knows: \"[station]\""},
      {"[logger 2]\ndevice = a\n[logger 2]\n", "conf:3: the section [logger 2] is already on line 1"},
      {"[logger 2]\nlisten = 127.0.0.1:1\n",
       "conf:2: the key \"listen\" applies to the whole file: it belongs above"},
      {"device = a\n[logger 1]\ndevice = b\n",
       "conf:3: the key \"device\" of logger 1 is already set on line 1"},
      {"[logger 4]\ndevice = a\ndevice = b\n", "conf:3: the key \"device\" is already set on line 2"},
  };
  for (const auto& c : cases) {
    Configuration config;
    std::string error;
    EXPECT_FALSE(Configuration::Parse(c.text, "conf", &config, &error)) << c.text;
    // As above, the expected text is a beginning, so the cases may leave out the end of a long
    // message.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << "got: " << error;
  }
}

TEST(ConfigurationTest, AFileThatCannotBeReadIsNamed) {
  Configuration config;
  std::string error;
  EXPECT_FALSE(Configuration::Load("/nonexistent/velmora2.conf", &config, &error));
  EXPECT_EQ(error, "/nonexistent/velmora2.conf: cannot be read: No such file or directory");
  // On Linux a directory can be opened for reading and fails at the read itself, so Load has to
  // report errors from both steps.
  EXPECT_FALSE(Configuration::Load("/tmp", &config, &error));
  EXPECT_EQ(error, "/tmp: cannot be read: Is a directory");
}

// The path given to Parse is just a name here and the file need not exist. Its directory is joined
// with the value and then tidied: "data/.." cancels out and the last slash goes, leaving
// /etc/velmora2/archive.
TEST(ConfigurationTest, RelativePathsAreTakenFromTheFilesDirectory) {
  Configuration config;
  std::string error;
  ASSERT_TRUE(Configuration::Parse("archive = data/../archive/\n", "/etc/velmora2/x.conf", &config,
                                   &error));
  EXPECT_EQ(config.Path("archive").value_or("-"), "/etc/velmora2/archive");
  // A key that is not set gives no path at all, rather than the directory of the file.
  EXPECT_FALSE(config.Path("device").has_value());
}

TEST(ConfigurationTest, NumbersAndFlagsAreCheckedWithTheirPlace) {
  // The typed readers, on the keys there are: a value that is not a number names its line.
  Configuration config;
  std::string error;
  ASSERT_TRUE(Configuration::Parse("archive = 12.5\ndevice = loud\n", "c", &config, &error));
  double number = 0;
  // The arguments after the key are the lowest and highest value allowed, the default, the result
  // and the error. 12.5 passes with 0 to 20 and is refused below with 0 to 10.
  EXPECT_TRUE(config.Number("archive", 0, 20, 1, &number, &error));
  EXPECT_EQ(number, 12.5);
  EXPECT_FALSE(config.Number("archive", 0, 10, 1, &number, &error));
  EXPECT_EQ(error, "c:1: \"archive\" must be a number from 0 to 10, not \"12.5\"");
  long whole = 0;
  // 12.5 lies within 0 to 100, so it is the fraction that is refused here, not the range.
  EXPECT_FALSE(config.Integer("archive", 0, 100, 1, &whole, &error));
  EXPECT_EQ(error, "c:1: \"archive\" must be a whole number from 0 to 100, not \"12.5\"");
  bool flag = false;
  EXPECT_FALSE(config.Flag("device", false, &flag, &error));
  EXPECT_EQ(error, "c:2: \"device\" must be yes or no, not \"loud\"");

  Configuration empty;
  // With the key not set, the default is written to the result. The number still held 12.5 from
  // above, so 0.25 shows that it was really replaced.
  EXPECT_TRUE(empty.Number("archive", 0, 1, 0.25, &number, &error));
  EXPECT_EQ(number, 0.25);
  // The flag was false until now, so finding it true proves that the default was stored.
  EXPECT_TRUE(empty.Flag("archive", true, &flag, &error));
  EXPECT_TRUE(flag);
}

TEST(ConfigurationTest, EveryKnownKeyIsDescribed) {
  ASSERT_FALSE(platform::KnownConfigKeys().empty());
  for (const platform::ConfigKey& key : platform::KnownConfigKeys()) {
    EXPECT_NE(std::string(key.value), "") << key.name;
    EXPECT_NE(std::string(key.description), "") << key.name;
    // This compares addresses, not contents. The lookup gives one entry for a name, so of two
    // entries sharing a name at least one would fail. It relies on the list and the lookup using
    // the same stored entries.
    EXPECT_EQ(platform::FindConfigKey(key.name), &key) << key.name << " is listed twice";
  }
}

// ---- The command line --------------------------------------------------------------------

const platform::ProgramInfo kTool = {
    .name = "Tool",
    .synopsis = "[OPTION]...",
    .summary = "A program for the test.",
    .files = "",
    .options = {{"--listen", "ADDRESS", "where to listen", true}, {"--quiet", nullptr, "quiet"}},
    .archiveUse = platform::ArchiveUse::kMakes,
};

// Keeps the decision and the settings of one start together, so that a test can check both from a
// single call.
struct Started {
  platform::StartDecision decision;
  platform::ProgramSettings settings;
};

// Takes the arguments by value because it puts the program name in front, as a real command line
// has it.
Started Start(const platform::ProgramInfo& program, std::vector<std::string> args) {
  args.insert(args.begin(), "Tool");
  std::vector<const char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until
  // StartProgram returns. No null pointer closes the list, so the count passed along marks its
  // end.
  for (const auto& a : args) argv.push_back(a.c_str());
  Started run;
  run.decision = platform::StartProgram(program, static_cast<int>(argv.size()), argv.data(),
                                        &run.settings);
  return run;
}

TEST(CommandLineTest, WithoutOptionsTheArchiveIsTheProgramsDirectory) {
  const Started run = Start(kTool, {});
  ASSERT_TRUE(run.decision.run);
  // The directory expected is that of the running test binary, found through /proc, and not that
  // of the made-up name "Tool" or the working directory.
  const auto self = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  EXPECT_EQ(run.settings.archives, std::vector<std::string>{self});
  EXPECT_EQ(run.settings.device, "default");
  EXPECT_EQ(run.settings.configuration.file(), "");  // a build-tree program reads no file
  EXPECT_TRUE(run.settings.commonArguments.empty());
}

TEST(CommandLineTest, OptionsReplaceTheConfiguration) {
  testsupport::TemporaryDirectory dir;
  const std::string conf = dir.Path() + "/v.conf";
  // The archive is a relative path on purpose: it must end up beside the configuration file,
  // whatever directory the test runs in.
  testsupport::WriteBytes(conf, "archive = from-file\ndevice = hw:0\n");

  Started run = Start(kTool, {"--config", conf});
  ASSERT_TRUE(run.decision.run);
  EXPECT_EQ(run.settings.archive(), dir.Path() + "/from-file");
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "/from-file"));  // made
  EXPECT_EQ(run.settings.device, "hw:0");

  // Mixes the forms "--name=value" and "--name value", and gives --listen twice, which kTool
  // allows for that option.
  run = Start(kTool, {"--config=" + conf, "--device=pipewire", "--archive", dir.Path() + "/cli/",
                      "--listen", "a", "--quiet", "--listen=b"});
  ASSERT_TRUE(run.decision.run);
  EXPECT_EQ(run.settings.archive(), dir.Path() + "/cli");
  EXPECT_EQ(run.settings.device, "pipewire");
  // A repeated option keeps its values in the order given, while Option() below returns the last
  // one, "b".
  EXPECT_EQ(run.settings.options.at("--listen"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(run.settings.Has("--quiet"));
  EXPECT_EQ(run.settings.Option("--listen").value_or("-"), "b");
  // The common options come back in one form, name and value apart and the archive without its
  // last slash. The program's own options, --listen and --quiet, are left out.
  EXPECT_EQ(run.settings.commonArguments,
            (std::vector<std::string>{"--config", conf, "--device", "pipewire", "--archive",
                                      dir.Path() + "/cli"}));
}

TEST(CommandLineTest, LoggerChoosesTheDeviceOfItsSection) {
  testsupport::TemporaryDirectory dir;
  const std::string conf = dir.Path() + "/v.conf";
  testsupport::WriteBytes(conf, "archive = a\ndevice = hw:0\n[logger 2]\ndevice = hw:1\n");
  // Works on a copy, because kTool is shared and must go on refusing --logger for the last check
  // of this test.
  platform::ProgramInfo program = kTool;
  program.logger = true;

  Started run = Start(program, {"--config", conf});
  ASSERT_TRUE(run.decision.run);
  // The optional stays empty when no logger was named, while Logger() answers 1, so a caller can
  // tell a choice from the default.
  EXPECT_FALSE(run.settings.logger.has_value());
  EXPECT_EQ(run.settings.Logger(), 1);
  EXPECT_EQ(run.settings.device, "hw:0");

  run = Start(program, {"--config", conf, "--logger", "2"});
  ASSERT_TRUE(run.decision.run);
  EXPECT_EQ(run.settings.Logger(), 2);
  EXPECT_EQ(run.settings.device, "hw:1");
  run = Start(program, {"--config", conf, "--logger=2", "--device", "pipewire"});
  // The command line wins over the section, which names hw:1.
  EXPECT_EQ(run.settings.device, "pipewire");
  // A logger without a section records the default device.
  run = Start(program, {"--config", conf, "--logger", "5"});
  // The device is "default" and not hw:0, since the top of the file speaks for logger 1.
  EXPECT_EQ(run.settings.device, "default");

  for (const char* bad : {"0", "9", "x", "1.5"}) {
    run = Start(program, {"--config", conf, "--logger", bad});
    EXPECT_FALSE(run.decision.run) << bad;
    EXPECT_EQ(run.decision.exitStatus, platform::kUsageExitStatus) << bad;
  }
  // A program that works on no particular logger does not take the option.
  EXPECT_FALSE(Start(kTool, {"--logger", "2"}).decision.run);
}

TEST(CommandLineTest, MistakesExitWithStatusTwo) {
  testsupport::TemporaryDirectory dir;
  const std::string bad = dir.Path() + "/bad.conf";
  testsupport::WriteBytes(bad, "archive = /a\nsilence = 1\n");
  const std::string file = dir.Path() + "/file";
  testsupport::WriteBytes(file, "");
  // Each entry is one whole command line with one mistake. --device may not be given twice, unlike
  // --listen, and --quiet takes no value.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"operand"},
      {"--archive"},
      {"--archive="},
      {"--quiet=yes"},
      {"--device", "a", "--device", "b"},
      {"--config", bad},
      {"--config", dir.Path() + "/missing.conf"},
      {"--archive", file},                 // not a directory
      {"--archive", file + "/under"},      // cannot be made
      {"-x"},
  };
  for (const auto& args : cases) {
    const Started run = Start(kTool, args);
    EXPECT_FALSE(run.decision.run) << args.front();
    EXPECT_EQ(run.decision.exitStatus, platform::kUsageExitStatus) << args.front();
  }
}

TEST(CommandLineTest, HelpAndVersionExitZeroBeforeAnythingElse) {
  testsupport::TemporaryDirectory dir;
  const std::string archive = dir.Path() + "/never-made";
  for (const char* option : {"--help", "-h", "--version"}) {
    // The archive option stands before the help option and kTool makes missing archives, so the
    // check after the loop shows that no directory is made on the way to the help text.
    const Started run = Start(kTool, {"--archive", archive, option});
    EXPECT_FALSE(run.decision.run) << option;
    EXPECT_EQ(run.decision.exitStatus, 0) << option;
  }
  EXPECT_FALSE(std::filesystem::exists(archive));
  // The expected text holds the version number, so it has to be changed together with the
  // program's version.
  EXPECT_EQ(platform::VersionText("Velcap2"), "Velcap2 2.03");
  const std::string help = platform::HelpText(kTool);
  // The usage line and --listen come from kTool, the others from what the programs share.
  for (const char* part : {"Usage: Tool [OPTION]...", "--listen ADDRESS", "--config FILE",
                           "archive = DIR", "device = PCM", "/etc/velmora2/velmora2.conf"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << " missing from:\n" << help;
  }
}

TEST(CommandLineTest, AReadingProgramNeedsAnExistingArchive) {
  platform::ProgramInfo viewer = kTool;
  viewer.archiveUse = platform::ArchiveUse::kReads;
  // Without this flag a single-dash option such as "-x" is a usage mistake, as the cases of
  // MistakesExitWithStatusTwo show.
  viewer.toolkitOptions = true;
  testsupport::TemporaryDirectory dir;
  Started run = Start(viewer, {"--archive", dir.Path() + "/none"});
  EXPECT_EQ(run.decision.exitStatus, platform::kUsageExitStatus);
  // A reading program must not create the directory it was told to read, so a mistyped path leaves
  // nothing behind.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/none"));
  // The toolkit's single-dash options and their values are left to it.
  run = Start(viewer, {"-platform", "offscreen", "--archive", dir.Path(), "-reverse"});
  ASSERT_TRUE(run.decision.run);
  EXPECT_EQ(run.settings.archive(), dir.Path());
}

TEST(CommandLineTest, AnArchiveThatCannotBeWrittenStopsAMakingProgram) {
  testsupport::TemporaryDirectory dir;
  // The child may run as another user, who must be able to pass through this directory to reach
  // the locked one.
  chmod(dir.Path().c_str(), 0755);
  const std::string locked = dir.Path() + "/locked";
  std::filesystem::create_directory(locked);
  // Mode 0555 lets users list and enter the directory but not write, so it is found and examined,
  // and the refusal comes from the lack of write permission.
  chmod(locked.c_str(), 0555);
  // Root writes anywhere: the program then runs as "nobody", as a service user would.
  const pid_t child = fork();
  if (child == 0) {
    // The group ids go first: once the user id is changed, the process may no longer change its
    // groups.
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
      // Status 3 keeps a failed change of user apart from 0, a program that runs, and from the
      // usage status expected below. _exit leaves without flushing output buffers copied from the
      // parent or running its exit handlers.
      _exit(3);
    }
    const Started run = Start(kTool, {"--archive", locked});
    _exit(run.decision.run ? 0 : run.decision.exitStatus);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), platform::kUsageExitStatus);
}

// An archive path the program cannot even examine is said as such, with status 2, by every
// program (no filesystem_error escapes): a name too long, a parent the user may not enter.
TEST(CommandLineTest, AnArchiveThatCannotBeExaminedIsToldNotThrown) {
  testsupport::TemporaryDirectory dir;
  chmod(dir.Path().c_str(), 0755);
  // Linux file systems commonly limit a name to 255 bytes, so 300 letters make even the lookup
  // fail, rather than report a missing directory.
  const std::string tooLong = dir.Path() + "/" + std::string(300, 'a');
  const std::string closed = dir.Path() + "/closed";
  std::filesystem::create_directories(closed + "/archive");
  // Closed after the inner directory is made. With mode 0700 the user 65534 cannot enter it, so
  // nothing can be learned about the archive inside.
  chmod(closed.c_str(), 0700);
  for (const std::string& archive : {tooLong, closed + "/archive"}) {
    // Position 8 tells the two names apart: "velmora2" fills 0 to 7, then comes 'c' in velmora2ctl
    // and '-' in velmora2-web. The command "status" is added for the first. A further program here
    // needs that test looked at again.
    for (const char* program : {"velmora2ctl", "velmora2-web"}) {
      SCOPED_TRACE(std::string(program) + " " + archive.substr(dir.Path().size()));
      // The shell opens this file before setpriv changes the user, so "nobody" needs no right to
      // write here. It is emptied for each command, so no earlier message can satisfy the search
      // below.
      const std::string err = dir.Path() + "/err";
      // As "nobody", as the web server's service user would run: root may enter anything.
      const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                                  std::string(VELMORA_ROOT_DIR) + "/" + program + "' --archive '" +
                                  archive + "'" + (program[8] == 'c' ? " status" : "") + " 2> '" +
                                  err + "'";
      // system returns a wait status and not the exit code itself, so it has to be unpacked with
      // the macros below. Changing the user ids needs root, which this test therefore expects.
      const int rc = std::system(command.c_str());
      ASSERT_TRUE(WIFEXITED(rc)) << "killed by a signal (an uncaught exception?)";
      EXPECT_EQ(WEXITSTATUS(rc), platform::kUsageExitStatus);
      std::ifstream in(err);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("cannot examine the archive directory"), std::string::npos) << text;
    }
  }
}

TEST(CommandLineTest, OnlyADirectoryWithTheInstallMarkIsInstalled) {
  EXPECT_FALSE(platform::IsInstalledProgramDirectory(
      std::filesystem::canonical("/proc/self/exe").parent_path().string()));
  EXPECT_FALSE(platform::IsInstalledProgramDirectory(""));
  testsupport::TemporaryDirectory dir;
  EXPECT_FALSE(platform::IsInstalledProgramDirectory(dir.Path()));
  std::filesystem::create_directory(dir.Path() + "/" + platform::kInstallMarkName);
  // The name alone is not enough: the mark has to be a file, so the directory is removed before
  // the real mark is written.
  EXPECT_FALSE(platform::IsInstalledProgramDirectory(dir.Path())) << "a directory is no mark";
  std::filesystem::remove(dir.Path() + "/" + platform::kInstallMarkName);
  // The mark is empty, so its presence decides and not its contents.
  testsupport::WriteBytes(dir.Path() + "/" + platform::kInstallMarkName, "");
  EXPECT_TRUE(platform::IsInstalledProgramDirectory(dir.Path()));
}

}  // namespace
