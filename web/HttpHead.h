#pragma once
// A request head as the front reads it: whole or not yet, within its bounds, framed without
// ambiguity; what the library is then given (the head without its Range header, which the
// server answers itself) and whether the request announces a body.
#include <string>

#include "web/HttpFront.h"

namespace web {

struct HeadCheck {
  enum State { kIncomplete, kComplete, kRefused };
  State state = kIncomplete;
  int status = 0;           // kRefused: 400, 414 or 431
  std::string message;
  size_t end = 0;           // kComplete: the head's bytes, its blank line included
  std::string forLibrary;   // the head without its Range lines
  std::string range;        // the Range header's value ("" when absent or given twice)
  bool body = false;        // Content-Length other than 0, or Transfer-Encoding
};

// Examines the bytes received so far (empty lines before the request line already skipped).
HeadCheck CheckHead(const std::string& buffer, const FrontLimits& limits);

}  // namespace web
