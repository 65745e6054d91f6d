// The two Windows Media profiles of the system and the profile manager's loader for them.
// The texts keep every value of the original profiles, including the packing figures of the
// Windows encoder (nAvgBytesPerSec, nBlockAlign, codecdata); the writer takes only the stream's
// bit rate, channel count and sample rate from them, because FFmpeg packs its own frames.
#include <cctype>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "archive/WmaProfiles.h"
#include "platform/Utf8.h"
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

constexpr std::string_view kAudioMajorType = "{73647561-0000-0010-8000-00AA00389B71}";
constexpr std::string_view kWmaSubtype = "{00000161-0000-0010-8000-00AA00389B71}";
constexpr int kWmaFormatTag = 353;  // 0x161, Windows Media Audio 9 Standard
constexpr int kMaxStreamNumber = 63;  // the ASF limit
// The WMA version 2 encoder needs 24 kbit/s at least; the top is far above any WMA profile.
constexpr int kMinBitrate = 24000;
constexpr int kMaxBitrate = 384000;

struct XmlElement {
  std::string name;
  int depth = 0;
  std::vector<std::pair<std::string, std::string>> attributes;
};

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A small, strict reader for the subset of XML that profile texts use: elements with quoted
// attributes, comments, a declaration, and text between elements (ignored). Malformed text,
// unbalanced elements or a second root element make it fail.
class ProfileXmlReader {
 public:
  explicit ProfileXmlReader(std::u16string_view text) : text_(text) {}

  bool Read(std::vector<XmlElement>* elements) {
    std::vector<std::string> open;
    int roots = 0;
    while (pos_ < text_.size()) {
      if (text_[pos_] != u'<') {
        ++pos_;  // text content carries nothing in a profile
        continue;
      }
      if (StartsWith(u"<?")) {
        if (!SkipPast(u"?>")) return false;
      } else if (StartsWith(u"<!--")) {
        if (!SkipPast(u"-->")) return false;
      } else if (StartsWith(u"</")) {
        pos_ += 2;
        std::string name;
        if (!ReadName(&name)) return false;
        SkipSpace();
        if (!Consume(u'>') || open.empty() || open.back() != name) return false;
        open.pop_back();
      } else {
        ++pos_;
        XmlElement element;
        element.depth = static_cast<int>(open.size());
        if (!ReadName(&element.name)) return false;
        bool selfClosing = false;
        for (;;) {
          bool spaced = SkipSpace();
          if (Consume(u'>')) break;
          if (StartsWith(u"/>")) {
            pos_ += 2;
            selfClosing = true;
            break;
          }
          if (!spaced) return false;
          std::string attribute, value;
          if (!ReadName(&attribute)) return false;
          SkipSpace();
          if (!Consume(u'=')) return false;
          SkipSpace();
          if (!ReadValue(&value)) return false;
          element.attributes.emplace_back(std::move(attribute), std::move(value));
        }
        if (element.depth == 0 && ++roots > 1) return false;
        if (!selfClosing) open.push_back(element.name);
        elements->push_back(std::move(element));
      }
    }
    return open.empty() && roots == 1;
  }

 private:
  bool StartsWith(std::u16string_view s) const { return text_.substr(pos_).starts_with(s); }

  bool SkipPast(std::u16string_view end) {
    size_t found = text_.find(end, pos_);
    if (found == std::u16string_view::npos) return false;
    pos_ = found + end.size();
    return true;
  }

  bool SkipSpace() {
    size_t start = pos_;
    while (pos_ < text_.size() && (text_[pos_] == u' ' || text_[pos_] == u'\t' ||
                                   text_[pos_] == u'\r' || text_[pos_] == u'\n'))
      ++pos_;
    return pos_ > start;
  }

  bool Consume(char16_t c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool ReadName(std::string* name) {
    while (pos_ < text_.size()) {
      char16_t c = text_[pos_];
      bool nameChar = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                      (c >= u'0' && c <= u'9') || c == u'_' || c == u':' || c == u'-' ||
                      c == u'.';
      if (!nameChar) break;
      name->push_back(static_cast<char>(c));
      ++pos_;
    }
    return !name->empty();
  }

  bool ReadValue(std::string* value) {
    if (pos_ >= text_.size() || (text_[pos_] != u'"' && text_[pos_] != u'\'')) return false;
    char16_t quote = text_[pos_++];
    while (pos_ < text_.size() && text_[pos_] != quote) {
      char16_t c = text_[pos_];
      if (c == u'<') return false;
      if (c == u'&') {
        if (!ReadEntity(value)) return false;
        continue;
      }
      char32_t code = c;
      if (c >= 0xD800 && c <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_ + 1] >= 0xDC00 &&
          text_[pos_ + 1] <= 0xDFFF) {
        code = 0x10000 + ((c - 0xD800) << 10) + (text_[pos_ + 1] - 0xDC00);
        ++pos_;
      }
      platform::AppendUtf8(*value, code);
      ++pos_;
    }
    return Consume(quote);
  }

