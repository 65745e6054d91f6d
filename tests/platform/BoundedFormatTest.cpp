/*
 * Checks the bounded formatters and the conversions between UTF-8 and wide text. Both formatters
 * cut text that does not fit, keep it terminated and report the cut, but refuse an unusable
 * capacity without touching the buffer. FormatNarrow counts its capacity in characters, FormatWide
 * in bytes at two to a character, although wchar_t is wider on Linux. The wide format strings
 * follow the Windows meaning of %s and %S. Bytes that are not valid UTF-8 have to survive the way
 * to wide text and back, because paths pass through it.
 */
#include "platform/BoundedFormat.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace {

using platform::FormatNarrow;
using platform::FormatWide;

struct NarrowCase {
  size_t capacity;
  HRESULT status;
  const char* text;  // what the buffer holds afterwards
};

// The capacity includes the terminator: 8 leaves room for 7 characters, "logger1".
TEST(BoundedFormatTest, NarrowCapacityAndCutting) {
  // "logger12" is 8 characters: 9 is an exact fit with the terminator.
  const NarrowCase cases[] = {
      {0, E_INVALIDARG, "untouched"},
      {1, STRSAFE_E_INSUFFICIENT_BUFFER, ""},
      {2, STRSAFE_E_INSUFFICIENT_BUFFER, "l"},
      {8, STRSAFE_E_INSUFFICIENT_BUFFER, "logger1"},
      {9, S_OK, "logger12"},
      {10, S_OK, "logger12"},
  };
  for (const auto& c : cases) {
    char buffer[32];
    // Filled anew for each case, so that a capacity of 0 can be seen to leave the buffer alone.
    strcpy(buffer, "untouched");
    const HRESULT hr = FormatNarrow(buffer, c.capacity, "%s%d", "logger", 12);
    EXPECT_EQ(hr, c.status) << "capacity " << c.capacity;
    EXPECT_STREQ(buffer, c.text) << "capacity " << c.capacity;
  }
}

TEST(BoundedFormatTest, NarrowCapacityAboveLimitIsInvalid) {
  char buffer[16] = "untouched";
  EXPECT_EQ(FormatNarrow(buffer, size_t{1} << 31, "%d", 1), E_INVALIDARG);
  // 2,147,483,647 is the largest capacity accepted. The claim far exceeds the 16-byte buffer,
  // which works because the output is just "1" and its terminator.
  EXPECT_EQ(FormatNarrow(buffer, (size_t{1} << 31) - 1, "%d", 1), S_OK);
  EXPECT_STREQ(buffer, "1");
}

// Capacity 1 holds only the terminator. That is enough for empty text, whereas longer text at the
// same capacity counts as cut.
TEST(BoundedFormatTest, NarrowEmptyTextFitsCapacityOne) {
  char buffer[4] = "xyz";
  EXPECT_EQ(FormatNarrow(buffer, 1, "%s", ""), S_OK);
  EXPECT_STREQ(buffer, "");
}

struct WideCase {
  size_t capacityBytes;
  HRESULT status;
  const wchar_t* text;
};

// An odd byte is dropped: 7 bytes are 3 characters, so "ab" and a terminator. A single byte rounds
// down to no characters at all and is refused like 0.
TEST(BoundedFormatTest, WideByteCapacityIsHalvedToCharacters) {
  // "ab12" is 4 characters: 10 bytes (5 characters) is an exact fit.
  const WideCase cases[] = {
      {0, E_INVALIDARG, L"untouched"},
      {1, E_INVALIDARG, L"untouched"},
      {2, STRSAFE_E_INSUFFICIENT_BUFFER, L""},
      {3, STRSAFE_E_INSUFFICIENT_BUFFER, L""},
      {7, STRSAFE_E_INSUFFICIENT_BUFFER, L"ab"},
      {9, STRSAFE_E_INSUFFICIENT_BUFFER, L"ab1"},
      {10, S_OK, L"ab12"},
      {11, S_OK, L"ab12"},
  };
  for (const auto& c : cases) {
    wchar_t buffer[32];
    wcscpy(buffer, L"untouched");
    const HRESULT hr = FormatWide(buffer, c.capacityBytes, L"%s%d", L"ab", 12);
    EXPECT_EQ(hr, c.status) << "capacity " << c.capacityBytes << " bytes";
    EXPECT_STREQ(buffer, c.text) << "capacity " << c.capacityBytes << " bytes";
  }
}

