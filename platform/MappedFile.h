#pragma once
// A read-only view of a whole file (the file mapping of the Windows design): opened with read
// sharing, mapped from offset 0 for its full length, unmapped when the object goes.
#include <cstddef>
#include <string>

namespace platform {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() { Close(); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;

  // Maps the file read-only; false when it cannot be opened or mapped. An empty file has no
  // view, as a mapping of zero bytes cannot be made.
  [[nodiscard]] bool Open(const std::string& path);
  void Close();

  const void* Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  const void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace platform
