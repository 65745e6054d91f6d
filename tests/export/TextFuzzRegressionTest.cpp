// The text fuzz targets' checks in the normal suite: over their seeds (the text tests' own cases)
// and over every input that once broke one (tests/fuzz/regressions/{events,times,config}/).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/fuzz/TextFuzzHarness.h"
#include "tests/fuzz/TextSeeds.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;

using Check = void (*)(const uint8_t*, size_t);

template <size_t N>
void RunOver(const std::string_view (&seeds)[N], const char* kind, Check check) {
  for (const std::string_view seed : seeds) {
    // A broken promise aborts the test program with the reason and the input on stderr.
    check(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(VELMORA_SOURCE_DIR) / "tests/fuzz/regressions" / kind, ec)) {
    const std::string bytes = testsupport::ReadBytes(e.path().string());
    check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}

TEST(TextFuzzRegressionTest, SeedsAndEarlierFindingsKeepTheParsersPromises) {
  const testsupport::ScopedTimeZone zone(fuzzharness::kFuzzTimeZone);
  RunOver(fuzzseeds::kEventLines, "events", fuzzharness::CheckEventLine);
  RunOver(fuzzseeds::kTimes, "times", fuzzharness::CheckTimeText);
  RunOver(fuzzseeds::kConfigurations, "config", fuzzharness::CheckConfiguration);
}

}  // namespace
