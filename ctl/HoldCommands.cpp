// velmora2ctl hold, release and holds: legal holds, stretches of a logger kept beyond the
// ring (archive/LegalHolds.h), each written to the hash chain and the audit trail.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/AuditTrail.h"
#include "archive/HashChain.h"
#include "archive/LegalHolds.h"
#include "ctl/Command.h"
#include "export/ArchiveTimeline.h"
#include "export/Json.h"
#include "export/TimeText.h"

namespace ctl {

namespace {

// The hold's line in the chain (its id, stretch, minutes, who, and the reason's hash: the
// reason itself is in the hold); false with a word on stderr when the chain cannot take it.
bool ChainHold(const CommandContext& context, archive::ChainLineKind kind,
               const archive::LegalHold& hold, const std::string& who) {
  archive::ChainWriter chain;
  std::string repair;
  int error = 0;
  archive::ChainLine line;
  line.kind = kind;
  // The stretch goes in as the raw FILETIME numbers of the hold, not as local time, so the line
  // does not depend on the time zone of the machine that reads it. The minutes are only counted
  // here, not listed.
  line.detail = "id " + hold.id + " from " + std::to_string(hold.from) + " to " +
                std::to_string(hold.to) + " minutes " + std::to_string(hold.minutes.size()) +
                " by " + who + " reason " + archive::Sha256Hex(hold.reason);
  // Append runs only when Open has succeeded. Either failure leaves its errno in the same
  // variable, so one message serves both.
  if (!chain.Open(context.root, context.logger, &repair, &error) || !chain.Append(line, &error)) {
    std::fprintf(stderr, "velmora2ctl: the %s could not be written to the hash chain %s: %s\n",
                 kind == archive::ChainLineKind::kHold ? "hold" : "release",
                 archive::ChainPath(context.root, context.logger).text, std::strerror(error));
    return false;
  }
  return true;
}

// The audit trail's counterpart to ChainHold. It carries the reason in clear where the chain has
// only its hash. It returns nothing: a failure is told on stderr and the caller's exit status
// stays as it was.
void AuditHold(const CommandContext& context, const char* action, const archive::LegalHold& hold,
               const std::string& who) {
  archive::AuditRecord record{context.now, "velmora2ctl", who, action, hold.from, hold.to,
                              "hold " + hold.id + ": " + hold.reason};
  int error = 0;
  if (!archive::AppendAudit(context.root, context.logger, record, &error)) {
    std::fprintf(stderr, "velmora2ctl: the %s could not be noted in the audit trail: %s\n", action,
                 std::strerror(error));
  }
}

}  // namespace

int RunHold(const CommandContext& context) {
  int logger = 0, status = 0;
  if (!ReadLogger(context, &logger, &status)) return status;
  const auto reason = context.Option("--reason");
  // An empty reason is refused like an absent one. This is settled before the time line is read,
  // so a usage mistake costs no look at the archive.
  if (!context.Option("--from") || !context.Option("--to") || !reason || reason->empty()) {
    return Fail(kExitUsage, "hold needs --from T --to T --reason TEXT");
  }
  // The ring's length comes from this logger's own archive, because the wrap of the minute numbers
  // below depends on it.
  clip::ArchiveTimeline timeline(context.root, static_cast<uint32_t>(logger),
                                 static_cast<int>(archive::RingMinutesOf(context.root, logger)));
  // Must come before ReadSpan, which resolves the typed moments against what the time line holds.
  timeline.Refresh();
  platform::FILETIME from = 0, to = 0;
  if (!ReadSpan(context, timeline, &from, &to, &status)) return status;
  std::vector<uint32_t> minutes;
  for (const clip::Stretch& s : timeline.StretchesBetween(from, to)) {
    // Outages and missing minutes have no recorded minute behind them, so only recorded stretches
    // add to the list.
    if (s.kind != clip::Stretch::Kind::kRecorded) continue;
    for (int k = 0; k < s.minutes; ++k) {
      // A stretch may run over the end of the ring, so the number wraps. In a ring of 1440
      // minutes, a stretch of 4 from minute 1438 gives 1438, 1439, 0 and 1.
      minutes.push_back(static_cast<uint32_t>((s.firstMinute + k) % timeline.RingMinutes()));
    }
  }
  const std::string who = "unix:" + UnixUserName();
  std::string problem;
  const std::optional<archive::LegalHold> hold =
      archive::TakeHold(context.root, logger, minutes, from, to, *reason, who, context.now, &problem);
  // An empty list reaches TakeHold too. The list then decides the exit status: nothing was
  // recorded in the span, or there were minutes and the hold failed.
  if (!hold) return Fail(minutes.empty() ? kExitNothing : kExitFailed, problem);
  // Chain and audit trail are written only once the hold exists, so neither tells of a hold that
  // was refused.
  ChainHold(context, archive::ChainLineKind::kHold, *hold, who);
  AuditHold(context, "hold", *hold, who);
  std::printf("hold %s: %zu minutes of logger %d from %s to %s, copied and verified into %s\n",
              hold->id.c_str(), hold->minutes.size(), logger, clip::FormatLocal(from).c_str(),
              clip::FormatLocal(to).c_str(), hold->root.c_str());
  return kExitOk;
}

int RunRelease(const CommandContext& context) {
  int logger = 0, status = 0;
  if (!ReadLogger(context, &logger, &status)) return status;
  const auto id = context.Option("--id");
  if (!id) return Fail(kExitUsage, "release needs --id ID (velmora2ctl holds lists them)");
  std::optional<archive::LegalHold> hold;
  for (archive::LegalHold& h : archive::ReadHolds(context.root, logger)) {
    // The whole hold is kept, not just the fact that it was found: the chain line, the audit
    // record and the closing message need its span, minutes and reason after the release.
    if (h.id == *id) hold = std::move(h);
  }
  std::string problem;
  // An unknown id stops before ReleaseHold is called. The message below tells the two cases apart
  // by whether a hold was found.
  if (!hold || !archive::ReleaseHold(context.root, logger, *id, &problem)) {
    return Fail(kExitNothing, hold ? problem : "logger " + std::to_string(logger) + " has no hold " + *id);
  }
  const std::string who = "unix:" + UnixUserName();
  ChainHold(context, archive::ChainLineKind::kRelease, *hold, who);
  AuditHold(context, "release", *hold, who);
  std::printf("hold %s released: its %zu minutes are kept no longer\n", id->c_str(),
              hold->minutes.size());
  return kExitOk;
}

int RunHolds(const CommandContext& context) {
  int logger = 0, status = 0;
  if (!ReadLogger(context, &logger, &status)) return status;
  const std::vector<archive::LegalHold> holds = archive::ReadHolds(context.root, logger);
  size_t damaged = 0;
  // The writer is opened and closed in both modes, but its text is printed only with --json. In
  // text mode it stays an empty list that nobody sees.
  clip::JsonWriter j;
  j.BeginObject().Key("logger").Int(logger).Key("holds").BeginArray();
  for (const archive::LegalHold& h : holds) {
    const std::vector<std::string> wrong = archive::CheckHold(h);
    // Counts damaged holds, not faults: a hold with three faults adds 1.
    damaged += wrong.empty() ? 0 : 1;
    if (context.Has("--json")) {
      j.BeginObject();
      j.Key("id").String(h.id);
      j.Key("from").String(clip::FormatIso(h.from));
      j.Key("to").String(clip::FormatIso(h.to));
      j.Key("reason").String(h.reason);
      j.Key("by").String(h.by);
      j.Key("taken").String(clip::FormatIso(h.taken));
      j.Key("minutes").Int(static_cast<int64_t>(h.minutes.size()));
      j.Key("whole").Bool(wrong.empty());
      j.Key("root").String(h.root);
      j.EndObject();
      continue;
    }
    std::printf("%s  %s to %s  %zu minutes  %s  taken %s by %s: %s\n", h.id.c_str(),
                clip::FormatLocal(h.from).c_str(), clip::FormatLocal(h.to).c_str(),
                h.minutes.size(), wrong.empty() ? "whole" : "DAMAGED",
                clip::FormatLocal(h.taken).c_str(), h.by.c_str(), h.reason.c_str());
    for (const std::string& w : wrong) std::printf("  FAULT: %s\n", w.c_str());
  }
  j.EndArray().EndObject();
  if (context.Has("--json")) std::printf("%s\n", j.Text().c_str());
  // Decided after the output, so --json still prints an object with an empty list when there are
  // no holds.
  if (holds.empty()) return kExitNothing;
  // One damaged hold among many is enough for the exit status 4.
  return damaged == 0 ? kExitOk : 4;
}

}  // namespace ctl
