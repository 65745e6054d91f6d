// velmora2-check, the on-air check: follows every logger whose configuration names a
// check_against logger (or the one given with --logger) as it records, and tells when its audio
// stops following the reference's, and when it repeats it. It only reads the archive and writes
// the checked loggers' events files and its own state beside them.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "check/PairCheck.h"
#include "check/Series.h"
#include "platform/Configuration.h"
#include "platform/FileTime.h"
#include "platform/Journal.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"

namespace {

// The option names here are the very strings main asks for with Option("--from") and
// Has("--once"), so both places must change together.
const platform::ProgramInfo kCheck = {
    .name = "velmora2-check",
    .synopsis = "[OPTION]...",
    .summary =
        "Checks that what went on air is the programme it should be: every logger whose "
        "configuration names a reference (check_against) is compared with that logger all the "
        "time, as both record. A mismatch lasting check_seconds, its end, and the reference's "
        "audio heard again (a loop) are told in the checked logger's events file, the journal, "
        "the service status and its on_event program. Only reads the recording.",
    .files =
        "  ARCHIVE/loggerN/events.tsv  mismatch-start, mismatch-end and repeat lines\n"
        "  ARCHIVE/loggerN/check.state  where the check got to: a restart goes on from there\n"
        "Exit status 2: a mistake in the options or the configuration.",
    .options = {{"--from", "TIME",
                 "check from this time (ISO 8601, local or with an offset) instead of where "
                 "the last run stopped"},
                {"--once", nullptr,
                 "check what is recorded up to now and exit, instead of following the "
                 "recording"}},
    .device = false,
    .logger = true,
};

// Looks the name up in that logger's own view of the configuration, which also serves a reference
// that is not itself checked.
std::string NameOf(const platform::Configuration& config, int logger) {
  return archive::LoggerName(config.ForLogger(logger), logger);
}

// The pairs the configuration asks for; false with *error on a mistake.
bool ReadPairs(const platform::ProgramSettings& settings, std::vector<check::PairSettings>* pairs,
               std::string* error) {
  const platform::Configuration& config = settings.configuration;
  std::vector<int> loggers = config.Loggers();
  // A logger given on the command line replaces the whole list, so no other pair is read or
  // checked in that run.
  if (settings.logger) loggers = {*settings.logger};
  for (int logger : loggers) {
    const platform::Configuration mine = config.ForLogger(logger);
    const std::optional<check::CheckSettings> checked =
        check::ReadCheckSettings(mine, logger, error);
    // The error has to be looked at before the empty result: nullopt with a text is a mistake,
    // nullopt without one is a logger that is not checked. One mistake stops the program for all
    // pairs.
    if (!error->empty()) return false;
    if (!checked) {
      // Passed over when going through every logger, but a mistake when the operator named this
      // one, since there would be nothing to do.
      if (settings.logger) {
        *error = "logger " + std::to_string(logger) + " has no check_against in " +
                 (config.file().empty() ? std::string("the configuration") : config.file());
        return false;
      }
      continue;
    }
    check::PairSettings pair;
    pair.logger = logger;
    pair.check = *checked;
    pair.name = NameOf(config, logger);
    pair.referenceName = NameOf(config, pair.check.reference);
    pair.onEvent = mine.Get("on_event", "");
    // Each logger has a ring length of its own, so the checked logger's and the reference's are
    // read separately.
    pair.ringMinutes = static_cast<int>(archive::RingMinutesOf(settings.archive(), logger));
    pair.referenceRingMinutes =
        static_cast<int>(archive::RingMinutesOf(settings.archive(), pair.check.reference));
    pairs->push_back(std::move(pair));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ProgramSettings settings;
  const platform::StartDecision start = platform::StartProgram(kCheck, argc, argv, &settings);
  if (!start.run) return start.exitStatus;
  std::vector<check::PairSettings> pairs;
  std::string error;
  if (!ReadPairs(settings, &pairs, &error)) {
    platform::journal::Error(error);
    return platform::kUsageExitStatus;
  }
  // Reached only without a named logger, as ReadPairs refuses a named one that has no reference.
  // Having nothing to check is no failure, hence status 0.
  if (pairs.empty()) {
    platform::journal::Info("no logger has check_against in " +
                            (settings.configuration.file().empty()
                                 ? std::string("the configuration (none was read)")
                                 : settings.configuration.file()) +
                            ": nothing to check");
    return 0;
  }

  std::optional<platform::FILETIME> from;
  if (const std::optional<std::string> text = settings.Option("--from")) {
    from = archive::ParseIsoTime(*text);
    if (!from) {
      platform::journal::Error("--from " + *text +
                               " is not a time (2026-12-18T14:32, 2026-12-18 14:32:05+01:00)");
      return platform::kUsageExitStatus;
    }
  }
  const bool once = settings.Has("--once");

  // In place before the checks set out, so that a stop from here on leaves through the loop below
  // and reaches Save.
  platform::StopSignals::Install();
  std::vector<std::unique_ptr<check::PairCheck>> checks;
  // The settings are moved out, so `pairs` is spent after this loop; names are read from each
  // check's Settings() instead.
  for (check::PairSettings& pair : pairs) {
    checks.push_back(std::make_unique<check::PairCheck>(settings.archive(), std::move(pair)));
    checks.back()->Start(platform::GetSystemTimeAsFileTime(), from);
  }
  platform::NotifyReady();
  std::string shown;
  for (;;) {
    bool more = false;
    // Step stands left of the || so that it runs for every pair. The other way round, a first
    // logger still catching up would keep the second from being read at all.
    for (auto& c : checks) more = c->Step(platform::GetSystemTimeAsFileTime()) || more;
    std::string status;
    for (const auto& c : checks) {
      if (!status.empty()) status += "; ";
      if (checks.size() > 1) status += c->Settings().name + ": ";
      status += c->StatusText();
    }
    if (status != shown) {
      platform::NotifyStatus(status);
      shown = status;
    }
    // Told once a turn, after every pair has stepped: a Step that hangs also silences the
    // watchdog, and an idle turn waits no more than a second.
    platform::NotifyWatchdog();
    // Leaves after the first turn in which no pair had more to catch up, and before the wait, so
    // --once does not idle for a second.
    if (once && !more) break;
    // Once a second, or at once while catching up; a stop signal ends the wait.
    pollfd note{platform::StopSignals::NoteDescriptor(), POLLIN, 0};
    // A timeout of 0 while catching up still looks for a stop between steps. An interrupted or
    // empty wait just starts the next turn.
    if (poll(&note, 1, more ? 0 : 1000) > 0 && platform::StopSignals::TakeNote() != 0) break;
  }
  // Both ways out of the loop come here, so the place reached is kept after a stop as well as
  // after --once. The waits for events follow one another: three pairs may take up to 30 s.
  for (auto& c : checks) {
    c->Save();
    if (once) c->FinishEvents(std::chrono::seconds(10));
  }
  platform::journal::Info("stopped");
  return 0;
}