  bool ReadEntity(std::string* value) {
    size_t end = text_.find(u';', pos_);
    if (end == std::u16string_view::npos || end - pos_ > 10) return false;
    std::u16string_view entity = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (entity == u"amp") value->push_back('&');
    else if (entity == u"lt") value->push_back('<');
    else if (entity == u"gt") value->push_back('>');
    else if (entity == u"quot") value->push_back('"');
    else if (entity == u"apos") value->push_back('\'');
    else if (entity.size() > 1 && entity[0] == u'#') {
      bool hex = entity[1] == u'x' || entity[1] == u'X';
      std::string digits;
      for (char16_t c : entity.substr(hex ? 2 : 1)) digits.push_back(static_cast<char>(c));
      uint32_t code = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code,
                                       hex ? 16 : 10);
      if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() ||
          code == 0 || code > 0x10FFFF)
        return false;
      platform::AppendUtf8(*value, code);
    } else {
      return false;
    }
    return true;
  }

  std::u16string_view text_;
  size_t pos_ = 0;
};

const std::string* FindAttribute(const XmlElement& element, std::string_view name) {
  for (const auto& [key, value] : element.attributes) {
    if (EqualNoCase(key, name)) return &value;
  }
  return nullptr;
}

bool IntegerAttribute(const XmlElement& element, std::string_view name, int* result) {
  const std::string* value = FindAttribute(element, name);
  if (value == nullptr || value->empty()) return false;
  auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), *result);
  return ec == std::errc() && ptr == value->data() + value->size();
}

// The only child of `parent` named `name`, or null when there is none or more than one.
const XmlElement* OnlyChild(const std::vector<XmlElement>& elements, size_t parent,
                            std::string_view name, size_t* index) {
  const XmlElement* found = nullptr;
  int childDepth = elements[parent].depth + 1;
  for (size_t i = parent + 1; i < elements.size() && elements[i].depth >= childDepth; ++i) {
    if (elements[i].depth == childDepth && EqualNoCase(elements[i].name, name)) {
      if (found != nullptr) return nullptr;
      found = &elements[i];
      *index = i;
    }
  }
  return found;
}

}  // namespace

HRESULT LoadProfileByData(std::u16string_view xml, WmaProfile* profile) {
  if (profile == nullptr) return E_INVALIDARG;
  std::vector<XmlElement> elements;
  if (!ProfileXmlReader(xml).Read(&elements)) return E_INVALIDARG;
  if (!EqualNoCase(elements.front().name, "profile")) return E_INVALIDARG;

  size_t streamIndex = 0, mediaIndex = 0, formatIndex = 0;
  const XmlElement* stream = OnlyChild(elements, 0, "streamconfig", &streamIndex);
  if (stream == nullptr) return E_INVALIDARG;
  const std::string* majorType = FindAttribute(*stream, "majortype");
  if (majorType == nullptr || !EqualNoCase(*majorType, kAudioMajorType)) return E_INVALIDARG;
  const XmlElement* media = OnlyChild(elements, streamIndex, "wmmediatype", &mediaIndex);
  if (media == nullptr) return E_INVALIDARG;
  const std::string* subtype = FindAttribute(*media, "subtype");
  if (subtype == nullptr || !EqualNoCase(*subtype, kWmaSubtype)) return E_INVALIDARG;
  const XmlElement* format = OnlyChild(elements, mediaIndex, "waveformatex", &formatIndex);
  if (format == nullptr) return E_INVALIDARG;

  WmaProfile parsed;
  if (!IntegerAttribute(*stream, "streamnumber", &parsed.streamNumber) ||
      !IntegerAttribute(*stream, "bitrate", &parsed.bitrate) ||
      !IntegerAttribute(*format, "wFormatTag", &parsed.formatTag) ||
      !IntegerAttribute(*format, "nChannels", &parsed.channels) ||
      !IntegerAttribute(*format, "nSamplesPerSec", &parsed.samplesPerSec) ||
      !IntegerAttribute(*format, "wBitsPerSample", &parsed.bitsPerSample))
    return E_INVALIDARG;
  if (const std::string* language = FindAttribute(*stream, "rfc1766langid"))
    parsed.language = *language;

  if (parsed.formatTag != kWmaFormatTag || parsed.channels < 1 || parsed.channels > 2 ||
      parsed.samplesPerSec != kSamplesPerSecond ||
      parsed.bitsPerSample != kBitsPerSample || parsed.streamNumber < 1 ||
      parsed.streamNumber > kMaxStreamNumber || parsed.bitrate < kMinBitrate ||
      parsed.bitrate > kMaxBitrate)
    return E_INVALIDARG;
  *profile = std::move(parsed);
  return S_OK;
}

}  // namespace archive
