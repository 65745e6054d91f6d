#include "platform/File.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Readable by the viewer, which may run as another user than the recorder.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirectoryMode = 0755;

File Open(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  return File(fd);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void File::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

bool File::SeekTo(int64_t offset) const {
  return fd_ >= 0 && offset >= 0 && lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == offset;
}

bool File::Write(const void* data, size_t size) const {
  if (fd_ < 0) return false;
  const off_t start = lseek(fd_, 0, SEEK_CUR);
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd_, bytes + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done == size) return true;
  if (start >= 0) lseek(fd_, start + static_cast<off_t>(size), SEEK_SET);
  return false;
}

size_t File::Read(void* data, size_t size) const {
  if (fd_ < 0) return 0;
  auto* bytes = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd_, bytes + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

File CreateAlways(const std::string& path) { return Open(path, O_WRONLY | O_CREAT | O_TRUNC); }

File OpenAlways(const std::string& path) { return Open(path, O_WRONLY | O_CREAT); }

File OpenExisting(const std::string& path) { return Open(path, O_RDONLY); }

bool MoveFile(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // A file system without RENAME_NOREPLACE: test for the new name first.
  struct stat st{};
  if (lstat(to.c_str(), &st) == 0) return false;
  return rename(from.c_str(), to.c_str()) == 0;
}

bool DeleteFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool CreateDirectory(const std::string& path) { return mkdir(path.c_str(), kDirectoryMode) == 0; }

}  // namespace platform
