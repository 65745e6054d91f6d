/*
 * Turns files, events and holds into lines of a text chain in which a line names the SHA-256 of
 * the line before it, and reads such a chain back. DescribeMinute hashes what is on disk into a
 * ChainLine, FormatChainLine gives it its text, and ChainWriter::Append adds number and
 * predecessor, writes it and passes it to Take, which makes it the new head. Open has to come
 * before Append, because the head, the size known so far and the table of minutes are rebuilt from
 * the file by Load. Reader and writer share ParseChainLine, so a change to the field layout has to
 * be made in the formatter and the parser together.
 */
#include "archive/HashChain.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "archive/EventLog.h"
#include "archive/Loudness.h"
#include "archive/MinuteStamp.h"
#include "archive/TabFields.h"
#include "platform/File.h"
#include "platform/OutputFile.h"

namespace archive {

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest NewSha256() {
  Digest d(EVP_MD_CTX_new());
  // A context that cannot be set up is dropped, so callers need only one null test for both
  // failures.
  if (d && EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr) != 1) d.reset();
  return d;
}

// SHA-256 gives 32 bytes, hence 64 hex digits; an empty string stands for a failed digest.
std::string Finish(EVP_MD_CTX* d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(d, out, &length) != 1) return {};
  return HexOf(out, length);
}

// Upper-case digits are refused, so a hash has a single spelling and can be compared as plain
// text.
bool IsHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsHashOrNone(std::string_view text) { return text == "-" || IsHash(text); }

// Both counts include the number, the kind and the previous hash: a minute has nine fields between
// kind and previous hash, the other kinds have only their detail.
constexpr size_t kMinuteFields = 12;
constexpr size_t kDetailFields = 4;

}  // namespace

NarrowPath ChainPath(const std::string& root, int logger) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d/%s", root.c_str(),
                                    logger, kChainFileName);
  return p;
}

std::string Sha256Hex(std::string_view bytes) {
  Digest d = NewSha256();
  if (!d || EVP_DigestUpdate(d.get(), bytes.data(), bytes.size()) != 1) return {};
  return Finish(d.get());
}

std::optional<std::string> Sha256OfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // advice only
  Digest d = NewSha256();
  // Allocated once per thread and kept for later files, which keeps 256 KB off the stack and lets
  // threads hash at the same time.
  static thread_local std::vector<char> buffer(256 * 1024);
  bool ok = d != nullptr;
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file and a success, also for an empty file; a negative count is a
      // read error.
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(d.get(), buffer.data(), static_cast<size_t>(n)) == 1;
  }
  // The close below may overwrite errno, and callers are promised the reason of the failed read.
  const int error = errno;
  ::close(fd);
  if (!ok) {
    errno = error;
    return std::nullopt;
  }
  return Finish(d.get());
}

