/*
 * Exercises the file wrappers against real files in a temporary directory that each test gets for
 * itself. Handles are opened, written and closed by scope or by hand, and then the bytes on disk
 * are compared, so the checks cover what was stored and not only the return values.
 */
#include "platform/File.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace platform;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

class FileTest : public ::testing::Test {
 protected:
  testsupport::TemporaryDirectory dir;
  std::string In(const char* name) const { return dir.Path() + "/" + name; }
};

TEST_F(FileTest, DispositionsTruncateOnlyWhenCreatingAlways) {
  WriteBytes(In("a"), "previous");
  {
    // The inner scope closes the file before its bytes are read back.
    File f = OpenAlways(In("a"));
    ASSERT_TRUE(f.IsOpen());
    EXPECT_TRUE(f.Write("NEW", 3));
  }
  // Writing starts at offset 0 and replaces three bytes; the old tail "vious" stays.
  EXPECT_EQ(ReadBytes(In("a")), "NEWvious");
  EXPECT_TRUE(CreateAlways(In("a")).IsOpen());
  EXPECT_EQ(ReadBytes(In("a")), "");
  EXPECT_TRUE(OpenAlways(In("new")).IsOpen());
  EXPECT_TRUE(std::filesystem::exists(In("new")));
  EXPECT_FALSE(OpenExisting(In("missing")).IsOpen());
}

TEST_F(FileTest, SeekPastTheEndLeavesAZeroGap) {
  {
    File f = OpenAlways(In("gap"));
    ASSERT_TRUE(f.SeekTo(6));
    ASSERT_TRUE(f.Write("xy", 2));
  }
  // The explicit length is needed because a plain C string would end at the first zero byte.
  EXPECT_EQ(ReadBytes(In("gap")), std::string("\0\0\0\0\0\0xy", 8));
  char buffer[16] = {};
  EXPECT_EQ(OpenExisting(In("gap")).Read(buffer, sizeof(buffer)), 8u) << "short file reads short";
}

TEST_F(FileTest, FailedWriteStillAdvancesThePosition) {
  // A file size limit stands in for a full disk: the write is cut and then refused.
  signal(SIGXFSZ, SIG_IGN);
  // With the signal ignored, a write beyond the limit returns an error instead of ending the
  // process.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  File f = CreateAlways(In("full"));
  ASSERT_TRUE(f.IsOpen());
  ASSERT_TRUE(f.Write(std::string(8, 'a').data(), 8));
  rlimit limited = old;
  // Eight bytes are already there, so just two of the next eight fit.
  limited.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool written = f.Write(std::string(8, 'b').data(), 8);
  // The limit covers the whole process, so it is lifted before the checks, which may themselves
  // write output.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(written) << "a cut write must be reported";
  // The position is now 16, not 10: 8 a, 2 b, 6 zeros and then cc make 18 bytes.
  EXPECT_TRUE(f.Write("cc", 2));
  f.Close();
  EXPECT_EQ(ReadBytes(In("full")), std::string("aaaaaaaabb\0\0\0\0\0\0cc", 18))
      << "the block after a failed one must land where it belongs";
}

TEST_F(FileTest, MoveFailsWhenTheNewNameExists) {
  WriteBytes(In("from"), "1");
  WriteBytes(In("to"), "2");
  EXPECT_FALSE(MoveFile(In("from"), In("to")));
  EXPECT_EQ(ReadBytes(In("to")), "2");
  EXPECT_TRUE(DeleteFile(In("to")));
  // The same move succeeds once the target is gone, so the existing name was what blocked it.
  EXPECT_TRUE(MoveFile(In("from"), In("to")));
  EXPECT_EQ(ReadBytes(In("to")), "1");
  EXPECT_FALSE(MoveFile(In("from"), In("to"))) << "nothing left to move";
  EXPECT_FALSE(DeleteFile(In("from")));
}

TEST_F(FileTest, CreateDirectoryMakesOneLevel) {
  EXPECT_TRUE(CreateDirectory(In("d")));
  EXPECT_FALSE(CreateDirectory(In("d"))) << "exists already";
  EXPECT_FALSE(CreateDirectory(In("x/y"))) << "parents are not made";
}

}  // namespace
