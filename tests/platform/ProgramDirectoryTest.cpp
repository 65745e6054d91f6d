/*
 * Checks the path and directory that a program reports for itself, including the cut of very long
 * paths. The long case needs a program that really runs from such a place, so the test binary
 * copies itself there and starts the copy with a filter for the first test. An environment
 * variable tells the copy to write its answers to a file, which the parent then compares.
 */
#include "platform/ProgramDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace platform;

// Its value is the path of the report file, and its presence marks the copy.
constexpr const char* kReportVariable = "VELMORA_TEST_REPORT_PROGRAM_DIRECTORY";

TEST(ProgramDirectoryTest, IsTheDirectoryOfTheRunningProgram) {
  if (const char* report = getenv(kReportVariable)) {
    // Run as a copy by the test below: report what this copy sees.
    testsupport::WriteBytes(report, ProgramFileName() + "\n" + ProgramDirectory());
    return;
  }
  const auto self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(ProgramFileName(), self.string());
  EXPECT_EQ(ProgramDirectory(), self.parent_path().string());
}

TEST(ProgramDirectoryTest, LongProgramPathIsCutAt260Characters) {
  // The copy must not start further copies.
  if (getenv(kReportVariable)) GTEST_SKIP();
  testsupport::TemporaryDirectory dir;
  // A directory path of 270 characters: the cut keeps 260, then drops the last component.
  const std::string deep = dir.Path() + "/" + std::string(200, 'd') + "/" +
                           std::string(269 - dir.Path().size() - 202, 'e');
  // Adding "/prog" gives 274 characters, well beyond the cut.
  ASSERT_EQ(deep.size(), 269u);
  std::filesystem::create_directories(deep);
  const std::string copy = deep + "/prog";
  std::filesystem::copy_file("/proc/self/exe", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const std::string report = dir.Path() + "/report";
  const std::string command = std::string(kReportVariable) + "=" + report + " '" + copy +
                              "' --gtest_filter=ProgramDirectoryTest.IsTheDirectoryOfTheRunningProgram"
                              " > /dev/null";
  // The variable is set for the child alone, and a nonzero status means the copy did not run or
  // did not pass.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // With a temporary path of 20 characters the e's start after 222, so the cut keeps 38 of 47.
  // That shortened name counts as the last component and is dropped, leaving the d directory.
  const std::string expectedName = copy.substr(0, 260);
  const std::string expectedDirectory = dir.Path() + "/" + std::string(200, 'd');
  EXPECT_EQ(testsupport::ReadBytes(report), expectedName + "\n" + expectedDirectory);
}

}  // namespace
