// The minute formats the archive knows. A new format is a decoder class with a static
// Recognizes(head, size) and one line in kDecoders (and, when the recorder is to write it, an
// encoder and one case in CreateMinuteEncoder).
#include "archive/MinuteCodec.h"

#include <new>

#include "archive/WmaReader.h"
#include "archive/WmaWriter.h"
#include "platform/BoundedFormat.h"
#include "platform/File.h"

namespace archive {

namespace {

// Enough of a file's start to tell every known format by.
constexpr size_t kHeadBytes = 16;

template <typename Decoder>
HRESULT CreateDecoder(std::unique_ptr<MinuteDecoder>* decoder) {
  std::unique_ptr<Decoder> created;
  HRESULT hr = Decoder::Create(&created);
  if (Succeeded(hr)) *decoder = std::move(created);
  return hr;
}

struct DecoderEntry {
  MinuteFormat format;
  bool (*recognizes)(const uint8_t* head, size_t size);
  HRESULT (*create)(std::unique_ptr<MinuteDecoder>* decoder);
};

constexpr DecoderEntry kDecoders[] = {
    {MinuteFormat::kWma, &WmaSyncReader::Recognizes, &CreateDecoder<WmaSyncReader>},
};

const DecoderEntry* EntryFor(MinuteFormat format) {
  for (const DecoderEntry& entry : kDecoders) {
    if (entry.format == format) return &entry;
  }
  return nullptr;
}

const DecoderEntry* EntryForHead(const uint8_t* head, size_t size) {
  for (const DecoderEntry& entry : kDecoders) {
    if (entry.recognizes(head, size)) return &entry;
  }
  return nullptr;
}

}  // namespace

HRESULT CreateMinuteEncoder(MinuteFormat format, std::unique_ptr<MinuteEncoder>* encoder) {
  if (encoder == nullptr) return E_INVALIDARG;
  switch (format) {
    case MinuteFormat::kWma: {
      std::unique_ptr<WmaWriter> writer;
      WmaProfile profile;
      HRESULT hr = WmaWriter::Create(&writer);
      if (Succeeded(hr)) hr = LoadProfileByData(kMonoProfileXml, &profile);
      if (Succeeded(hr)) hr = writer->SetProfile(profile);
      // The writer is told its source is live before any output file name is set, so that it
      // paces nothing and writes each sample as it comes.
      if (Succeeded(hr)) hr = writer->SetLiveSource(true);
      if (Succeeded(hr)) *encoder = std::move(writer);
      return hr;
    }
  }
  return E_INVALIDARG;
}

HRESULT CreateMinuteDecoder(MinuteFormat format, std::unique_ptr<MinuteDecoder>* decoder) {
  if (decoder == nullptr) return E_INVALIDARG;
  const DecoderEntry* entry = EntryFor(format);
  return entry != nullptr ? entry->create(decoder) : E_INVALIDARG;
}

HRESULT OpenMinuteFile(const wchar_t* path, std::unique_ptr<MinuteDecoder>* decoder) {
  if (decoder == nullptr) return E_INVALIDARG;
  if (*decoder) (void)(*decoder)->Close();  // always S_OK
  if (path == nullptr) return E_INVALIDARG;

  uint8_t head[kHeadBytes] = {};
  size_t size = 0;
  {
    const platform::File file = platform::OpenExisting(platform::WideToUtf8(path));
    if (!file.IsOpen()) return NS_E_FILE_OPEN_FAILED;
    size = file.Read(head, sizeof head);
  }
  const DecoderEntry* entry = EntryForHead(head, size);
  if (entry == nullptr) return NS_E_FILE_OPEN_FAILED;
  if (!*decoder || (*decoder)->Format() != entry->format) {
    HRESULT hr = entry->create(decoder);
    if (Failed(hr)) return hr;
  }
  return (*decoder)->Open(path);
}

}  // namespace archive
