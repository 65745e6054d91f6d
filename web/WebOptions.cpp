/*
 * Turns the command line and configuration into the settings the web server starts with, and works
 * out which loggers it offers and under what names. ReadWebOptions fills a WebOptions, using
 * ParseListen for the address. Its archives, station and configuredArchive are what LoggerNames
 * needs to name the archives, and those names then go to ServedLoggers, which expands each archive
 * into its loggers. The lists of roots and names are matched by index, so their order must not
 * change between the calls.
 */
#include "archive/ArchiveLayout.h"
#include "check/Series.h"
#include "platform/Journal.h"
#include "web/WebOptions.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <cstdio>

#include "archive/ArchiveFormat.h"
#include "archive/Loudness.h"
#include "export/ArchiveLoggers.h"
#include "platform/Configuration.h"
#include "platform/Journal.h"

namespace web {
namespace {

// ReadWebOptions looks up both option names by these same strings, so a renamed option must be
// changed there too.
const platform::ProgramInfo kVelmora2Web = {
    .name = "velmora2-web",
    .synopsis = "[OPTION]...",
    .summary =
        "Serves the archive to web browsers, read-only: a time line of the whole archive, "
        "playback and downloads of any stretch by its time, and a JSON API. Several archives "
        "(--archive given more than once) are offered as loggers on one page.",
    .files =
        "  PROGRAM_DIRECTORY/web/  the page (index.html, app.js, style.css), read at start\n"
        "  ARCHIVE/logger1/...     the minute and peak files, read only\n"
        "On an address other than loopback it does not start unless web_token or web_users\n"
        "is configured; see doc/web.md for exposing it through a TLS reverse proxy.",
    .options = {{"--listen", "ADDRESS:PORT",
                 "where to listen (overrides `listen`; port 0 takes any free port)"},
                {"--hash-password", nullptr,
                 "read a password from the terminal or standard input, print its hash for "
                 "the web_users file, and exit",
                 false, true}},
    .device = false,
    .repeatableArchive = true,
    .archiveUse = platform::ArchiveUse::kReads,
};

}  // namespace

bool ParseListen(const std::string& text, std::string& host, int& port) {
  // The last colon separates the port, so the colons of a bracketed IPv6 address stay in the host:
  // "[::1]:8026" gives host "::1" and port 8026.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // ":8026" leaves no host and means all IPv4 addresses.
  if (h.empty()) h = "0.0.0.0";
  if (h.find_first_of(" /") != std::string::npos) return false;
  const std::string p = text.substr(colon + 1);
  int v = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // from_chars stops at the first character that is not a digit, so the end is compared to refuse
  // "80x". It does accept a minus sign, which the range test catches, and reports a number too
  // large for int through ec.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v < 0 || v > 65535) {
    return false;
  }
  // The outputs are written only once everything has passed; on false the caller's values are
  // untouched.
  host = h;
  port = v;
  return true;
}

