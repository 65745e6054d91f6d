// libFuzzer target: the peak-file reader over arbitrary bytes in a peak file's place.
#include "tests/fuzz/FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzharness::CheckPeakFileReader(data, size);
  return 0;
}
