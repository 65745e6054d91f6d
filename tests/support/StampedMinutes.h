#pragma once
// Minute files that carry only their creation stamp: all the archive's time line reads of a
// minute, so a test can lay out days of time (outages, missing minutes, a young archive)
// without encoding their audio. Minutes that are played or copied are written with the codec
// (PlaybackFixture.h, WriteMinutes) and re-stamped here.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"

namespace testsupport {

inline std::string StampedMinutePath(const std::string& root, int minute, int logger = 1) {
  const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  return archive::MinuteFilePath(root, logger, p.daySlot, p.hour, p.minute).Utf8();
}

// Minute m's file of the logger (made empty when there is none) stamped stamp(m), for m = first
// .. first + count - 1 (wrapping in the logger's ring of ringMinutes).
inline void StampMinutes(const std::string& root, int first, int count,
                         const std::function<platform::FILETIME(int minute)>& stamp,
                         int logger = 1, int ringMinutes = archive::kRingMinutes) {
  for (int i = 0; i < count; ++i) {
    const int minute = (first + i) % ringMinutes;
    const std::string path = StampedMinutePath(root, minute, logger);
    if (!std::filesystem::exists(path)) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path, std::ios::binary);
    }
    ASSERT_TRUE(platform::SetCreationTime(path, stamp(minute))) << "cannot stamp " << path;
  }
}

// Removes minute m's file: a minute missing from the archive.
inline void RemoveMinute(const std::string& root, int minute, int logger = 1) {
  std::filesystem::remove(StampedMinutePath(root, minute, logger));
}

}  // namespace testsupport
