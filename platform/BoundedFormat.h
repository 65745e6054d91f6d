#pragma once
// printf-style formatting into a fixed buffer, cut and terminated when the text does not fit,
// with the status codes of the Windows safe-string functions:
//   E_INVALIDARG                  capacity 0 or above 2^31 - 1 characters (nothing written);
//   STRSAFE_E_INSUFFICIENT_BUFFER the text was cut to capacity - 1 characters;
//   S_OK                          the whole text fitted.
#include <cstddef>
#include <string>

#include "platform/Status.h"

namespace platform {

constexpr size_t kMaxPath = 261;  // 260 characters and the terminator

// Narrow variant (StringCchPrintfA): capacity in characters.
[[nodiscard]] HRESULT FormatNarrow(char* dest, size_t capacityChars, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Wide variant (StringCbPrintfW): capacity in bytes of 2-byte wide characters, halved to
// characters (a byte capacity below 2 is E_INVALIDARG). In the format, as on Windows, "%S"
// takes a narrow (UTF-8) string and "%s" a wide one. dest must hold capacityBytes / 2 wchar_t.
[[nodiscard]] HRESULT FormatWide(wchar_t* dest, size_t capacityBytes, const wchar_t* format, ...);

// A wide path as the narrow (UTF-8) file name the Linux system calls take.
std::string WideToUtf8(const wchar_t* wide);
std::wstring Utf8ToWide(const char* narrow);

}  // namespace platform
