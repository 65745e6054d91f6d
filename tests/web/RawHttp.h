#pragma once
// HTTP/1.1 on a bare socket, for tests that must see exactly what the server sends (how many
// bytes follow a head, what a connection holds after an answer) or send what no well-behaved
// client would (header floods, bytes trickled one at a time, duplicated framing headers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace webtest {

// A connected socket to 127.0.0.1:port from the loopback address `source` (any 127.x.y.z, so
// that a test can play several client machines); closed when it goes.
class RawConnection {
 public:
  RawConnection(int port, const char* source = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // False when the server has closed its end (or reset the connection).
  bool Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Up to `max` bytes that arrive within timeoutMs; "" on timeout, and eof set when the server
  // closed the connection.
  std::string ReadSome(int timeoutMs, bool* eof = nullptr, size_t max = 65'536) {
    if (eof) *eof = false;
    if (!pending_.empty()) {
      std::string out = pending_.substr(0, max);
      pending_.erase(0, out.size());
      return out;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return {};
    std::string buf(max, '\0');
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) {
      if (eof) *eof = true;
      return {};
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  struct Answer {
    bool complete = false;  // a head and as many body bytes as Content-Length says
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string Header(const std::string& name) const {
      const auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  // One answer: its head, then exactly Content-Length bytes (never more; what follows stays for
  // the next answer). A HEAD answer has no body whatever it announces.
  Answer Read(int timeoutMs = 30'000, bool head = false) {
    Answer a;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
      return static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    };
    std::string data;
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      bool eof = false;
      const std::string more = ReadSome(left(), &eof);
      if (more.empty()) return a;
      data += more;
    }
    const std::string headText = data.substr(0, end);
    std::string rest = data.substr(end + 4);
    if (headText.rfind("HTTP/1.1 ", 0) != 0 || headText.size() < 12) return a;
    a.status = std::atoi(headText.c_str() + 9);
    size_t at = headText.find("\r\n");
    while (at != std::string::npos && at + 2 < headText.size()) {
      const size_t next = headText.find("\r\n", at + 2);
      const std::string line = headText.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        a.headers[name] = line.substr(v);
      }
      at = next;
    }
    const size_t length = head ? 0 : static_cast<size_t>(std::atoll(a.Header("content-length").c_str()));
    while (rest.size() < length) {
      bool eof = false;
      const std::string more = ReadSome(left(), &eof, std::min<size_t>(length - rest.size(), 1 << 20));
      if (more.empty()) {
        a.body = rest;
        return a;
      }
      rest += more;
    }
    a.body = rest.substr(0, length);
    pending_ = rest.substr(length);
    a.complete = true;
    return a;
  }

  // True when nothing more arrives within timeoutMs (the server sent no bytes beyond its answers).
  bool Quiet(int timeoutMs) {
    bool eof = false;
    return ReadSome(timeoutMs, &eof).empty();
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

inline std::string GetRequest(const std::string& path, const std::string& extraHeaders = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

}  // namespace webtest
