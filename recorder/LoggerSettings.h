#pragma once
// What one logger's recorder records, read from its part of the configuration
// (Configuration::ForLogger): its name, the ring length it keeps, the inputs of a multichannel
// device it takes, and what it watches the audio for.
#include <string>

#include "archive/ArchiveFormat.h"
#include "platform/Configuration.h"
#include "platform/WaveIn.h"
#include "recorder/EventReporter.h"

namespace recorder {

// Channels of a device are numbered 1 to kMaxInputChannel.
constexpr unsigned kMaxInputChannel = 64;

struct LoggerSettings {
  int logger = 1;
  std::string name;                   // archive::LoggerName
  int ringDays = archive::kRingDays;  // ring_days
  std::string ringDaysWhere;          // "FILE:LINE" of ring_days, or the file (for messages)
  platform::CaptureChannels channels;  // channel / channels; none selected: the device's mono
  EventSettings events;
};

// "channel 3", "channels 1-2 mixed to mono"; "" without a selection.
std::string DescribeChannels(platform::CaptureChannels channels);

// Reads logger `logger`'s settings from `forLogger` (config.ForLogger(logger)). False with
// *error ("FILE:LINE: ...") on a value it cannot use: a ring length outside 1 to 366, a channel
// that is no number from 1 to 64, a pair K-L with L before K, channel and channels both given.
[[nodiscard]] bool ReadLoggerSettings(const platform::Configuration& forLogger, int logger,
                                      LoggerSettings* settings, std::string* error);

// Every configured logger's settings checked at once, as the starter does before it starts
// them: false with the first error.
[[nodiscard]] bool CheckEveryLogger(const platform::Configuration& config, std::string* error);

}  // namespace recorder
