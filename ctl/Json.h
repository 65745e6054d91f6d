/*
 * Builds one JSON text by appending to a string, with a single flag deciding where commas go.
 * Values, keys and opening brackets go through Comma, which writes one unless the item stands
 * first in its bracket or right after a key. Calls must come in document order, since nesting is
 * not checked.
 */
#pragma once
// A small JSON writer for the commands' --json answers: objects and arrays written in order.
#include <cstdint>
#include <cstdio>
#include <string>

namespace ctl {

class Json {
 public:
  Json& Open(char bracket) { Comma(); text_ += bracket; first_ = true; return *this; }
  // Clears the flag even for an empty bracket, because the closed value counts in the bracket
  // around it: [[],1].
  Json& Close(char bracket) { text_ += bracket; first_ = false; return *this; }
  Json& Key(const std::string& key) { Comma(); Quote(key); text_ += ':'; first_ = true; return *this; }
  Json& String(const std::string& value) { Comma(); Quote(value); return *this; }
  Json& Number(double value) {
    Comma();
    char b[64];
    std::snprintf(b, sizeof b, "%.10g", value);
    text_ += b;
    return *this;
  }
  Json& Integer(int64_t value) { Comma(); text_ += std::to_string(value); return *this; }
  Json& Bool(bool value) { Comma(); text_ += value ? "true" : "false"; return *this; }
  Json& Null() { Comma(); text_ += "null"; return *this; }
  const std::string& Text() const { return text_; }

 private:
  void Comma() {
    if (!first_) text_ += ',';
    first_ = false;
  }
  void Quote(const std::string& s) {
    text_ += '"';
    for (const unsigned char c : s) {
      if (c == '"' || c == '\\') {
        text_ += '\\';
        text_ += static_cast<char>(c);
      } else if (c < 0x20) {
        char b[8];
        std::snprintf(b, sizeof b, "\\u%04x", c);
        text_ += b;
      } else {
        text_ += static_cast<char>(c);
      }
    }
    text_ += '"';
  }
  std::string text_;
  bool first_ = true;
};

}  // namespace ctl
