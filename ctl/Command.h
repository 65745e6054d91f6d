#pragma once
// velmora2ctl's commands. Adding one is a function in a file of its own and one row in the table
// (Commands.cpp): its name, synopsis, summary and the options it takes; --help and the option
// reading are made from the table. The common options (--archive, --config, --logger) and every
// command's options are read by the program's start (an option may stand before or after the
// command); a command sees the archive root, the logger and the options it declared.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "export/ArchiveTimeline.h"
#include "platform/Configuration.h"
#include "platform/FileTime.h"

namespace ctl {

// Exit statuses shared by the commands.
constexpr int kExitOk = 0;
constexpr int kExitNothing = 1;  // nothing recorded (export, ranges); not recording (status)
constexpr int kExitUsage = platform::kUsageExitStatus;  // 2: a malformed argument
constexpr int kExitMissing = 3;  // an export holds silence where the archive has no audio
constexpr int kExitFailed = 4;   // the output could not be written
// An export's stretch reaches past the newest complete minute: the clip was written up to there,
// shorter than asked (whether or not it also holds silence).
constexpr int kExitShort = 5;

struct CommandContext {
  const platform::ProgramSettings& settings;
  std::string root;              // the archive root
  std::string programDirectory;  // where the programs and the voice file are
  platform::FILETIME now = 0;
  std::vector<std::string> operands;  // after the command's name
  int logger = 1;                     // --logger N, 1 when not given

  bool LoggerGiven() const { return settings.logger.has_value(); }

  bool Has(const char* option) const { return settings.Has(option); }
  std::optional<std::string> Option(const char* option) const { return settings.Option(option); }
};

struct Command {
  const char* name;
  const char* synopsis;  // "export --from T (--to T | --duration D) ..."
  const char* summary;
  // The options it takes; one that several commands take is described once, by the first.
  std::vector<platform::ProgramOption> options;
  int (*run)(const CommandContext& context);
  // How many operands it takes after its name (verify-clip CLIP MANIFEST); most take none.
  size_t operands = 0;
  bool Takes(const std::string& option) const;
};

std::span<const Command> Commands();
// Every command's options, each once, for the program's start and --help.
std::vector<platform::ProgramOption> CommandOptions();
// --help's paragraph on the commands.
std::string CommandsHelp();

int RunStatus(const CommandContext& context);
int RunRanges(const CommandContext& context);
int RunExport(const CommandContext& context);
int RunEvents(const CommandContext& context);
int RunLoudness(const CommandContext& context);
int RunKeygen(const CommandContext& context);
int RunSign(const CommandContext& context);
int RunVerify(const CommandContext& context);
int RunVerifyClip(const CommandContext& context);
int RunAudit(const CommandContext& context);
int RunHold(const CommandContext& context);
int RunRelease(const CommandContext& context);
int RunHolds(const CommandContext& context);

// The name of the Unix user running the program (its real user id), as audit lines and
// manifests name who acted; "uid N" when the system has no name for it.
std::string UnixUserName();
int RunCoverage(const CommandContext& context);
int RunCheck(const CommandContext& context);

// The local day named: "YYYY-MM-DD", "today" or "yesterday"; [midnight, next midnight).
bool ReadDay(const std::string& text, platform::FILETIME now, platform::FILETIME* from,
             platform::FILETIME* to, std::string* error);

// Reads --from and --to (either may be absent) against the recording; false after telling what
// is wrong (*status: the exit status).
bool ReadSpan(const CommandContext& context, const clip::ArchiveTimeline& timeline,
              platform::FILETIME* from, platform::FILETIME* to, int* status);

// The logger of the command must be there: a logger tree of the archive, or a logger the
// configuration names (one that has recorded nothing yet). False after telling that the archive
// holds no such logger (*status: kExitNothing).
bool CheckLogger(const CommandContext& context, int* status);
// The logger of the command (--logger N, 1 unless given), checked as CheckLogger does.
bool ReadLogger(const CommandContext& context, int* logger, int* status);

// "velmora2ctl: <text>" on stderr; returns the status given.
int Fail(int status, const std::string& text);

}  // namespace ctl
