/*
 * Maps a regular file and closes its descriptor at once, so the view is the one resource the
 * object owns; moving hands it over and leaves the source empty.
 */
#include "platform/MappedFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace platform {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this check, a move onto itself would unmap the view it is meant to keep.
  if (this != &other) {
    Close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool MappedFile::Open(const std::string& path) {
  // The old view goes first, so a failed Open leaves the object empty.
  Close();
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;

  struct stat st{};
  // The size is taken once, here.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (ok) {
    void* view = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ok = view != MAP_FAILED;
    if (ok) {
      data_ = view;
      size_ = static_cast<size_t>(st.st_size);
    }
  }
  // The mapping keeps the file's pages; the descriptor is not needed beyond this point.
  close(fd);
  return ok;
}

void MappedFile::Close() {
  if (data_ != nullptr) {
    munmap(const_cast<void*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
  }
}

}  // namespace platform
