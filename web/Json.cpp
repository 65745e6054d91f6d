/*
 * Writes the JSON values that need more than plain appending: numbers with three decimals and
 * quoted strings.
 */
#include "web/Json.h"

#include <cmath>
#include <cstdio>

namespace web {

JsonWriter& JsonWriter::Number(double v) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(v)) return Null();
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  return Raw(text);
}

void JsonWriter::Quote(std::string_view s) {
  out_ += '"';
  // Unsigned, so UTF-8 bytes from 0x80 up are not below 0x20 and pass unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out_ += esc;
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
}

}  // namespace web
