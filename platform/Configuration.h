#pragma once
// The configuration of the programs and their common command line.
//
// The configuration file holds `key = value` lines; a line whose first non-blank character is
// `#` is a comment, and so is the rest of a line from a `#` that follows a blank. Every key a
// file may hold is in one table (Configuration.cpp, kConfigKeys): adding a setting is one line
// there, and --help and the velmora2.conf manual list it from that table.
//
// Which file is read: the one given with --config; otherwise, for an installed program, the
// system file /etc/velmora2/velmora2.conf when it exists; otherwise none. A program is installed
// when its directory holds the install's mark (kInstallMarkName), which `cmake --install` and
// the package write into <prefix>/lib/velmora2 and nothing else makes: a program run from a
// build tree or copied anywhere never reads the system file, so a test or a trial run cannot
// write into a station's archive, whatever is installed on the machine. With no file and no
// option the archive root is the programs' own directory and the capture device is "default".
//
// A station that logs several sources gives each logger beyond the first a section: a line
// `[logger N]`, N from 1 to kMaxLoggers, and below it the keys of that logger (those marked
// perLogger in the table) up to the next section. Keys outside any section apply to the whole
// file and, for the per-logger ones, to logger 1: a file without sections records logger 1
// exactly as it always did. Logger 1 is always configured; a [logger 1] section may hold its
// keys instead of the top of the file, but a key may not stand in both places.
//
// Mistakes in the configuration or on the command line are told on stderr, naming the file and
// line or the option, and the program exits with kUsageExitStatus without doing anything else.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The exit status of a program given a configuration or command line it cannot use. The
// recorder's unit does not restart on it.
constexpr int kUsageExitStatus = 2;
// The capture device when none is configured: ALSA's default PCM.
constexpr const char* kDefaultCaptureDevice = "default";
// Loggers are numbered 1 to kMaxLoggers.
constexpr int kMaxLoggers = 8;

// One key of the configuration file.
struct ConfigKey {
  const char* name;         // as written in the file: lower case, digits and '_'
  const char* value;        // how its value is shown in --help: "DIR", "PCM", "SECONDS"
  const char* description;  // one line for --help and the manual
  bool repeatable = false;  // may stand on several lines, every value kept in order
  bool perLogger = false;   // belongs to one logger: may stand in a [logger N] section
};

// Every key the configuration file may hold, in the order --help lists them.
std::span<const ConfigKey> KnownConfigKeys();
const ConfigKey* FindConfigKey(std::string_view name);

// The system configuration file, read by installed programs.
std::string SystemConfigPath();
// The file beside the installed programs that marks them as installed.
constexpr const char* kInstallMarkName = "velmora2.installed";
// True when dir holds the install's mark: the programs in it are the installed ones.
bool IsInstalledProgramDirectory(const std::string& dir);

// "Velcap2 2.03".
std::string VersionText(std::string_view programName);

class Configuration {
 public:
  struct Entry {
    std::string value;
    int line = 0;
  };

  // Reads a file. False with *error ("FILE:LINE: what is wrong", or "FILE: why it cannot be
  // read") on a file that cannot be read, a line that is not `key = value`, an unknown key, a
  // key without a value, or a key that may stand once given twice.
  [[nodiscard]] static bool Load(const std::string& path, Configuration* config,
                                 std::string* error);
  // The same for text already read; fileName is used in messages and for relative paths.
  [[nodiscard]] static bool Parse(std::string_view text, const std::string& fileName,
                                  Configuration* config, std::string* error);

  // The file that was read; empty when none was.
  const std::string& file() const { return file_; }

  // The configured loggers, ascending: 1 and the number of every [logger N] section.
  std::vector<int> Loggers() const;
  // True when the file has a [logger N] section.
  bool HasSection(int logger) const;
  // The settings of one logger as a configuration of their own: the keys that apply to the
  // whole file, and the per-logger keys of that logger (for logger 1 those outside any section
  // and those of a [logger 1] section; for another logger those of its section only). Lines
  // and relative paths stay those of this file. A logger that is not configured gets the
  // whole-file keys alone.
  Configuration ForLogger(int logger) const;

  // The key's value (its last for a repeatable key); nullptr when the file does not set it.
  const Entry* Find(std::string_view key) const;
  // Every value of the key, in file order.
  std::vector<Entry> FindAll(std::string_view key) const;
  std::string Get(std::string_view key, std::string_view fallback) const;
  // "FILE:LINE" of the key's value, for a message about it ("FILE" when it is not set).
  std::string Where(std::string_view key) const;

