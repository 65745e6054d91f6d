#include "platform/OutputFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace platform {
namespace {

// The temporary names a signal must remove, written before their flag is set so that the
// handler sees only complete names.
constexpr int kSlots = 4;
constexpr size_t kNameBytes = 4'096;
char pendingNames[kSlots][kNameBytes];
volatile sig_atomic_t pendingSet[kSlots];
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[std::size(kSignals)];
int handlersInstalled = 0;

void RemovePendingAndDie(int sig) {
  for (int i = 0; i < kSlots; ++i) {
    if (pendingSet[i]) ::unlink(pendingNames[i]);
  }
  // The handler was installed with SA_RESETHAND: the signal now does what it would have done.
  ::raise(sig);
}

int Reserve(const std::string& name) {
  if (name.size() >= kNameBytes) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (pendingSet[i]) continue;
    std::memcpy(pendingNames[i], name.c_str(), name.size() + 1);
    pendingSet[i] = 1;
    if (handlersInstalled++ == 0) {
      struct sigaction remove {};
      remove.sa_handler = RemovePendingAndDie;
      sigemptyset(&remove.sa_mask);
      remove.sa_flags = SA_RESETHAND;
      for (size_t k = 0; k < std::size(kSignals); ++k) {
        sigaction(kSignals[k], nullptr, &previous[k]);
        // A signal the program ignores stays ignored.
        if (previous[k].sa_handler != SIG_IGN) sigaction(kSignals[k], &remove, nullptr);
      }
    }
    return i;
  }
  return -1;
}

void Release(const std::string& name) {
  for (int i = 0; i < kSlots; ++i) {
    if (pendingSet[i] && name == pendingNames[i]) {
      pendingSet[i] = 0;
      if (--handlersInstalled == 0) {
        for (size_t k = 0; k < std::size(kSignals); ++k) sigaction(kSignals[k], &previous[k], nullptr);
      }
      return;
    }
  }
}

std::string Errno() { return std::strerror(errno); }

}  // namespace

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

OutputFile::~OutputFile() { Abandon(); }

bool OutputFile::Open(const std::string& path, std::string* error) {
  Abandon();
  namespace fs = std::filesystem;
  struct stat st {};
  std::error_code ec;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      *error = path + " is a directory";
      return false;
    }
    // A device, a pipe, a terminal: written where it is, never replaced.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = "cannot open " + path + ": " + Errno();
      return false;
    }
    target_ = writing_ = path;
    return true;
  }
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // A link to a regular file keeps being a link: its target is what is replaced.
  target_ = exists ? fs::canonical(path, ec).string() : path;
  if (ec) target_ = path;
  const fs::path where(target_);
  const std::string directory = where.has_parent_path() ? where.parent_path().string() : ".";
  std::random_device random;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    temporary_ = directory + "/." + where.filename().string() + "." + suffix + ".part";
    // Reserved for the signal handler before the file exists, so that no moment leaves it behind.
    if (Reserve(temporary_) < 0) {
      temporary_.clear();
      *error = "cannot write " + path + ": name too long or too many outputs";
      return false;
    }
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) break;
    const int why = errno;
    Release(temporary_);
    temporary_.clear();
    if (why != EEXIST) {
      errno = why;
      *error = "cannot create " + path + ": " + Errno();
      return false;
    }
  }
  if (fd_ < 0) {
    *error = "cannot create " + path + ": no free temporary name beside it";
    return false;
  }
  // The finished file keeps the permissions of the one it replaces.
  if (exists) (void)::fchmod(fd_, st.st_mode & 07777);
  writing_ = temporary_;
  return true;
}

void OutputFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool OutputFile::Commit(std::string* error) {
  if (temporary_.empty()) {
    const bool closed = fd_ < 0 || ::close(fd_) == 0;
    fd_ = -1;
    if (!closed) *error = "cannot complete " + target_ + ": " + Errno();
    return closed;
  }
  if (fd_ >= 0 && (::fdatasync(fd_) != 0 || ::close(fd_) != 0)) {
    fd_ = -1;
    *error = "cannot complete " + target_ + ": " + Errno();
    Abandon();
    return false;
  }
  fd_ = -1;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    *error = "cannot give the clip the name " + target_ + ": " + Errno();
    Abandon();
    return false;
  }
  Release(temporary_);
  temporary_.clear();
  return true;
}

void OutputFile::Abandon() {
  Close();
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    Release(temporary_);
    temporary_.clear();
  }
}

}  // namespace platform
