/*
 * Turns a program's command line and configuration file into one ProgramSettings. StartProgram
 * drives it: it matches arguments against the table from OptionsOf, answers --help and --version,
 * loads a configuration through Load and Parse, settles the archive roots and last picks logger
 * and device, the command line winning over the file. Parse checks names against kConfigKeys,
 * which HelpText prints too, and keeps a line number with each value so that later messages can
 * name the place. ForLogger narrows a parsed file to one logger, and the typed getters convert the
 * text when asked.
 */
#include "platform/Configuration.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/Journal.h"
#include "platform/ProgramDirectory.h"

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION is set by the build from the project's version"
#endif
#ifndef VELMORA_SYSTEM_CONFIG
#error "VELMORA_SYSTEM_CONFIG is set by the build"
#endif

namespace platform {
namespace {

namespace fs = std::filesystem;

// Every setting of velmora2.conf: one line each.
constexpr ConfigKey kConfigKeys[] = {
    {"archive", "DIR",
     "the archive root: logger tree, position store and service socket (default: the "
     "programs' own directory)"},
    {"device", "PCM|URL",
     "the ALSA capture device the recorder records, as `Velcap2 --list-devices` names it, "
     "e.g. default, hw:CARD=PCH,DEV=0, dsnoop:CARD=USB,DEV=0, pipewire; or a network stream's "
     "URL: http(s):// Icecast/Shoutcast or HLS .m3u8, rtp://, an .sdp file, srt://, udp:// "
     "(default: default)", false, true},
    {"name", "TEXT",
     "what the viewer's channel button, velmora2ctl and the web page call the logger (default: "
     "\"Logger N\"; logger 1 without a name keeps the caption \"Player\")",
     false, true},
    {"ring_days", "DAYS",
     "how many days the logger keeps its audio, 1 to 366; recorded in the logger's tree, and "
     "changed on an existing logger only by `Velcap2 --logger N --convert-ring` (default: 42)",
     false, true},
    {"channel", "K",
     "record only input K (1-based) of a multichannel device; several loggers may take different "
     "inputs of one card through its dsnoop device (default: the device's own mono)", false, true},
    {"channels", "K-L",
     "record inputs K to L of a multichannel device mixed to mono, e.g. 1-2 for a stereo pair "
     "(default: the device's own mono)", false, true},
    {"input_channels", "N",
     "with channel or channels: how many inputs the device delivers, for a source that takes any "
     "count as ALSA's plug and file devices do (default: the fewest the device offers that hold "
     "the chosen inputs, a card's own count)", false, true},
    {"silence_threshold_db", "DB", "dead air: a tenth of a second peaking below this many dBFS is silent (default: -50)", false, true},
    {"silence_seconds", "SECONDS", "dead air is told once every tenth has been silent this long; also the length of a stuck level (default: 10)", false, true},
    {"on_event", "PROGRAM", "run without a shell at each dead-air, stuck-level, clipping or loudness event, with the kind, the local time and the length so far (default: none)", false, true},
    {"stuck_level", "yes|no", "also tell of the input holding one sample value for silence_seconds (default: no)", false, true},
    {"clipping_tenths_per_minute", "COUNT", "tell of clipping when this many full-scale tenths fall within 60 s; 0 is off (default: 0)", false, true},
    {"loudness_target", "LUFS", "the programme loudness aimed at (EBU R128: -23); velmora2ctl's reports and the pages draw it, the loudness alarm measures from it (default: -23)", false, true},
    {"loudness_tolerance", "LU", "tell of loudness-high / loudness-low when the short-term loudness stays more than this far from loudness_target for loudness_minutes; off unless set (default: off)", false, true},
    {"loudness_minutes", "MINUTES", "how long the short-term loudness must stay outside the tolerance before it is told (default: 5)", false, true},
    {"check_against", "LOGGER",
     "velmora2-check: the logger number of the programme this logger should carry on air; "
     "the check compares the two all the time (default: not checked)",
     false, true},
    {"check_max_delay", "SECONDS",
     "velmora2-check: how far behind its reference this logger may lag (default: 30)", false,
     true},
    {"check_seconds", "SECONDS",
     "velmora2-check: how long the two must differ before a mismatch is told (default: 20)",
     false, true},
    {"listen", "ADDRESS:PORT", "where velmora2-web listens; an address other than loopback needs web_token or web_users (default: 127.0.0.1:8026)"},
    {"web_token", "FILE", "velmora2-web: a file readable only by its service user, holding the bearer token a client must send (default: none)"},
    {"web_users", "FILE", "velmora2-web: a file of name:hash lines, hashes made by velmora2-web --hash-password (default: none)"},
    {"web_max_exports", "COUNT", "velmora2-web: exports and encoded player streams served at once; more get 503 (default: 4)"},
    {"web_max_export_hours", "HOURS", "velmora2-web: the longest stretch one export or player request may ask for (default: 24)"},
    {"signing_key", "FILE",
     "the Ed25519 key (made by velmora2ctl keygen, mode 0600) with which the recorder signs "
     "its hash chain at each local midnight and when it stops; a key others may read is "
     "refused (default: none, the chain is not signed)"},
    {"station", "NAME",
     "velmora2-web: the station's name for this archive, shown on its page and in "
     "/api/loggers (default: the archive folder's name)"},
};

// With '\r' among the blanks a file with Windows line ends reads like a Unix one: "42\r" becomes
// "42". The newline is left out because Parse has already cut the text there.
constexpr std::string_view kBlanks = " \t\r";

// Returns a view into the caller's text, which must outlive it. Blanks inside stay: for "  a b "
// first is 2 and last is 4, so the 3 characters "a b" remain.
std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// The line without its comment: from a '#' at the start or after a blank.
std::string_view StripComment(std::string_view line) {
  // A '#' inside a word belongs to the value: "a#b" stays whole, while "a #b" is cut to "a ",
  // which Parse then trims. There is no quoting, so a value cannot hold a blank followed by '#'.
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

// Upper case is refused here, before the look-up in the table, so "Name = x" is told as a
// malformed line and not as an unknown key.
bool ValidKeyName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string KnownKeyList() {
  std::string list;
  for (const ConfigKey& key : kConfigKeys) {
    if (!list.empty()) list += ", ";
    list += key.name;
  }
  return list;
}

// An absolute, normal path without a trailing separator.
std::string NormalPath(const std::string& path, const fs::path& base) {
  // Works on the text alone, so the path need not exist and symbolic links are not followed. With
  // base "/srv", "a/../b/" becomes "/srv/b/" and then "/srv/b"; the root "/" keeps its one
  // character. The result is absolute only if path or base is.
  fs::path p(path);
  if (p.is_relative()) p = base / p;
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Words filled into lines of at most `width` columns. The first line starts at column
// `indent` (the caller has written what stands before it); the others are indented to it.
std::string Fill(std::string_view text, size_t width, size_t indent) {
  // Columns are counted in bytes, and ' ' alone separates words: a newline inside text goes out as
  // part of a word and does not reset the column.
  std::string out;
  size_t column = indent;
  bool lineEmpty = true;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (word.empty()) continue;
    // The blank before the word counts too. At width 79 and column 75 a word of 3 gives 79 and
    // fits, one of 4 gives 80 and starts a new line. The first word of a line is not tested, so a
    // word longer than the line runs over instead of being cut.
    if (!lineEmpty && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineEmpty = false;
  }
  return out;
}

constexpr size_t kHelpWidth = 79;

// The fallback "/" keeps NormalPath's results absolute when the working directory cannot be told,
// for instance because it was removed.
std::string CurrentDirectory() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string("/") : cwd.string();
}

// A mistake that stops the program: an error, so that the journal shows it at priority 3.
StartDecision Tell(const ProgramInfo& program, const std::string& message) {
  journal::Write(journal::Priority::kError, message, program.name);
  return {false, kUsageExitStatus, message};
}

// The hint to --help goes into the journal line, while the decision carries the bare message.
// StartProgram uses this for mistakes in the arguments, and Tell for those in the configuration or
// the archive.
StartDecision UsageError(const ProgramInfo& program, const std::string& message) {
  journal::Write(journal::Priority::kError,
                 message + " (see " + program.name + " --help)", program.name);
  return {false, kUsageExitStatus, message};
}

// One row that StartProgram matches an argument against, be it a shared option or one from
// ProgramInfo.
struct KnownOption {
  std::string name;
  // nullptr marks an option that takes no value; otherwise this is the placeholder shown in
  // messages. The pointer is borrowed, for a program's own options from its ProgramInfo, so that
  // must outlive the table.
  const char* value;
  bool repeatable;
  // A common option with a value goes to commonArguments, one that is not common to
  // ProgramSettings::options. --help and --version, common but without a value, go to neither.
  bool common;
  // A single such option on the command line makes StartProgram return before it looks at the
  // configuration and the archives.
  bool standalone = false;
};

// The shared options stand first, and the search in StartProgram takes the first match, so a
// program's own option cannot replace a shared one of the same name.
std::vector<KnownOption> OptionsOf(const ProgramInfo& program) {
  std::vector<KnownOption> knownOptions = {
      {"--config", "FILE", false, true},
      {"--archive", "DIR", program.repeatableArchive, true},
      {"--help", nullptr, true, true},
      {"--version", nullptr, true, true},
  };
  if (program.device) knownOptions.push_back({"--device", "PCM", false, true});
  // Not common, so the text of --logger also lands in ProgramSettings::options and stays out of
  // commonArguments.
  if (program.logger) knownOptions.push_back({"--logger", "N", false, false});
  for (const ProgramOption& option : program.options) {
    knownOptions.push_back({option.name, option.value, option.repeatable, false, option.standalone});
  }
  return knownOptions;
}

// Makes or checks one archive root. An empty result is success.
std::string SettleArchive(const ProgramInfo& program, const std::string& root,
                          const std::string& source, bool given) {
  // A program that passes its archive on checks nothing here, so a missing root is no error for it
  // at this point.
  if (program.archiveUse == ArchiveUse::kPassesOn) return {};
  const bool makes = program.archiveUse == ArchiveUse::kMakes;
  std::error_code ec;
  // A root is made when the user or the configuration named it; the default, the programs' own
  // directory, must already exist. create_directories makes missing parents too and reports no
  // error for a directory that is already there.
  if (makes && given) {
    fs::create_directories(root, ec);
    if (ec) {
      return "cannot make the archive directory " + root + " (" + source + "): " + ec.message();
    }
  }
  // A path that cannot even be examined (a parent the user may not enter, a name too long)
  // is said as such, not thrown.
  const fs::file_status status = fs::status(root, ec);
  // A missing path may set ec as well, so not_found is let through to get the plainer "does not
  // exist" below.
  if (ec && status.type() != fs::file_type::not_found) {
    return "cannot examine the archive directory " + root + " (" + source + "): " + ec.message();
  }
  if (status.type() != fs::file_type::directory) {
    return "the archive directory " + root + " (" + source + ") " +
           (fs::exists(status) ? "is not a directory" : "does not exist");
  }
  // A recorder must be able to write its archive, wherever the root came from.
  if (makes && access(root.c_str(), W_OK | X_OK) != 0) {
    // Creating an entry in a directory takes search permission as well as write permission, so
    // lacking either one leads here.
    return "cannot write to the archive directory " + root + " (" + source +
           "): " + std::strerror(errno);
  }
  return {};
}

}  // namespace

std::span<const ConfigKey> KnownConfigKeys() { return kConfigKeys; }

// The pointer leads into the constant table and stays valid for the whole run; nullptr means an
// unknown key. Names must match exactly.
const ConfigKey* FindConfigKey(std::string_view name) {
  for (const ConfigKey& key : kConfigKeys) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

std::string SystemConfigPath() { return VELMORA_SYSTEM_CONFIG; }

bool IsInstalledProgramDirectory(const std::string& dir) {
  // An empty dir would leave the mark's name as a relative path, and the test would then look in
  // the working directory.
  if (dir.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(dir) / kInstallMarkName, ec);
}

std::string VersionText(std::string_view programName) {
  return std::string(programName) + " " + VELMORA_VERSION;
}

// ---- Configuration -----------------------------------------------------------------------

bool Configuration::Load(const std::string& path, Configuration* config, std::string* error) {
  std::error_code ec;
  // On Linux a directory can be opened for reading and fail only at the first read, so it is told
  // apart before the stream is made.
  if (fs::is_directory(path, ec)) {
    *error = path + ": cannot be read: Is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  // An empty file makes this insertion set failbit on text, not on in. text.str() is then empty,
  // and Parse accepts it as a configuration without settings.
  text << in.rdbuf();
  if (in.bad()) {
    *error = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  // The path goes along as the file name: it begins the messages, and Path later takes its
  // directory as the base for relative values.
  return Parse(text.str(), path, config, error);
}

namespace {

// A `[logger N]` line: the logger number, or 0 with *error for a section line that is not one.
int SectionNumber(std::string_view line, const std::string& where, std::string* error) {
  // Parse calls this for a line that begins with '[' and ends with ']', so there are at least 2
  // characters and the length cannot wrap below zero. "[ logger 2 ]" leaves "logger 2".
  const std::string_view inside = Trim(line.substr(1, line.size() - 2));
  constexpr std::string_view kLogger = "logger";
  const auto known = [&] {
    *error = where + "not a section this file knows: " + Quoted(line) +
             " (sections are [logger N], N from 1 to " + std::to_string(kMaxLoggers) + ")";
    return 0;
  };
  if (inside.substr(0, kLogger.size()) != kLogger) return known();
  const std::string_view digits = Trim(inside.substr(kLogger.size()));
  // A blank must part the word from the number. In "logger 2" the rest " 2" has 2 characters and
  // digits has 1, so it passes. In "logger2" both have 1 and it is refused, as is "loggers 2",
  // where "s 2" is as long as the rest.
  if (digits.empty() || digits.size() == inside.size() - kLogger.size()) return known();
  int number = 0;
  // The number must use up the digits: "2x" yields 2 but stops at the x and is refused, and a
  // number too large for int sets ec. Since 0 is out of range, it is free to mean failure to the
  // caller.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size() || number < 1 ||
      number > kMaxLoggers) {
    *error = where + "the logger number must be a whole number from 1 to " +
             std::to_string(kMaxLoggers) + ", not " + Quoted(digits);
    return 0;
  }
  return number;
}

}  // namespace

bool Configuration::Parse(std::string_view text, const std::string& fileName,
                          Configuration* config, std::string* error) {
  // Settings are gathered in parsed and moved to *config at the end, so a mistake on a late line
  // leaves *config as it was. Success replaces the former content; nothing is merged.
  Configuration parsed;
  parsed.file_ = fileName;
  int lineNumber = 0;
  int section = 0;  // the logger whose section the lines are in; 0 outside any
  // Where logger 1's per-logger keys stand: outside any section or in [logger 1].
  std::map<std::string, int, std::less<>> loggerOneLines;
  while (!text.empty()) {
    ++lineNumber;
    const size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // A final newline leaves an empty rest and so adds no extra line, while a last line without a
    // newline is still read.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    const std::string where = fileName + ":" + std::to_string(lineNumber) + ": ";
    // A NUL would end the value for every C interface it reaches (an archive "dir\0evil" is
    // "dir" to the system and something else to the messages): no line may hold one.
    if (raw.find('\0') != std::string_view::npos) {
      *error = where + "the line holds a NUL byte (a binary file, or a damaged one?)";
      return false;
    }
    const std::string_view line = Trim(StripComment(raw));
    if (line.empty()) continue;
    // Testing for a section before looking for '=' loses no key, since ValidKeyName admits no '['.
    if (line.front() == '[' && line.back() == ']') {
      section = SectionNumber(line, where, error);
      if (section == 0) return false;
      // The section is entered as soon as its header is read, so one without keys still counts for
      // HasSection and Loggers. A second header with the same number is refused, not reopened.
      const auto [it, fresh] = parsed.sections_.try_emplace(section);
      if (!fresh) {
        *error = where + "the section [logger " + std::to_string(section) +
                 "] is already on line " + std::to_string(it->second.line);
        return false;
      }
      it->second.line = lineNumber;
      continue;
    }
    // The first '=' divides the line and later ones belong to the value: "device =
    // hw:CARD=PCH,DEV=0" gives the name "device" and the value "hw:CARD=PCH,DEV=0".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      *error = where + "not a `key = value` line: " + Quoted(line);
      return false;
    }
    const std::string_view name = Trim(line.substr(0, equals));
    const std::string_view value = Trim(line.substr(equals + 1));
    if (!ValidKeyName(name)) {
      *error = where + "not a `key = value` line: " + Quoted(line);
      return false;
    }
    const ConfigKey* key = FindConfigKey(name);
    if (key == nullptr) {
      *error = where + "unknown key " + Quoted(name) + " (known keys: " + KnownKeyList() + ")";
      return false;
    }
    // Refusing this here means that a value stored by Parse is not empty, so an empty string from
    // Get comes from the caller's fallback.
    if (value.empty()) {
      *error = where + "the key " + Quoted(name) + " has no value";
      return false;
    }
    if (section != 0 && !key->perLogger) {
      *error = where + "the key " + Quoted(name) +
               " applies to the whole file: it belongs above the first [logger N] section";
      return false;
    }
    Entries& into = section == 0 ? parsed.entries_ : parsed.sections_[section].entries;
    // The look-up makes an empty list for a new name. The ways out before push_back return false
    // and drop parsed, so a successful parse leaves no empty list behind.
    std::vector<Entry>& entries = into[std::string(name)];
    if (!entries.empty() && !key->repeatable) {
      *error = where + "the key " + Quoted(name) + " is already set on line " +
               std::to_string(entries.front().line);
      return false;
    }
    if (key->perLogger && (section == 0 || section == 1)) {
      const auto [it, fresh] = loggerOneLines.try_emplace(std::string(name), lineNumber);
      if (!fresh && !key->repeatable) {
        *error = where + "the key " + Quoted(name) + " of logger 1 is already set on line " +
                 std::to_string(it->second);
        return false;
      }
    }
    entries.push_back({std::string(value), lineNumber});
  }
  *config = std::move(parsed);
  return true;
}

std::vector<int> Configuration::Loggers() const {
  // Logger 1 needs no section, so it is listed in any case, and its own section must not add it
  // again: a file with [logger 1] and [logger 3] gives 1 and 3.
  std::vector<int> loggers = {1};
  for (const auto& [number, section] : sections_) {
    if (number != 1) loggers.push_back(number);
  }
  return loggers;
}

// Tells of the header line, not of settings: it is false for logger 1 when its keys stand only
// above the sections.
bool Configuration::HasSection(int logger) const { return sections_.count(logger) != 0; }

// Builds a flat copy with entries_ filled and no sections, because Find and the getters look at
// entries_ alone. File name and line numbers are copied along, so Where still points into the real
// file.
Configuration Configuration::ForLogger(int logger) const {
  Configuration view;
  view.file_ = file_;
  for (const auto& [name, entries] : entries_) {
    const ConfigKey* key = FindConfigKey(name);
    // Per-logger keys above the sections are logger 1's own and not defaults for the others: a
    // "device" at the top gives logger 2 nothing. Keys for the whole file reach every logger.
    if (logger == 1 || (key != nullptr && !key->perLogger)) view.entries_[name] = entries;
  }
  if (const auto it = sections_.find(logger); it != sections_.end()) {
    for (const auto& [name, entries] : it->second.entries) {
      std::vector<Entry>& into = view.entries_[name];
      // Appending puts a section's values after those from above, so for a repeatable key the
      // section's last one is what Find returns.
      into.insert(into.end(), entries.begin(), entries.end());
    }
  }
  return view;
}

// Points at the last entry inside entries_, so it holds only while this Configuration lives
// unchanged. On a configuration not narrowed by ForLogger, keys inside sections are not found.
const Configuration::Entry* Configuration::Find(std::string_view key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() || it->second.empty() ? nullptr : &it->second.back();
}

std::vector<Configuration::Entry> Configuration::FindAll(std::string_view key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? std::vector<Entry>() : it->second;
}

// Returns a copy, which is why StartProgram may call it on the temporary that ForLogger returns.
std::string Configuration::Get(std::string_view key, std::string_view fallback) const {
  const Entry* entry = Find(key);
  return entry ? entry->value : std::string(fallback);
}

// Gives "FILE:LINE" for a key that is set and the file name alone for one that is not.
std::string Configuration::Where(std::string_view key) const {
  const Entry* entry = Find(key);
  return entry ? file_ + ":" + std::to_string(entry->line) : file_;
}

std::optional<std::string> Configuration::Path(std::string_view key) const {
  const Entry* entry = Find(key);
  if (!entry) return std::nullopt;
  // A relative value counts from the configuration file's directory, not from the working
  // directory: "audio" in /etc/x.conf means /etc/audio. file_ may itself be relative, so it is
  // made absolute first.
  const fs::path base = fs::path(NormalPath(file_, CurrentDirectory())).parent_path();
  return NormalPath(entry->value, base);
}

// A missing key succeeds with the fallback, which is not compared with min and max. On failure
// *out is left alone and *error names file and line.
bool Configuration::Number(std::string_view key, double min, double max, double fallback,
                           double* out, std::string* error) const {
  const Entry* entry = Find(key);
  if (!entry) {
    *out = fallback;
    return true;
  }
  double value = 0;
  const char* first = entry->value.data();
  const char* last = first + entry->value.size();
  // from_chars ignores the locale, so the decimal sign is a point everywhere. end must reach last,
  // or "10s" would pass as 10.
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || value < min || value > max) {
    // A stream prints a limit of 0.5 as "0.5", where std::to_string would give "0.500000".
    std::ostringstream range;
    range << min << " to " << max;
    *error = Where(key) + ": " + Quoted(key) + " must be a number from " + range.str() +
             ", not " + Quoted(entry->value);
    return false;
  }
  *out = value;
  return true;
}

bool Configuration::Integer(std::string_view key, long min, long max, long fallback, long* out,
                            std::string* error) const {
  const Entry* entry = Find(key);
  if (!entry) {
    *out = fallback;
    return true;
  }
  long value = 0;
  const char* first = entry->value.data();
  const char* last = first + entry->value.size();
  // Neither a leading '+' nor trailing text is taken: "12.5" stops at the point and is refused. A
  // number beyond the range of long sets ec, so it cannot wrap into the allowed range.
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || value < min || value > max) {
    *error = Where(key) + ": " + Quoted(key) + " must be a whole number from " +
             std::to_string(min) + " to " + std::to_string(max) + ", not " +
             Quoted(entry->value);
    return false;
  }
  *out = value;
  return true;
}

bool Configuration::Flag(std::string_view key, bool fallback, bool* out,
                         std::string* error) const {
  const Entry* entry = Find(key);
  if (!entry) {
    *out = fallback;
    return true;
  }
  static constexpr std::string_view kYes[] = {"yes", "true", "on", "1"};
  static constexpr std::string_view kNo[] = {"no", "false", "off", "0"};
  // The comparison is exact, so "Yes" matches neither list and ends as an error instead of
  // counting as no.
  if (std::find(std::begin(kYes), std::end(kYes), entry->value) != std::end(kYes)) {
    *out = true;
    return true;
  }
  if (std::find(std::begin(kNo), std::end(kNo), entry->value) != std::end(kNo)) {
    *out = false;
    return true;
  }
  *error = Where(key) + ": " + Quoted(key) + " must be yes or no, not " + Quoted(entry->value);
  return false;
}

// ---- The command line --------------------------------------------------------------------

std::optional<std::string> ProgramSettings::Option(std::string_view option) const {
  const auto it = options.find(option);
  // nullopt means the option was not given. One without a value is stored as "", so it comes back
  // as a present but empty string; of a repeated option the last counts. Common options such as
  // --archive are not found here.
  if (it == options.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

// Lets callers wrap their own text at the same width as HelpText; indent is the column at which
// the text begins.
std::string HelpFill(std::string_view text, size_t indent) {
  return Fill(text, kHelpWidth, indent);
}

std::string HelpText(const ProgramInfo& program) {
  std::ostringstream out;
  out << "Usage: " << program.name << " " << program.synopsis << "\n"
      << Fill(program.summary, kHelpWidth, 0) << "\n";
  // Printed as it stands with no newline added, unlike files below, so the text must bring its own
  // line end.
  if (program.commands && *program.commands) out << "\n" << program.commands;

  struct Row {
    std::string left;
    std::string right;
  };
  std::vector<Row> rows;
  for (const ProgramOption& option : program.options) {
    rows.push_back({std::string(option.name) + (option.value ? std::string(" ") + option.value : ""),
                    option.description});
  }
  rows.push_back({"--archive DIR",
                  program.repeatableArchive
                      ? "an archive root (may be given more than once); replaces the "
                        "configuration's archive"
                      : "the archive root; replaces the configuration's archive"});
  if (program.device) {
    rows.push_back({"--device PCM", "the ALSA capture device; replaces the configuration's device"});
  }
  if (program.logger) {
    rows.push_back({"--logger N", "work on logger N (1 to " + std::to_string(kMaxLoggers) +
                                      ", a [logger N] section of the configuration); default 1"});
  }
  rows.push_back({"--config FILE", "read this configuration file instead of " + SystemConfigPath()});
  rows.push_back({"--help", "show this help and exit"});
  rows.push_back({"--version", "show the version and exit"});

  size_t width = 0;
  // The width is taken over options and keys together, so that both lists share one description
  // column and the padding in print cannot go below zero.
  for (const Row& row : rows) width = std::max(width, row.left.size());
  std::vector<Row> keys;
  for (const ConfigKey& key : kConfigKeys) {
    keys.push_back({std::string(key.name) + " = " + key.value,
                    std::string(key.description) + (key.perLogger ? "; per logger" : "")});
    width = std::max(width, keys.back().left.size());
  }
  const auto print = [&](const std::vector<Row>& list) {
    for (const Row& row : list) {
      // Two blanks stand before the left column and at least two after it. If
      // "clipping_tenths_per_minute = COUNT" is the longest at 34 characters, the descriptions
      // start after 2 + 34 + 2 = 38, and Fill indents their further lines to there.
      const std::string left = "  " + row.left + std::string(width - row.left.size() + 2, ' ');
      out << left << Fill(row.right, kHelpWidth, left.size()) << "\n";
    }
  };
  out << "\nOptions:\n";
  print(rows);
  out << "\nConfiguration keys (`key = value` lines, `#` starts a comment; a line\n"
         "[logger N], N from 1 to " << kMaxLoggers << ", starts the keys of logger N, and the keys\n"
         "marked per logger above any section are logger 1's):\n";
  print(keys);

  std::string where = "Configuration file: the one given with --config; otherwise an installed "
                      "program (<prefix>/lib/velmora2) reads " + SystemConfigPath() +
                      " if it exists, and a program run from anywhere else reads none.";
  if (IsInstalledProgramDirectory(ProgramDirectory())) {
    where += " This is the installed program in " + ProgramDirectory() + ".";
  } else {
    where += " This copy runs from " + ProgramDirectory() +
             ", so it reads no configuration unless given --config.";
  }
  where += " Without a configured archive the archive root is the programs' own directory.";
  out << "\n" << Fill(where, kHelpWidth, 0) << "\n";
  if (program.files && *program.files) out << "\nFiles:\n" << program.files << "\n";
  return out.str();
}

StartDecision StartProgram(const ProgramInfo& program, int argc, const char* const* argv,
                           ProgramSettings* settings) {
  // Filled here and moved to *settings at the two exits that let the program run; after --help,
  // --version or a mistake *settings is untouched.
  ProgramSettings s;
  s.programDirectory = ProgramDirectory();
  const std::vector<KnownOption> knownOptions = OptionsOf(program);
  // Holds the options under their long names. One without a value is entered as "", so a list that
  // is not empty means the option was seen, which the test for repeats relies on.
  std::map<std::string, std::vector<std::string>, std::less<>> given;

  bool optionsEnded = false;
  bool standalone = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and an empty argument are too short to be options and count as operands, as does
    // whatever follows "--".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      if (!program.operands) return UsageError(program, "unexpected argument " + Quoted(arg));
      s.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (program.toolkitOptions && arg[1] != '-' && arg != "-h") {
      // Single-dash options are skipped for the toolkit without being recorded. The next argument
      // is taken as their value unless it begins with '-', so "-geometry 80x24" is passed over
      // whole.
      if (i + 1 < argc && argv[i + 1][0] != '-') ++i;
      continue;
    }
    std::string name = arg == "-h" ? "--help" : arg;
    std::optional<std::string> value;
    // Cut at the first '=', so "--device=hw:CARD=PCH" keeps "hw:CARD=PCH" as its value.
    if (const size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const auto known = std::find_if(knownOptions.begin(), knownOptions.end(),
                                   [&](const KnownOption& o) { return o.name == name; });
    if (known == knownOptions.end()) return UsageError(program, "unknown option " + Quoted(name));
    if (known->value == nullptr && value) {
      return UsageError(program, "the option " + name + " takes no value");
    }
    if (known->value != nullptr && !value) {
      if (i + 1 >= argc) {
        return UsageError(program, "the option " + name + " needs a value (" + known->value + ")");
      }
      // The next argument is taken whatever it begins with, and ++i keeps the loop from reading it
      // again as an option.
      value = argv[++i];
    }
    // Covers both spellings, "--config=" and "--config" followed by an empty argument.
    if (known->value != nullptr && value->empty()) {
      return UsageError(program, "the option " + name + " needs a value (" + known->value + ")");
    }
    standalone = standalone || known->standalone;
    std::vector<std::string>& values = given[name];
    if (!values.empty() && !known->repeatable) {
      return UsageError(program, "the option " + name + " is given twice");
    }
    values.push_back(value.value_or(""));
    if (known->common && known->value != nullptr) {
      s.commonArguments.push_back(name);
      // Directories and files are made absolute so that the arguments mean the same places from
      // another working directory. A device name is not a path and stays as given.
      s.commonArguments.push_back(name == "--device" ? *value : NormalPath(*value, CurrentDirectory()));
    } else if (!known->common) {
      s.options[name].push_back(value.value_or(""));
    }
  }

  // Answered after the whole command line is checked, so "--help" beside an unknown option is
  // still a usage error, but before configuration and archives, so a broken file cannot keep the
  // help from being shown.
  if (given.count("--help")) {
    std::fputs(HelpText(program).c_str(), stdout);
    return {false, 0};
  }
  if (given.count("--version")) {
    std::printf("%s\n", VersionText(program.name).c_str());
    return {false, 0};
  }
  // Operands, options and commonArguments are filled at this point, but archives is still empty,
  // device is not chosen and the number given to --logger is unchecked.
  if (standalone) {
    *settings = std::move(s);
    return {true, 0};
  }

  std::string error;
  if (const auto it = given.find("--config"); it != given.end()) {
    // A file named with --config must load, and a missing one stops the program. The system file
    // is read only by an installed program, and its absence is no error.
    if (!Configuration::Load(it->second.front(), &s.configuration, &error)) {
      return Tell(program, error);
    }
  } else if (IsInstalledProgramDirectory(s.programDirectory)) {
    std::error_code ec;
    if (fs::exists(SystemConfigPath(), ec) &&
        !Configuration::Load(SystemConfigPath(), &s.configuration, &error)) {
      return Tell(program, error);
    }
  }

  const std::string cwd = CurrentDirectory();
  bool archiveGiven = true;
  // Runs parallel to archives: sources[i] says where archives[i] came from and serves the messages
  // of SettleArchive.
  std::vector<std::string> sources;
  // Roots from the command line replace the configured one and are not added to it. They count
  // from the working directory, whereas Path resolves the configured one from its file's
  // directory.
  if (const auto it = given.find("--archive"); it != given.end()) {
    for (const std::string& dir : it->second) {
      s.archives.push_back(NormalPath(dir, cwd));
      sources.push_back("--archive");
    }
  } else if (const auto path = s.configuration.Path("archive")) {
    s.archives.push_back(*path);
    sources.push_back(s.configuration.Where("archive"));
  } else {
    s.archives.push_back(s.programDirectory);
    sources.push_back("the programs' directory");
    archiveGiven = false;
  }
  for (size_t i = 0; i < s.archives.size(); ++i) {
    // Stops at the first root that fails; directories made for earlier roots stay.
    error = SettleArchive(program, s.archives[i], sources[i], archiveGiven);
    if (!error.empty()) {
      return Tell(program, error);
    }
  }

  if (const auto it = given.find("--logger"); it != given.end()) {
    const std::string& text = it->second.front();
    int number = 0;
    // Accepts 1 to kMaxLoggers without asking whether the configuration has such a section; a
    // program that needs one can use HasSection.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size() || number < 1 ||
        number > kMaxLoggers) {
      return UsageError(program, "the option --logger must be a logger number from 1 to " +
                                     std::to_string(kMaxLoggers) + ", not " + Quoted(text));
    }
    s.logger = number;
  }
  if (const auto it = given.find("--device"); it != given.end()) {
    s.device = it->second.front();
  } else {
    // Must come after the logger is set, since the device is looked up for that logger. Logger 2
    // without a device in its section gets kDefaultCaptureDevice, not the device of logger 1.
    s.device = s.configuration.ForLogger(s.Logger()).Get("device", kDefaultCaptureDevice);
  }

  *settings = std::move(s);
  return {true, 0};
}

}  // namespace platform
