#include "ctl/Command.h"

namespace ctl {

std::span<const Command> Commands() {
  static const Command kCommands[] = {
      {"status", "status [--json]",
       "whether the recorder runs and records, the newest and oldest minutes, space left",
       {"--json"}, RunStatus},
      {"ranges", "ranges [--from T] [--to T] [--json]",
       "the recorded stretches with the outages and missing minutes between them",
       {"--from", "--to", "--json"}, RunRanges},
      {"export", "export --from T (--to T | --duration D) [--timecall] [--format F] -o FILE|-",
       "one clip of the stretch, silence where the archive has no audio",
       {"--from", "--to", "--duration", "--timecall", "--format", "-o", "--output"}, RunExport},
      {"events", "events [--from T] [--to T] [--json]",
       "dead air (and stuck levels, clipping) the recorder noticed, from logger1/events.tsv",
       {"--from", "--to", "--json"}, RunEvents},
  };
  return kCommands;
}

int Fail(int status, const std::string& text) {
  std::fprintf(stderr, "velmora2ctl: %s\n", text.c_str());
  return status;
}

}  // namespace ctl
