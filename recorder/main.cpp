// Velcap2, the recorder. The archive root and the capture device come from the command line or
// the configuration; without either it records ALSA's "default" device into its own directory.
#include <algorithm>
#include <cstdio>

#include "platform/Configuration.h"
#include "platform/DeviceList.h"
#include "platform/Journal.h"
#include "recorder/LoggerSettings.h"
#include "recorder/RecorderService.h"
#include "recorder/StreamInput.h"

namespace {

// StartProgram gets this table with the command line, and main reads the same object again for the
// journal tag. The two option names are matched as plain strings by settings.Has in main, so a
// renamed option must change in both places.
const platform::ProgramInfo kVelcap2 = {
    .name = "Velcap2",
    .synopsis = "[OPTION]...",
    .summary =
        "Records the sound card's capture input without a break into the archive: one WMA file "
        "a minute in a ring of 42 days, with its peak files. Runs as the service velmora2 under "
        "systemd, or as a plain program until SIGTERM or SIGINT.",
    .files =
        "  ARCHIVE/logger1/DAY/HOUR/MINUTE.wma  the minute files (DAY 0-41, HOUR 0-23, MINUTE 0-59)\n"
        "  ARCHIVE/logger1/... .pkm .pkt .pkh .pkd  the peak files beside them\n"
        "  ARCHIVE/registry/...  the position being recorded (CurrentPosition)\n"
        "  ARCHIVE/logger1/events.tsv  dead air and the like, one line per event\n"
        "  ARCHIVE/Velmora2.sock  the service's control socket, while it runs as the service\n"
        "  ARCHIVE/Velcap2.lock  keeps a second recorder off the same archive\n"
        "With --logger N (N 2-8) it records logger N into ARCHIVE/loggerN (its ring length in\n"
        "ARCHIVE/loggerN/ring_days), answers on ARCHIVE/Velmora2@N.sock and holds\n"
        "ARCHIVE/Velcap2@N.lock; each logger has a recorder process of its own.\n"
        "It makes the archive directory when it is missing. Exit status 2: a mistake in the\n"
        "options or the configuration, an archive that cannot be made, or another recorder on\n"
        "the same archive.",
    .options = {{"--list-devices", nullptr,
                 "list the ALSA capture devices (names to use as `device`), say how to name a network "
                 "stream instead, and exit",
                 false, true},
                {"--convert-ring", nullptr,
                 "change the ring length of a logger that has recorded to its ring_days (see "
                 "doc/recorder.md: a shorter ring deletes the oldest audio), then record"}},
    .logger = true,
    .archiveUse = platform::ArchiveUse::kMakes,
};

// The exit status tells a script whether ALSA named a device. With none, the stream help goes to
// stderr along with the message, so stdout stays empty and the status is 1; otherwise list and
// help both go to stdout and the status is 0.
int ListDevices() {
  const auto hints = platform::CaptureDeviceHints();
  if (hints.empty()) {
    std::fprintf(stderr, "Velcap2: ALSA names no capture device on this machine.\n");
  } else {
    std::fputs(platform::FormatCaptureDeviceHints(hints).c_str(), stdout);
  }
  // A logger needs no sound card: a stream is named the same way.
  std::fputs(("\n" + recorder::StreamNamingHelp()).c_str(), hints.empty() ? stderr : stdout);
  return hints.empty() ? 1 : 0;
}

}  // namespace

// Each check returns before the next begins, so RecorderEntryPoint is reached only with a
// configured logger and settings that were read without error.
int main(int argc, char** argv) {
  platform::ProgramSettings settings;
  const platform::StartDecision start = platform::StartProgram(kVelcap2, argc, argv, &settings);
  if (!start.run) return start.exitStatus;
  // Answered ahead of the logger checks below, so that listing devices does not need a section for
  // the logger.
  if (settings.Has("--list-devices")) return ListDevices();
  const int logger = settings.Logger();
  const platform::Configuration& config = settings.configuration;
  // Journals the error and yields the usage status, so that a failed check can end main in one
  // return statement.
  const auto refuse = [](const std::string& error) {
    platform::journal::Write(platform::journal::Priority::kError, error, kVelcap2.name);
    return platform::kUsageExitStatus;
  };
  // A logger the configuration does not name would record ALSA's default device into a tree
  // nobody looks at: it needs a section, or its device on the command line.
  if (logger != 1 && !config.HasSection(logger) && settings.commonArguments.end() ==
          std::find(settings.commonArguments.begin(), settings.commonArguments.end(), "--device")) {
    // For logger 3 with a file that lacks its section, the text reads "logger 3 is not configured:
    // FILE has no [logger 3] section (or give its --device)".
    return refuse("logger " + std::to_string(logger) + " is not configured: " +
                  (config.file().empty() ? std::string("no configuration file is read")
                                         : config.file() + " has no [logger " +
                                               std::to_string(logger) + "] section") +
                  " (or give its --device)");
  }
  recorder::LoggerSettings chosen;
  std::string error;
  // On failure only error is used; chosen is read further down, once this call has succeeded.
  if (!recorder::ReadLoggerSettings(config.ForLogger(logger), logger, &chosen, &error)) {
    return refuse(error);
  }
  recorder::RecorderSettings recorderSettings;
  recorderSettings.root = settings.archive();
  recorderSettings.device = settings.device;
  recorderSettings.events = chosen.events;
  recorderSettings.logger = logger;
  recorderSettings.loggerName = chosen.name;
  // True for an explicit --logger, even --logger 1, and whenever the configuration has several
  // loggers. A lone logger started without the option stays unidentified.
  recorderSettings.identified = settings.logger.has_value() || config.Loggers().size() > 1;
  recorderSettings.ringDays = chosen.ringDays;
  recorderSettings.ringDaysWhere = chosen.ringDaysWhere;
  recorderSettings.convertRing = settings.Has("--convert-ring");
  recorderSettings.channels = chosen.channels;
  // Read from the whole configuration and not from ForLogger(logger), so the recorder processes of
  // all loggers that share a configuration get the same key path. Without the entry the path is
  // empty.
  recorderSettings.signingKey = config.Path("signing_key").value_or("");
  return recorder::RecorderEntryPoint(recorderSettings);
}
