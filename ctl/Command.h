#pragma once
// velmora2ctl's commands. Each command is one function in a file of its own and one row in the
// table (Commands.cpp): its name, the options it takes and its one-line summary. The common
// options (--archive, --config) and every command's options are read by the program's start;
// a command sees the archive root, its own options and its operands.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "platform/Configuration.h"
#include "platform/FileTime.h"

namespace ctl {

// Exit statuses shared by the commands.
constexpr int kExitOk = 0;
constexpr int kExitNothing = 1;  // nothing recorded (export, ranges); not recording (status)
constexpr int kExitUsage = platform::kUsageExitStatus;  // 2: a malformed argument
constexpr int kExitMissing = 3;  // an export holds silence where the archive has no audio
constexpr int kExitFailed = 4;   // the output could not be written

struct CommandContext {
  const platform::ProgramSettings& settings;
  std::string root;              // the archive root
  std::string programDirectory;  // where the programs and the voice file are
  platform::FILETIME now = 0;
  std::vector<std::string> operands;  // after the command's name

  bool Has(const char* option) const { return settings.Has(option); }
  std::optional<std::string> Option(const char* option) const { return settings.Option(option); }
};

struct Command {
  const char* name;
  const char* synopsis;  // "export --from T (--to T | --duration D) ..."
  const char* summary;
  std::vector<const char*> options;  // the command options it accepts
  int (*run)(const CommandContext& context);
};

std::span<const Command> Commands();

int RunStatus(const CommandContext& context);
int RunRanges(const CommandContext& context);
int RunExport(const CommandContext& context);
int RunEvents(const CommandContext& context);

// "velmora2ctl: <text>" on stderr; returns the status given.
int Fail(int status, const std::string& text);

}  // namespace ctl
