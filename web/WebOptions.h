#pragma once
// The command line and configuration of velmora2-web: the common options (--config, --archive,
// repeatable here, --help, --version) and its own --listen and --hash-password, with the keys
// listen, web_token, web_users, web_max_exports and web_max_export_hours of the configuration.
#include <string>
#include <vector>

#include "web/WebServer.h"

namespace web {

constexpr const char* kDefaultListen = "127.0.0.1:8026";

struct WebOptions {
  WebSettings settings;
  std::vector<std::string> archives;  // served in this order; logger=N is the index
  std::string tokenFile;
  std::string usersFile;
  bool hashPassword = false;
};

// "HOST:PORT", "[v6]:PORT" or ":PORT" (all addresses); false for anything else (port 0 = any
// free port).
[[nodiscard]] bool ParseListen(const std::string& text, std::string& host, int& port);

// False: exit at once with *exitStatus (--help, --version, or a mistake already told on stderr).
[[nodiscard]] bool ReadWebOptions(int argc, char** argv, WebOptions& options, int* exitStatus);

}  // namespace web
