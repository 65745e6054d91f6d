#pragma once
// Names and durations in the web API's answers. The API's instants are read and written by the
// export core (clip::ParseIsoTime, clip::FormatIso), as velmora2ctl's are.
#include <cstdint>
#include <string>

#include "platform/FileTime.h"

namespace web {

// The name a downloaded clip gets from its local start time and length:
// "2026-12-17 14-31-45 30s", "... 1h05m", "... 2m30.5s" (no extension).
std::string ClipName(platform::FILETIME start, uint64_t lengthUnits);

// A duration as ISO 8601 ("PT30S", "PT1H5M0.5S"), for the missing-stretch header.
std::string FormatIsoDuration(uint64_t units);

}  // namespace web
