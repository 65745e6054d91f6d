#include "platform/BoundedFormat.h"
#include "platform/Utf8.h"

#include <locale.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace platform {
namespace {

// The largest capacity the safe-string functions accept, in characters.
constexpr size_t kMaxCapacityChars = 2'147'483'647;
// Windows' WCHAR is two bytes; a wide capacity in bytes counts those.
constexpr size_t kWindowsWideCharBytes = 2;

// Formatting on Linux converts narrow arguments by the thread's LC_CTYPE; the archive's narrow
// strings are UTF-8, so the wide formatter runs in a UTF-8 locale of its own thread only.
locale_t Utf8Locale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0))) return l;
    }
    return static_cast<locale_t>(0);
  }();
  return locale;
}

class ScopedThreadLocale {
 public:
  explicit ScopedThreadLocale(locale_t locale)
      : previous_(locale ? uselocale(locale) : static_cast<locale_t>(0)) {}
  ~ScopedThreadLocale() {
    if (previous_) uselocale(previous_);
  }
  ScopedThreadLocale(const ScopedThreadLocale&) = delete;
  ScopedThreadLocale& operator=(const ScopedThreadLocale&) = delete;

 private:
  locale_t previous_;
};

// Flags, width, precision and argument positions of a conversion.
bool IsFlagOrWidthChar(wchar_t c) { return c != L'\0' && wcschr(L"-+ #0'123456789.*$", c) != nullptr; }

// Windows wide printf reads "%s"/"%c" as wide and "%S"/"%C" as narrow; glibc's wide printf
// reads them the other way round. Rewrites each conversion into glibc's spelling, with the
// width, precision and flags kept. "%hs"/"%hc" are narrow and "%ls"/"%ws"/"%lc"/"%wc" wide on
// both; Windows' "I64" length becomes "ll".
std::wstring TranslateWideFormat(const wchar_t* format) {
  std::wstring out;
  out.reserve(wcslen(format) + 8);
  for (const wchar_t* p = format; *p;) {
    if (*p != L'%') {
      out += *p++;
      continue;
    }
    out += *p++;
    if (*p == L'%') {
      out += *p++;
      continue;
    }
    std::wstring flagsAndWidth;
    while (IsFlagOrWidthChar(*p)) flagsAndWidth += *p++;
    // Length modifier.
    std::wstring length;
    while (*p) {
      if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
        length += L"ll";
        p += 3;
      } else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') {
        p += 3;
      } else if (*p == L'I') {
        length += L"z";
        ++p;
      } else if (*p == L'h' || *p == L'l' || *p == L'L' || *p == L'q' || *p == L'j' ||
                 *p == L'z' || *p == L't' || *p == L'w') {
        length += *p++;
      } else {
        break;
      }
    }
    const wchar_t conversion = *p;
    if (conversion == L'\0') {
      out += flagsAndWidth + length;
      break;
    }
    ++p;
    out += flagsAndWidth;
    switch (conversion) {
      case L's':
      case L'c':
        // Narrow only with an explicit 'h'; otherwise wide as on Windows.
        out += (length == L"h" || length == L"hh") ? L"" : L"l";
        out += conversion;
        break;
      case L'S':
      case L'C':
        // Wide with an explicit 'l' or 'w'; otherwise narrow.
        out += (length == L"l" || length == L"w") ? L"l" : L"";
        out += static_cast<wchar_t>(conversion == L'S' ? L's' : L'c');
        break;
      default:
        for (wchar_t c : length) out += (c == L'w') ? L'l' : c;
        out += conversion;
        break;
    }
  }
  return out;
}

