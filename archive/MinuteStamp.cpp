#include "archive/MinuteStamp.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "archive/ArchiveFormat.h"
#include "platform/FileStamp.h"

namespace archive {
namespace {

using platform::FILETIME;

// ASF object GUIDs as they lie in the file (little-endian fields); the header object's is
// archive::kAsfHeaderObjectGuid.
constexpr uint8_t kFilePropertiesObject[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                               0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
// Header object: GUID, size (8), object count (4), two reserved bytes.
constexpr size_t kHeaderObjectFixed = 30;
// Any object: GUID and size.
constexpr size_t kObjectFixed = 24;
// File Properties: after GUID and size, the file id (16) and the file size (8), then the date.
constexpr size_t kFileSizeOffset = kObjectFixed + 16;
constexpr size_t kCreationDateOffset = kFileSizeOffset + 8;
constexpr size_t kFilePropertiesSize = 104;
// The header of a minute file is about 700 bytes; a longer one is not ours to trust.
constexpr uint64_t kMaxHeaderBytes = 64 * 1024;
// What FFmpeg writes when it is given no creation time: the Unix epoch.
constexpr FILETIME kUnixEpoch = 116'444'736'000'000'000ULL;

uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The File Properties object of an ASF file's header; nullopt when the file is no ASF file or
// its header is damaged or cut short.
std::optional<std::string> ReadFileProperties(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  uint8_t fixed[kHeaderObjectFixed];
  if (!in.read(reinterpret_cast<char*>(fixed), sizeof fixed)) return std::nullopt;
  if (std::memcmp(fixed, kAsfHeaderObjectGuid, sizeof kAsfHeaderObjectGuid) != 0) return std::nullopt;
  const uint64_t headerSize = Le64(fixed + 16);
  if (headerSize < kHeaderObjectFixed || headerSize > kMaxHeaderBytes) return std::nullopt;

  std::string body(headerSize - kHeaderObjectFixed, '\0');
  if (!in.read(body.data(), static_cast<std::streamsize>(body.size()))) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  size_t at = 0;
  while (body.size() - at >= kObjectFixed) {
    const uint64_t size = Le64(bytes + at + 16);
    if (size < kObjectFixed || size > body.size() - at) return std::nullopt;
    if (std::memcmp(bytes + at, kFilePropertiesObject, 16) == 0) {
      if (size < kFilePropertiesSize) return std::nullopt;
      return body.substr(at, size);
    }
    at += size;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FILETIME> ReadAsfCreationDate(const std::string& path) {
  const std::optional<std::string> properties = ReadFileProperties(path);
  if (!properties) return std::nullopt;
  const FILETIME date =
      Le64(reinterpret_cast<const uint8_t*>(properties->data()) + kCreationDateOffset);
  if (date == 0 || date == kUnixEpoch) return std::nullopt;
  return date;
}

bool IsWholeMinuteFile(const std::string& path) {
  const std::optional<std::string> properties = ReadFileProperties(path);
  if (!properties) return false;
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return false;
  // The muxer writes the file's size into the header when it completes the file; before that
  // (a file cut short by a crash or a full disk) the field holds 0 or less than the file.
  return Le64(reinterpret_cast<const uint8_t*>(properties->data()) + kFileSizeOffset) == size;
}

std::optional<FILETIME> ReadMinuteStamp(const std::string& path) {
  // One call decides: a slot without a file (the usual case in a young archive, and for every
  // missing minute) costs one failed getxattr and nothing more.
  bool absent = false;
  if (const auto stamp = platform::ReadCreationAttribute(path, &absent)) return stamp;
  if (absent) return std::nullopt;
  if (const auto date = ReadAsfCreationDate(path)) return date;
  return platform::ReadFileSystemTime(path);
}

}  // namespace archive
