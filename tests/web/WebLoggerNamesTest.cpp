// What the served archives are called on the page and in /api/loggers: the configured station's
// name, else the folder's, with enough of the path to tell two folders of one name apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"
#include "web/WebOptions.h"

namespace web {
namespace {

TEST(WebLoggerNames, TheStationOrEnoughOfThePathToTellThemApart) {
  testsupport::TemporaryDirectory dir;
  const std::string base = dir.Path();
  for (const char* d : {"mnt/studio-a/velmora2", "mnt/studio-b/velmora2", "srv/a/logger",
                        "srv/b/logger", "var/lib/velmora2"}) {
    std::filesystem::create_directories(base + "/" + d);
  }
  const struct {
    std::vector<std::string> roots;
    std::string station;
    std::string configured;
    std::vector<std::string> want;
  } cases[] = {
      {{base + "/var/lib/velmora2"}, "", base + "/var/lib/velmora2", {"velmora2"}},
      {{base + "/var/lib/velmora2/"}, "Radio Nord", base + "/var/lib/velmora2", {"Radio Nord"}},
      {{base + "/srv/a/logger"}, "Radio Nord", "", {"Radio Nord"}},  // the one archive served
      {{base + "/mnt/studio-a/velmora2", base + "/mnt/studio-b/velmora2"}, "", "",
       {"studio-a/velmora2", "studio-b/velmora2"}},
      // The configured one is the station; the copy beside it keeps its folder's name.
      {{base + "/var/lib/velmora2", base + "/mnt/studio-a/velmora2"}, "Radio Nord",
       base + "/var/lib/velmora2", {"Radio Nord", "velmora2"}},
      {{base + "/var/lib/velmora2", base + "/mnt/studio-a/velmora2", base + "/mnt/studio-b/velmora2"},
       "", base + "/var/lib/velmora2", {"lib/velmora2", "studio-a/velmora2", "studio-b/velmora2"}},
      {{base + "/srv/a/logger", base + "/srv/b/logger"}, "", "", {"a/logger", "b/logger"}},
      // A station named like a folder beside it, and the same archive twice.
      {{base + "/var/lib/velmora2", base + "/srv/a/logger"}, "logger", base + "/var/lib/velmora2",
       {"logger", "a/logger"}},
      {{base + "/srv/a/logger", base + "/srv/a/logger"}, "", "", {"logger", "logger (2)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoggerNames(c.roots, c.station, c.configured), c.want) << c.roots.front();
  }
}

}  // namespace
}  // namespace web
