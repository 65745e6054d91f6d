/*
 * Keeps a file's creation stamp in an extended attribute and reads it back, falling back on the
 * times statx gives. ReadCreationTime does not tell its caller which source answered.
 */
#include "platform/FileStamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

namespace platform {
namespace {

constexpr size_t kStampBytes = 8;

void EncodeStamp(FILETIME stamp, unsigned char (&bytes)[kStampBytes]) {
  // Lowest byte first whatever the machine's own order: 0x0102 is stored as 02 01 and six zero
  // bytes.
  for (size_t i = 0; i < kStampBytes; ++i) bytes[i] = static_cast<unsigned char>(stamp >> (8 * i));
}

FILETIME DecodeStamp(const unsigned char (&bytes)[kStampBytes]) {
  FILETIME stamp = 0;
  // The cast comes before the shift because a byte would otherwise be promoted to int, too narrow
  // for shifts up to 56.
  for (size_t i = 0; i < kStampBytes; ++i) stamp |= static_cast<FILETIME>(bytes[i]) << (8 * i);
  return stamp;
}

FILETIME FromStatx(const struct statx_timestamp& t) {
  return FileTimeFromUnix(t.tv_sec, t.tv_nsec);
}

}  // namespace

bool SetCreationTime(int fd, FILETIME stamp) {
  if (fd < 0) return false;
  unsigned char bytes[kStampBytes];
  EncodeStamp(stamp, bytes);
  // Flags of 0 create the attribute or replace one already there.
  return fsetxattr(fd, kCreationTimeAttribute, bytes, kStampBytes, 0) == 0;
}

bool SetCreationTime(const std::string& path, FILETIME stamp) {
  unsigned char bytes[kStampBytes];
  EncodeStamp(stamp, bytes);
  return setxattr(path.c_str(), kCreationTimeAttribute, bytes, kStampBytes, 0) == 0;
}

std::optional<FILETIME> ReadCreationTime(const std::string& path) {
  if (const auto stamp = ReadCreationAttribute(path)) return stamp;
  return ReadFileSystemTime(path);
}

std::optional<FILETIME> ReadCreationAttribute(const std::string& path) {
  bool absent = false;
  return ReadCreationAttribute(path, &absent);
}

std::optional<FILETIME> ReadCreationAttribute(const std::string& path, bool* absent) {
  unsigned char bytes[kStampBytes];
  const ssize_t n = getxattr(path.c_str(), kCreationTimeAttribute, bytes, kStampBytes);
  *absent = n < 0 && (errno == ENOENT || errno == ENOTDIR);
  // A shorter value returns its own length and a longer one fails with ERANGE; both end as
  // nullopt.
  if (n == static_cast<ssize_t>(kStampBytes)) return DecodeStamp(bytes);
  return std::nullopt;
}

std::optional<FILETIME> ReadFileSystemTime(const std::string& path) {
  struct statx st{};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) return std::nullopt;
  // The mask tells which times were filled in; a file system without birth times leaves this bit
  // clear.
  if (st.stx_mask & STATX_BTIME) return FromStatx(st.stx_btime);
  return FromStatx(st.stx_mtime);
}

}  // namespace platform
