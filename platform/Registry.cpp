/*
 * Keeps 32-bit values in small files below a root directory that the caller passes to each call;
 * nothing is remembered between calls. KeyDirectory and ValuePath only build paths, while
 * CreateKey builds the same path level by level, so the two must keep the same naming rules.
 * SetDword does not create directories, so a new key needs CreateKey first. Reads go through
 * ReadDword, which QueryDword reduces to a value or nothing.
 */
#include "platform/Registry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <vector>

namespace platform::registry {
namespace {

constexpr const char* kStoreDirectory = "registry";
constexpr size_t kDwordBytes = 4;
// The viewer may run as another user than the recorder and must read the position.
constexpr mode_t kValueMode = 0644;

std::string Lower(const char* text) {
  std::string out = text ? text : "";
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char above 127 may have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The non-empty components of a backslash-separated key path, lower-cased.
std::vector<std::string> KeyComponents(const char* keyPath) {
  std::vector<std::string> components;
  std::string current;
  for (char c : Lower(keyPath)) {
    // Empty components are dropped, so leading, doubled and trailing backslashes do not matter:
    // "\A\\B\" gives "a" and "b".
    if (c == '\\') {
      if (!current.empty()) components.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) components.push_back(current);
  return components;
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ValuePath(const std::string& root, const char* hive, const char* keyPath,
                      const char* valueName) {
  // An empty value name leaves the key's own directory, which ReadDword reports as kNotAFile when
  // the key exists.
  return KeyDirectory(root, hive, keyPath) + "/" + Lower(valueName);
}

}  // namespace

std::string KeyDirectory(const std::string& root, const char* hive, const char* keyPath) {
  std::string dir = root + "/" + kStoreDirectory + "/" + Lower(hive);
  for (const std::string& component : KeyComponents(keyPath)) dir += "/" + component;
  return dir;
}

bool OpenKey(const std::string& root, const char* hive, const char* keyPath) {
  return IsDirectory(KeyDirectory(root, hive, keyPath));
}

CreateResult CreateKey(const std::string& root, const char* hive, const char* keyPath) {
  // The list starts below root, so root itself must already exist or the first mkdir fails.
  std::vector<std::string> levels = {root + "/" + kStoreDirectory};
  levels.push_back(levels.back() + "/" + Lower(hive));
  for (const std::string& component : KeyComponents(keyPath)) {
    levels.push_back(levels.back() + "/" + component);
  }
  CreateResult result;
  for (const std::string& level : levels) {
    // mkdir of the last level decides "newly created", so two creators never both see it new.
    if (mkdir(level.c_str(), 0755) == 0) {
      result.newlyCreated = true;
    } else if (errno == EEXIST && IsDirectory(level)) {
      result.newlyCreated = false;
    } else {
      // Levels made before the failure stay on disk, though the result says neither opened nor
      // new.
      return CreateResult{};
    }
  }
  result.opened = true;
  return result;
}

std::optional<uint32_t> QueryDword(const std::string& root, const char* hive, const char* keyPath,
                                   const char* valueName) {
  const DwordRead read = ReadDword(root, hive, keyPath, valueName);
  if (read.state != ValueState::kPresent) return std::nullopt;
  return read.value;
}

DwordRead ReadDword(const std::string& root, const char* hive, const char* keyPath,
                    const char* valueName) {
  DwordRead out;
  out.path = ValuePath(root, hive, keyPath, valueName);
  const int fd = open(out.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    // ENOTDIR means a file stands where a key directory would be, so the key cannot exist.
    out.state = errno == ENOENT || errno == ENOTDIR ? ValueState::kMissing : ValueState::kUnreadable;
    return out;
  }
  struct stat st{};
  // Opening a directory read-only succeeds, so the kind of file has to be checked here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    out.state = ValueState::kNotAFile;
    return out;
  }
  // The spare byte exposes files that are too long: a 9-byte file stops at total 5, not 4, without
  // being read to its end.
  unsigned char bytes[kDwordBytes + 1];
  size_t total = 0;
  ssize_t n = 0;
  while (total < sizeof(bytes) &&
         ((n = read(fd, bytes + total, sizeof(bytes) - total)) > 0 || (n < 0 && errno == EINTR))) {
    if (n > 0) total += static_cast<size_t>(n);
  }
  // Saved before close, which may change errno. After the loop n is negative only for an error
  // other than EINTR.
  const int readError = n < 0 ? errno : 0;
  close(fd);
  if (readError != 0) {
    out.state = ValueState::kUnreadable;
    out.error = readError;
    return out;
  }
  if (total != kDwordBytes) {
    out.state = ValueState::kWrongSize;
    out.size = static_cast<uint64_t>(st.st_size);
    return out;
  }
  out.state = ValueState::kPresent;
  // Bytes 2C 01 00 00 give 0x2C + 0x100 = 300. Widening before the shift keeps the top byte out of
  // a signed int's sign bit.
  out.value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return out;
}

namespace {

// The value's 4 bytes written over those of an existing 4-byte value file.
bool RewriteInPlace(const std::string& valuePath, const unsigned char (&bytes)[kDwordBytes]) {
  const int fd = open(valuePath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st{};
  // Demanding exactly 4 bytes means the write never lengthens the file.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == kDwordBytes &&
            pwrite(fd, bytes, kDwordBytes, 0) == static_cast<ssize_t>(kDwordBytes) &&
            fdatasync(fd) == 0;
  // close stands first so that it runs even when an earlier step failed.
  ok = close(fd) == 0 && ok;
  return ok;
}

}  // namespace

bool SetDword(const std::string& root, const char* hive, const char* keyPath,
              const char* valueName, uint32_t value, int* error) {
  const auto fail = [error](int code) {
    if (error != nullptr) *error = code;
    return false;
  };
  const std::string keyDir = KeyDirectory(root, hive, keyPath);
  if (!IsDirectory(keyDir)) return fail(ENOENT);
  const std::string valuePath = keyDir + "/" + Lower(valueName);
  const unsigned char bytes[kDwordBytes] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  std::string temporary = keyDir + "/." + Lower(valueName) + ".XXXXXX";
  // mkstemp fills in the X's with a unique name, so concurrent writers do not share a temporary
  // file.
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    const int code = errno;
    if ((code == ENOSPC || code == EDQUOT) && RewriteInPlace(valuePath, bytes)) return true;
    return fail(code);
  }
  // The value is on disk before it replaces the old one, so a power cut leaves one of the two.
  int code = 0;
  // mkstemp creates the file with mode 0600, which would shut out other users' readers.
  bool ok = fchmod(fd, kValueMode) == 0 &&
            write(fd, bytes, kDwordBytes) == static_cast<ssize_t>(kDwordBytes) && fsync(fd) == 0;
  if (!ok) code = errno;
  // An earlier failure keeps its own code; close only reports when all before it went well.
  if (close(fd) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (ok && rename(temporary.c_str(), valuePath.c_str()) != 0) {
    ok = false;
    code = errno;
  }
  // Removed before the fallback below, which relies on the saved code because unlink may change
  // errno.
  if (!ok) unlink(temporary.c_str());
  if (!ok && (code == ENOSPC || code == EDQUOT) && RewriteInPlace(valuePath, bytes)) return true;
  if (!ok) return fail(code);
  return true;
}

}  // namespace platform::registry
