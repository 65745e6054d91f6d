// An archive copied without its extended attributes (cp -r) keeps every minute's time: the
// time line and the minute walk behind every export read the stamp inside each file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "archive/ArchiveFormat.h"
#include "export/ArchiveTimeline.h"
#include "export/MinuteWalk.h"
#include "platform/FileStamp.h"
#include "tests/support/ArchiveFixture.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using testsupport::MinuteFile;
using testsupport::MinuteStamp;

TEST(CopiedArchiveTest, PlainCopyKeepsTheTimeLineAndTheWalksTimes) {
  testsupport::TemporaryDirectory dir;
  const std::string original = dir.Path() + "/archive";
  const std::string copy = dir.Path() + "/copy";
  testsupport::WriteMinutes(original, {0, 1, 2});
  ASSERT_EQ(std::system(("cp -r '" + original + "' '" + copy + "'").c_str()), 0);
  ASSERT_FALSE(platform::ReadCreationAttribute(MinuteFile(copy, 1)).has_value())
      << "cp -r kept the attribute, so this tests nothing";

  // The original goes through the same checks as the copy, so a failure on both roots points at
  // the reading code and a failure on the copy alone at the lost attribute.
  for (const std::string& root : {original, copy}) {
    clip::ArchiveTimeline timeline(root, 1);
    // Minute 3 is passed as the live one, so 0 to 2 count as complete and have stamps to compare.
    timeline.Refresh(3);
    for (int m = 0; m < 3; ++m) {
      EXPECT_EQ(timeline.Stamp(m), MinuteStamp(m)) << root << " minute " << m;
    }

    std::unique_ptr<archive::MinuteDecoder> reader;
    clip::RingValue minute{0, archive::kRingMinutes};
    platform::FILETIME fileTime = 0;
    int64_t sampleTime = 0;
    uint32_t bytesTaken = 0;
    clip::MinuteWalk walk(root, {reader, 1, minute, fileTime, sampleTime, bytesTaken}, nullptr);
    ASSERT_TRUE(walk.OpenAt(1, 0));
    clip::DecodedBlock block;
    ASSERT_TRUE(walk.TakeBlock(&block));
    // The expected time is minute 1's stamp plus the block's offset within that minute, both in
    // 100-ns units, so a wrong or lost stamp shows here even when the audio itself decodes.
    EXPECT_EQ(walk.WallClock(block), MinuteStamp(1) + block.presentationTime) << root;
  }
}

}  // namespace
