/*
 * Rewrites a finished 200 answer into the reply to its Range header. AnswerRange checks that the
 * answer qualifies, has ParseByteRanges turn the header into clipped inclusive ranges, and then
 * either builds a 416 body or wraps the original content provider in a new one. The wrapper sends
 * its bytes through WritePart, which holds the inner provider to the exact count, so the body
 * matches the Content-Length computed beforehand. It must run after the route has set status,
 * headers and provider, and before anything is sent.
 */
#include "web/ByteRanges.h"

#include <httplib.h>

#include <random>
#include <string_view>

namespace web {
namespace {

// Digits to a number, saturating (a position past any clip is simply past the end).
std::optional<uint64_t> Number(std::string_view s) {
  // No digits is malformed, not zero, so "bytes=-" is ignored as a whole.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit leaves room for any next digit, so the multiplication cannot wrap; once v is
    // UINT64_MAX, further digits keep it there.
    v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The result points into the caller's characters, which must outlive it.
std::string_view Trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::string ContentRange(const ByteRange& r, uint64_t length) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(length);
}

// 24 random hex digits, drawn anew for each multipart answer, make it improbable that the
// delimiter occurs in the clip's own bytes.
std::string Boundary() {
  static const char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string b = "velmora-";
  for (int i = 0; i < 24; ++i) b += kDigits[random() % 16];
  return b;
}

// Writes bytes [first, first + count) of the inner provider to sink, never more: a provider
// that would go on is stopped when its part is complete.
bool WritePart(const httplib::ContentProvider& inner, uint64_t first, uint64_t count,
               httplib::DataSink& sink) {
  uint64_t sent = 0;
  bool failed = false;
  httplib::DataSink part;
  part.write = [&](const char* d, size_t n) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, count - sent));
    if (take > 0 && !sink.write(d, take)) {
      failed = true;
      return false;
    }
    sent += take;
    // If 10 bytes are still due and the provider offers 16, 10 are forwarded and false is
    // returned.
    return take == n;  // bytes beyond the part stop the provider
  };
  part.is_writable = [&] { return sink.is_writable(); };
  // A provider that signals its end must not end the outer answer, since more parts may follow.
  part.done = [] {};
  while (sent < count && !failed) {
    const uint64_t before = sent;
    const bool more = inner(static_cast<size_t>(first + sent), static_cast<size_t>(count - sent), part);
    // False from the provider is fine once the count is reached, because the sink above may have
    // caused it. A call that delivers nothing ends the loop, which would otherwise spin forever.
    if ((!more && sent < count) || sent == before) return false;
  }
  return !failed && sent == count;
}

}  // namespace

