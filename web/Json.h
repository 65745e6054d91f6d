#pragma once
// A small JSON writer for the API's answers: objects and arrays written in order, strings
// escaped. Nothing is parsed here: the API takes its input from the query string only.
#include <cstdint>
#include <string>
#include <string_view>

namespace web {

class JsonWriter {
 public:
  JsonWriter& BeginObject() { return Open('{'); }
  JsonWriter& EndObject() { return Close('}'); }
  JsonWriter& BeginArray() { return Open('['); }
  JsonWriter& EndArray() { return Close(']'); }

  // An object member's name; the value follows.
  JsonWriter& Key(std::string_view name) {
    Separate();
    Quote(name);
    out_ += ':';
    afterKey_ = true;
    return *this;
  }
  JsonWriter& String(std::string_view s) {
    Separate();
    Quote(s);
    return *this;
  }
  JsonWriter& Int(int64_t v) { return Raw(std::to_string(v)); }
  JsonWriter& Bool(bool v) { return Raw(v ? "true" : "false"); }
  JsonWriter& Null() { return Raw("null"); }
  JsonWriter& Number(double v);

  JsonWriter& Raw(std::string_view text) {
    Separate();
    out_ += text;
    return *this;
  }

  const std::string& Text() const { return out_; }

 private:
  JsonWriter& Open(char c) {
    Separate();
    out_ += c;
    first_ = true;
    return *this;
  }
  JsonWriter& Close(char c) {
    out_ += c;
    first_ = false;
    return *this;
  }
  void Separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_ && !out_.empty()) out_ += ',';
    first_ = false;
  }
  void Quote(std::string_view s);

  std::string out_;
  bool first_ = true;
  bool afterKey_ = false;
};

}  // namespace web
