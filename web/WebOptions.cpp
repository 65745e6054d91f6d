#include "web/WebOptions.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "archive/ArchiveLayout.h"
#include "platform/ProgramDirectory.h"

namespace web {
namespace {

constexpr const char* kUsage =
    "Usage: velmora2-web [OPTIONS]\n"
    "Serves the Velmora 2 archive to web browsers: a time line of the whole archive, playback\n"
    "and downloads of any stretch, read-only.\n"
    "\n"
    "  --archive DIR           an archive root to serve (repeatable: several loggers on one\n"
    "                          page; the first is logger=0). Default: the program's directory\n"
    "  --listen ADDR:PORT      where to listen (default 127.0.0.1:8026; port 0 picks one)\n"
    "  --config FILE           read settings from FILE\n"
    "  --web-token FILE        accept the bearer token held in FILE (mode 600)\n"
    "  --web-users FILE        accept the users in FILE (name:hash lines)\n"
    "  --max-exports N         concurrent exports (default 4)\n"
    "  --max-export-hours H    longest clip one request may ask for (default 24)\n"
    "  --hash-password         read a password and print its hash for the users file\n"
    "  --help, --version\n"
    "\n"
    "On an address other than loopback the server does not start unless a token or users are\n"
    "configured. See doc/web.md.\n";

bool ParseInt(const std::string& s, int low, int high, int& out) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < low || v > high) return false;
  out = v;
  return true;
}

bool ParseHours(const std::string& s, double& out) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !(v > 0) || v > 24 * 42) return false;
  out = v;
  return true;
}

}  // namespace

bool ParseListen(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) h = "0.0.0.0";
  int p = 0;
  if (!ParseInt(text.substr(colon + 1), 0, 65535, p)) return false;
  host = h;
  port = p;
  return true;
}

OptionsResult ParseWebOptions(int argc, char** argv, WebOptions& options, std::string& error) {
  std::string listen = kDefaultListen;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return OptionsResult::kExit;
    } else if (arg == "--version") {
      std::printf("velmora2-web %s\n", VELMORA_VERSION);
      return OptionsResult::kExit;
    } else if (arg == "--hash-password") {
      options.hashPassword = true;
    } else if (arg == "--archive") {
      if (!value(v)) return OptionsResult::kError;
      options.archives.push_back(v);
    } else if (arg == "--listen") {
      if (!value(listen)) return OptionsResult::kError;
    } else if (arg == "--web-token") {
      if (!value(options.tokenFile)) return OptionsResult::kError;
    } else if (arg == "--web-users") {
      if (!value(options.usersFile)) return OptionsResult::kError;
    } else if (arg == "--max-exports") {
      if (!value(v) || !ParseInt(v, 1, 64, options.settings.maxExports)) {
        error = "--max-exports takes a number from 1 to 64";
        return OptionsResult::kError;
      }
    } else if (arg == "--max-export-hours") {
      if (!value(v) || !ParseHours(v, options.settings.maxExportHours)) {
        error = "--max-export-hours takes a number of hours above 0, at most 1008";
        return OptionsResult::kError;
      }
    } else {
      error = "unknown option " + arg;
      return OptionsResult::kError;
    }
  }
  if (!ParseListen(listen, options.settings.host, options.settings.port)) {
    error = "--listen takes ADDR:PORT, for example 127.0.0.1:8026";
    return OptionsResult::kError;
  }
  if (options.archives.empty()) options.archives.push_back(archive::ArchiveRoot());
  options.settings.pageDirectory = platform::ProgramDirectory() + "/web";
  return OptionsResult::kRun;
}

}  // namespace web
