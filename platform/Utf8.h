#pragma once
// UTF-8 encoding of Unicode code points, the one encoder of the system. A code point that no
// UTF-8 text may hold (a surrogate half on its own, or a value beyond U+10FFFF) is written as
// U+FFFD, the replacement character, so that the output is always valid UTF-8.
#include <string>

namespace platform {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends the UTF-8 bytes of one code point.
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace platform
