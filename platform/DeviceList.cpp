/*
 * Asks ALSA for its PCM name hints, keeps the named ones that can capture, and lays the result out
 * as indented text. The first public function copies what it keeps out of ALSA's memory, so the
 * second works on plain strings alone.
 */
#include "platform/DeviceList.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <memory>

namespace platform {
namespace {

// A hint field, freed by its holder; empty when the hint has none.
std::string HintField(const void* hint, const char* id) {
  std::unique_ptr<char, decltype(&std::free)> value(snd_device_name_get_hint(hint, id),
                                                    &std::free);
  return value ? std::string(value.get()) : std::string();
}

}  // namespace

std::vector<CaptureDeviceHint> CaptureDeviceHints() {
  std::vector<CaptureDeviceHint> hints;
  void** list = nullptr;
  if (snd_device_name_hint(-1, "pcm", &list) < 0 || list == nullptr) return hints;
  for (void** hint = list; *hint != nullptr; ++hint) {
    const std::string name = HintField(*hint, "NAME");
    // No IOID: both directions. "Output" only: not a capture device.
    const std::string direction = HintField(*hint, "IOID");
    if (name.empty() || direction == "Output") continue;
    hints.push_back({name, HintField(*hint, "DESC")});
  }
  // HintField has copied what is kept, so nothing in the result points into the freed list.
  snd_device_name_free_hint(list);
  return hints;
}

std::string FormatCaptureDeviceHints(const std::vector<CaptureDeviceHint>& hints) {
  std::string text;
  for (const CaptureDeviceHint& hint : hints) {
    text += hint.name + "\n";
    size_t start = 0;
    while (start < hint.description.size()) {
      size_t end = hint.description.find('\n', start);
      // The last line may lack a break: "HDA Intel\nFront Mic" is cut at 9, then at its size 19,
      // and start = 20 ends the loop.
      if (end == std::string::npos) end = hint.description.size();
      text += "    " + hint.description.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  return text;
}

}  // namespace platform