// Copies at most capacity - 1 characters and terminates, with the safe-string status.
template <typename Char>
HRESULT CopyCut(Char* dest, size_t capacity, const Char* text, size_t length) {
  const size_t maxChars = capacity - 1;
  const size_t n = length < maxChars ? length : maxChars;
  for (size_t i = 0; i < n; ++i) dest[i] = text[i];
  dest[n] = Char{0};
  return length > maxChars ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

// A wide character as UTF-8; U+DC80 .. U+DCFF stand for bytes of a file name that were not
// UTF-8 when it was widened (Utf8ToWide) and become those bytes again.
void AppendPathUtf8(std::string& out, uint32_t cp) {
  if (cp >= 0xDC80 && cp <= 0xDCFF) {
    out += static_cast<char>(cp - 0xDC00);
  } else {
    AppendUtf8(out, static_cast<char32_t>(cp));
  }
}

// Formats with glibc's wide printf, narrow arguments converted as UTF-8.
bool FormatWideText(const std::wstring& format, va_list args, std::wstring& out) {
  wchar_t* text = nullptr;
  size_t length = 0;
  FILE* stream = open_wmemstream(&text, &length);
  if (!stream) return false;
  int written;
  {
    ScopedThreadLocale utf8(Utf8Locale());
    written = vfwprintf(stream, format.c_str(), args);
  }
  fclose(stream);  // sets text and length
  const bool ok = written >= 0 && text;
  if (ok) out.assign(text, length);
  free(text);
  return ok;
}

// The wide formatter refuses a narrow argument that is not valid UTF-8, but a Linux path may be
// any bytes. glibc spells the conversions alike in narrow and wide printf, so the same format
// runs narrow, the bytes are copied as they are and widened losslessly.
bool FormatThroughUtf8(const std::wstring& format, va_list args, std::wstring& out) {
  const std::string narrowFormat = WideToUtf8(format.c_str());
  va_list copy;
  va_copy(copy, args);
  int needed;
  {
    ScopedThreadLocale utf8(Utf8Locale());
    needed = vsnprintf(nullptr, 0, narrowFormat.c_str(), copy);
  }
  va_end(copy);
  if (needed < 0) return false;
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  {
    ScopedThreadLocale utf8(Utf8Locale());
    vsnprintf(text.data(), text.size(), narrowFormat.c_str(), args);
  }
  out = Utf8ToWide(text.c_str());
  return true;
}

}  // namespace

HRESULT FormatNarrow(char* dest, size_t capacityChars, const char* format, ...) {
  if (capacityChars == 0 || capacityChars > kMaxCapacityChars) return E_INVALIDARG;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  HRESULT hr;
  if (needed < 0) {
    dest[0] = '\0';
    hr = STRSAFE_E_INSUFFICIENT_BUFFER;
  } else if (static_cast<size_t>(needed) < capacityChars) {
    vsnprintf(dest, capacityChars, format, args);
    hr = S_OK;
  } else {
    std::string full(static_cast<size_t>(needed) + 1, '\0');
    vsnprintf(full.data(), full.size(), format, args);
    hr = CopyCut(dest, capacityChars, full.data(), static_cast<size_t>(needed));
  }
  va_end(args);
  return hr;
}

HRESULT FormatWide(wchar_t* dest, size_t capacityBytes, const wchar_t* format, ...) {
  const size_t capacityChars = capacityBytes / kWindowsWideCharBytes;
  if (capacityChars == 0 || capacityChars > kMaxCapacityChars) return E_INVALIDARG;

  const std::wstring translated = TranslateWideFormat(format);
  std::wstring text;
  va_list args;
  va_start(args, format);
  va_list retry;
  va_copy(retry, args);
  bool formatted = FormatWideText(translated, args, text);
  if (!formatted) formatted = FormatThroughUtf8(translated, retry, text);
  va_end(retry);
  va_end(args);
  if (!formatted) {
    dest[0] = L'\0';
    return STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  return CopyCut(dest, capacityChars, text.data(), text.size());
}

std::string WideToUtf8(const wchar_t* wide) {
  std::string out;
  if (!wide) return out;
  for (const wchar_t* p = wide; *p; ++p) AppendPathUtf8(out, static_cast<uint32_t>(*p));
  return out;
}

std::wstring Utf8ToWide(const char* narrow) {
  std::wstring out;
  if (!narrow) return out;
  const auto* s = reinterpret_cast<const unsigned char*>(narrow);
  while (*s) {
    const unsigned char b = *s;
    int extra = 0;
    uint32_t cp = 0;
    uint32_t minimum = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F, minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, minimum = 0x10000;
    } else {
      extra = -1;
    }
    bool valid = extra >= 0;
    for (int i = 1; valid && i <= extra; ++i) {
      if ((s[i] & 0xC0) != 0x80) {
        valid = false;
      } else {
        cp = (cp << 6) | (s[i] & 0x3F);
      }
    }
    if (valid && extra > 0 &&
        (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      valid = false;
    }
    if (valid) {
      out += static_cast<wchar_t>(cp);
      s += extra + 1;
    } else {
      // Linux file names are bytes: keep a stray byte so that the path round-trips.
      out += static_cast<wchar_t>(0xDC00 + b);
      ++s;
    }
  }
  return out;
}

}  // namespace platform
