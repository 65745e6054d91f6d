#pragma once
// The position store: a registry stand-in under <root>/registry/. A key path maps to
// directories and a value to a file, names lower-cased because registry names ignore case.
// Key separators are backslashes as in the registry ("Software\Corvanta\Velmora2\Position1").
// A REG_DWORD value is a file of exactly 4 bytes, little-endian, replaced atomically
// (temporary file in the same directory, then rename) so that a reader never sees it torn.
#include <cstdint>
#include <optional>
#include <string>

namespace platform::registry {

constexpr const char* kLocalMachine = "HKEY_LOCAL_MACHINE";

// Directory of a key: <root>/registry/<hive>/<key path, lower-cased, '\' -> '/'>.
std::string KeyDirectory(const std::string& root, const char* hive, const char* keyPath);

// Opens a key for query: true when it exists.
[[nodiscard]] bool OpenKey(const std::string& root, const char* hive, const char* keyPath);

struct CreateResult {
  bool opened = false;        // the key exists now
  bool newlyCreated = false;  // it did not exist before this call
};
// Opens a key, creating it (and its parents) when missing (RegCreateKeyEx).
[[nodiscard]] CreateResult CreateKey(const std::string& root, const char* hive,
                                     const char* keyPath);

// A REG_DWORD value: nullopt when the key or value is missing or not exactly 4 bytes.
std::optional<uint32_t> QueryDword(const std::string& root, const char* hive, const char* keyPath,
                                   const char* valueName);

// The same read, saying why a value could not be had.
enum class ValueState {
  kPresent,     // 4 bytes, read
  kMissing,     // no key or no value
  kWrongSize,   // a file of another length
  kNotAFile,    // a directory or another kind of file where the value belongs
  kUnreadable,  // it exists but could not be read (error says why)
};
struct DwordRead {
  ValueState state = ValueState::kMissing;
  uint32_t value = 0;
  uint64_t size = 0;  // the file's length, for kWrongSize
  int error = 0;      // errno, for kUnreadable
  std::string path;   // the value's file
};
DwordRead ReadDword(const std::string& root, const char* hive, const char* keyPath,
                    const char* valueName);

// Writes a REG_DWORD value atomically into an existing key; false when it could not, with the
// errno of the step that failed in *error. When the replacement cannot be written for want of
// space, the 4 bytes are written over an existing value in place instead (a rewrite of bytes a
// file already holds needs no new space), so that a full disk does not stop the value.
[[nodiscard]] bool SetDword(const std::string& root, const char* hive, const char* keyPath,
                            const char* valueName, uint32_t value, int* error = nullptr);

}  // namespace platform::registry
