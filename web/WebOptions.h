#pragma once
// The command line and configuration of velmora2-web.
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

enum class OptionsResult { kRun, kExit, kError };

// "HOST:PORT", "[v6]:PORT" or ":PORT"; false for anything else (port 0 = any free port).
bool ParseListen(const std::string& text, std::string& host, int& port);

// --help and --version print and give kExit; a bad option gives kError with error set.
OptionsResult ParseWebOptions(int argc, char** argv, WebOptions& options, std::string& error);

}  // namespace web
