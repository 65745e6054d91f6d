#pragma once
// Files and directories as the archive uses them: an owned descriptor with the Windows
// dispositions the archive relies on (CREATE_ALWAYS, OPEN_ALWAYS, OPEN_EXISTING), and the
// rename, delete and directory calls with their Windows outcomes.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() { Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;

  bool IsOpen() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }
  void Close();

  // Moves the file position; past the end is allowed and leaves a gap that reads as zeros.
  [[nodiscard]] bool SeekTo(int64_t offset) const;
  // Writes the whole block at the current position. The position advances by size even when
  // the write fails (for example a full disk), so later blocks still land where they belong.
  [[nodiscard]] bool Write(const void* data, size_t size) const;
  // Reads from the current position until size bytes or the end of the file; the bytes read.
  [[nodiscard]] size_t Read(void* data, size_t size) const;
  // What was written reaches the disk (fdatasync); false when it could not.
  [[nodiscard]] bool SyncData() const;
  // The file has no name any more (it or its directory was deleted while it was open).
  bool IsUnlinked() const;

 private:
  int fd_ = -1;
};

// Write access; an existing file is truncated, a missing one created (CREATE_ALWAYS).
File CreateAlways(const std::string& path);
// Write access; an existing file is opened as it is, a missing one created (OPEN_ALWAYS).
File OpenAlways(const std::string& path);
// Read access to an existing file (OPEN_EXISTING).
File OpenExisting(const std::string& path);

// Renames a file; fails when there is no such file or when the new name already exists.
[[nodiscard]] bool MoveFile(const std::string& from, const std::string& to);
[[nodiscard]] bool DeleteFile(const std::string& path);
// The file's written data (fdatasync) or a directory's entries (fsync) reach the disk; false
// when the path cannot be opened or the sync fails.
[[nodiscard]] bool SyncFileData(const std::string& path);
[[nodiscard]] bool SyncDirectory(const std::string& path);
// Creates one directory level; false when it exists already or cannot be made.
[[nodiscard]] bool CreateDirectory(const std::string& path);

}  // namespace platform
