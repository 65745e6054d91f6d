/*
 * Turns audit records into tab-separated lines and back, and keeps them in one file per logger.
 * AppendAudit opens the file for each call, writes the formatted line and flushes it, so no state
 * is held between calls. ReadAudit goes through the whole file and keeps the lines that parse and
 * fall in the asked time span. FormatAuditLine and ParseAuditLine must agree on the order and
 * number of fields.
 */
#include "archive/AuditTrail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>

#include "archive/EventLog.h"
#include "archive/HashChain.h"
#include "archive/TabFields.h"
#include "platform/OutputFile.h"

namespace archive {

namespace {

constexpr size_t kAuditFields = 8;

}  // namespace

NarrowPath AuditPath(const std::string& root, int logger) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d/%s", root.c_str(),
                                    logger, kAuditFileName);
  return p;
}

std::string FormatAuditLine(const AuditRecord& r) {
  // The time is written twice, as UTC text for people and as the raw number; ParseAuditLine reads
  // only the number.
  return FormatUtcIso(r.at) + '\t' + std::to_string(r.at) + '\t' + TabField(r.program) + '\t' +
         TabField(r.who) + '\t' + TabField(r.action) + '\t' + std::to_string(r.from) + '\t' +
         std::to_string(r.to) + '\t' + TabField(r.detail);
}

std::optional<AuditRecord> ParseAuditLine(std::string_view line) {
  const std::vector<std::string_view> f = SplitTabs(line);
  if (f.size() != kAuditFields) return std::nullopt;
  AuditRecord r;
  if (!ParseNumber(f[1], &r.at) || !ParseNumber(f[5], &r.from) || !ParseNumber(f[6], &r.to)) return std::nullopt;
  r.program = f[2];
  r.who = f[3];
  r.action = f[4];
  r.detail = f[7];
  return r;
}

bool AppendAudit(const std::string& root, int logger, const AuditRecord& record, int* error) {
  const NarrowPath path = AuditPath(root, logger);
  // O_APPEND puts each write at the current end of the file, so programs appending at the same
  // time do not overwrite each other's lines.
  const int fd = ::open(path.text, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) {
    if (error) *error = errno;
    return false;
  }
  // A torn last line (a program killed in its write) stays a fragment of its own.
  std::string text = FormatAuditLine(record) + '\n';
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text.insert(0, "\n");
  }
  const bool ok = platform::WriteAll(fd, text.data(), text.size()) && ::fdatasync(fd) == 0;
  // errno is taken before close, which may change it.
  if (!ok && error) *error = errno;
  ::close(fd);
  return ok;
}

std::vector<AuditRecord> ReadAudit(const std::string& root, int logger, platform::FILETIME from,
                                   platform::FILETIME to) {
  std::vector<AuditRecord> records;
  std::ifstream in(AuditPath(root, logger).text, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (in.eof()) break;  // no line break: an append cut short
    // A record at exactly `to` is left out, so adjoining spans report it once.
    if (auto r = ParseAuditLine(line); r && r->at >= from && r->at < to) records.push_back(*r);
  }
  return records;
}

std::string TokenId(std::string_view token) { return Sha256Hex(token).substr(0, 8); }

}  // namespace archive
