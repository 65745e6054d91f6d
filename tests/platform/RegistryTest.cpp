/*
 * Exercises a registry kept as plain files below a root directory: a key path maps to nested
 * directories and a value to one file inside the last of them. The fixture gives every test an
 * empty root, so CreateKey has to run before a value can be set. Tests go through the API, and
 * through the file itself where the stored bytes matter.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace platform::registry;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

constexpr const char* kKey = "Software\\Corvanta\\Velmora2\\Position1";

class RegistryTest : public ::testing::Test {
 protected:
  testsupport::TemporaryDirectory dir;
  const std::string& root = dir.Path();
  // The file name is in lower case although the tests ask for "CurrentPosition", so value names
  // must be folded just as key components are.
  std::string ValueFile() const { return KeyDirectory(root, kLocalMachine, kKey) + "/currentposition"; }
};

TEST_F(RegistryTest, KeyPathsMapToLowerCaseDirectories) {
  EXPECT_EQ(KeyDirectory(root, kLocalMachine, "SOFTWARE\\Corvanta\\Velmora2\\Position1"),
            root + "/registry/hkey_local_machine/software/corvanta/velmora2/position1");
  // Splitting this path at its backslashes gives "", "A", "", "b", "", of which just a and b may
  // remain.
  EXPECT_EQ(KeyDirectory(root, kLocalMachine, "\\A\\\\b\\"), root + "/registry/hkey_local_machine/a/b")
      << "empty key components must not become path components";
}

TEST_F(RegistryTest, MissingKeyOrValueReadsAsNothing) {
  EXPECT_FALSE(OpenKey(root, kLocalMachine, kKey));
  EXPECT_FALSE(QueryDword(root, kLocalMachine, kKey, "CurrentPosition"));
  EXPECT_FALSE(SetDword(root, kLocalMachine, kKey, "CurrentPosition", 1)) << "key does not exist";
  ASSERT_TRUE(CreateKey(root, kLocalMachine, kKey).opened);
  EXPECT_FALSE(QueryDword(root, kLocalMachine, kKey, "CurrentPosition"));
}

TEST_F(RegistryTest, CreateKeyReportsNewlyCreatedOnceWhateverTheCase) {
  const CreateResult first = CreateKey(root, kLocalMachine, "SOFTWARE\\Corvanta\\Velmora2\\Position1");
  EXPECT_TRUE(first.opened);
  EXPECT_TRUE(first.newlyCreated);
  const CreateResult second = CreateKey(root, kLocalMachine, kKey);
  EXPECT_TRUE(second.opened);
  EXPECT_FALSE(second.newlyCreated) << "the same key in other letter case is not new";
  EXPECT_TRUE(OpenKey(root, kLocalMachine, "software\\CORVANTA\\velmora2\\position1"));
}

TEST_F(RegistryTest, DwordIsFourLittleEndianBytesUnderAnyNameCase) {
  ASSERT_TRUE(CreateKey(root, kLocalMachine, kKey).opened);
  ASSERT_TRUE(SetDword(root, kLocalMachine, kKey, "CurrentPosition", 0x0102A0FF));
  // The low byte comes first: 0x0102A0FF is stored as FF A0 02 01. FF and A0 have their top bit
  // set, so a read that sign-extends bytes would fail below.
  EXPECT_EQ(ReadBytes(ValueFile()), std::string("\xFF\xA0\x02\x01", 4));
  EXPECT_EQ(QueryDword(root, kLocalMachine, "SOFTWARE\\CORVANTA\\VELMORA2\\POSITION1", "currentPOSITION"),
            0x0102A0FFu);
  const auto entries = std::distance(
      std::filesystem::directory_iterator(KeyDirectory(root, kLocalMachine, kKey)), {});
  EXPECT_EQ(entries, 1) << "no temporary file may be left beside the value";
}

TEST_F(RegistryTest, ValueOfAnotherSizeIsNotADword) {
  ASSERT_TRUE(CreateKey(root, kLocalMachine, kKey).opened);
  // Empty, one byte short and one byte long: the sizes around the four that a DWORD needs.
  for (const std::string& bytes : {std::string(), std::string(3, '\1'), std::string(5, '\1')}) {
    WriteBytes(ValueFile(), bytes);
    EXPECT_FALSE(QueryDword(root, kLocalMachine, kKey, "CurrentPosition"))
        << "a value of " << bytes.size() << " bytes was read as a DWORD";
  }
}

}  // namespace