std::vector<std::string> LoggerNames(const std::vector<std::string>& roots,
                                     const std::string& station,
                                     const std::string& configuredArchive) {
  namespace fs = std::filesystem;
  // Each archive's folders, innermost first.
  std::vector<std::vector<std::string>> parts;
  for (const std::string& root : roots) {
    std::vector<std::string> folders;
    // Walks from the folder up to the root: "/srv/studio-a/velmora2" gives velmora2, studio-a,
    // srv.
    for (fs::path p = fs::path(root).lexically_normal(); !p.empty() && p != p.root_path();
         p = p.parent_path()) {
      // A path ending in a slash has an empty last component, which is no folder name.
      if (!p.filename().empty()) folders.push_back(p.filename().string());
      if (p == p.parent_path()) break;
    }
    // A root such as "/" has no folder to be named after, so its own text serves. This also keeps
    // every entry of parts non-empty.
    if (folders.empty()) folders.push_back(root);
    parts.push_back(folders);
  }
  std::vector<std::string> names(roots.size());
  // How many folders, counted from the innermost, each name shows. 0 marks a station name, which
  // must not be lengthened.
  std::vector<size_t> depth(roots.size(), 1);
  const auto pathName = [&](size_t i) {
    std::string name;
    // Runs from the outermost folder shown down to index 0, with a slash after all but the last:
    // depth 2 gives "studio-a/velmora2".
    for (size_t k = std::min(depth[i], parts[i].size()); k-- > 0;) {
      name += parts[i][k] + (k > 0 ? "/" : "");
    }
    return name;
  };
  for (size_t i = 0; i < roots.size(); ++i) {
    std::error_code ec;
    // A single archive takes the station name wherever it lies; among several, only the one that
    // is the configured directory. With ec, a path that cannot be looked up counts as different
    // instead of throwing.
    const bool configured =
        !station.empty() && (roots.size() == 1 || (!configuredArchive.empty() &&
                                                   fs::equivalent(roots[i], configuredArchive, ec)));
    names[i] = configured ? station : pathName(i);
    if (configured) depth[i] = 0;  // a station name is kept as it is
  }
  // The same name more than once: more of each one's path, until they differ (or the paths run
  // out, or they are one path).
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < roots.size(); ++i) {
      std::vector<size_t> same;
      for (size_t j = 0; j < roots.size(); ++j) {
        if (names[j] == names[i]) same.push_back(j);
      }
      // Identical paths stay identical at any depth, so lengthening them would be pointless; the
      // numbering below tells them apart.
      const bool onePath = std::all_of(same.begin(), same.end(),
                                       [&](size_t j) { return parts[j] == parts[i]; });
      if (same.size() < 2 || onePath) continue;
      for (size_t k : same) {
        // The bound by the folder count makes the outer loop end: each pass that sets changed has
        // deepened a name, and depths never shrink.
        if (depth[k] > 0 && depth[k] < parts[k].size()) {
          ++depth[k];
          names[k] = pathName(k);
          changed = true;
        }
      }
    }
  }
  // Still the same (a station name given to a folder of that name, or the same path twice).
  const std::vector<std::string> given = names;
  for (size_t i = 0; i < roots.size(); ++i) {
    // Counts earlier equals in the untouched copy, since names already carries suffixes: three
    // equal names become "x", "x (2)" and "x (3)".
    const auto count = std::count(given.begin(), given.begin() + static_cast<long>(i), given[i]);
    if (count > 0) names[i] += " (" + std::to_string(count + 1) + ")";
  }
  return names;
}

std::vector<ServedLogger> ServedLoggers(const std::vector<std::string>& roots,
                                        const std::vector<std::string>& archiveNames,
                                        const platform::Configuration& configuration,
                                        const std::string& configuredArchive) {
  namespace fs = std::filesystem;
  std::vector<ServedLogger> served;
  for (size_t i = 0; i < roots.size(); ++i) {
    std::error_code ec;
    // The same test as in LoggerNames, but without the station, since loggers can be configured
    // even when no station name is.
    const bool configured = roots.size() == 1 || (!configuredArchive.empty() &&
                                                  fs::equivalent(roots[i], configuredArchive, ec));
    // Only the configured archive gets the configuration; for the others the null pointer keeps
    // this file's logger sections from being applied to a foreign archive.
    const std::vector<clip::ArchiveLogger> loggers =
        clip::ArchiveLoggers(roots[i], configured ? &configuration : nullptr);
    for (const clip::ArchiveLogger& l : loggers) {
      ServedLogger s;
      s.root = roots[i];
      s.logger = l.number;
      s.archive = archiveNames[i];
      s.loggerName = l.name;
      s.ringDays = l.ringDays;
      // With one logger the archive's name suffices; with several, each entry needs its own name
      // to be told apart.
      s.name = loggers.size() == 1 ? s.archive : s.archive + " \u00b7 " + s.loggerName;
      if (configured) {
        std::string error;
        s.check = check::ReadCheckSettings(configuration.ForLogger(l.number), l.number, &error);
        // A bad check setting costs a warning only: the logger is still served.
        if (!error.empty()) {
          platform::journal::Warning(error + ": the on-air check of " + s.loggerName +
                                     " is not shown");
        }
        if (s.check) {
          s.checkAgainstName = archive::LoggerName(configuration.ForLogger(s.check->reference),
                                                   s.check->reference);
        }
      }
      served.push_back(std::move(s));
    }
  }
  return served;
}