// Ownership leaves the smart pointer here and passes to the untyped member, which keeps the
// OpenSSL type out of the header; the destructor frees it. A null context makes Update do nothing
// and Hex return an empty string.
Sha256Stream::Sha256Stream() : context_(NewSha256().release()) {}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::Update(const void* data, size_t size) {
  if (context_ != nullptr) (void)EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

std::string Sha256Stream::Hex() {
  return context_ != nullptr ? Finish(static_cast<EVP_MD_CTX*>(context_)) : std::string();
}

const char* ChainLineKindName(ChainLineKind kind) {
  switch (kind) {
    case ChainLineKind::kMinute: return "minute";
    case ChainLineKind::kRepair: return "repair";
    case ChainLineKind::kHold: return "hold";
    case ChainLineKind::kRelease: return "release";
  }
  return "minute";
}

// The previous hash ends both layouts, which lets the parser check it before it looks at the
// fields of a particular kind.
std::string FormatChainLine(const ChainLine& l) {
  std::string text = std::to_string(l.sequence) + '\t' + ChainLineKindName(l.kind) + '\t';
  if (l.kind == ChainLineKind::kMinute) {
    text += std::to_string(l.minuteIndex) + '\t' + std::to_string(l.stamp) + '\t' +
            std::to_string(l.size) + '\t' + l.audio + '\t' + l.peaks + '\t' + l.loudness + '\t' +
            (l.replaces == 0 ? std::string("-") : std::to_string(l.replaces)) + '\t' + l.events +
            '\t' + l.eventsHash + '\t';
  } else {
    text += TabField(l.detail) + '\t';
  }
  text += l.previous;
  return text;
}

std::optional<ChainLine> ParseChainLine(std::string_view text) {
  if (text.size() > kMaxChainLineBytes) return std::nullopt;
  const std::vector<std::string_view> f = SplitTabs(text);
  // The shorter layout sets the minimum, so the number, kind and last field can be read here; the
  // exact count is checked once the kind is known.
  if (f.size() < kDetailFields) return std::nullopt;
  ChainLine l;
  if (!ParseNumber(f[0], &l.sequence) || l.sequence == 0) return std::nullopt;
  if (f[1] == "minute") {
    l.kind = ChainLineKind::kMinute;
  } else if (f[1] == "repair") {
    l.kind = ChainLineKind::kRepair;
  } else if (f[1] == "hold") {
    l.kind = ChainLineKind::kHold;
  } else if (f[1] == "release") {
    l.kind = ChainLineKind::kRelease;
  } else {
    return std::nullopt;
  }
  if (!IsHash(f.back())) return std::nullopt;
  l.previous = f.back();
  if (l.kind != ChainLineKind::kMinute) {
    if (f.size() != kDetailFields) return std::nullopt;
    l.detail = f[2];
    return l;
  }
  if (f.size() != kMinuteFields) return std::nullopt;
  if (!ParseNumber(f[2], &l.minuteIndex) || !ParseNumber(f[3], &l.stamp) || !ParseNumber(f[4], &l.size)) {
    return std::nullopt;
  }
  // Only the minute file's own hash is compulsory; the other three may be "-" for something that
  // was not there.
  if (!IsHash(f[5]) || !IsHashOrNone(f[6]) || !IsHashOrNone(f[7]) || !IsHashOrNone(f[10])) {
    return std::nullopt;
  }
  l.audio = f[5];
  l.peaks = f[6];
  l.loudness = f[7];
  // A written 0 is refused because "none" is spelled "-", as FormatChainLine does it.
  if (f[8] != "-" && (!ParseNumber(f[8], &l.replaces) || l.replaces == 0)) return std::nullopt;
  l.events = f[9];
  l.eventsHash = f[10];
  if (l.events.empty()) return std::nullopt;
  return l;
}

// Two results come from one pass: a readable list, and a hash over the raw lines, so a line that
// does not parse is listed as "unknown" but still counts in the hash. The part after the dot is a
// plain count, not a decimal fraction: tenth 5 of minute 1234 ends in "@1234.5", tenth 50 in
// "@1234.50".
void DescribeEvents(const std::vector<std::string>& eventLines, std::string* events,
                    std::string* eventsHash) {
  if (eventLines.empty()) {
    *events = "-";
    *eventsHash = "-";
    return;
  }
  std::string list, joined;
  for (const std::string& text : eventLines) {
    joined += text;
    joined += '\n';
    const std::optional<EventRecord> e = ParseEventLine(text);
    if (!list.empty()) list += ',';
    if (e) {
      list += std::string(EventKindName(e->kind)) + '@' + std::to_string(e->minuteIndex) + '.' +
              std::to_string(e->tenth);
    } else {
      list += "unknown";
    }
  }
  *events = list;
  *eventsHash = Sha256Hex(joined);
}

// A chain that does not exist yet is no error: exists stays false and error 0. After a failed read
// the lines obtained so far are still returned, so callers must look at error before relying on
// them.
ChainRead ReadChain(const std::string& root, int logger) {
  ChainRead read;
  const NarrowPath path = ChainPath(root, logger);
  std::string text;
  const int fd = ::open(path.text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      read.exists = true;
      read.error = errno;
    }
    return read;
  }
  read.exists = true;
  struct stat st {};
  // Only saves reallocations; the loop below reads to the end whatever size was reported.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char block[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read.error = errno;
    if (n <= 0) break;
    text.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  // For the text "ab\ncde\nf" this gives entries at offsets 0 and 3 and the torn tail "f".
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      read.tornTail = text.substr(start);
      break;
    }
    ChainRead::Entry entry;
    entry.text = text.substr(start, end - start);
    entry.line = ParseChainLine(entry.text);
    entry.offset = start;
    read.entries.push_back(std::move(entry));
    start = end + 1;
  }
  return read;
}

