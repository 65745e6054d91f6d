// velmora2ctl: the archive from the command line, for scripts and monitoring: whether the
// recorder records, what the archive holds, and clips of any stretch by its local time.
#include <algorithm>
#include <string>

#include "ctl/Command.h"
#include "platform/Configuration.h"
#include "platform/FileTime.h"

namespace {

// After the commands, before the options and the configuration keys.
const char* const kTimesAndExits[] = {
    "Loggers: every command works on logger 1, or on the logger given with --logger N; status "
    "without --logger tells of every logger of the archive (the configured ones and any logger "
    "tree on disk), its exit status that of the worst.",
    "Times T: YYYY-MM-DD HH:MM[:SS[.t]] (quoted), 2026-12-17T14:32:00[+01:00|Z], HH:MM[:SS] (its "
    "most recent occurrence in the recording; for --to, its first after --from), \"today "
    "HH:MM\", \"yesterday HH:MM\", now, now-10m. Lengths D: 30s, 5m, 1h30m. Local times follow "
    "TZ; one that a daylight-saving change skips or repeats is refused. The minute being "
    "recorded is never read.",
    "Exit status: 0 done; 1 nothing recorded in the stretch (no file is written); 2 a mistake "
    "in the arguments or the configuration; 3 the clip was written but holds silence where the "
    "archive has no audio (each stretch is named on stderr); 4 the clip could not be written; "
    "5 the stretch reaches past the newest recording: the clip was written up to there, shorter "
    "than asked. status: 0 recording, 1 running but not recording, 2 not running.",
};

// The text is built on the first call and kept in a static string, because the returned
// ProgramInfo holds only the pointer from c_str(); a plain local string would leave that pointer
// dangling once Info returns.
platform::ProgramInfo Info() {
  static const std::string commands = [] {
    std::string text = ctl::CommandsHelp();
    for (const char* paragraph : kTimesAndExits) text += "\n" + platform::HelpFill(paragraph, 0) + "\n";
    return text;
  }();
  return platform::ProgramInfo{
      .name = "velmora2ctl",
      .synopsis = "[OPTION]... COMMAND [COMMAND OPTION]...",
      .summary = "Tells whether the recorder records, lists what the archive holds, and exports "
                 "any stretch of it as one clip, by local time.",
      .files = nullptr,
      .commands = commands.c_str(),
      .options = ctl::CommandOptions(),
      .device = false,
      .logger = true,
      .archiveUse = platform::ArchiveUse::kReads,
      .operands = true,
  };
}

}  // namespace

int main(int argc, char** argv) {
  const platform::ProgramInfo info = Info();
  platform::ProgramSettings settings;
  const platform::StartDecision start = platform::StartProgram(info, argc, argv, &settings);
  // StartProgram may settle the run by itself; its exit status is then passed on unchanged and no
  // command is looked up.
  if (!start.run) return start.exitStatus;
  // This has to come before front() and begin() + 1 below, which both need at least one operand.
  if (settings.operands.empty()) {
    return ctl::Fail(ctl::kExitUsage, "no command given (see --help)");
  }
  const std::string name = settings.operands.front();
  // The list stays in a local for the rest of main, since the iterator found in it is used up to
  // the final call.
  const auto commands = ctl::Commands();
  const auto command = std::find_if(commands.begin(), commands.end(),
                                    [&](const ctl::Command& c) { return name == c.name; });
  if (command == commands.end()) {
    return ctl::Fail(ctl::kExitUsage, "unknown command \"" + name + "\" (see --help)");
  }
  // An option the command does not take ends the run with a usage error before any work starts, so
  // a misplaced option is never silently ignored.
  for (const auto& [option, values] : settings.options) {
    if (option == "--logger") continue;  // every command takes it
    if (!command->Takes(option)) {
      return ctl::Fail(ctl::kExitUsage, std::string(command->name) + " takes no " + option +
                                            " (usage: velmora2ctl " + command->synopsis + ")");
    }
  }
  // The clock is read once here, so the command gets a single "now" to work with. The operands
  // handed over leave out the command's own name.
  ctl::CommandContext context{settings, settings.archive(), settings.programDirectory,
                              platform::GetSystemTimeAsFileTime(),
                              {settings.operands.begin() + 1, settings.operands.end()},
                              settings.Logger()};
  // A command with operands needs exactly its number of them; the command name is already gone
  // from the count.
  if (context.operands.size() != command->operands && command->operands > 0) {
    return ctl::Fail(ctl::kExitUsage, std::string(command->name) + " takes " +
                                          std::to_string(command->operands) +
                                          " operands (usage: velmora2ctl " + command->synopsis +
                                          ")");
  }
  // A command without operands names the first stray one. An unquoted 2026-12-17 14:32 reaches the
  // program as two arguments, so 14:32 can end up here, hence the hint about quoting.
  if (command->operands == 0 && !context.operands.empty()) {
    return ctl::Fail(ctl::kExitUsage, "unexpected argument \"" + context.operands.front() +
                                          "\" (usage: velmora2ctl " + command->synopsis +
                                          "; quote a time that holds a space)");
  }
  // The command's result becomes the exit status of the process.
  return command->run(context);
}
