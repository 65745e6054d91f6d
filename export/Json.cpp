/*
 * Appends JSON text to one string in call order, keeping no tree and no stack of open levels. Two
 * flags carry the state between calls, and Separate decides from them whether a comma goes before
 * the next name or value. Pairing opens with closes is left to the caller.
 */
#include "export/Json.h"

#include <cmath>
#include <cstdio>

namespace clip {

JsonWriter& JsonWriter::Key(std::string_view name) {
  Separate();
  Quote(name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  Separate();
  Quote(s);
  return *this;
}

JsonWriter& JsonWriter::Number(double v) {
  if (!std::isfinite(v)) return Null();
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", v);
  return Raw(text);
}

JsonWriter& JsonWriter::Decimal(double v, int places) {
  if (!std::isfinite(v)) return Null();
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", places, v);
  return Raw(text);
}

JsonWriter& JsonWriter::Raw(std::string_view text) {
  Separate();
  out_ += text;
  return *this;
}

JsonWriter& JsonWriter::Open(char c) {
  Separate();
  out_ += c;
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::Close(char c) {
  out_ += c;
  // The closed container is itself an item of the one around it, so whatever follows needs a
  // comma, even after an empty [].
  first_ = false;
  return *this;
}

void JsonWriter::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_ && !out_.empty()) out_ += ',';
  first_ = false;
}

void JsonWriter::Quote(std::string_view s) {
  out_ += '"';
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped as
  // control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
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

}  // namespace clip
