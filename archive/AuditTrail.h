#pragma once
// The audit trail of a logger, "<root>/logger<n>/audit.tsv": one line per time somebody played,
// exported, held or released a stretch of its recording, saying who (the web server's user
// name or token id, the Unix user of velmora2ctl, the desktop user of the viewer), what and
// when. Appended only, one whole line per write, by whichever program acted; credentials never
// stand in it (a token is named by an id derived from it, a password never). The format is
// described in doc/archive-format.md.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "platform/FileTime.h"

namespace archive {

constexpr const char* kAuditFileName = "audit.tsv";

NarrowPath AuditPath(const std::string& root, int logger);

struct AuditRecord {
  platform::FILETIME at = 0;   // when it was done
  std::string program;         // "velmora2ctl", "velmora2-web", "Velmora2"
  std::string who;             // "unix:alice", "web-user:bob", "web-token:3f2a9c01", "desktop:carol"
  std::string action;          // "export", "play", "hold", "release", "verify-clip"
  platform::FILETIME from = 0; // the stretch
  platform::FILETIME to = 0;
  std::string detail;          // the format and file, the hold's reason, ...
};

std::string FormatAuditLine(const AuditRecord& record);
std::optional<AuditRecord> ParseAuditLine(std::string_view line);

// Appends one line (the file made if missing, mode 0664: the programs of the system's group
// append to it). False, with *error the errno, when it could not be written.
[[nodiscard]] bool AppendAudit(const std::string& root, int logger, const AuditRecord& record,
                               int* error);

// The records whose time lies in [from, to), in file order; a torn or foreign line is skipped.
std::vector<AuditRecord> ReadAudit(const std::string& root, int logger, platform::FILETIME from,
                                   platform::FILETIME to);

// The id by which the audit trail names a bearer token: the first 8 hex digits of its SHA-256.
std::string TokenId(std::string_view token);

}  // namespace archive
