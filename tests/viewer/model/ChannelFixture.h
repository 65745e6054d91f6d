#pragma once
// A LoggerChannel on a fake host over an archive in a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive/ArchiveLayout.h"
#include "platform/Registry.h"
#include "tests/support/TemporaryArchive.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/viewer/model/FakeHost.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/PeakBlock.h"

namespace testsupport {

class ChannelFixture : public TemporaryArchiveTest {
 protected:
  void SetUp() override {
    TemporaryArchiveTest::SetUp();
    if (HasFatalFailure()) return;
    channel = new viewer::LoggerChannel(&host, ui, nullptr, dir.Path());
    peakLoaders = channel->peaks().Book();
  }
  void TearDown() override {
    EXPECT_TRUE(WaitForPeakLoaders(*peakLoaders)) << "peak loaders still running";
    channel->Release();
    host.Pump();
    EXPECT_EQ(peakLoaders->liveBlocks.load(), 0) << "peak blocks left behind";
    TemporaryArchiveTest::TearDown();
  }

  // The channel as the opening of "Player" leaves it, for the parts that need it open.
  void OpenForTest() {
    channel->selectedChannel = 1;
    channel->active = true;
  }

  // Waits for the loaders, then runs the notices they posted.
  void Settle() {
    ASSERT_TRUE(WaitForPeakLoaders(*peakLoaders)) << "peak loaders still running";
    host.Pump();
  }

  void StorePosition(uint32_t minuteIndex) {
    using namespace platform::registry;
    ASSERT_TRUE(CreateKey(dir.Path(), kLocalMachine, archive::kPositionKeyLogger1).opened);
    ASSERT_TRUE(SetDword(dir.Path(), kLocalMachine, archive::kPositionKeyLogger1,
                         archive::kPositionValue, minuteIndex));
  }

  std::string PeakPath(int block, int span) const {
    char path[platform::kMaxPath];
    EXPECT_EQ(viewer::PeakBlock::FormatPeakPath(dir.Path(), 1, block, span, path), S_OK);
    return path;
  }
  // A peak file of the given bytes for a block of a span, directories made as needed.
  void WritePeakFile(int block, int span, const std::string& bytes) const {
    const std::string path = PeakPath(block, span);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteBytes(path, bytes);
  }

  FakeHost host;
  viewer::InterfaceState ui;
  viewer::LoggerChannel* channel = nullptr;
  // The channel's loaders and blocks, looked at also once the channel has gone.
  std::shared_ptr<const viewer::PeakLoaderBook> peakLoaders;
};

// count entries all equal to (a, b, c, d).
inline std::string Entries(int count, int8_t a, int8_t b, int8_t c, int8_t d) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    bytes += static_cast<char>(a);
    bytes += static_cast<char>(b);
    bytes += static_cast<char>(c);
    bytes += static_cast<char>(d);
  }
  return bytes;
}

}  // namespace testsupport
