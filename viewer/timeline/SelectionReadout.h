#pragma once
// The text of the band at the bottom of the main window: the moment being played while audio
// runs, otherwise the selection's start, end and length (the start position when nothing is
// selected), all in local time to the tenth. Plain code over the channel's time mapping.
#include <cstdint>
#include <string>

namespace viewer {

class LoggerChannel;

// What the text depends on; the band is repainted only when it changes.
struct ReadoutKey {
  bool open = false;
  bool playing = false;
  int32_t position = 0;  // the played position while playing, else the start position
  int32_t selStart = 0;
  int32_t selEnd = 0;
  bool operator==(const ReadoutKey&) const = default;
};

ReadoutKey ReadoutKeyOf(const LoggerChannel& channel);
std::string SelectionReadoutText(const LoggerChannel& channel);

}  // namespace viewer
