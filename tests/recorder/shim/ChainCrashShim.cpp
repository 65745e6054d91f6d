// Preloaded into the recorder by the crash tests of the hash chain: kills the process with
// SIGKILL at one step of one append to the chain, as a crash or a power cut would stop it.
// VELMORA_CHAIN_CRASH = "STEP:N", N counting the writes to a file named chain.tsv from 1:
//   before-write  the line is made, nothing of it written
//   torn          half of the line written (a power cut between the blocks of one write)
//   before-sync   the line written, not synced
//   after-sync    the line written and synced, the recorder not told yet
// Every other call goes on to the C library unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool IsChain(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) == 0) return false;
  char link[64], path[PATH_MAX] = "";
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const char* name = strrchr(path, '/');
  return name != nullptr && strcmp(name, "/chain.tsv") == 0;
}

// The step asked for, and whether this write is the one.
struct Plan {
  char step[32] = "";
  long append = 0;
};
Plan ThePlan() {
  Plan plan;
  const char* text = getenv("VELMORA_CHAIN_CRASH");
  if (text == nullptr) return plan;
  const char* colon = strchr(text, ':');
  if (colon == nullptr || static_cast<size_t>(colon - text) >= sizeof plan.step) return plan;
  memcpy(plan.step, text, static_cast<size_t>(colon - text));
  plan.append = strtol(colon + 1, nullptr, 10);
  return plan;
}

long writes = 0;
bool armed = false;  // the N-th write went through; the sync is next

bool Is(const char* step) { return strcmp(ThePlan().step, step) == 0; }

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (size == 0 || !IsChain(fd)) return real(fd, data, size);
  const Plan plan = ThePlan();
  if (++writes != plan.append) return real(fd, data, size);
  if (Is("before-write")) raise(SIGKILL);
  if (Is("torn")) {
    real(fd, data, size / 2);
    raise(SIGKILL);
  }
  armed = true;
  return real(fd, data, size);
}

extern "C" int fdatasync(int fd) {
  static auto real = Next<int (*)(int)>("fdatasync");
  if (!armed || !IsChain(fd)) return real(fd);
  if (Is("before-sync")) raise(SIGKILL);
  const int result = real(fd);
  if (Is("after-sync")) raise(SIGKILL);
  return result;
}
