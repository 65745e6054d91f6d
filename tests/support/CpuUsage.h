#pragma once
// CPU time used by a process (this one, or another by its id) over a stretch of wall time, as a
// fraction of one core. Tests use it with generous bounds, to catch a busy loop, not to time.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace testsupport {

// CPU seconds (user + system) of a process from /proc/<pid>/stat; -1 when it is gone. pid 0 is
// this process.
inline double CpuSeconds(long pid = 0) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/stat")
                            : "/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the name: state is field 3, utime 14, stime 15.
  size_t i = close + 2;
  long long utime = 0, stime = 0;
  for (int field = 3; field <= 15 && i < text.size(); ++field) {
    size_t end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    if (field == 14) utime = std::stoll(text.substr(i, end - i));
    if (field == 15) stime = std::stoll(text.substr(i, end - i));
    i = end + 1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Measures a process's share of one core over the given wall time, sleeping meanwhile.
inline double CpuShareOver(std::chrono::milliseconds span, long pid = 0) {
  const double before = CpuSeconds(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const double after = CpuSeconds(pid);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (after - before) / wall;
}

}  // namespace testsupport
