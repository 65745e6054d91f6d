/*
 * Ties each command's name to its help text, options and function in one static table, and derives
 * the program's option list and help paragraph from it. CommandOptions merges the options of all
 * rows by name, so the start can read them wherever they stand on the command line; Takes then
 * tells whether one command accepts a given option. The remaining functions serve the commands
 * while they run: ReadLogger hands out the logger once CheckLogger has accepted it, and Fail
 * prints a message and gives back the exit status for the command to return.
 */
#include <algorithm>
#include <string>

#include "ctl/Command.h"
#include "export/ArchiveLoggers.h"

namespace ctl {

// The table is built on the first call and lives until the program ends, so the returned span, and
// pointers to its rows, stay good. Its order is the order of the help text.
std::span<const Command> Commands() {
  // Row order also decides whose description a shared option shows. The empty text of --public-key
  // under verify-clip relies on verify standing above it; with the two swapped, the help would
  // lose the explanation. A row that leaves out the last field takes no operands.
  static const Command kCommands[] = {
      {"status", "status [--json]",
       "whether the recorder runs and records; exit 0 recording, 1 running but not recording, 2 "
       "not running",
       {{"--json", nullptr, "the answer as JSON"}},
       RunStatus},
      {"ranges", "ranges [--from T] [--to T] [--json]",
       "the recorded stretches, with the outages and missing minutes between them",
       {{"--from", "T", "the start of the stretch"},
        {"--to", "T", "the end of the stretch (not included)"},
        {"--json", nullptr, "the answer as JSON"}},
       RunRanges},
      {"export",
       "export --from T (--to T | --duration D) [--timecall] [--format F] -o FILE|-\n"
       "         [--manifest FILE]",
       "one clip of the stretch (wav, wma, flac, mp3, opus; the format from --format or FILE's "
       "extension; - is stdout), silence where the archive has no audio",
       {{"--from", "T", "the start of the stretch"},
        {"--to", "T", "the end of the stretch (not included)"},
        {"--duration", "D", "the length of the stretch, instead of --to"},
        {"--timecall", nullptr, "stereo, the spoken local time on the right channel each minute"},
        {"--format", "F", "wav, wma, flac, mp3 or opus"},
        {"-o", "FILE", "the clip's file; - writes to stdout"},
        {"--output", "FILE", "the same as -o"},
        {"--manifest", "FILE", "also write the clip's manifest (its sources, parameters and "
                               "SHA-256, signed with signing_key when readable) into FILE"},
        {"--loudness", nullptr, "also print the clip's loudness (EBU R128)"}},
       RunExport},
      {"events", "events [--from T] [--to T] [--json]",
       "dead air, stuck levels and clipping the recorder noticed (loggerN/events.tsv); exit 1 "
       "when none lies in the stretch",
       {{"--from", "T", "the start of the stretch"},
        {"--to", "T", "the end of the stretch (not included)"},
        {"--json", nullptr, "the answer as JSON"}},
       RunEvents},
      {"loudness",
       "loudness (--from T --to T [--per P] | --report DAY) [--json]",
       "the programme loudness of the stretch (EBU R128: integrated LUFS, loudness range, true "
       "peak), per minute or hour if asked; --report: a day's hour-by-hour table",
       {{"--from", "T", "the start of the stretch"},
        {"--to", "T", "the end of the stretch (not included)"},
        {"--per", "P", "minute or hour: a row for each minute or each local clock hour"},
        {"--report", "DAY", "the day's report, hour by hour (YYYY-MM-DD, today, yesterday)"},
        {"--json", nullptr, "the answer as JSON"}},
       RunLoudness},
      {"keygen", "keygen -o FILE",
       "a new Ed25519 signing key for the hash chain: FILE (mode 0600, for signing_key) and "
       "FILE.pub, its public half to hand to whoever checks the archive",
       {{"-o", "FILE", "the private key's file"}},
       RunKeygen},
      {"sign", "sign",
       "signs the head of the logger's hash chain now with signing_key (the recorder signs at "
       "each local midnight and when it stops)",
       {},
       RunSign},
      {"verify", "verify [--from T --to T] [--public-key FILE] [--json]",
       "checks every minute file against the hash chain and the chain against its signatures, "
       "naming each fault; exit 0 verified, 1 faults found, 3 no chain, 4 the chain cannot be "
       "read",
       {{"--from", "T", "the start of the stretch"},
        {"--to", "T", "the end of the stretch (not included)"},
        {"--public-key", "FILE", "the public key the signatures must verify with (default: "
                                 "that of signing_key, when readable)"},
        {"--json", nullptr, "the answer as JSON"}},
       RunVerify},
      {"verify-clip", "verify-clip CLIP MANIFEST [--public-key FILE]",
       "checks an exported clip against its manifest (its SHA-256 and signature) and, where the "
       "archive holds the clip's minutes, the manifest against the archive, making the stretch "
       "again and comparing it sample for sample; exit 0 verified, 1 faults found, 4 a file "
       "cannot be read",
       {{"--public-key", "FILE", ""}},
       RunVerifyClip, 2},
      {"audit", "audit [--from T] [--to T] [--json]",
       "who played, exported, held or released what and when (loggerN/audit.tsv): the web "
       "server's user or token id, velmora2ctl's Unix user, the viewer's desktop user",
       {{"--from", "T", "the start of the stretch"},
        {"--to", "T", "the end of the stretch (not included)"},
        {"--json", nullptr, "the answer as JSON"}},
       RunAudit},
      {"hold", "hold --from T --to T --reason TEXT",
       "a legal hold: the stretch's minute files with their peak and loudness files copied, "
       "verified, into the archive's holds area, kept beyond the ring until released; written "
       "to the hash chain and the audit trail",
       {{"--from", "T", "the start of the stretch"},
        {"--to", "T", "the end of the stretch (not included)"},
        {"--reason", "TEXT", "why it is kept (a complaint, a claim)"}},
       RunHold},
      {"release", "release --id ID",
       "releases a legal hold: its copies are removed (the ring's own minutes are as they are)",
       {{"--id", "ID", "the hold, as velmora2ctl holds lists it"}},
       RunRelease},
      {"holds", "holds [--json]",
       "the logger's legal holds with their stretches, reasons and who took them, each checked "
       "whole; exit 1 when there is none, 4 when a hold is damaged",
       {{"--json", nullptr, "the answer as JSON"}},
       RunHolds},
      {"coverage", "coverage [--day DAY | --from T --to T] [--json]",
       "how much of each hour (or, over more than a day, each day) was recorded, and the gaps by "
       "cause: outage (the recorder was not running), lost input, disk, damaged or missing "
       "minutes; the dead air in what was recorded. Today unless told otherwise",
       {{"--day", "DAY", "the local day, hour by hour (YYYY-MM-DD, today, yesterday)"},
        {"--from", "T", "the start of the stretch"},
        {"--to", "T", "the end of the stretch (not included)"},
        {"--json", nullptr, "the answer as JSON"}},
       RunCoverage},
      {"check", "check --logger N [--from T] [--to T] [--json]",
       "the on-air check of logger N against its reference (check_against), minute by minute: "
       "whether it followed the reference, the delay behind it, and the mismatches and repeats "
       "found; the last hour unless told otherwise",
       {{"--from", "T", "the start of the stretch"},
        {"--to", "T", "the end of the stretch (not included)"},
        {"--json", nullptr, "the answer as JSON"}},
       RunCheck},
  };
  return kCommands;
}

// Compares the text of the whole name, dashes included, so spellings such as -o and --output are
// separate options and a command must list each one it accepts.
bool Command::Takes(const std::string& option) const {
  return std::any_of(options.begin(), options.end(),
                     [&](const platform::ProgramOption& o) { return option == o.name; });
}

// An option met again adds its command to the text already there: --from starts as "ranges: the
// start of the stretch" and becomes "ranges, export: the start of the stretch" at the next row.
// The first row's argument placeholder is kept as well.
std::vector<platform::ProgramOption> CommandOptions() {
  std::vector<platform::ProgramOption> all;
  // Runs parallel to all: entry i describes option i, so the two must grow together.
  std::vector<std::string> descriptions;
  for (const Command& c : Commands()) {
    for (const platform::ProgramOption& o : c.options) {
      const auto it = std::find_if(all.begin(), all.end(), [&](const platform::ProgramOption& a) {
        return std::string(a.name) == o.name;
      });
      if (it == all.end()) {
        all.push_back(o);
        descriptions.push_back(std::string(c.name) + ": " + o.description);
      } else {
        std::string& d = descriptions[static_cast<size_t>(it - all.begin())];
        // The first colon is the one put after the command name, as no name in the table holds a
        // colon; later colons in the description are left alone. Inserting before it keeps the
        // names in table order.
        d.insert(d.find(':'), std::string(", ") + c.name);
      }
    }
  }
  // The texts live as long as the program: the start keeps pointers to them.
  static std::vector<std::string> kept;
  // The next call replaces these strings, so the descriptions in a list returned earlier are good
  // only until then.
  kept = std::move(descriptions);
  // The pointers are taken last, once the texts are final and in their lasting place; an insert
  // after this could move a text and leave its pointer dangling.
  for (size_t i = 0; i < all.size(); ++i) all[i].description = kept[i].c_str();
  return all;
}

std::string CommandsHelp() {
  std::string text = "Commands:\n";
  for (const Command& c : Commands()) {
    // The 6 matches the six spaces before the summary. A synopsis is not filled, so a long one
    // brings its own line break: export's second line is indented by nine, which puts it under
    // --from after two spaces and "export ".
    text += "  " + std::string(c.synopsis) + "\n      " + platform::HelpFill(c.summary, 6) + "\n";
  }
  return text;
}

bool CheckLogger(const CommandContext& context, int* status) {
  // A tree in the archive is enough by itself, so a logger since taken out of the configuration
  // can still be read.
  if (clip::HasLoggerTree(context.root, context.logger)) return true;
  const std::vector<int> configured = context.settings.configuration.Loggers();
  if (std::find(configured.begin(), configured.end(), context.logger) != configured.end()) {
    return true;
  }
  *status = Fail(kExitNothing, "the archive " + context.root + " holds no logger " +
                                   std::to_string(context.logger));
  return false;
}

// The number is written even when the check fails, so callers must go by the result and return
// *status on false.
bool ReadLogger(const CommandContext& context, int* logger, int* status) {
  *logger = context.logger;
  return CheckLogger(context, status);
}

// Messages go to stderr because stdout may be carrying a clip or JSON. The text is passed as an
// argument and not as the format, so a percent sign in a path prints as it is.
int Fail(int status, const std::string& text) {
  std::fprintf(stderr, "velmora2ctl: %s\n", text.c_str());
  return status;
}

}  // namespace ctl
