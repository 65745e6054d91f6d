#pragma once
// GET /metrics and GET /healthz: what a monitoring system (Prometheus, Zabbix, Uptime Kuma,
// Nagios) asks of a logger. The figures are those of the archive status every front end shares
// (export/ArchiveStatus.h), the events file, the newest minute's own files and the off-site
// copy's status, written in the Prometheus text exposition format 0.0.4: `velmora2_` names in
// base units, `_seconds`, `_bytes`, `_total` for counters, one family per name with its HELP and
// TYPE, labels `archive`, `logger` and `name` on every per-logger sample.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileTime.h"

namespace clip {
struct ArchiveStatus;
}

namespace web {

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// One logger's figures, gathered by LoggerArchive::Metrics.
struct LoggerFigures {
  std::string archive;  // the archive's name on the page (its station)
  int logger = 1;
  std::string name;     // the logger's name
  bool running = false;
  bool recording = false;
  std::optional<double> newestAgeSeconds;
  std::optional<uint64_t> archiveBytes, freeBytes;
  std::optional<double> freeDays;
  // In the events file (the ring's span): the time lost by reason, and the runs of it.
  double lostInputSeconds = 0, lostDiskSeconds = 0;
  int64_t lostInputCount = 0, lostDiskCount = 0;
  // The stretches on now, by kind ("silence", "stuck", "loudness-high", "loudness-low",
  // "mismatch", "clipping": within the last minute), and how long each has lasted.
  struct Active {
    std::string kind;
    bool on = false;
    double seconds = 0;
  };
  std::vector<Active> active;
  std::optional<double> shortTermLufs;  // the last complete second's short-term loudness
  std::optional<double> truePeakDbtp;   // and its true peak
  // The off-site copy, when it runs for this logger.
  std::optional<int> copyPending;
  bool copyBehind = false;
  int64_t copyMinutes = 0, copyFailures = 0;
};

struct ServerFigures {
  // Answers given, by status class ("2xx", "3xx", "4xx", "5xx").
  int64_t requests2xx = 0, requests3xx = 0, requests4xx = 0, requests5xx = 0;
  int exportsInUse = 0;
  int exportSlots = 0;
};

// The exposition text.
std::string FormatMetrics(const std::vector<LoggerFigures>& loggers, const ServerFigures& server);

// /healthz: every logger records (true, "ok: ..."), or the first that does not and why.
struct Health {
  bool ok = true;
  std::string reason;  // one line
};
Health CheckHealth(const std::vector<LoggerFigures>& loggers);

}  // namespace web
