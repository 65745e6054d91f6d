// Velboot: asks the service control manager to start the recorder service of every configured
// logger ("Velmora2" for logger 1, "Velmora2@N" for logger N) beside it and returns at once. Every outcome of the start is silent and the exit status is 0: no such
// service, no right to start it, already running, or a start that failed. Only a mistake in its
// options or configuration gives status 2.
//
// The installed starter, given no options, asks systemd for the velmora2 unit (velmora2@N for
// logger N) when systemd runs; the unit's recorder reads the system configuration itself. Given --archive, --device or
// --config, or run from anywhere but the install (a build tree), it starts the recorder beside
// it as a detached service with those options, so that the archive it names is the one that
// gets recorded.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Configuration.h"
#include "platform/ServiceControl.h"
#include "recorder/LoggerSettings.h"
#include "recorder/StreamInput.h"

namespace {

const platform::ProgramInfo kVelboot = {
    .name = "Velboot",
    .synopsis = "[OPTION]...",
    .summary =
        "Starts the recorder service of every configured logger (Velcap2 beside this program) "
        "and returns at once: through systemd's velmora2.service (velmora2@N.service for logger "
        "N) when this is the installed starter and systemd runs, otherwise as detached processes "
        "given the same --archive, --device and --config (and --logger N).",
    .files =
        "  ARCHIVE/Velmora2.sock, ARCHIVE/Velmora2@N.sock  asked whether a recorder already runs\n"
        "  PROGRAMS/Velcap2  the recorder it starts",
    .archiveUse = platform::ArchiveUse::kPassesOn,
};

}  // namespace

int main(int argc, char** argv) {
  platform::ProgramSettings settings;
  const platform::StartDecision start = platform::StartProgram(kVelboot, argc, argv, &settings);
  if (!start.run) return start.exitStatus;
  // The recorder refuses a configuration it cannot use, but started detached (or by systemd)
  // its word reaches nobody who is waiting for it: the same checks here, said on stderr.
  std::string error;
  if (!recorder::CheckEveryLogger(settings.configuration, &error)) {
    std::fprintf(stderr, "Velboot: %s\n", error.c_str());
    return platform::kUsageExitStatus;
  }
  const bool viaSystemd = settings.commonArguments.empty() &&
                          platform::IsInstalledProgramDirectory(settings.programDirectory);
  // Each logger's recorder is a process (and a unit) of its own: one that cannot be started
  // keeps none of the others from starting. The outcomes are not reported: a recorder already
  // running is the usual case.
  for (const int logger : settings.configuration.Loggers()) {
    // --device names logger 1's device; every other logger records its own.
    std::vector<std::string> arguments;
    for (size_t i = 0; i + 1 < settings.commonArguments.size(); i += 2) {
      if (logger != 1 && settings.commonArguments[i] == "--device") continue;
      arguments.insert(arguments.end(), {settings.commonArguments[i], settings.commonArguments[i + 1]});
    }
    if (logger != 1) arguments.insert(arguments.end(), {"--logger", std::to_string(logger)});
    const std::string device = logger == 1 ? settings.device
                                           : settings.configuration.ForLogger(logger).Get(
                                                 "device", platform::kDefaultCaptureDevice);
    static_cast<void>(platform::service::StartService(
        settings.programDirectory, settings.archive(),
        platform::service::RecorderServiceName(logger).c_str(), arguments, viaSystemd,
        platform::service::RecorderUnitName(logger, recorder::IsStreamSource(device))));
  }
  return 0;
}
