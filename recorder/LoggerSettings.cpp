/*
 * Reads one logger's settings and checks them, stopping at the first value it cannot use with a
 * message that says where it stands. ReadLoggerSettings gathers the name, ring length, channels
 * and event settings in a local object and hands it over once everything has passed.
 * CheckEveryLogger runs the same reading for each configured logger and discards the results, so
 * the check and the real start apply the same rules.
 */
#include "recorder/LoggerSettings.h"

#include <charconv>

#include "archive/ArchiveLayout.h"

namespace recorder {
namespace {

// The whole text has to be a number: from_chars stops at the first character that does not fit, so
// "3x" fails on `end`, while empty text, a sign, a leading space or an overflow fails on `ec`.
// *out is written on success only.
bool ParseChannel(std::string_view text, unsigned* out) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > kMaxInputChannel) {
    return false;
  }
  *out = value;
  return true;
}

// Leaves *channels as it was when none of the keys is given.
bool ReadChannels(const platform::Configuration& config, platform::CaptureChannels* channels,
                  std::string* error) {
  const auto* one = config.Find("channel");
  const auto* pair = config.Find("channels");
  if (one != nullptr && pair != nullptr) {
    *error = config.Where("channels") + ": `channels` and `channel` (line " +
             std::to_string(one->line) + ") both choose the inputs: give one of them";
    return false;
  }
  const std::string range = "a number from 1 to " + std::to_string(kMaxInputChannel);
  if (one != nullptr) {
    unsigned k = 0;
    if (!ParseChannel(one->value, &k)) {
      *error = config.Where("channel") + ": `channel` must be " + range + ", not \"" +
               one->value + "\"";
      return false;
    }
    *channels = {k, k};
    return true;
  }
  if (pair != nullptr) {
    const std::string_view text = pair->value;
    const size_t dash = text.find('-');
    unsigned k = 0, l = 0;
    // The text is split at the first dash, so "1-2-3" fails because "2-3" is no number. Equal ends
    // such as "3-3" pass and mean the same as `channel` 3.
    if (dash == std::string_view::npos || !ParseChannel(text.substr(0, dash), &k) ||
        !ParseChannel(text.substr(dash + 1), &l) || l < k) {
      *error = config.Where("channels") + ": `channels` must be K-L, two inputs from 1 to " +
               std::to_string(kMaxInputChannel) + " with K not after L (1-2), not \"" +
               pair->value + "\"";
      return false;
    }
    *channels = {k, l};
  }
  if (const auto* inputs = config.Find("input_channels")) {
    unsigned n = 0;
    // Checked after the selection has been read, because the lower limit depends on it: with
    // channels 3-4, input_channels must be at least 4.
    if (!channels->Selected()) {
      *error = config.Where("input_channels") +
               ": `input_channels` needs `channel` or `channels` to choose from the inputs";
      return false;
    }
    if (!ParseChannel(inputs->value, &n) || n < channels->last) {
      *error = config.Where("input_channels") + ": `input_channels` must be a number from " +
               std::to_string(channels->last) + " (the last input chosen) to " +
               std::to_string(kMaxInputChannel) + ", not \"" + inputs->value + "\"";
      return false;
    }
    channels->device = n;
  }
  return true;
}

}  // namespace

// A selection with equal ends is described as a single channel, however it was written.
std::string DescribeChannels(platform::CaptureChannels channels) {
  if (!channels.Selected()) return "";
  if (channels.first == channels.last) return "channel " + std::to_string(channels.first);
  return "channels " + std::to_string(channels.first) + "-" + std::to_string(channels.last) +
         " mixed to mono";
}

bool ReadLoggerSettings(const platform::Configuration& forLogger, int logger,
                        LoggerSettings* settings, std::string* error) {
  LoggerSettings s;
  s.logger = logger;
  s.name = archive::LoggerName(forLogger, logger);
  long days = archive::kRingDays;
  // `days` is a long because Integer writes one; the range check keeps it small enough for the int
  // below.
  if (!forLogger.Integer("ring_days", archive::kMinRingDays, archive::kMaxRingDays,
                         archive::kRingDays, &days, error) ||
      !ReadChannels(forLogger, &s.channels, error) ||
      !ReadEventSettings(forLogger, &s.events, error)) {
    return false;
  }
  s.ringDays = static_cast<int>(days);
  s.ringDaysWhere = forLogger.Where("ring_days");
  *settings = std::move(s);
  return true;
}

bool CheckEveryLogger(const platform::Configuration& config, std::string* error) {
  for (const int logger : config.Loggers()) {
    LoggerSettings ignored;
    if (!ReadLoggerSettings(config.ForLogger(logger), logger, &ignored, error)) return false;
  }
  return true;
}

}  // namespace recorder
