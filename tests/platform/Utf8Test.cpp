#include "platform/Utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/BoundedFormat.h"

namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

TEST(Utf8Test, EveryCodePointBecomesValidUtf8) {
  struct Case {
    const char* what;
    char32_t codePoint;
    const char* bytes;
  };
  const Case cases[] = {
      {"ASCII", U'A', "41"},
      {"two bytes", 0xE9, "C3 A9"},
      {"three bytes", 0x20AC, "E2 82 AC"},
      {"last of the basic plane", 0xFFFF, "EF BF BF"},
      {"four bytes", 0x1F3B5, "F0 9F 8E B5"},
      {"last code point", 0x10FFFF, "F4 8F BF BF"},
      {"lone high surrogate", 0xD800, "EF BF BD"},
      {"lone low surrogate", 0xDFFF, "EF BF BD"},
      {"beyond U+10FFFF", 0x110000, "EF BF BD"},
  };
  for (const Case& c : cases) {
    std::string out;
    platform::AppendUtf8(out, c.codePoint);
    EXPECT_EQ(Hex(out), c.bytes) << c.what;
  }
}

// A wide path keeps the bytes of a Linux file name that were not UTF-8 (they were widened to
// U+DC80 .. U+DCFF); any other lone surrogate is written as the replacement character.
TEST(Utf8Test, WidePathsGiveBackStrayBytesAndReplaceOtherSurrogates) {
  const std::string stray = "caf\xE9.wma";  // Latin-1 e acute: not UTF-8
  EXPECT_EQ(Hex(platform::WideToUtf8(platform::Utf8ToWide(stray.c_str()).c_str())), Hex(stray));
  const wchar_t loneHigh[] = {L'a', static_cast<wchar_t>(0xD83C), L'b', 0};
  EXPECT_EQ(Hex(platform::WideToUtf8(loneHigh)), "61 EF BF BD 62");
}

}  // namespace
