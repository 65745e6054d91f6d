// Writes the web tests' fixture archive into a directory, for the browser test and the load
// benchmark: minutes 0..N-1 of logger 1 stamped one after the other from a given UTC time,
// minute M left out (missing), an hour's outage before minute K, and the live minute after them;
// of logger N when given (-1 for no missing minute or no outage).
//
//   make_web_fixture DIR UNIX_START MINUTES [MISSING [OUTAGE_BEFORE [LOGGER]]]
#include <cstdio>
#include <cstdlib>

#include "tests/web/WebFixture.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: make_web_fixture DIR UNIX_START MINUTES [MISSING [OUTAGE_BEFORE [LOGGER]]]\n");
    return 2;
  }
  const std::string root = argv[1];
  const long long start = std::atoll(argv[2]);
  const int count = std::atoi(argv[3]);
  const int missing = argc > 4 ? std::atoi(argv[4]) : -1;
  const int outageBefore = argc > 5 ? std::atoi(argv[5]) : -1;
  const int logger = argc > 6 ? std::atoi(argv[6]) : 1;
  std::vector<webtest::FixtureMinute> minutes;
  for (int m = 0; m < count; ++m) {
    if (m == missing) continue;
    const long long shift = outageBefore >= 0 && m >= outageBefore ? 3600 : 0;
    minutes.push_back({m, platform::FileTimeFromUnix(start + m * 60LL + shift, 0)});
  }
  const std::string error = webtest::WriteArchiveFiles(root, minutes, count, logger);
  if (!error.empty()) {
    std::fprintf(stderr, "make_web_fixture: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
