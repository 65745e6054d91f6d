#pragma once
// The JSON writer of velmora2ctl's --json answers and the web server's API: objects and arrays
// written in order, strings escaped. Nothing is parsed here.
#include <cstdint>
#include <string>
#include <string_view>

namespace clip {

class JsonWriter {
 public:
  JsonWriter& BeginObject() { return Open('{'); }
  JsonWriter& EndObject() { return Close('}'); }
  JsonWriter& BeginArray() { return Open('['); }
  JsonWriter& EndArray() { return Close(']'); }

  // An object member's name; the value follows.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v) { return Raw(std::to_string(v)); }
  JsonWriter& Bool(bool v) { return Raw(v ? "true" : "false"); }
  JsonWriter& Null() { return Raw("null"); }
  // Numbers: to ten significant digits ("0.5", "1.25e+09"), or with a fixed number of decimal
  // places ("12.300"). A value that is not finite, which JSON cannot say, is written as null.
  JsonWriter& Number(double v);
  JsonWriter& Decimal(double v, int places);

  const std::string& Text() const { return out_; }

 private:
  JsonWriter& Raw(std::string_view text);
  JsonWriter& Open(char c);
  JsonWriter& Close(char c);
  void Separate();
  void Quote(std::string_view s);

  std::string out_;
  bool first_ = true;
  bool afterKey_ = false;
};

}  // namespace clip
