#pragma once
// The ALSA PCMs a recorder can capture from, with their descriptions, as ALSA's name hints
// give them (what `arecord -L` shows): the names an operator writes as `device`.
#include <string>
#include <vector>

namespace platform {

struct CaptureDeviceHint {
  std::string name;         // "hw:CARD=PCH,DEV=0", "default", "pipewire"
  std::string description;  // "HDA Intel PCH, ALC887-VD Analog\nFront Mic" (may hold lines)
};

// Every PCM hint whose direction includes capture, in ALSA's order; empty when ALSA has none.
std::vector<CaptureDeviceHint> CaptureDeviceHints();

// The list as Velcap2 --list-devices prints it: each name on its own line, its description
// indented beneath.
std::string FormatCaptureDeviceHints(const std::vector<CaptureDeviceHint>& hints);

}  // namespace platform
