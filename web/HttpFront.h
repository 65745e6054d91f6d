#pragma once
// velmora2-web's connections before cpp-httplib sees them. One thread accepts them (bounded per
// client address) and keeps their deadlines; the workers wait on one epoll set for whichever
// connection's bytes come, read them without blocking, and check the request head as it grows:
// within a deadline for the whole head and a bound on its lines and bytes. Only a whole,
// well-framed head is served, on that worker, by cpp-httplib's parser and router; an incomplete
// one goes back to waiting. A slow or hostile client so holds a socket and a few kilobytes, never
// a thread; one address gets at most its share of the workers; and a stop ends every
// connection at once, whatever its client does.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Stream;
class TaskQueue;
}  // namespace httplib

namespace web {

struct Connection;
struct HeadCheck;

struct FrontLimits {
  int headSeconds = 10;        // a whole request head, from the connection or the last answer
  int idleSeconds = 5;         // a kept-alive connection's next request begins within this
  int writeSeconds = 30;       // a client that takes nothing for this long is cut off
  int requestsPerConnection = 100;
  size_t requestLineBytes = 8'192;
  size_t headerBytes = 16'384;  // all header lines together
  size_t headerLineBytes = 8'192;
  int headerLines = 100;
  int connections = 2'048;      // open at once (fewer when the process may not open that many files)
  int connectionsPerAddress = 256;
  int threads = 32;             // requests served at once
  // Requests of one address served at once: the rest of its whole heads wait their turn, so
  // that clients elsewhere always find a worker, however slowly one address reads its answers.
  int workersPerAddress = 24;
};

class HttpFront {
 public:
  // Serves one request on a worker thread. `head` reads the request head and nothing else (a
  // body is never handed on); `range` is the request's Range header, taken out of the head so
  // that the library never applies it itself ("" when there was none, or more than one).
  // lastRequest asks for "Connection: close"; clientClosed is set when the client asked for it.
  // False when the connection must close (a write failed).
  using Serve = std::function<bool(httplib::Stream& head, const std::string& range,
                                   bool lastRequest, bool& clientClosed)>;
  // The body of an answer the front gives itself (a refusal: 400, 408, 414, 431, 503), and its
  // line in the journal: address, status and what was wrong.
  using Refuse = std::function<std::string(const std::string& address, int status,
                                           const std::string& message)>;

  HttpFront(FrontLimits limits, Serve serve, Refuse refuse);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds host:port (0: any free port) and listens with a backlog of the system's somaxconn.
  // The port, or 0 with error set.
  int Listen(const std::string& host, int port, std::string& error);
  int ListeningSocket() const { return listener_; }
  int Backlog() const { return backlog_; }

  // Accepts and serves until Stop(); false when the listening socket failed.
  bool Run();
  // From any thread (the signal watcher's): closes the listening socket and every connection;
  // answers being written fail at their next write.
  void Stop();

 private:
  struct Loop;
  void Work();
  bool Read(Connection* c);
  void Drive(Connection* c, bool open);
  bool ServeOne(Connection* c, const HeadCheck& check);
  void Answer(Connection* c, int status, const std::string& message);

  FrontLimits limits_;
  Serve serve_;
  Refuse refuse_;
  int listener_ = -1;
  int backlog_ = 0;
  int stopEvent_ = -1;  // an eventfd that turns readable once, for good, on Stop()
  std::unique_ptr<Loop> loop_;
};

}  // namespace web
