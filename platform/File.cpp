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

namespace {

// Repeats a read or write call until size bytes have moved, the call refuses, or the end of the
// file; retried when a signal interrupts it. The bytes moved.
template <typename Call>
size_t Transfer(Call call, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = call(done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  return done;
}

}  // namespace

bool File::Write(const void* data, size_t size) const {
  if (fd_ < 0) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const size_t done =
      Transfer([&](size_t at) { return write(fd_, bytes + at, size - at); }, size);
  if (done == size) return true;
  // The position moves past the whole block as if it had been written, so that later blocks
  // still land where they belong; only a failure pays for the extra call.
  lseek(fd_, static_cast<off_t>(size - done), SEEK_CUR);
  return false;
}

size_t File::Read(void* data, size_t size) const {
  if (fd_ < 0) return 0;
  auto* bytes = static_cast<unsigned char*>(data);
  return Transfer([&](size_t at) { return read(fd_, bytes + at, size - at); }, size);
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

bool File::SyncData() const { return fd_ >= 0 && fdatasync(fd_) == 0; }

bool File::IsUnlinked() const {
  struct stat st{};
  return fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

bool SyncFileData(const std::string& path) {
  const File file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return file.SyncData();
}

bool SyncDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool CreateDirectory(const std::string& path) { return mkdir(path.c_str(), kDirectoryMode) == 0; }

}  // namespace platform
