// The fuzz targets' checks in the normal suite: over the seed corpus our writer makes and over
// every input that once broke the minute reader (tests/fuzz/regressions).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzHarness.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;

// A directory that is missing or cannot be opened gives an empty list, not an exception, because
// the iterator is built with an error code. A test that depends on its inputs therefore has to
// check the list itself, or its loop passes without running once. The order is the file system's
// and is not sorted.
std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  return files;
}

TEST(FuzzRegressionTest, SeedsAndEarlierFindingsKeepTheReadersPromises) {
  testsupport::TemporaryDirectory dir;
  const std::string minutes = dir.Path() + "/minutes", peaks = dir.Path() + "/peaks";
  // The quotes keep a path with spaces as one argument for the shell. The result is 0 only if the
  // program was found, ran and exited with 0, so a seed program that was never built stops the
  // test here too.
  ASSERT_EQ(std::system((std::string("'") + VELMORA_FUZZ_SEEDS_PROGRAM + "' '" + minutes + "' '" +
                         peaks + "'")
                            .c_str()),
            0)
      << "the seed writer failed";
  std::vector<fs::path> minuteInputs = FilesIn(minutes);
  ASSERT_GE(minuteInputs.size(), 5u);
  const std::vector<fs::path> found =
      FilesIn(fs::path(VELMORA_SOURCE_DIR) / "tests" / "fuzz" / "regressions");
  ASSERT_FALSE(found.empty()) << "the regression inputs are missing";
  minuteInputs.insert(minuteInputs.end(), found.begin(), found.end());
  for (const fs::path& input : minuteInputs) {
    const std::string bytes = testsupport::ReadBytes(input.string());
    // A broken promise aborts the test program with the reason on stderr.
    const int64_t samples = fuzzharness::CheckMinuteReader(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // These inputs are known by file name and must give at least 44,100 samples, one second at
    // 44.1 kHz. Renaming a seed would drop this check without a failure.
    if (input.filename() == "second.wma" || input.filename() == "second-no-count.wma") {
      EXPECT_GE(samples, 44100) << input << " did not read as its second";
    }
    std::printf("[ figures  ] %s: %lld samples\n", input.filename().c_str(),
                static_cast<long long>(samples));
  }
  for (const fs::path& input : FilesIn(peaks)) {
    const std::string bytes = testsupport::ReadBytes(input.string());
    fuzzharness::CheckPeakFileReader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  fuzzharness::RemoveScratch();
}

}  // namespace
