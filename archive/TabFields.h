#pragma once
// The pieces every tab-separated file of the archive is read and written with (the hash chain,
// its signatures, the audit trail, legal holds, clip manifests): fields split at tabs, a text
// made into one field, whole numbers read strictly, bytes as hex.
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace archive {

// The fields of one line (without its line break); one field for a line without tabs.
inline std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

// A text as one field: a tab or a line break in it would make another field or line of it, so
// each becomes a space; "-" stands for nothing.
inline std::string TabField(std::string_view text) {
  std::string field(text.empty() ? std::string_view("-") : text);
  for (char& c : field) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return field;
}

// A whole decimal number and nothing else.
template <typename T>
bool ParseNumber(std::string_view text, T* value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Lower-case hex digits, two a byte.
inline std::string HexOf(const unsigned char* bytes, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace archive
