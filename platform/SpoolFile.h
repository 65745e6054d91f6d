#pragma once
// A temporary file with no name, for a result that must be complete before it is sent: a clip
// whose encoder writes its header last (FLAC's length and checksum, MP3's gapless header, the
// WMA header's duration) can only do so in a file it may seek in, and a pipe or a socket is
// none. Made in TMPDIR (or /tmp) and unlinked at once, so nothing is left behind, whatever
// happens to the program.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

class SpoolFile {
 public:
  SpoolFile() = default;
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // False with *error saying why (no temporary directory to write in).
  bool Open(std::string* error);
  int Descriptor() const { return fd_; }
  // A name that opens the same file again, for writers that take a file name ("/dev/fd/N").
  std::string Path() const;
  // Its length now.
  uint64_t Size() const;
  // `length` bytes from `offset` (fewer at the end); false when the file cannot be read or the
  // receiver stops.
  bool Send(uint64_t offset, uint64_t length,
            const std::function<bool(const char* data, size_t size)>& receiver) const;

 private:
  int fd_ = -1;
};

}  // namespace platform
