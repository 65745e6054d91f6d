#pragma once
// The creation stamp of a minute file, as every reader of the archive takes it.
//
// The recorder keeps each minute's stamp twice: in the extended attribute user.creation_time
// (platform/FileStamp) and in the minute file itself, as the creation date of the ASF header's
// File Properties object (the same FILETIME, which the writer takes from the attribute). A copy
// that loses extended attributes (cp -r, tar without --xattrs, a FAT or exFAT stick, an SMB
// share) still carries the date inside the file. Files written before the date was kept inside
// carry FFmpeg's "no date" (1970-01-01) there and read as they always have.
#include <optional>
#include <string>

#include "platform/FileTime.h"

namespace archive {

// The attribute when the file has one; else the ASF header's creation date when it holds a
// real one; else the file system's birth time, else its modification time. nullopt when the
// file cannot be reached at all.
std::optional<platform::FILETIME> ReadMinuteStamp(const std::string& path);

// The ASF header's creation date alone; nullopt when the file is no ASF file, its header is
// damaged or cut short, or the date is FFmpeg's "none" (0 or 1970-01-01 00:00:00).
std::optional<platform::FILETIME> ReadAsfCreationDate(const std::string& path);

// A minute file that was completed: an ASF file whose header names the file's own size, which
// the writer fills in when it completes the file. False for a file cut short (a crash or a full
// disk while it was written), an empty file, a damaged header or a file of no known format.
bool IsWholeMinuteFile(const std::string& path);

}  // namespace archive