  // The value as a path: a relative one is taken from the configuration file's directory.
  std::optional<std::string> Path(std::string_view key) const;
  // The value as a number within [min, max], or fallback when the key is not set. False with
  // *error naming the file and line when the value is not such a number.
  [[nodiscard]] bool Number(std::string_view key, double min, double max, double fallback,
                            double* out, std::string* error) const;
  [[nodiscard]] bool Integer(std::string_view key, long min, long max, long fallback, long* out,
                             std::string* error) const;
  // yes/no, true/false, on/off, 1/0.
  [[nodiscard]] bool Flag(std::string_view key, bool fallback, bool* out, std::string* error) const;

 private:
  using Entries = std::map<std::string, std::vector<Entry>, std::less<>>;
  struct Section {
    int line = 0;  // of its `[logger N]` line
    Entries entries;
  };

  std::string file_;
  Entries entries_;                // outside any section
  std::map<int, Section> sections_;  // by logger number
};

// ---- The common command line ---------------------------------------------------------------

// An option of one program beside the common ones.
struct ProgramOption {
  const char* name;          // "--listen"
  const char* value;         // "ADDRESS:PORT"; nullptr for an option that takes no value
  const char* description;   // one line for --help
  bool repeatable = false;
  // Answered on its own, as --help is: with it given, StartProgram reads no configuration and
  // settles no archive, and the program does only what the option asks.
  bool standalone = false;
};

// What a program does with its archive root.
enum class ArchiveUse {
  kReads,     // it must exist (the viewer, the web server)
  kMakes,     // it is made when missing, and must be writable (the recorder)
  kPassesOn,  // it is handed to another program unchecked (the starter)
};

// Words filled into --help's lines; the first line starts at column `indent` (the caller has
// written what stands before it), the others are indented to it.
std::string HelpFill(std::string_view text, size_t indent);

// What a program reads from its command line and configuration.
struct ProgramInfo {
  const char* name;      // "Velcap2": the name in messages and --version
  const char* synopsis;  // after the name in the usage line: "[OPTION]..."
  const char* summary;   // one line: what the program does
  const char* files;     // --help's paragraph on the files it reads and writes
  // --help's paragraph on the commands of a program that takes them (after the summary, before
  // the options and the configuration keys).
  const char* commands = nullptr;
  std::vector<ProgramOption> options = {};  // its own options
  bool device = true;                  // takes --device
  // Takes --logger N: the logger the program works on (its device and settings); without it
  // the program works on logger 1, or on every logger where it says so.
  bool logger = false;
  bool repeatableArchive = false;      // --archive may be given more than once
  ArchiveUse archiveUse = ArchiveUse::kReads;
  bool operands = false;               // takes operands (sub-commands) after the options
  // Single-dash arguments other than -h belong to the window toolkit (Qt's -platform NAME,
  // -geometry WxH+X+Y): they, and a following argument that is not an option, are left alone.
  bool toolkitOptions = false;
};

struct ProgramSettings {
  std::string programDirectory;       // where the program and the voice file are
  std::vector<std::string> archives;  // the archive roots, at least one
  std::string device;                 // the capture device of the logger chosen
  std::optional<int> logger;          // --logger N when given
  Configuration configuration;        // the file read, if any
  // The program's own options given, by name, every value in order ("" for a flag).
  std::map<std::string, std::vector<std::string>, std::less<>> options;
  std::vector<std::string> operands;
  // The common options given on the command line, with absolute paths, for passing on to
  // another program: "--config", FILE, "--archive", DIR, "--device", PCM.
  std::vector<std::string> commonArguments;

  const std::string& archive() const { return archives.front(); }
  // The logger chosen with --logger, or logger 1.
  int Logger() const { return logger.value_or(1); }
  bool Has(std::string_view option) const { return options.find(option) != options.end(); }
  // The option's last value, or nullopt.
  std::optional<std::string> Option(std::string_view option) const;
};

struct StartDecision {
  bool run = false;     // false: exit at once with exitStatus
  int exitStatus = 0;
  std::string message = {};  // what was told on stderr about a mistake (for a program with a window)
};

// Reads the command line (options in any order, "--name VALUE" or "--name=VALUE", "--" ends
// them) and the configuration, answers --help and --version (exit 0), and settles the archive
// roots and the device. A mistake is told on stderr and gives kUsageExitStatus.
StartDecision StartProgram(const ProgramInfo& program, int argc, const char* const* argv,
                           ProgramSettings* settings);

// The --help text.
std::string HelpText(const ProgramInfo& program);

}  // namespace platform
