#include "platform/ProgramDirectory.h"

#include <unistd.h>

#include "platform/BoundedFormat.h"

namespace platform {

std::string ProgramFileName() {
  // Read in full, then cut: the module name is kept within 260 characters.
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
  if (n <= 0) return {};
  std::string name(buffer, static_cast<size_t>(n));
  if (name.size() > kMaxPath - 1) name.resize(kMaxPath - 1);
  return name;
}

std::string ProgramDirectory() {
  const std::string name = ProgramFileName();
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

}  // namespace platform
