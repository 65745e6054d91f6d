// Preloaded into the recorder by a test: notes every fsync, fdatasync and rename, in the order
// they happen, with the paths concerned, in the file named by VELMORA_SYNC_LOG; the calls
// themselves go on to the C library unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

void Note(const char* what, const char* a, const char* b) {
  const char* log = getenv("VELMORA_SYNC_LOG");
  if (log == nullptr) return;
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[3 * PATH_MAX];
  const int n = snprintf(line, sizeof line, "%s %s%s%s\n", what, a, b ? " " : "", b ? b : "");
  if (n > 0) {
    [[maybe_unused]] ssize_t put = write(fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
  }
  close(fd);
}

void NoteDescriptor(const char* what, int fd) {
  char link[64], path[PATH_MAX] = "?";
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n > 0) path[n] = '\0';
  Note(what, path, nullptr);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  NoteDescriptor("sync", fd);
  static auto real = Next<int (*)(int)>("fsync");
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  NoteDescriptor("sync", fd);
  static auto real = Next<int (*)(int)>("fdatasync");
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  Note("rename", from, to);
  static auto real = Next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}
