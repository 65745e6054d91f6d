/*
 * Open leaves one descriptor in fd_, and Path, Size and Send all work through it until the
 * destructor closes it, which is when the system can free the unlinked file's storage.
 */
#include "platform/SpoolFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace platform {

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool SpoolFile::Open(std::string* error) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) {
    *error = "no temporary directory: " + ec.message();
    return false;
  }
  // mkostemp replaces the X's in place, so the pattern must be writable; afterwards it holds the
  // real name, which unlink needs.
  std::string pattern = (dir / "velmora2-XXXXXX").string();
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) {
    *error = "cannot make a temporary file in " + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  ::unlink(pattern.c_str());
  return true;
}

std::string SpoolFile::Path() const { return "/dev/fd/" + std::to_string(fd_); }

uint64_t SpoolFile::Size() const {
  struct stat st{};
  // Zero also means not open or not readable by fstat, so a caller cannot tell these from an empty
  // file.
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool SpoolFile::Send(uint64_t offset, uint64_t length,
                     const std::function<bool(const char* data, size_t size)>& receiver) const {
  std::vector<char> buffer(1 << 16);
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    // pread takes its own offset and leaves the descriptor's file position alone. For 100000
    // bytes, the first call asks for 65536 and, if that is filled, the next for 34464.
    const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The file ended before length ran out: still a success, with fewer bytes handed over.
    if (n == 0) return true;
    if (!receiver(buffer.data(), static_cast<size_t>(n))) return false;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace platform