std::optional<std::vector<ByteRange>> ParseByteRanges(const std::string& header, uint64_t length) {
  std::string_view h = Trimmed(header);
  const size_t eq = h.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view unit = Trimmed(h.substr(0, eq));
  // Setting bit 0x20 lowers ASCII capitals, so "Bytes" matches too.
  if (unit.size() != 5 || (unit[0] | 0x20) != 'b' || (unit[1] | 0x20) != 'y' || (unit[2] | 0x20) != 't' ||
      (unit[3] | 0x20) != 'e' || (unit[4] | 0x20) != 's') {
    return std::nullopt;
  }
  std::vector<ByteRange> ranges;
  size_t items = 0;
  std::string_view rest = h.substr(eq + 1);
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = Trimmed(rest.substr(0, comma));
    if (!item.empty()) {
      // Unsatisfiable ranges count towards the limit as well; empty items, as in "0-1,,5-6", do
      // not.
      if (++items > kMaxByteRanges) return std::nullopt;
      const size_t dash = item.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      const std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
      if (a.empty()) {
        const auto suffix = Number(b);
        if (!suffix) return std::nullopt;
        // The last N bytes: for a length of 100, "-5" gives 95-99 and "-500" gives 0-99. "-0" is
        // well formed but selects nothing.
        if (*suffix > 0 && length > 0) ranges.push_back({length - std::min(*suffix, length), length - 1});
      } else {
        const auto first = Number(a);
        const auto last = b.empty() ? std::optional<uint64_t>(UINT64_MAX) : Number(b);
        if (!first || !last || *last < *first) return std::nullopt;
        // With a length of 100, "90-" becomes 90-99 and "200-" is dropped. The test also keeps
        // length - 1 from wrapping when length is 0.
        if (*first < length) ranges.push_back({*first, std::min(*last, length - 1)});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (items == 0) return std::nullopt;
  return ranges;
}

void AnswerRange(const httplib::Request& req, httplib::Response& res,
                 const std::function<std::string(int, const std::string&)>& errorBody) {
  // If-Range names a version of the clip; the server gives none (no ETag, no Last-Modified),
  // so no If-Range can match and the whole clip is the answer.
  if (res.status != 200 || !req.has_header("Range") || req.has_header("If-Range")) return;
  if (res.get_header_value("Accept-Ranges") != "bytes" || !res.content_provider_ ||
      res.is_chunked_content_provider_ || res.content_length_ == 0) {
    return;
  }
  const uint64_t length = res.content_length_;
  const auto ranges = ParseByteRanges(req.get_header_value("Range"), length);
  // Nothing has been changed up to here, so an ignored header leaves the full 200 answer intact.
  if (!ranges) return;
  // set_header adds to a multimap rather than replacing, so the old value has to go first or two
  // would be sent.
  res.headers.erase("Content-Length");
  if (ranges->empty()) {
    res.status = 416;
    // Without a provider the library sends res.body instead.
    res.content_provider_ = nullptr;
    res.content_length_ = 0;
    res.body = errorBody(416, "the range lies outside the clip's " + std::to_string(length) + " bytes");
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", "application/json");
    res.set_header("Content-Range", "bytes */" + std::to_string(length));
    res.set_header("Content-Length", std::to_string(res.body.size()));
    return;
  }
  httplib::ContentProvider inner = std::move(res.content_provider_);
  res.status = 206;
  if (ranges->size() == 1) {
    const ByteRange r = ranges->front();
    const uint64_t count = r.last - r.first + 1;
    res.set_header("Content-Range", ContentRange(r, length));
    res.content_length_ = static_cast<size_t>(count);
    res.content_provider_ = [inner, r, count](size_t offset, size_t, httplib::DataSink& sink) {
      // Writes all that remains from offset in one call, disregarding the length the library
      // suggests.
      return offset < count && WritePart(inner, r.first + offset, count - offset, sink);
    };
  } else {
    // multipart/byteranges: each part its own small head, then its bytes.
    const std::string boundary = Boundary();
    // Read before the header is replaced below, as each part's head repeats the clip's own type.
    const std::string type = res.get_header_value("Content-Type");
    struct Segment {
      std::string text;  // a part's head (or the closing delimiter) ...
      ByteRange bytes;   // ... or the part's bytes, when text is empty
    };
    // Shared, so that copies of the provider use one list and it outlives this function.
    auto segments = std::make_shared<std::vector<Segment>>();
    uint64_t total = 0;
    for (size_t i = 0; i < ranges->size(); ++i) {
      const ByteRange& r = (*ranges)[i];
      segments->push_back({std::string(i == 0 ? "" : "\r\n") + "--" + boundary + "\r\nContent-Type: " + type +
                               "\r\nContent-Range: " + ContentRange(r, length) + "\r\n\r\n",
                           {}});
      segments->push_back({"", r});
    }
    segments->push_back({"\r\n--" + boundary + "--\r\n", {}});
    // The sum must count exactly what the provider below writes, because it is announced as
    // Content-Length.
    for (const Segment& s : *segments) total += s.text.empty() ? s.bytes.last - s.bytes.first + 1 : s.text.size();
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", "multipart/byteranges; boundary=" + boundary);
    res.content_length_ = static_cast<size_t>(total);
    res.content_provider_ = [inner, segments](size_t offset, size_t, httplib::DataSink& sink) {
      uint64_t at = 0;
      for (const Segment& s : *segments) {
        const uint64_t size = s.text.empty() ? s.bytes.last - s.bytes.first + 1 : s.text.size();
        // Finds the segment holding offset and goes on from there. With an 80-byte head and a
        // 10-byte part, offset 85 passes the head, skips 5 bytes of the part, writes the other 5
        // and moves offset to 90, where the next segment starts whole.
        if (offset < at + size) {
          const uint64_t skip = offset > at ? offset - at : 0;
          const bool ok = s.text.empty() ? WritePart(inner, s.bytes.first + skip, size - skip, sink)
                                         : sink.write(s.text.data() + skip, static_cast<size_t>(size - skip));
          if (!ok) return false;
          offset = static_cast<size_t>(at + size);
        }
        at += size;
      }
      return true;
    };
  }
  res.set_header("Content-Length", std::to_string(res.content_length_));
}

}  // namespace web
