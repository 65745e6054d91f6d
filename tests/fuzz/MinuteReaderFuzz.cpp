// libFuzzer target: the minute reader over arbitrary bytes in a minute file's place.
#include "tests/fuzz/FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzharness::CheckMinuteReader(data, size);
  return 0;
}
