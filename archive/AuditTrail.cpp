#include "archive/AuditTrail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>

#include "archive/EventLog.h"
#include "archive/HashChain.h"
#include "platform/OutputFile.h"

namespace archive {

namespace {

constexpr size_t kAuditFields = 8;

std::string Field(std::string_view text) {
  std::string out(text.empty() ? std::string_view("-") : text);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

NarrowPath AuditPath(const std::string& root, int logger) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d/%s", root.c_str(),
                                    logger, kAuditFileName);
  return p;
}

std::string FormatAuditLine(const AuditRecord& r) {
  return FormatUtcIso(r.at) + '\t' + std::to_string(r.at) + '\t' + Field(r.program) + '\t' +
         Field(r.who) + '\t' + Field(r.action) + '\t' + std::to_string(r.from) + '\t' +
         std::to_string(r.to) + '\t' + Field(r.detail);
}

std::optional<AuditRecord> ParseAuditLine(std::string_view line) {
  std::vector<std::string_view> f;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    f.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (f.size() != kAuditFields) return std::nullopt;
  AuditRecord r;
  const auto number = [](std::string_view s, platform::FILETIME* v) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  if (!number(f[1], &r.at) || !number(f[5], &r.from) || !number(f[6], &r.to)) return std::nullopt;
  r.program = f[2];
  r.who = f[3];
  r.action = f[4];
  r.detail = f[7];
  return r;
}

bool AppendAudit(const std::string& root, int logger, const AuditRecord& record, int* error) {
  const NarrowPath path = AuditPath(root, logger);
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
    if (auto r = ParseAuditLine(line); r && r->at >= from && r->at < to) records.push_back(*r);
  }
  return records;
}

std::string TokenId(std::string_view token) { return Sha256Hex(token).substr(0, 8); }

}  // namespace archive
