#pragma once
// The command line and configuration of velmora2-web: the common options (--config, --archive,
// repeatable here, --help, --version) and its own --listen and --hash-password, with the keys
// listen, web_token, web_users, web_max_exports and web_max_export_hours of the configuration.
#include <string>
#include <vector>

#include "platform/Configuration.h"
#include "web/WebServer.h"

namespace web {

constexpr const char* kDefaultListen = "127.0.0.1:8026";

struct WebOptions {
  WebSettings settings;
  std::vector<std::string> archives;  // served in this order; logger=N is the index
  std::string station;                // `station`: the name of the configured archive
  std::string configuredArchive;      // the configuration's archive (or the programs' directory)
  platform::Configuration configuration;  // the file read: the loggers' sections
  std::string tokenFile;
  std::string usersFile;
  bool hashPassword = false;
};

// The names the served archives go by on the page and in /api/loggers: the configuration's
// `station` for the archive it configures (or the one archive served), else the archive
// folder's name, with as much more
// of each path as tells two of the same name apart ("studio-a/velmora2", "studio-b/velmora2").
std::vector<std::string> LoggerNames(const std::vector<std::string>& roots,
                                     const std::string& station,
                                     const std::string& configuredArchive);


// The loggers of the served archives, archive by archive in the order given and each one's
// loggers ascending: logger 1, the loggers the configuration names for the archive it
// configures (the one archive served, or the configuration's own), and every other logger tree
// found in the archive. archiveNames: LoggerNames() of the roots. An archive offering one
// logger is named as the archive; one with several names each "ARCHIVE · LOGGER".
std::vector<ServedLogger> ServedLoggers(const std::vector<std::string>& roots,
                                        const std::vector<std::string>& archiveNames,
                                        const platform::Configuration& configuration,
                                        const std::string& configuredArchive);

// "HOST:PORT", "[v6]:PORT" or ":PORT" (all addresses); false for anything else (port 0 = any
// free port).
[[nodiscard]] bool ParseListen(const std::string& text, std::string& host, int& port);

// False: exit at once with *exitStatus (--help, --version, or a mistake already told on stderr).
[[nodiscard]] bool ReadWebOptions(int argc, char** argv, WebOptions& options, int* exitStatus);

}  // namespace web
