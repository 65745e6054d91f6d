#pragma once
// The hash chain of a logger, "<root>/logger<n>/chain.tsv": one line per completed minute, each
// carrying the SHA-256 of the minute file, of its peak and loudness files, of the event lines
// written while it was recorded, and of the line before it, so that no minute file and no line
// can be changed, removed, added or reordered without the chain saying so. The recorder
// appends a line when a minute is complete (one write, synced); a minute recorded again when
// the ring comes round gets a new line that names the line it replaces. The format is described
// in doc/archive-format.md.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "platform/FileTime.h"

namespace archive {

constexpr const char* kChainFileName = "chain.tsv";
// The hash a first line names as its predecessor.
inline const std::string kNoPreviousLine(64, '0');
// A line longer than this is no chain line.
constexpr size_t kMaxChainLineBytes = 8'192;

NarrowPath ChainPath(const std::string& root, int logger);

// SHA-256 as 64 lower-case hex digits: of bytes, and of a file's contents (nullopt when the
// file cannot be opened or read; errno tells why).
std::string Sha256Hex(std::string_view bytes);
std::optional<std::string> Sha256OfFile(const std::string& path);

// SHA-256 of bytes given in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(const void* data, size_t size);
  // The digest of everything given so far, as 64 hex digits; the stream is spent then.
  std::string Hex();

 private:
  void* context_;
};

enum class ChainLineKind {
  kMinute,  // a completed minute
  kRepair,  // a torn last line (a crash during its append) cut off at the next start
  kHold,    // a legal hold taken on a stretch
  kRelease  // a legal hold released
};
const char* ChainLineKindName(ChainLineKind kind);

struct ChainLine {
  uint64_t sequence = 0;  // 1, 2, 3, ... in file order
  ChainLineKind kind = ChainLineKind::kMinute;
  // kMinute: the minute and what was on disk when it was complete.
  uint32_t minuteIndex = 0;
  platform::FILETIME stamp = 0;  // the minute file's creation stamp
  uint64_t size = 0;             // of the minute file
  std::string audio;             // SHA-256 of the minute file
  std::string peaks;             // of its minute peak file; "-" when there was none
  std::string loudness;          // of its loudness file; "-" when there was none
  uint64_t replaces = 0;         // the line of the same minute the ring overwrote; 0: none
  // The events written while the minute was recorded: "kind@minute.tenth" each, and the
  // SHA-256 of their lines (each with its line break) in file order; "-" and "-" for none.
  std::string events = "-";
  std::string eventsHash = "-";
  // kRepair: the bytes cut off and their SHA-256. kHold / kRelease: the hold's own text
  // (its id, stretch, reason and who took it), one field.
  std::string detail;
  std::string previous;  // SHA-256 of the line before, kNoPreviousLine for the first
};

// The line without its line break, and back; nullopt for text that is no chain line.
std::string FormatChainLine(const ChainLine& line);
std::optional<ChainLine> ParseChainLine(std::string_view text);
// "silence-start@1234.56" entries of the event lines given (each without its line break),
// joined by commas, and the SHA-256 of the lines each with its break; "-", "-" for none.
void DescribeEvents(const std::vector<std::string>& eventLines, std::string* events,
                    std::string* eventsHash);

// The chain as it stands, read whole: its lines (those that do not parse are kept as text
// so that a reader can name them), and a torn last line (no line break).
struct ChainRead {
  struct Entry {
    std::string text;               // without its line break
    std::optional<ChainLine> line;  // nullopt: no chain line
    uint64_t offset = 0;            // of its first byte in the file
  };
  std::vector<Entry> entries;
  std::string tornTail;  // bytes after the last line break; empty when the file ends whole
  bool exists = false;
  int error = 0;  // errno when the file exists but cannot be read
};
ChainRead ReadChain(const std::string& root, int logger);

// The head of a chain: its last line's number and hash (0 and kNoPreviousLine when empty).
struct ChainHead {
  uint64_t sequence = 0;
  std::string hash = kNoPreviousLine;
};

// What one minute's line is made of, from the files on disk now. nullopt when the minute file
// does not exist (a minute that was lost has no line).
std::optional<ChainLine> DescribeMinute(const std::string& root, int logger, uint32_t minuteIndex,
                                        const std::vector<std::string>& eventLines);

// The appender of one logger's chain. Every append takes the file's lock, reads the head if
// another process (velmora2ctl's holds) appended since, writes the line with one write and
// syncs it. Used by the recorder for its minutes and by velmora2ctl for holds.
class ChainWriter {
 public:
  // Opens (makes) the chain and reads its head and the last line of every minute. A torn last
  // line is cut off and a repair line records what was cut; *repairNote then says so, for the
  // journal. False when the file cannot be opened (*error: errno).
  [[nodiscard]] bool Open(const std::string& root, int logger, std::string* repairNote,
                          int* error);
  ~ChainWriter();
  ChainWriter() = default;
  ChainWriter(const ChainWriter&) = delete;
  ChainWriter& operator=(const ChainWriter&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // Appends the line (its sequence, previous hash and, for a minute, the line it replaces are
  // filled in here) and syncs it. False when it could not be written whole (*error: errno);
  // nothing of a failed append stays in the file.
  [[nodiscard]] bool Append(ChainLine line, int* error);
  ChainHead Head() const { return head_; }
  // The line that last chained the minute, 0 when none.
  uint64_t LastLineOf(uint32_t minuteIndex) const;
  // The last minute line's minute and stamp; nullopt while the chain holds none.
  std::optional<ChainLine> LastMinuteLine() const { return lastMinute_; }
  // The lock over the chain and its signatures file, for a signer appending beside it.
  int Descriptor() const { return fd_; }

 private:
  bool Load(std::string* repairNote, int* error);
  void Take(const ChainLine& line, std::string_view text);

  std::string root_;
  int logger_ = 0;
  int fd_ = -1;
  uint64_t knownSize_ = 0;  // the file's size after the last line this writer knows
  ChainHead head_;
  std::vector<uint64_t> lastLineOf_;  // by minute index
  std::optional<ChainLine> lastMinute_;
};

}  // namespace archive