// Number, previous hash and replaced line keep their defaults here, since only Append, under the
// lock, knows them.
std::optional<ChainLine> DescribeMinute(const std::string& root, int logger, uint32_t minuteIndex,
                                        const std::vector<std::string>& eventLines) {
  const MinutePosition p = DecodeMinuteIndex(minuteIndex);
  const std::optional<std::string> file = MinuteFileName(root, logger, p.daySlot, p.hour, p.minute);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ChainLine line;
  line.kind = ChainLineKind::kMinute;
  line.minuteIndex = minuteIndex;
  line.size = static_cast<uint64_t>(st.st_size);
  // A stamp of 0 means that none could be read; the minute is still described.
  line.stamp = ReadMinuteStamp(*file).value_or(0);
  const std::optional<std::string> audio = Sha256OfFile(*file);
  if (!audio) return std::nullopt;
  line.audio = *audio;
  line.peaks = Sha256OfFile(MinutePeakPath(root, logger, p.daySlot, p.hour, p.minute).text)
                   .value_or("-");
  line.loudness =
      Sha256OfFile(MinuteLoudnessPath(root, logger, p.daySlot, p.hour, p.minute).text)
          .value_or("-");
  DescribeEvents(eventLines, &line.events, &line.eventsHash);
  return line;
}

// ----- the writer

ChainWriter::~ChainWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool ChainWriter::Open(const std::string& root, int logger, std::string* repairNote,
                       int* error) {
  root_ = root;
  logger_ = logger;
  const NarrowPath path = ChainPath(root, logger);
  // Asked before the open, which would create the file. A new file's name must be synced through
  // its directory to outlast a power loss.
  const bool existed = ::access(path.text, F_OK) == 0;
  fd_ = ::open(path.text, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    if (error) *error = errno;
    return false;
  }
  if (!existed) (void)platform::SyncDirectory(LoggerTreePath(root, logger).text);  // best effort
  ::flock(fd_, LOCK_EX);
  const bool loaded = Load(repairNote, error);
  ::flock(fd_, LOCK_UN);
  return loaded;
}

// The text must be the exact bytes in the file without the line break, because the next line names
// their hash. A minute index beyond the table grows it: index 5 in an empty table makes six slots,
// with 0 for "no line" in the first five.
void ChainWriter::Take(const ChainLine& line, std::string_view text) {
  head_.sequence = line.sequence;
  head_.hash = Sha256Hex(text);
  if (line.kind == ChainLineKind::kMinute) {
    if (lastLineOf_.size() <= line.minuteIndex) lastLineOf_.resize(line.minuteIndex + 1, 0);
    lastLineOf_[line.minuteIndex] = line.sequence;
    lastMinute_ = line;
  }
}

