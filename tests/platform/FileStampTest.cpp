/*
 * Stamps a creation time on a file, both through an open descriptor and by path, and reads it back
 * by path. The stamp lives in an extended attribute, so the tests that set one skip themselves on
 * a file system that refuses user attributes. Without a usable stamp, reading falls back to a time
 * near the present for a new file.
 */
#include "platform/FileStamp.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace platform;

class FileStampTest : public ::testing::Test {
 protected:
  // A fresh file for each test, so no stamp carries over from one to the next.
  void SetUp() override {
    path = dir.Path() + "/7.wma";
    testsupport::WriteBytes(path, "x");
  }
  testsupport::TemporaryDirectory dir;
  std::string path;
};

constexpr FILETIME kStamp = 133'536'879'302'500'000ULL;  // 2024-02-29 13:45:30.25 UTC

TEST_F(FileStampTest, StampOnDescriptorIsEightLittleEndianBytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const bool set = SetCreationTime(fd, kStamp);
  close(fd);
  if (!set) GTEST_SKIP() << "the temporary directory's file system has no user attributes";
  // Twice the expected size, so that a longer attribute would show up as a wrong length.
  unsigned char bytes[16] = {};
  ASSERT_EQ(getxattr(path.c_str(), kCreationTimeAttribute, bytes, sizeof(bytes)), 8);
  FILETIME decoded = 0;
  // Starts at the most significant byte, the last one stored: bytes 01 02 followed by zeros decode
  // to 0x0201.
  for (int i = 7; i >= 0; --i) decoded = decoded << 8 | bytes[i];
  EXPECT_EQ(decoded, kStamp);
  EXPECT_EQ(ReadCreationTime(path), kStamp);
}

TEST_F(FileStampTest, StampOnPathReadsBack) {
  // One more unit is 100 ns, which a stamp rounded to microseconds would lose.
  if (!SetCreationTime(path, kStamp + 1)) GTEST_SKIP() << "no user attributes here";
  EXPECT_EQ(ReadCreationTime(path), kStamp + 1);
}

TEST_F(FileStampTest, WithoutStampTheFileSystemTimeIsUsed) {
  const auto read = ReadCreationTime(path);
  ASSERT_TRUE(read);
  const FILETIME now = GetSystemTimeAsFileTime();
  EXPECT_LE(*read, now);
  EXPECT_GT(*read, now - 60 * kUnitsPerSecond) << "a file made just now must read as made now";
}

TEST_F(FileStampTest, MalformedStampFallsBackAndFailuresAreReported) {
  // Three bytes cannot be an eight-byte stamp, so the reader must ignore them.
  if (setxattr(path.c_str(), kCreationTimeAttribute, "abc", 3, 0) != 0) GTEST_SKIP();
  const auto read = ReadCreationTime(path);
  ASSERT_TRUE(read);
  EXPECT_GT(*read, GetSystemTimeAsFileTime() - 60 * kUnitsPerSecond);
  EXPECT_FALSE(ReadCreationTime(dir.Path() + "/missing"));
  EXPECT_FALSE(SetCreationTime(-1, kStamp));
  EXPECT_FALSE(SetCreationTime(dir.Path() + "/missing", kStamp));
}

}  // namespace
