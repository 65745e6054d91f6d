#pragma once
// A file that a program writes as its result (an exported clip), so that what the path names is
// either the complete result or what it was before: never a partial file that looks complete,
// never a device node or a link removed.
//
// - A path that names nothing yet, or a regular file (directly or through symbolic links), is
//   written under a temporary name beside its final target and renamed over it by Commit(). The
//   temporary file is removed by Abandon(), by the destructor, and by SIGINT, SIGTERM or SIGHUP
//   arriving meanwhile (the signal then ends the program as it would have).
// - Anything else that exists (a device such as /dev/full or /dev/null, a named pipe, a terminal)
//   is written in place and never removed.
#include <cstddef>
#include <string>

namespace platform {

// Writes the whole block to a descriptor at its position (a file, a pipe, a terminal), going on
// after interrupted and short writes; false when a write fails or writes nothing.
[[nodiscard]] bool WriteAll(int fd, const void* data, size_t size);

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file (or opens the existing non-regular one); *error says why not.
  bool Open(const std::string& path, std::string* error);
  int Descriptor() const { return fd_; }
  // Where to write by name (a writer that opens the file itself): the temporary name, or the
  // path itself when written in place.
  const std::string& WritePath() const { return writing_; }
  // Whether the result replaces the path at Commit() (false: written in place).
  bool Replaces() const { return !temporary_.empty(); }

  // Flushes it to the disk and gives it the path's name; false (and the temporary file
  // removed) when that fails.
  bool Commit(std::string* error);
  // Removes the temporary file; what the path names stays as it was.
  void Abandon();

 private:
  void Close();

  int fd_ = -1;
  std::string target_;     // the final name (links resolved)
  std::string temporary_;  // empty when written in place
  std::string writing_;
};

}  // namespace platform