// Rebuilds the whole state from the file. It may cut and append, so the caller must hold the file
// lock.
bool ChainWriter::Load(std::string* repairNote, int* error) {
  const ChainRead read = ReadChain(root_, logger_);
  if (read.error != 0) {
    if (error) *error = read.error;
    return false;
  }
  head_ = {};
  lastLineOf_.clear();
  lastMinute_.reset();
  uint64_t number = 0;
  for (const ChainRead::Entry& e : read.entries) {
    ++number;
    // A line that does not parse is still a line: the next one names its hash, and a verifier
    // names it. The numbering goes on by position.
    ChainLine line = e.line.value_or(ChainLine{});
    // The default kind is a minute with index 0; left so, an unreadable line would be entered by
    // Take as the record of minute 0.
    if (!e.line) line.kind = ChainLineKind::kRepair;
    line.sequence = number;
    Take(line, e.text);
  }
  // The end of the last whole line, its break included: an entry at offset 3 with 3 bytes of text
  // gives 7, and cutting there removes just the tail.
  knownSize_ = read.entries.empty() ? 0 : read.entries.back().offset + read.entries.back().text.size() + 1;
  if (read.tornTail.empty()) return true;

  // A line whose append was cut short: not a line. It is cut off, and a repair line keeps its
  // size and hash in the chain, so that the crash shows instead of vanishing.
  if (::ftruncate(fd_, static_cast<off_t>(knownSize_)) != 0 || ::fdatasync(fd_) != 0) {
    if (error) *error = errno;
    return false;
  }
  ChainLine repair;
  repair.kind = ChainLineKind::kRepair;
  repair.detail = std::to_string(read.tornTail.size()) + " bytes " + Sha256Hex(read.tornTail);
  if (repairNote) {
    *repairNote = "the chain " + std::string(ChainPath(root_, logger_).text) +
                  " ended in a torn line (" + std::to_string(read.tornTail.size()) +
                  " bytes, an append cut short by a crash or power loss); cut off and recorded "
                  "as line " + std::to_string(head_.sequence + 1) + " (repair)";
  }
  // The lock is held by Open.
  repair.sequence = head_.sequence + 1;
  // Take has already run over the whole lines, so the head is the last one that survived the cut.
  repair.previous = head_.hash;
  const std::string text = FormatChainLine(repair) + '\n';
  if (!platform::WriteAll(fd_, text.data(), text.size()) || ::fdatasync(fd_) != 0) {
    if (error) *error = errno;
    if (::ftruncate(fd_, static_cast<off_t>(knownSize_)) != 0) {
      // Left as it is: the next start cuts the fragment off as a torn line.
    }
    return false;
  }
  knownSize_ += text.size();
  // The state moves on only after the sync succeeded, and the hash leaves out the line break.
  Take(repair, std::string_view(text).substr(0, text.size() - 1));
  return true;
}

uint64_t ChainWriter::LastLineOf(uint32_t minuteIndex) const {
  return minuteIndex < lastLineOf_.size() ? lastLineOf_[minuteIndex] : 0;
}

bool ChainWriter::Append(ChainLine line, int* error) {
  if (fd_ < 0) {
    if (error) *error = EBADF;
    return false;
  }
  ::flock(fd_, LOCK_EX);
  struct stat st {};
  // The size is compared under the lock, so no other writer that takes the lock can append between
  // this test and the write below.
  if (::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) != knownSize_) {
    // Another process appended (a hold), or the file was changed under us: the head is read
    // again so that this line follows what is there.
    std::string note;
    if (!Load(&note, error)) {
      ::flock(fd_, LOCK_UN);
      return false;
    }
  }
  line.sequence = head_.sequence + 1;
  line.previous = head_.hash;
  if (line.kind == ChainLineKind::kMinute) line.replaces = LastLineOf(line.minuteIndex);
  const std::string text = FormatChainLine(line) + '\n';
  const bool ok = platform::WriteAll(fd_, text.data(), text.size()) && ::fdatasync(fd_) == 0;
  if (!ok) {
    // Saved before the truncation and unlocking, which may change errno.
    if (error) *error = errno;
    // Nothing of a line that is not whole stays: the next append would follow a fragment.
    if (::ftruncate(fd_, static_cast<off_t>(knownSize_)) != 0) {
      // Left as it is: the next start cuts the fragment off as a torn line.
    }
    ::flock(fd_, LOCK_UN);
    return false;
  }
  knownSize_ += text.size();
  Take(line, std::string_view(text).substr(0, text.size() - 1));
  ::flock(fd_, LOCK_UN);
  return true;
}

}  // namespace archive
