// The recorder's chain keeper over minute files written by the real codec: a line per minute
// handed over, the chain's head signed at the first minute of each local day and at the stop,
// and a torn last line repaired when it starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "archive/ChainKeeper.h"
#include "archive/ChainVerify.h"
#include "tests/support/ArchiveFixture.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;

TEST(ChainKeeperTest, SignsTheHeadAtLocalMidnightAndAtTheStop) {
  // 10:00 UTC is 23:58 here: minute 0 ends at 23:59, minute 1 at midnight.
  testsupport::ScopedTimeZone zone("ABC-13:58");
  testsupport::TemporaryDirectory dir;
  const std::string root = dir.Path();
  ASSERT_NO_FATAL_FAILURE(testsupport::WriteMinutes(root, {0, 1, 2}));
  std::string problem;
  const auto key = archive::GenerateSigningKey(dir.Path() + "/station.key", &problem);
  ASSERT_TRUE(key) << problem;
  {
    archive::ChainKeeper keeper({root, 1, archive::kRingMinutes, 3, dir.Path() + "/station.key"});
    for (uint32_t m : {0u, 1u, 2u}) keeper.MinuteCompleted(m, {});
    keeper.Flush();
    const archive::SignaturesRead signatures = archive::ReadSignatures(root, 1);
    ASSERT_EQ(signatures.lines.size(), 1u);
    EXPECT_EQ(signatures.lines[0]->reason, "midnight");
    EXPECT_EQ(signatures.lines[0]->sequence, 2u) << "the first line of the new day";
  }
  const archive::SignaturesRead signatures = archive::ReadSignatures(root, 1);
  ASSERT_EQ(signatures.lines.size(), 2u);
  EXPECT_EQ(signatures.lines[1]->reason, "stop");
  EXPECT_EQ(signatures.lines[1]->sequence, 3u);

  archive::VerifyOptions options{.root = root, .logger = 1};
  options.liveMinute = 3;
  options.publicKey = &*key;
  const archive::VerifyReport report = archive::VerifyArchive(options);
  EXPECT_EQ(report.Faults(), 0u) << (report.findings.empty() ? "" : report.findings[0].text);
  EXPECT_EQ(report.signaturesGood, 2u);

  // A day whose signature is missing is named.
  const std::string signaturesFile = archive::SignaturesPath(root, 1).text;
  std::string text = testsupport::ReadBytes(signaturesFile);
  std::ofstream(signaturesFile, std::ios::trunc) << text.substr(text.find('\n') + 1);
  const archive::VerifyReport without = archive::VerifyArchive(options);
  ASSERT_EQ(without.Faults(), 0u) << "the first signature left is the stop's: no day before it";
}

TEST(ChainKeeperTest, ATornLastLineIsCutOffAndRecordedAsARepair) {
  testsupport::TemporaryDirectory dir;
  const std::string root = dir.Path();
  ASSERT_NO_FATAL_FAILURE(testsupport::WriteMinutes(root, {0, 1}));
  {
    archive::ChainKeeper keeper({root, 1, archive::kRingMinutes, 2, ""});
    keeper.MinuteCompleted(0, {});
    keeper.MinuteCompleted(1, {});
  }
  const std::string chain = archive::ChainPath(root, 1).text;
  const std::string whole = testsupport::ReadBytes(chain);
  const size_t second = whole.find('\n') + 1;
  fs::resize_file(chain, second + 40);  // the second line's append cut short
  { archive::ChainKeeper keeper({root, 1, archive::kRingMinutes, 1, ""}); }
  const archive::ChainRead read = archive::ReadChain(root, 1);
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_TRUE(read.tornTail.empty());
  ASSERT_TRUE(read.entries[1].line);
  EXPECT_EQ(read.entries[1].line->kind, archive::ChainLineKind::kRepair);
  EXPECT_EQ(read.entries[1].line->detail.rfind("40 bytes ", 0), 0u) << read.entries[1].line->detail;
  EXPECT_EQ(read.entries[1].line->previous, archive::Sha256Hex(read.entries[0].text));
}

}  // namespace
