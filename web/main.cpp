// velmora2-web: the archive in a browser. Serves a page and a read-only JSON API over the
// archives it is given: find, hear and download any stretch by its time.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "export/TimecallVoice.h"
#include "platform/Journal.h"
#include "platform/Process.h"
#include "platform/ProgramDirectory.h"
#include "web/Access.h"
#include "web/WebOptions.h"
#include "web/WebServer.h"

namespace {

namespace journal = platform::journal;

// Reads a password from the terminal without echo (or a line from a pipe) and prints its hash.
int HashPasswordCommand() {
  const bool tty = isatty(STDIN_FILENO);
  termios old{};
  // The prompt and the closing newline go to stderr, so stdout carries nothing but the hash and
  // can be redirected into a file.
  if (tty) {
    std::fprintf(stderr, "Password: ");
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    // Clearing ECHO alone leaves the terminal's line editing on, so backspace still works while
    // typing.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string password;
  std::getline(std::cin, password);
  if (tty) {
    // Put the saved settings back before any return below, or the shell would be left without
    // echo. The newline stands in for the Enter that was not shown.
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
  }
  // An empty line and end of input both land here.
  if (password.empty()) {
    std::fprintf(stderr, "velmora2-web: no password given\n");
    return 2;
  }
  const std::string hash = web::HashPassword(password);
  if (hash.empty()) {
    std::fprintf(stderr, "velmora2-web: libcrypt could not hash the password\n");
    return 1;
  }
  std::printf("%s\n", hash.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::StopSignals::Install();
  web::WebOptions options;
  int exitStatus = 0;
  if (!web::ReadWebOptions(argc, argv, options, &exitStatus)) return exitStatus;
  if (options.hashPassword) return HashPasswordCommand();

  web::Access access = web::Access::Load(options.tokenFile, options.usersFile);
  if (!access.error().empty()) {
    journal::Error("not started: " + access.error());
    return 2;
  }
  if (!web::IsLoopbackHost(options.settings.host) && !access.Required()) {
    journal::Error("not started: listening on " + options.settings.host +
                   " would open the archive to the network without a login; configure "
                   "web_token or web_users, or listen on 127.0.0.1 behind a reverse proxy");
    return 2;
  }

  // The timecall voice beside the programs; without it clips are offered without timecalls.
  clip::TimecallVoice voice;
  voice.MapVoiceFile(platform::ProgramDirectory());
  if (!voice.Mapped()) {
    journal::Warning("no timecall voice file in " + platform::ProgramDirectory() +
                     ": exports are made without timecalls");
  } else if (const std::string warning = clip::VoiceFileSizeWarning(platform::ProgramDirectory());
             !warning.empty()) {
    journal::Warning(warning);
  }

  std::vector<std::unique_ptr<web::LoggerArchive>> loggers;
  std::string names;
  for (const std::string& root : options.archives) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
      journal::Error("not started: the archive " + root + " is not a directory");
      return 2;
    }
    if (!std::filesystem::is_directory(root + "/logger1", ec)) {
      journal::Warning("the archive " + root + " holds no recording yet (no logger1 directory)");
    }
    names += (names.empty() ? "" : ", ") + root;
  }
  // Every logger of every archive, each with a time line of its own.
  const std::vector<std::string> archiveNames =
      web::LoggerNames(options.archives, options.station, options.configuredArchive);
  for (web::ServedLogger& served : web::ServedLoggers(options.archives, archiveNames,
                                                      options.configuration,
                                                      options.configuredArchive)) {
    loggers.push_back(
        std::make_unique<web::LoggerArchive>(std::move(served), voice.Mapped() ? &voice : nullptr));
  }

  std::string error;
  std::vector<web::PageFile> page = web::WebServer::LoadPage(options.settings.pageDirectory, error);
  if (page.empty()) {
    journal::Error("not started: " + error);
    return 2;
  }

  const bool login = access.Required();
  std::vector<web::LoggerArchive*> archives;
  for (const auto& logger : loggers) archives.push_back(logger.get());
  web::WebServer server(options.settings, std::move(access), std::move(loggers), std::move(page));
  if (!server.Bind(error)) {
    journal::Error("not started: " + error);
    return 1;
  }
  // Each archive's time line has been read since its LoggerArchive was made; the first answers
  // are given from it, not from a scan still under way. Connections made meanwhile wait in the
  // listening socket's queue.
  for (web::LoggerArchive* archive : archives) archive->WaitForFirstReading();
  journal::Info("listening on http://" + options.settings.host + ":" + std::to_string(server.Port()) +
                "/ for " + names + (login ? " (login required)" : " (no login)"));
  platform::StopSignalWatcher stop([&server](int) { server.Stop(); });
  const bool ok = server.Run();
  journal::Info(ok ? "stopped" : "stopped: the listening socket failed");
  return ok ? 0 : 1;
}
