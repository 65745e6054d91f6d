#pragma once
// Range requests on answers of a known length (the WAV clips): the server answers them itself,
// after the route, so that every range answer sends exactly the bytes its head announces (206
// with one part or multipart/byteranges, 416 when nothing asked for lies in the clip). Answers
// of unknown length (the encoded clips) and answers that do not offer ranges go out whole: a
// Range header is then ignored, as HTTP allows.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace web {

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// The satisfiable ranges of a Range header for a representation of `length` bytes, in the order
// asked (empty: none is satisfiable, 416); nullopt when the header is to be ignored (not
// "bytes=", malformed, or more than kMaxByteRanges ranges).
constexpr size_t kMaxByteRanges = 16;
std::optional<std::vector<ByteRange>> ParseByteRanges(const std::string& header, uint64_t length);

// Turns a 200 answer whose content provider has a known length and whose head says
// "Accept-Ranges: bytes" into the answer to the request's Range header. errorBody gives the
// body of a 416.
void AnswerRange(const httplib::Request& req, httplib::Response& res,
                 const std::function<std::string(int status, const std::string& message)>& errorBody);

}  // namespace web
