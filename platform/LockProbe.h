#pragma once
// Whether another process holds an flock() on a file, seen without taking any lock: a probe
// that tried the lock itself could, for an instant, refuse a recorder that is starting.
#include <optional>
#include <string>

namespace platform {

// The process id holding an flock() on the file (from /proc/locks); nullopt when none holds
// one or the file does not exist.
std::optional<long> FlockHolder(const std::string& path);

}  // namespace platform
