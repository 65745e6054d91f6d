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
bool OpenKey(const std::string& root, const char* hive, const char* keyPath);

struct CreateResult {
  bool opened = false;        // the key exists now
  bool newlyCreated = false;  // it did not exist before this call
};
// Opens a key, creating it (and its parents) when missing (RegCreateKeyEx).
CreateResult CreateKey(const std::string& root, const char* hive, const char* keyPath);

// A REG_DWORD value: nullopt when the key or value is missing or not exactly 4 bytes.
std::optional<uint32_t> QueryDword(const std::string& root, const char* hive, const char* keyPath,
                                   const char* valueName);
// Writes a REG_DWORD value atomically into an existing key; false when it could not.
bool SetDword(const std::string& root, const char* hive, const char* keyPath,
              const char* valueName, uint32_t value);

}  // namespace platform::registry
