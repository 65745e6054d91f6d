#include "web/WebOptions.h"

#include <charconv>
#include <cstdio>

#include "archive/ArchiveFormat.h"
#include "archive/Loudness.h"
#include "platform/Configuration.h"
#include "platform/Journal.h"

namespace web {
namespace {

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
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) h = "0.0.0.0";
  if (h.find_first_of(" /") != std::string::npos) return false;
  const std::string p = text.substr(colon + 1);
  int v = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v < 0 || v > 65535) {
    return false;
  }
  host = h;
  port = v;
  return true;
}

bool ReadWebOptions(int argc, char** argv, WebOptions& options, int* exitStatus) {
  platform::ProgramSettings s;
  const platform::StartDecision start = platform::StartProgram(kVelmora2Web, argc, argv, &s);
  if (!start.run) {
    *exitStatus = start.exitStatus;
    return false;
  }
  *exitStatus = platform::kUsageExitStatus;
  auto fail = [](const std::string& what) {
    platform::journal::Write(platform::journal::Priority::kError, what, kVelmora2Web.name);
    return false;
  };
  if (s.Has("--hash-password")) {
    options.hashPassword = true;
    return true;
  }
  const platform::Configuration& config = s.configuration;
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
  if (!config.Integer("web_max_exports", 1, 64, 4, &exports, &error) ||
      !config.Number("web_max_export_hours", 0.01, 24.0 * archive::kRingDays, 24, &hours, &error)) {
    return fail(error);
  }
  archive::LoudnessSettings loudness;
  if (!archive::ReadLoudnessSettings(config, &loudness, &error)) return fail(error);
  options.settings.loudnessTarget = loudness.target;
  options.settings.maxExports = static_cast<int>(exports);
  options.settings.maxExportHours = hours;
  options.archives = s.archives;
  options.settings.pageDirectory = s.programDirectory + "/web";
  return true;
}

}  // namespace web
