#pragma once
// The Windows Media profiles of the system: the recorder's mono profile and the export's stereo
// profile, as the profile texts the design names, and the settings each gives the WMA writer.
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace archive {

// The settings a profile XML text gives the writer.
struct WmaProfile {
  int formatTag = 0;      // 353 (0x161), Windows Media Audio 9 Standard / wmav2
  int channels = 0;       // 1 or 2
  int samplesPerSec = 0;  // 44100
  int bitsPerSample = 0;  // 16 (of the PCM input)
  int bitrate = 0;        // bits per second of the stream: 32024 or 64024
  int streamNumber = 0;   // 1
  std::string language;   // rfc1766langid
};

// The recorder's mono profile and the export's stereo profile, as UTF-16 profile XML texts.
extern const std::u16string_view kMonoProfileXml;
extern const std::u16string_view kStereoProfileXml;

// IWMProfileManager::LoadProfileByData for the system's profiles: one of the texts above gives
// its settings; any other text, a variant of one of them included, is E_INVALIDARG.
[[nodiscard]] HRESULT LoadProfileByData(std::u16string_view xml, WmaProfile* profile);

}  // namespace archive
