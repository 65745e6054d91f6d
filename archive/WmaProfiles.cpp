// The two Windows Media profiles of the system and the profile manager's loader for them.
// The texts keep every value of the original profiles, including the packing figures of the
// Windows encoder (nAvgBytesPerSec, nBlockAlign, codecdata); the writer takes only the stream's
// bit rate, channel count and sample rate from them, because FFmpeg packs its own frames.
// These two texts are the only profiles the system ever loads, so the loader knows them by
// heart rather than reading XML: each text is listed with the settings it gives.
#include "archive/WmaProfiles.h"

#include <span>

#include "archive/ArchiveFormat.h"

namespace archive {

const std::u16string_view kMonoProfileXml =
    u"<profile version=\"589824\" storageformat=\"1\" name=\"\" description=\"\">\n"
    u"  <streamconfig majortype=\"{73647561-0000-0010-8000-00AA00389B71}\" streamnumber=\"1\"\n"
    u"                streamname=\"\" inputname=\"\" bitrate=\"32024\" bufferwindow=\"-1\"\n"
    u"                reliabletransport=\"0\" decodercomplexity=\"\" rfc1766langid=\"en-au\">\n"
    u"    <wmmediatype subtype=\"{00000161-0000-0010-8000-00AA00389B71}\" bfixedsizesamples=\"1\"\n"
    u"                 btemporalcompression=\"0\" lsamplesize=\"0\">\n"
    u"      <waveformatex wFormatTag=\"353\" nChannels=\"1\" nSamplesPerSec=\"44100\"\n"
    u"                    nAvgBytesPerSec=\"4003\" nBlockAlign=\"1487\" wBitsPerSample=\"16\"\n"
    u"                    codecdata=\"008800000F003D170000\"/>\n"
    u"    </wmmediatype>\n"
    u"  </streamconfig>\n"
    u"</profile>\n";

const std::u16string_view kStereoProfileXml =
    u"<profile version=\"589824\" storageformat=\"1\" name=\"\" description=\"\">\n"
    u"  <streamconfig majortype=\"{73647561-0000-0010-8000-00AA00389B71}\" streamnumber=\"1\"\n"
    u"                streamname=\"\" inputname=\"\" bitrate=\"64024\" bufferwindow=\"-1\"\n"
    u"                reliabletransport=\"0\" decodercomplexity=\"\" rfc1766langid=\"en-au\">\n"
    u"    <wmmediatype subtype=\"{00000161-0000-0010-8000-00AA00389B71}\" bfixedsizesamples=\"1\"\n"
    u"                 btemporalcompression=\"0\" lsamplesize=\"0\">\n"
    u"      <waveformatex wFormatTag=\"353\" nChannels=\"2\" nSamplesPerSec=\"44100\"\n"
    u"                    nAvgBytesPerSec=\"8003\" nBlockAlign=\"2973\" wBitsPerSample=\"16\"\n"
    u"                    codecdata=\"008800000F00752E0000\"/>\n"
    u"    </wmmediatype>\n"
    u"  </streamconfig>\n"
    u"</profile>\n";

namespace {

constexpr int kWmaFormatTag = 353;  // 0x161, Windows Media Audio 9 Standard
constexpr int kStreamNumber = 1;
constexpr char kLanguage[] = "en-au";

struct KnownProfile {
  std::u16string_view text;
  WmaProfile settings;
};

// Each known profile text with the settings that its streamconfig (streamnumber, bitrate,
// rfc1766langid) and waveformatex (wFormatTag, nChannels, nSamplesPerSec, wBitsPerSample) give.
std::span<const KnownProfile> KnownProfiles() {
  static const KnownProfile kProfiles[] = {
      {kMonoProfileXml,
       {kWmaFormatTag, 1, kSamplesPerSecond, kBitsPerSample, 32024, kStreamNumber, kLanguage}},
      {kStereoProfileXml,
       {kWmaFormatTag, 2, kSamplesPerSecond, kBitsPerSample, 64024, kStreamNumber, kLanguage}},
  };
  return kProfiles;
}

}  // namespace

HRESULT LoadProfileByData(std::u16string_view xml, WmaProfile* profile) {
  if (profile == nullptr) return E_INVALIDARG;
  for (const KnownProfile& known : KnownProfiles()) {
    if (known.text == xml) {
      *profile = known.settings;
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

}  // namespace archive
