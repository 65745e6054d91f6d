/*
 * Checks the bytes received so far as an HTTP request head, first the request line, then one
 * header line after another. Each call starts again at the buffer's first byte and keeps nothing
 * between calls, so the same buffer may be passed again as it grows. Only a complete result
 * carries the text for the library, the Range value and the body flag; a refused one carries a
 * status and message instead.
 */
#include "web/HttpHead.h"

#include <string_view>

namespace web {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters are folded, whatever the locale: 'R' (82) becomes 'r' (114).
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

HeadCheck Refused(int status, std::string message) {
  HeadCheck h;
  h.state = HeadCheck::kRefused;
  h.status = status;
  h.message = std::move(message);
  return h;
}

}  // namespace

HeadCheck CheckHead(const std::string& buffer, const FrontLimits& limits) {
  const size_t lineEnd = buffer.find('\n');
  if (lineEnd == std::string::npos) {
    // Without its newline the line may still grow, so it is refused only once it is past the
    // limit; a line that never ends is not waited for without bound.
    return buffer.size() > limits.requestLineBytes ? Refused(414, "request line too long") : HeadCheck{};
  }
  if (lineEnd + 1 > limits.requestLineBytes) return Refused(414, "request line too long");

  HeadCheck h;
  h.forLibrary.assign(buffer, 0, lineEnd + 1);
  const size_t headersStart = lineEnd + 1;
  int lines = 0, lengths = 0, ranges = 0;
  bool chunked = false;
  for (size_t at = headersStart;;) {
    const size_t end = buffer.find('\n', at);
    if (end == std::string::npos) {
      if (buffer.size() - headersStart > limits.headerBytes) {
        return Refused(431, "request headers over " + std::to_string(limits.headerBytes / 1024) + " KiB");
      }
      if (buffer.size() - at > limits.headerLineBytes) return Refused(431, "a request header line over " + std::to_string(limits.headerLineBytes / 1024) + " KiB");
      // A fresh result, so that the partly filled forLibrary and range never leave with an
      // incomplete head.
      return HeadCheck{};
    }
    std::string_view line(buffer.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      h.forLibrary.append(buffer, at, end + 1 - at);
      h.end = end + 1;
      break;
    }
    if (++lines > limits.headerLines) {
      return Refused(431, "more than " + std::to_string(limits.headerLines) + " request header lines");
    }
    if (end - at > limits.headerLineBytes) {
      return Refused(431, "a request header line over " + std::to_string(limits.headerLineBytes / 1024) + " KiB");
    }
    if (end + 1 - headersStart > limits.headerBytes) {
      return Refused(431, "request headers over " + std::to_string(limits.headerBytes / 1024) + " KiB");
    }
    // A line that continues the one before (obsolete folding) or a name with white space
    // could be read two ways by two parsers: refused.
    if (line.front() == ' ' || line.front() == '\t') return Refused(400, "a folded request header line");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Refused(400, "a malformed request header line");
    const std::string_view name = line.substr(0, colon);
    // Also catches a space before the colon, as in "Host : a".
    if (name.find_first_of(" \t") != std::string_view::npos) return Refused(400, "a malformed request header name");
    const std::string_view value = Trimmed(line.substr(colon + 1));
    bool keep = true;
    if (SameName(name, "Content-Length")) {
      if (++lengths > 1) return Refused(400, "more than one Content-Length");
      // Digits only, so "+5" and "5, 5" are refused. The value is never converted to a number, so
      // a long one cannot overflow.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return Refused(400, "a malformed Content-Length");
      }
      if (value.find_first_not_of('0') != std::string_view::npos) h.body = true;
    } else if (SameName(name, "Transfer-Encoding")) {
      // Set for whatever coding is named, not only chunked.
      chunked = true;
      h.body = true;
    } else if (SameName(name, "Range")) {
      ++ranges;
      h.range = std::string(value);
      keep = false;
    }
    if (keep) h.forLibrary.append(buffer, at, end + 1 - at);
    at = end + 1;
  }
  // Checked after the loop because the two may come in either order; a Content-Length of 0 counts
  // too.
  if (chunked && lengths > 0) return Refused(400, "both Content-Length and Transfer-Encoding");
  // Both lines are already left out of forLibrary, so the library sees no range either.
  if (ranges > 1) h.range.clear();  // two Range headers: neither is honoured
  h.state = HeadCheck::kComplete;
  return h;
}

}  // namespace web
