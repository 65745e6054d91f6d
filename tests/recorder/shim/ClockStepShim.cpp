// Preloaded into the recorder by a test: the wall clock (CLOCK_REALTIME) runs ahead of the real
// one by the seconds written in the file named by VELMORA_CLOCK_OFFSET (read again when the file
// changes), as NTP or an operator would step it; the monotonic clock is left alone.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);

ClockGettime Real() {
  static ClockGettime real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

long long OffsetSeconds() {
  static long long offset = 0;
  static struct timespec seen {};
  const char* path = getenv("VELMORA_CLOCK_OFFSET");
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return offset;
  if (st.st_mtim.tv_sec != seen.tv_sec || st.st_mtim.tv_nsec != seen.tv_nsec) {
    seen = st.st_mtim;
    if (FILE* f = fopen(path, "r")) {
      if (fscanf(f, "%lld", &offset) != 1) offset = 0;
      fclose(f);
    }
  }
  return offset;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) {
  const int rc = Real()(clock, ts);
  if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) ts->tv_sec += OffsetSeconds();
  return rc;
}
