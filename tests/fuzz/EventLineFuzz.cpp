// libFuzzer target: fuzzharness::CheckEventLine over arbitrary bytes (tests/fuzz/TextFuzzHarness.h).
#include "tests/fuzz/TextFuzzHarness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzharness::UseFuzzTimeZone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzharness::CheckEventLine(data, size);
  return 0;
}
