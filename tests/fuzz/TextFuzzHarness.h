#pragma once
// What the text fuzz targets check (the events file's line parser, the time parsers, the
// configuration parser), shared with the normal suite's regression test, which runs the same
// checks over the seeds (tests/fuzz/TextSeeds.h) and over inputs that once failed
// (tests/fuzz/regressions/{events,times,config}/). A broken promise aborts with its reason.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "archive/ArchiveFormat.h"
#include "archive/EventLog.h"
#include "export/TimeText.h"
#include "platform/Configuration.h"
#include "platform/FileTime.h"

namespace fuzzharness {

[[noreturn]] inline void BrokenText(const char* what, std::string_view input) {
  std::fprintf(stderr, "broken promise: %s\ninput: \"%.*s\"\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

// 17 December 2026 10:00 UTC: "now" for the relative forms.
constexpr platform::FILETIME kFuzzNow = 134'419'752'000'000'000ULL;

// The zone the checks run in: one with daylight saving, so that skipped and repeated local
// times are reached (a POSIX rule: no zone files needed). Set once, before the first input.
constexpr const char* kFuzzTimeZone = "GMT0BST,M3.5.0/1,M10.5.0";
inline void UseFuzzTimeZone() {
  setenv("TZ", kFuzzTimeZone, 1);
  tzset();
}

// A line of the events file: what parses is an event of the ring that formats back to itself.
inline void CheckEventLine(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<archive::EventRecord> r = archive::ParseEventLine(line);
  if (!r) return;
  if (r->minuteIndex >= archive::kRingMinutes) BrokenText("a minute outside the ring", line);
  if (r->tenth < 0 || r->tenth >= archive::kTenthsPerMinute) BrokenText("a tenth outside the minute", line);
  // Its time, as every reader writes it, reads back as the same tenth (no year wraps round).
  const std::string utc = archive::FormatUtcIso(r->utc);
  const std::optional<platform::FILETIME> back = archive::ParseIsoTime(utc);
  if (!back || *back != r->utc - r->utc % platform::kUnitsPerTenth) {
    BrokenText("the event's time does not read back as itself", line);
  }
  const std::optional<archive::EventRecord> again = archive::ParseEventLine(archive::FormatEventLine(*r));
  if (!again || again->kind != r->kind || again->minuteIndex != r->minuteIndex ||
      again->tenth != r->tenth || again->lengthTenths != r->lengthTenths) {
    BrokenText("the event does not read back from its own line", line);
  }
}

// A time as an operator types it: every parser answers; what parses formats and reads back.
inline void CheckTimeText(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::FILETIME moment = 0;
  std::string error;
  if (clip::ParseMoment(text, kFuzzNow, &moment, &error)) {
    (void)clip::FormatLocal(moment);
    (void)clip::FormatIso(moment);
  } else if (error.empty()) {
    BrokenText("a moment refused without a word", text);
  }
  platform::FILETIME length = 0;
  error.clear();
  if (clip::ParseLength(text, &length, &error)) {
    if (length == 0) BrokenText("a length of nothing", text);
    (void)clip::FormatLength(length);
  } else if (error.empty()) {
    BrokenText("a length refused without a word", text);
  }
  if (const std::optional<clip::TimeOfDay> t = clip::ParseTimeOfDay(text)) {
    if (t->hour < 0 || t->hour > 23 || t->minute < 0 || t->minute > 59 || t->second < 0 ||
        t->second > 60 || t->fraction < 0 || t->fraction >= platform::kUnitsPerSecond) {
      BrokenText("a time of day out of its ranges", text);
    }
  }
  const clip::IsoTime iso = clip::ParseIsoTime(text);
  if (iso.ok()) {
    const clip::IsoTime back = clip::ParseIsoTime(clip::FormatIso(iso.time));
    if (!back.ok() || back.time != iso.time - iso.time % (platform::kUnitsPerSecond / 1'000)) {
      BrokenText("an ISO time does not read back from its own text", text);
    }
  } else if (iso.error.empty()) {
    BrokenText("an ISO time refused without a word", text);
  }
  if (const std::optional<platform::FILETIME> t = archive::ParseIsoTime(text)) {
    const std::optional<platform::FILETIME> back = archive::ParseIsoTime(archive::FormatUtcIso(*t));
    if (!back || *back != *t - *t % platform::kUnitsPerTenth) {
      BrokenText("an events-file time does not read back from its own text", text);
    }
  }
}

// A configuration file: a refusal names the file; what is taken is clean `key = value` lines of
// known keys, whose values every reader can ask for.
inline void CheckConfiguration(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::Configuration config;
  std::string error;
  if (!platform::Configuration::Parse(text, "fuzz.conf", &config, &error)) {
    if (error.rfind("fuzz.conf:", 0) != 0) BrokenText("a refusal that does not name FILE:LINE", text);
    return;
  }
  for (const platform::ConfigKey& key : platform::KnownConfigKeys()) {
    for (const platform::Configuration::Entry& e : config.FindAll(key.name)) {
      if (e.value.empty() || e.value.find('\0') != std::string::npos ||
          e.value.find('\n') != std::string::npos || e.value.front() == ' ' ||
          e.value.back() == ' ' || e.line < 1) {
        BrokenText("a value that is not clean", text);
      }
    }
    double number = 0;
    long integer = 0;
    bool flag = false;
    (void)config.Number(key.name, -1e9, 1e9, 0, &number, &error);
    (void)config.Integer(key.name, -1'000'000, 1'000'000, 0, &integer, &error);
    (void)config.Flag(key.name, false, &flag, &error);
    (void)config.Path(key.name);
  }
}

}  // namespace fuzzharness