TEST(BoundedFormatTest, WidePathBufferHoldsAtMost260Characters) {
  const std::string root(300, 'r');
  std::vector<wchar_t> buffer(platform::kMaxPath);
  // 522 bytes are 261 characters, which is 260 and the terminator. The 300-character root fills
  // them alone, so the rest of the format is cut away.
  EXPECT_EQ(FormatWide(buffer.data(), 522, L"%S/logger%d", root.c_str(), 1),
            STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(wcslen(buffer.data()), 260u);
}

struct ConversionCase {
  const wchar_t* format;
  const wchar_t* expected;
};

// In a wide format %S and %hs take the narrow string, while %s, %ls and %ws take the wide one.
// Precision counts characters, not bytes: %.3S keeps "Zür", which is 4 bytes in UTF-8, and the
// width of 10 then adds 7 blanks.
TEST(BoundedFormatTest, WideConversionsFollowWindowsMeaning) {
  // Every case formats the same three arguments: a narrow UTF-8 string, a wide string, 7.
  const char* narrow = "Z\xC3\xBCrich \xE2\x82\xAC";  // "Zürich €" in UTF-8
  const wchar_t* wide = L"w\u00e9de";
  const ConversionCase cases[] = {
      {L"%S|%s|%d", L"Z\u00fcrich \u20ac|w\u00e9de|7"},
      {L"%hs|%ls|%d", L"Z\u00fcrich \u20ac|w\u00e9de|7"},
      {L"%hs|%ws|%03d", L"Z\u00fcrich \u20ac|w\u00e9de|007"},
      {L"[%10.3S]|%-6s|%x", L"[       Z\u00fcr]|w\u00e9de  |7"},
      {L"%S%%%s%I32d", L"Z\u00fcrich \u20ac%w\u00e9de7"},
  };
  for (const auto& c : cases) {
    wchar_t buffer[64] = {};
    // Half of sizeof is two bytes for each 4-byte wchar_t, the unit FormatWide expects: 64
    // elements are passed as 128 bytes.
    EXPECT_EQ(FormatWide(buffer, sizeof(buffer) / 2, c.format, narrow, wide, 7), S_OK)
        << "format " << platform::WideToUtf8(c.format);
    EXPECT_STREQ(buffer, c.expected) << "format " << platform::WideToUtf8(c.format);
  }
}

TEST(BoundedFormatTest, WideKeepsANarrowPathThatIsNotUtf8) {
  // Linux file names are bytes: a root in another encoding must still give its own path back.
  wchar_t buffer[64] = {};
  EXPECT_EQ(FormatWide(buffer, sizeof(buffer) / 2, L"%S/logger%d/%s", "/srv/Z\xFCrich", 1, L"\u00e9"),
            S_OK);
  EXPECT_EQ(platform::WideToUtf8(buffer), "/srv/Z\xFCrich/logger1/\xC3\xA9");
  // 12 bytes leave 5 characters and the terminator. An invalid byte takes one wide character, so
  // the cut falls right after the second slash.
  EXPECT_EQ(FormatWide(buffer, 12, L"%S/x", "/a\xFF\xFE/long"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(platform::WideToUtf8(buffer), "/a\xFF\xFE/") << "cut after 5 characters";
}

TEST(BoundedFormatTest, WideCharactersAndLongLong) {
  wchar_t buffer[32] = {};
  // %c takes a wide character here and %C a narrow one. The number, 2 to the power of 40, would
  // lose its value if %I64d were read as 32 bits.
  EXPECT_EQ(FormatWide(buffer, sizeof(buffer) / 2, L"%c%C%I64d", L'\u00e9', 'x', 1LL << 40), S_OK);
  EXPECT_STREQ(buffer, L"\u00e9x1099511627776");
}

TEST(BoundedFormatTest, WideFormattingLeavesTheGlobalLocaleAlone) {
  // Copied into a string because a later setlocale call may overwrite the text it returned.
  const std::string before = setlocale(LC_ALL, nullptr);
  wchar_t buffer[16] = {};
  EXPECT_EQ(FormatWide(buffer, sizeof(buffer) / 2, L"%S", "\xC3\xA9"), S_OK);
  EXPECT_STREQ(buffer, L"\u00e9");
  EXPECT_EQ(before, setlocale(LC_ALL, nullptr));
}

TEST(BoundedFormatTest, Utf8RoundTripsThroughWide) {
  // Besides plain text these cover a four-byte character and three kinds of stray byte: one that
  // is never valid, a lead byte without its continuation and a lone continuation byte.
  const char* texts[] = {"", "/opt/velmora2", "/srv/Z\xC3\xBCrich/\xF0\x9F\x8E\xB5",
                         "/bad\xFF\xC3name\x80"};
  for (const char* text : texts) {
    EXPECT_EQ(platform::WideToUtf8(platform::Utf8ToWide(text).c_str()), text)
        << "text " << text;
  }
  EXPECT_EQ(platform::Utf8ToWide("a\xC3\xA9\xE2\x82\xAC"), L"a\u00e9\u20ac");
}

}  // namespace