bool ReadWebOptions(int argc, char** argv, WebOptions& options, int* exitStatus) {
  platform::ProgramSettings s;
  const platform::StartDecision start = platform::StartProgram(kVelmora2Web, argc, argv, &s);
  if (!start.run) {
    *exitStatus = start.exitStatus;
    return false;
  }
  *exitStatus = platform::kUsageExitStatus;
  // Relies on exitStatus having been set to the usage status just above, so every later mistake
  // can simply return fail(...). That value also remains after success, so the caller may read it
  // only when the result is false.
  auto fail = [](const std::string& what) {
    platform::journal::Write(platform::journal::Priority::kError, what, kVelmora2Web.name);
    return false;
  };
  // Returns before any configuration key is read, leaving the other options at their defaults: the
  // caller must look at hashPassword before using them.
  if (s.Has("--hash-password")) {
    options.hashPassword = true;
    return true;
  }
  const platform::Configuration& config = s.configuration;
  // Remembers where the address came from, so that the error message points to the option or to
  // the place in the configuration. The command line wins over the configuration, and that over
  // the default.
  std::string where = "--listen";
  std::string listen = kDefaultListen;
  if (const auto given = s.Option("--listen")) {
    listen = *given;
  } else if (const auto* entry = config.Find("listen")) {
    listen = entry->value;
    where = config.Where("listen");
  }
  if (!ParseListen(listen, options.settings.host, options.settings.port)) {
    return fail(where + ": \"" + listen + "\" is not ADDRESS:PORT (for example 127.0.0.1:8026)");
  }
  if (config.Find("web_token")) options.tokenFile = config.Path("web_token").value_or("");
  if (config.Find("web_users")) options.usersFile = config.Path("web_users").value_or("");
  long exports = 0;
  double hours = 0;
  std::string error;
  // The second read is skipped when the first fails, so error tells of the first mistake.
  if (!config.Integer("web_max_exports", 1, 64, 4, &exports, &error) ||
      !config.Number("web_max_export_hours", 0.01, 24.0 * archive::kMaxRingDays, 24, &hours, &error)) {
    return fail(error);
  }
  archive::LoudnessSettings loudness;
  if (!archive::ReadLoudnessSettings(config, &loudness, &error)) return fail(error);
  options.settings.loudnessTarget = loudness.target;
  options.settings.maxExports = static_cast<int>(exports);
  options.settings.maxExportHours = hours;
  options.archives = s.archives;
  if (const auto* entry = config.Find("station")) {
    options.station = entry->value;
    const bool control = std::any_of(options.station.begin(), options.station.end(), [](char c) {
      // Without the cast, bytes of UTF-8 letters would be negative where char is signed, and a
      // name with an umlaut would be refused as holding control characters.
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (options.station.empty() || options.station.size() > 80 || control) {
      return fail(config.Where("station") + ": a station name is one line of at most 80 characters");
    }
  }
  // Without an archive key, the programs' own directory counts as the configured archive;
  // LoggerNames and ServedLoggers compare the served roots with it.
  options.configuredArchive = config.Find("archive") ? config.Path("archive").value_or("") : s.programDirectory;
  options.settings.pageDirectory = s.programDirectory + "/web";
  // The whole configuration is kept because ServedLoggers later reads the loggers' sections from
  // it.
  options.configuration = s.configuration;
  return true;
}

}  // namespace web
