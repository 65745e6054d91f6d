#pragma once
// Creation stamps. Linux cannot set a file's birth time, so the stamp is kept in the extended
// attribute "user.creation_time": 8 bytes, little-endian FILETIME.
#include <optional>
#include <string>

#include "platform/FileTime.h"

namespace platform {

constexpr const char* kCreationTimeAttribute = "user.creation_time";

// Sets the stamp on an open file descriptor or a path; false when the attribute could not be
// written (for example a file system without user attributes).
[[nodiscard]] bool SetCreationTime(int fd, FILETIME stamp);
[[nodiscard]] bool SetCreationTime(const std::string& path, FILETIME stamp);

// The creation time: the attribute, else the birth time (statx), else the modification time;
// nullopt when the file cannot be reached at all.
std::optional<FILETIME> ReadCreationTime(const std::string& path);
// Its two halves: the attribute alone, and the file system's own time (birth, else
// modification).
std::optional<FILETIME> ReadCreationAttribute(const std::string& path);
// The same, telling in *absent whether the file itself is not there (no file, or a directory
// of its path missing): then nothing else about it needs asking.
std::optional<FILETIME> ReadCreationAttribute(const std::string& path, bool* absent);
std::optional<FILETIME> ReadFileSystemTime(const std::string& path);

}  // namespace platform
