#pragma once
// Text files of whole lines that a crash must never leave torn: each line is appended with one
// write() to a descriptor opened with O_APPEND, a reader takes only lines that end in a line
// break, and the whole file is replaced through a temporary file and a rename.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Appends one line (the text without its line break; one is added) in a single write. When the
// file does not end in a line break (an earlier write was cut short by a full disk or a power
// loss), a line break goes first, so the fragment stays a line of its own that readers skip.
// False when the file could not be opened or the line was not written whole.
[[nodiscard]] bool AppendLine(const std::string& path, std::string_view line);

// The file's complete lines, without their line breaks; a last line without one (a write in
// progress or cut short) is left out. Empty when the file is missing or unreadable.
std::vector<std::string> ReadCompleteLines(const std::string& path);

// Replaces the file by the given lines (each gets a line break): written to "<path>.tmp",
// flushed to disk, then renamed over the file, so a reader sees the old or the new file.
[[nodiscard]] bool ReplaceLines(const std::string& path, const std::vector<std::string>& lines);

// What tells a reader that a file has changed since it last read it: its size, modification
// time and inode (a replacement by rename is a new inode). nullopt when the file is missing.
struct FileVersion {
  int64_t size = 0;
  int64_t modifiedNs = 0;
  uint64_t inode = 0;
  bool operator==(const FileVersion&) const = default;
};
std::optional<FileVersion> VersionOf(const std::string& path);

}  // namespace platform
