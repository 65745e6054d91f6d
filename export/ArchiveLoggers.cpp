/*
 * Lists an archive's loggers by trying each possible number in turn and keeping those that are
 * configured or have a directory on disk, which also leaves the list ascending and without
 * duplicates.
 */
#include "export/ArchiveLoggers.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"

namespace clip {

bool HasLoggerTree(const std::string& root, int logger) {
  const archive::NarrowPath tree = archive::LoggerTreePath(root, logger);
  // With an error code is_directory does not throw, so a tree that cannot be examined counts as
  // absent.
  std::error_code ec;
  return Succeeded(tree.status) && std::filesystem::is_directory(tree.text, ec);
}

std::vector<ArchiveLogger> ArchiveLoggers(const std::string& root,
                                          const platform::Configuration* configuration) {
  // Without a configuration only logger 1 counts as configured, and names come from an empty
  // Configuration.
  std::vector<int> configured = {1};
  if (configuration != nullptr) configured = configuration->Loggers();
  std::vector<ArchiveLogger> loggers;
  for (int n = 1; n <= platform::kMaxLoggers; ++n) {
    const bool isConfigured = std::find(configured.begin(), configured.end(), n) != configured.end();
    const bool onDisk = HasLoggerTree(root, n);
    if (!isConfigured && !onDisk) continue;
    ArchiveLogger l;
    l.number = n;
    l.name = configuration != nullptr ? archive::LoggerName(configuration->ForLogger(n), n)
                                      : archive::LoggerName(platform::Configuration(), n);
    l.ringDays = archive::RingDaysOf(root, n);
    l.configured = isConfigured;
    l.onDisk = onDisk;
    loggers.push_back(std::move(l));
  }
  return loggers;
}

}  // namespace clip
