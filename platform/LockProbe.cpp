/*
 * Finds a lock's holder by matching the file's device and inode against each line of /proc/locks;
 * the first match gives the process id.
 */
#include "platform/LockProbe.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace platform {

std::optional<long> FlockHolder(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  // Lines such as "3: FLOCK  ADVISORY  WRITE 4321 08:02:1234567 0 EOF" (device in hex).
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, kind, mode, access, where;
    long pid = 0;
    if (!(in >> id >> kind)) continue;
    if (kind == "->") in >> kind;  // a waiter's line
    if (!(in >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // In the sample line, 08:02:1234567 becomes major 8, minor 2 and inode 1234567.
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    // Inode numbers repeat across file systems, so the device must match too.
    if (inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev)) return pid;
  }
  return std::nullopt;
}

}  // namespace platform
