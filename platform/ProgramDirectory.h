#pragma once
// The directory of the running program: the archive root, the home of the voice file, the
// position store and the service endpoint.
#include <string>

namespace platform {

// Full path of the running executable (/proc/self/exe), cut to 260 characters.
std::string ProgramFileName();
// ProgramFileName() with its last path component removed (no trailing separator).
std::string ProgramDirectory();

}  // namespace platform
