/*
 * Turns per-logger and server figures gathered elsewhere into monitoring text, and judges whether
 * the recorders are healthy. FormatMetrics drives one local Exposition that appends to a single
 * string, so the order of its calls is the order of the output. Figures that a logger may lack go
 * through Family, which leaves out the sample; figures with further labels are written with Head
 * and Sample directly. CheckHealth is independent of that text and reads the same logger figures.
 * Neither function does I/O or keeps state between calls.
 */
#include "web/Metrics.h"

#include <cmath>
#include <cstdio>
#include <functional>

namespace web {
namespace {

// A label value as the format quotes it: backslash, double quote and line feed escaped.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string Number(double v) {
  // printf would spell these values nan and inf, while the exposition format wants NaN, +Inf and
  // -Inf, so they are handled before formatting.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char text[48];
  // Ten significant digits without trailing zeros: 86400 stays 86400 and 0.5 stays 0.5, while
  // values from 1e10 upwards switch to exponent form. The longest such text fits the 48 bytes
  // easily.
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

// Builds the text by appending only. Nothing checks that Head was called before Sample for a name,
// so the caller keeps that order.
class Exposition {
 public:
  // One family: its HELP and TYPE, then a sample for each logger that has a value.
  void Family(const char* name, const char* type, const char* help,
              const std::vector<LoggerFigures>& loggers,
              const std::function<std::optional<double>(const LoggerFigures&)>& value,
              const std::string& extraLabel = "") {
    // The head is written before any value is looked up, so a family that no logger has a value
    // for still shows its HELP and TYPE.
    Head(name, type, help);
    for (const LoggerFigures& l : loggers) {
      // An empty optional means the figure is unknown: the sample is omitted rather than sent as
      // 0, which a monitor would take for a measurement.
      if (const auto v = value(l)) Sample(name, Labels(l) + extraLabel, *v);
    }
  }
  void Head(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const char* name, const std::string& labels, double v) {
    // Labels arrive without braces, and an empty string drops the braces altogether, as in
    // "velmora2_export_slots 4".
    text_ += std::string(name) + (labels.empty() ? "" : "{" + labels + "}") + " " + Number(v) + "\n";
  }
  static std::string Labels(const LoggerFigures& l) {
    // Archive and logger names are free text and need escaping; the number does not. The result
    // has no trailing comma, so callers that add a label begin it with one.
    return "archive=\"" + Escape(l.archive) + "\",logger=\"" + std::to_string(l.logger) +
           "\",name=\"" + Escape(l.name) + "\"";
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Always holds a value; the optional is there only to fit Family's callback, so a false flag is
// sent as 0 and not left out.
std::optional<double> Flag(bool b) { return b ? 1.0 : 0.0; }

}  // namespace

std::string FormatMetrics(const std::vector<LoggerFigures>& loggers, const ServerFigures& server) {
  Exposition e;
  using L = LoggerFigures;
  e.Family("velmora2_recorder_running", "gauge", "1 while the logger's recorder runs.", loggers,
           [](const L& l) { return Flag(l.running); });
  e.Family("velmora2_recording", "gauge",
           "1 while the recorder runs and its newest complete minute ended at most 90 s ago.",
           loggers, [](const L& l) { return Flag(l.recording); });
  e.Family("velmora2_newest_minute_age_seconds", "gauge",
           "How long ago the newest complete minute ended.", loggers,
           [](const L& l) { return l.newestAgeSeconds; });
  e.Head("velmora2_lost_seconds", "gauge",
         "Recording time lost, by reason (input: the device or stream delivered nothing; disk: "
         "minutes the archive did not take), as the events file of the ring tells it.");
  e.Head("velmora2_lost_stretches", "gauge", "Stretches of lost recording time in the ring, by reason.");
  for (const L& l : loggers) {
    e.Sample("velmora2_lost_seconds", Exposition::Labels(l) + ",reason=\"input\"", l.lostInputSeconds);
    e.Sample("velmora2_lost_seconds", Exposition::Labels(l) + ",reason=\"disk\"", l.lostDiskSeconds);
  }
  for (const L& l : loggers) {
    e.Sample("velmora2_lost_stretches", Exposition::Labels(l) + ",reason=\"input\"",
             static_cast<double>(l.lostInputCount));
    e.Sample("velmora2_lost_stretches", Exposition::Labels(l) + ",reason=\"disk\"",
             static_cast<double>(l.lostDiskCount));
  }
  e.Head("velmora2_event_active", "gauge",
         "1 while a stretch of the kind lasts (silence is dead air; mismatch: the on-air check "
         "finds the logger unlike its reference; clipping: told within the last minute).");
  for (const L& l : loggers) {
    for (const L::Active& a : l.active) {
      e.Sample("velmora2_event_active", Exposition::Labels(l) + ",kind=\"" + a.kind + "\"",
               a.on ? 1 : 0);
    }
  }
  e.Head("velmora2_event_open_seconds", "gauge",
         "How long the stretch of the kind that lasts now has lasted (0 when none does).");
  // A second walk over the same stretches, because samples of one family belong together under
  // their own head.
  for (const L& l : loggers) {
    for (const L::Active& a : l.active) {
      // A stretch that is not on reports 0 whatever its seconds field still holds.
      e.Sample("velmora2_event_open_seconds", Exposition::Labels(l) + ",kind=\"" + a.kind + "\"",
               a.on ? a.seconds : 0);
    }
  }
  e.Family("velmora2_short_term_loudness_lufs", "gauge",
           "The short-term loudness (EBU R128, 3 s) at the end of the newest complete minute.",
           loggers, [](const L& l) { return l.shortTermLufs; });
  e.Family("velmora2_true_peak_dbtp", "gauge",
           "The true peak (4x oversampled) of the last second of the newest complete minute.",
           loggers, [](const L& l) { return l.truePeakDbtp; });
  e.Family("velmora2_archive_bytes", "gauge", "What the logger's archive takes on disk.", loggers,
           [](const L& l) -> std::optional<double> {
             // The return type is spelled out on such lambdas because nullopt and a double would
             // not deduce to one type.
             if (!l.archiveBytes) return std::nullopt;
             return static_cast<double>(*l.archiveBytes);
           });
  e.Family("velmora2_free_bytes", "gauge", "Free space left to the archive.", loggers,
           [](const L& l) -> std::optional<double> {
             if (!l.freeBytes) return std::nullopt;
             return static_cast<double>(*l.freeBytes);
           });
  e.Family("velmora2_free_space_seconds", "gauge",
           "How long the free space holds the logger's recording at its rate.", loggers,
           [](const L& l) -> std::optional<double> {
             if (!l.freeDays) return std::nullopt;
             // Days become seconds, the base unit for time: 2.5 days gives 216000.
             return *l.freeDays * 86'400.0;
           });
  e.Family("velmora2_copy_pending_minutes", "gauge",
           "Completed minutes the off-site copy has not yet sent.", loggers,
           [](const L& l) -> std::optional<double> {
             if (!l.copyPending) return std::nullopt;
             return *l.copyPending;
           });
  e.Family("velmora2_copy_behind", "gauge",
           "1 while more than copy_behind_minutes wait for the off-site copy.", loggers,
           [](const L& l) -> std::optional<double> {
             // copyPending also tells whether a copy runs for this logger. copyBehind and the two
             // copy counters are plain fields that read false or 0 without one, so all four copy
             // families test copyPending to avoid reporting a copy that does not exist.
             if (!l.copyPending) return std::nullopt;
             return l.copyBehind ? 1 : 0;
           });
  e.Family("velmora2_copy_minutes_total", "counter",
           "Minutes the off-site copy has sent since it started.", loggers,
           [](const L& l) -> std::optional<double> {
             if (!l.copyPending) return std::nullopt;
             return static_cast<double>(l.copyMinutes);
           });
  e.Family("velmora2_copy_failures_total", "counter",
           "rclone runs of the off-site copy that failed since it started.", loggers,
           [](const L& l) -> std::optional<double> {
             if (!l.copyPending) return std::nullopt;
             return static_cast<double>(l.copyFailures);
           });
  e.Head("velmora2_http_requests_total", "counter", "Requests the web server answered, by status class.");
  // Server figures carry no archive or logger labels, since they count for the whole process.
  e.Sample("velmora2_http_requests_total", "code=\"2xx\"", static_cast<double>(server.requests2xx));
  e.Sample("velmora2_http_requests_total", "code=\"3xx\"", static_cast<double>(server.requests3xx));
  e.Sample("velmora2_http_requests_total", "code=\"4xx\"", static_cast<double>(server.requests4xx));
  e.Sample("velmora2_http_requests_total", "code=\"5xx\"", static_cast<double>(server.requests5xx));
  e.Head("velmora2_export_slots_in_use", "gauge", "Exports and encoded player streams being served.");
  e.Sample("velmora2_export_slots_in_use", "", server.exportsInUse);
  e.Head("velmora2_export_slots", "gauge", "Exports and encoded player streams served at once at most.");
  e.Sample("velmora2_export_slots", "", server.exportSlots);
  return e.Text();
}

Health CheckHealth(const std::vector<LoggerFigures>& loggers) {
  for (const LoggerFigures& l : loggers) {
    // Only the recording flag decides; running merely words the reason. The first failing logger
    // ends the search, so later ones are not mentioned.
    if (l.recording) continue;
    std::string why = l.running ? "runs but records nothing" : "not running";
    if (l.newestAgeSeconds) {
      char age[64];
      std::snprintf(age, sizeof age, "; newest minute ended %.0f s ago", *l.newestAgeSeconds);
      why += age;
    } else {
      why += "; nothing recorded";
    }
    // For example "Studio A logger 1 (Main): runs but records nothing; newest minute ended 412 s
    // ago".
    return {false, l.archive + " logger " + std::to_string(l.logger) + " (" + l.name + "): " + why};
  }
  // An empty list also ends here and reports "ok: 0 loggers record".
  return {true, "ok: " + std::to_string(loggers.size()) +
                    (loggers.size() == 1 ? " logger records" : " loggers record")};
}

}  // namespace web
