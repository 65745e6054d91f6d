#pragma once
// The loggers of an archive as the readers (viewer, velmora2ctl, web server) offer them: logger
// 1 always, every logger the configuration gives a [logger N] section, and every logger tree
// found on disk (a logger recorded once and configured no more still has its audio), each with
// its name and its ring length.
#include <string>
#include <vector>

#include "platform/Configuration.h"

namespace clip {

struct ArchiveLogger {
  int number = 1;
  std::string name;       // the configured `name`, or "Logger N"
  int ringDays = 42;      // the ring length its tree records (archive::RingDaysOf)
  bool configured = false;  // logger 1, or a [logger N] section of the configuration
  bool onDisk = false;      // its logger tree exists
};

// True when the archive holds the logger's tree.
bool HasLoggerTree(const std::string& root, int logger);

// The loggers of the archive at root, ascending. configuration: the file that describes this
// archive, or null for an archive served beside it (its trees alone, logger 1 always).
std::vector<ArchiveLogger> ArchiveLoggers(const std::string& root,
                                          const platform::Configuration* configuration);

}  // namespace clip
