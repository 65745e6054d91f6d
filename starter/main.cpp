// Velboot: asks the service control manager to start the recorder service "Velmora2" beside it
// and returns at once. Every outcome of the start is silent and the exit status is 0: no such
// service, no right to start it, already running, or a start that failed. Only a mistake in its
// options or configuration gives status 2.
//
// The installed starter, given no options, asks systemd for the velmora2 unit when systemd
// runs; the unit's recorder reads the system configuration itself. Given --archive, --device or
// --config, or run from anywhere but the install (a build tree), it starts the recorder beside
// it as a detached service with those options, so that the archive it names is the one that
// gets recorded.
#include <cstdio>
#include <string>

#include "platform/Configuration.h"
#include "platform/ServiceControl.h"
#include "recorder/EventReporter.h"

namespace {

const platform::ProgramInfo kVelboot = {
    .name = "Velboot",
    .synopsis = "[OPTION]...",
    .summary =
        "Starts the recorder service (Velcap2 beside this program) and returns at once: through "
        "systemd's velmora2.service when this is the installed starter and systemd runs, "
        "otherwise as a detached process given the same --archive, --device and --config.",
    .files =
        "  ARCHIVE/Velmora2.sock  asked whether the recorder already runs\n"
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
  recorder::EventSettings events;
  std::string error;
  if (!recorder::ReadEventSettings(settings.configuration, &events, &error)) {
    std::fprintf(stderr, "Velboot: %s\n", error.c_str());
    return platform::kUsageExitStatus;
  }
  const bool viaSystemd = settings.commonArguments.empty() &&
                          platform::IsInstalledProgramDirectory(settings.programDirectory);
  // The outcome is not reported: a recorder already running is the usual case.
  static_cast<void>(platform::service::StartService(
      settings.programDirectory, settings.archive(), platform::service::kRecorderServiceName,
      settings.commonArguments, viaSystemd));
  return 0;
}
