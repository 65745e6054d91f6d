#include "web/HttpFront.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/HttpHead.h"

namespace web {
namespace {

using Clock = std::chrono::steady_clock;

// The kernel caps a listen backlog at net.core.somaxconn; asking for that much lets a burst of
// new connections wait in the queue instead of losing SYNs (cpp-httplib's own backlog is 5).
int SystemBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int v = 0;
  if (in >> v && v > 0) return v;
  return SOMAXCONN;
}

// How many files the process may open, the soft limit raised towards `wanted` where the hard
// limit allows (systemd starts services with a soft limit of 1024).
rlim_t OpenFileLimit(rlim_t wanted) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return 1'024;
  if (l.rlim_cur < wanted) {
    rlimit raised = l;
    raised.rlim_cur = std::min(wanted, l.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  return l.rlim_cur;
}

std::string AddressText(const sockaddr_storage& a, int* port) {
  char text[INET6_ADDRSTRLEN] = "?";
  *port = 0;
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    *port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    *port = ntohs(v6->sin6_port);
  }
  return text;
}

// Waits until fd is writable; false on the stop event, an error or after `seconds`.
bool WaitWritable(int fd, int stopEvent, int seconds) {
  pollfd p[2] = {{fd, POLLOUT, 0}, {stopEvent, POLLIN, 0}};
  int r;
  do {
    r = poll(p, 2, seconds * 1'000);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p[1].revents & POLLIN) == 0 && (p[0].revents & POLLOUT) != 0 &&
         (p[0].revents & (POLLERR | POLLHUP)) == 0;
}

// What a worker hands to the library: the checked request head from memory, then the end of
// the input (a body is never read: requests to this server carry none), and writes to the
// socket that give up after the write timeout or at once when the server stops.
class HeadStream final : public httplib::Stream {
 public:
  HeadStream(int fd, const std::string& head, const std::string& address, int port, int stopEvent,
             int writeSeconds)
      : fd_(fd), head_(head), address_(address), port_(port), stop_(stopEvent),
        writeSeconds_(writeSeconds) {}

  bool is_readable() const override { return at_ < head_.size(); }
  bool is_writable() const override { return WaitWritable(fd_, stop_, writeSeconds_); }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, head_.size() - at_);
    std::memcpy(ptr, head_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitWritable(fd_, stop_, writeSeconds_)) return -1;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = address_;
    port = port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      ip = AddressText(a, &port);
    }
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  const std::string& head_;
  size_t at_ = 0;
  const std::string& address_;
  int port_;
  int stop_;
  int writeSeconds_;
};

const char* Reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
  }
  return "Error";
}

// Empty lines before a request line are skipped, as clients may send them after a body.
void SkipEmptyLines(std::string& buffer) {
  size_t skip = 0;
  while (skip < buffer.size() && (buffer[skip] == '\r' || buffer[skip] == '\n')) ++skip;
  if (skip > 0) buffer.erase(0, skip);
}

}  // namespace

// One client connection, found by its id (never reused, unlike a file descriptor). Its state
// changes under the loop's mutex; while `claimed`, one worker reads or serves it and nothing
// else touches it.
struct Connection {
  enum State { kWaiting, kParked, kLingering };
  uint64_t id = 0;
  int fd = -1;
  std::string address;
  int port = 0;
  std::string buffer;       // read and not yet served: the head so far, or what follows it
  Clock::time_point since;  // accepted, or its last answer written
  int served = 0;
  State state = kWaiting;
  bool claimed = false;
  Clock::time_point lingerUntil;
  size_t drained = 0;
};

struct HttpFront::Loop {
  int epoll = -1;
  std::mutex mutex;  // guards everything below
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
  std::unordered_map<std::string, int> perAddress;
  std::unordered_map<std::string, int> busyPerAddress;
  std::unordered_map<std::string, std::deque<Connection*>> parked;  // whole heads waiting their turn
  uint64_t nextId = 1;  // 0 is the stop event
  size_t maxConnections = 0;
  std::atomic<bool> stopping{false};

  // Watches the connection for its next bytes (once: a worker takes the event alone).
  void Arm(Connection* c) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLONESHOT;
    e.data.u64 = c->id;
    if (epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &e) != 0) epoll_ctl(epoll, EPOLL_CTL_ADD, c->fd, &e);
  }
  void Close(Connection* c) {
    if (--perAddress[c->address] <= 0) perAddress.erase(c->address);
    close(c->fd);  // leaves the epoll set with it
    connections.erase(c->id);
  }
};

HttpFront::HttpFront(FrontLimits limits, Serve serve, Refuse refuse)
    : limits_(limits), serve_(std::move(serve)), refuse_(std::move(refuse)),
      stopEvent_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), loop_(std::make_unique<Loop>()) {}

HttpFront::~HttpFront() {
  for (auto& [id, c] : loop_->connections) close(c->fd);
  if (loop_->epoll >= 0) close(loop_->epoll);
  if (listener_ >= 0) close(listener_);
  if (stopEvent_ >= 0) close(stopEvent_);
}

int HttpFront::Listen(const std::string& host, int port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.empty() ? nullptr : name.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot listen on " + host + ": " + gai_strerror(rc);
    return 0;
  }
  int lastErrno = 0;
  for (addrinfo* a = found; a && listener_ < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    // SO_REUSEADDR only, so that a restart can bind while old connections linger; never
    // SO_REUSEPORT, which would let anything else of the same user share the port.
    int yes = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // best effort
    backlog_ = SystemBacklog();
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, backlog_) != 0) {
      lastErrno = errno;
      close(fd);
      continue;
    }
    listener_ = fd;
  }
  freeaddrinfo(found);
  if (listener_ < 0) {
    error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(lastErrno);
    return 0;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &len);
  int boundPort = 0;
  AddressText(bound, &boundPort);

  // Room for every connection, the archive's files and the rest.
  const rlim_t files = OpenFileLimit(static_cast<rlim_t>(limits_.connections) + 512);
  loop_->maxConnections = static_cast<size_t>(std::clamp<rlim_t>(
      files > 512 ? files - 512 : files / 2, 16, static_cast<rlim_t>(limits_.connections)));
  return boundPort;
}

// An answer of the front's own; then the connection closes once the client has stopped sending
// (or after a second), so that the client reads the answer rather than a reset. Under the mutex.
void HttpFront::Answer(Connection* c, int status, const std::string& message) {
  const std::string body = refuse_(c->address, status, message);
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) +
                             "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + body;
  (void)send(c->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);  // small: fits
  shutdown(c->fd, SHUT_WR);
  c->buffer.clear();
  c->buffer.shrink_to_fit();
  c->state = Connection::kLingering;
  c->lingerUntil = Clock::now() + std::chrono::seconds(1);
}

// Reads what a connection's client has sent. False when the client has closed its end (or a
// refused client kept sending too much).
bool HttpFront::Read(Connection* c) {
  char buf[16'384];
  for (;;) {
    const ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      if (c->state == Connection::kLingering) {
        c->drained += static_cast<size_t>(n);
        if (c->drained > (1u << 20)) return false;
        continue;
      }
      c->buffer.append(buf, static_cast<size_t>(n));
      if (c->buffer.size() > limits_.requestLineBytes + limits_.headerBytes) return true;  // enough to refuse
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// One request, on the worker's thread; false when the connection is to close.
bool HttpFront::ServeOne(Connection* c, const HeadCheck& check) {
  ++c->served;
  const bool last = check.body || c->served >= limits_.requestsPerConnection;
  HeadStream stream(c->fd, check.forLibrary, c->address, c->port, stopEvent_, limits_.writeSeconds);
  bool clientClosed = false;
  return serve_(stream, check.range, last, clientClosed) && !clientClosed && !last;
}

// A worker's turn with a connection it has claimed (its bytes have come, or its parked head's
// turn has): refuse, wait for more, or serve each whole head it holds; then watch it again.
// Heads of its address that waited for a worker are served next, by this worker.
void HttpFront::Drive(Connection* c, bool open) {
  Loop& loop = *loop_;
  std::deque<Connection*> next;
  std::unique_lock<std::mutex> lock(loop.mutex);
  for (;;) {
    if (c) {
      SkipEmptyLines(c->buffer);
      HeadCheck check;
      if (open && !loop.stopping && c->state == Connection::kWaiting && !c->buffer.empty()) {
        check = CheckHead(c->buffer, limits_);
      }
      if (!open || loop.stopping) {
        loop.Close(c);
        c = nullptr;
      } else if (check.state == HeadCheck::kComplete &&
                 loop.busyPerAddress[c->address] >= limits_.workersPerAddress) {
        // Its address has its share of the workers: the head waits its turn, unwatched.
        c->state = Connection::kParked;
        c->claimed = false;
        loop.parked[c->address].push_back(c);
        c = nullptr;
      } else if (check.state == HeadCheck::kComplete) {
        ++loop.busyPerAddress[c->address];
        c->buffer.erase(0, check.end);  // what follows the head (a pipelined request) waits
        lock.unlock();
        open = ServeOne(c, check);
        lock.lock();
        if (--loop.busyPerAddress[c->address] <= 0) loop.busyPerAddress.erase(c->address);
        c->since = Clock::now();
        const auto waiting = loop.parked.find(c->address);
        if (waiting != loop.parked.end()) {
          Connection* p = waiting->second.front();
          waiting->second.pop_front();
          if (waiting->second.empty()) loop.parked.erase(waiting);
          p->state = Connection::kWaiting;
          p->claimed = true;
          next.push_back(p);
        }
        continue;  // a pipelined head may follow
      } else {
        if (check.state == HeadCheck::kRefused) Answer(c, check.status, check.message);
        c->claimed = false;
        loop.Arm(c);
        c = nullptr;
      }
    }
    if (next.empty()) return;
    c = next.front();
    next.pop_front();
    open = true;
  }
}

// A worker: takes the connections whose bytes have come, one event at a time, until the stop.
void HttpFront::Work() {
  Loop& loop = *loop_;
  epoll_event e{};
  while (!loop.stopping) {
    const int n = epoll_wait(loop.epoll, &e, 1, 1'000);
    if (n <= 0 || e.data.u64 == 0) continue;  // a timeout, EINTR, or the stop event
    Connection* c = nullptr;
    {
      std::lock_guard<std::mutex> lock(loop.mutex);
      const auto it = loop.connections.find(e.data.u64);
      if (it == loop.connections.end() || it->second->claimed) continue;  // closed meanwhile
      c = it->second.get();
      c->claimed = true;
    }
    Drive(c, Read(c));
  }
}

bool HttpFront::Run() {
  Loop& loop = *loop_;
  loop.epoll = epoll_create1(EPOLL_CLOEXEC);
  const int own = epoll_create1(EPOLL_CLOEXEC);  // the listener and the stop event, for this thread
  if (loop.epoll < 0 || own < 0 || listener_ < 0 || stopEvent_ < 0) return false;
  auto watch = [](int epoll, int fd, uint64_t data) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = data;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
  };
  constexpr uint64_t kListener = 1, kStop = 0;
  watch(own, listener_, kListener);
  watch(own, stopEvent_, kStop);
  watch(loop.epoll, stopEvent_, kStop);  // wakes every worker at the stop, and stays readable
  std::vector<std::thread> workers;
  for (int i = 0; i < std::max(1, limits_.threads); ++i) workers.emplace_back([this] { Work(); });

  bool listening = true;
  auto accept = [&] {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // No file for another connection: stop taking them until the next sweep.
          epoll_ctl(own, EPOLL_CTL_DEL, listener_, nullptr);
          listening = false;
        }
        return;
      }
      int yes = 1;
      (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // answers go out at once
      auto made = std::make_unique<Connection>();
      Connection* c = made.get();
      c->fd = fd;
      c->address = AddressText(peer, &c->port);
      c->since = Clock::now();
      std::lock_guard<std::mutex> lock(loop.mutex);
      c->id = ++loop.nextId;
      loop.connections.emplace(c->id, std::move(made));
      const int fromThere = ++loop.perAddress[c->address];
      if (loop.connections.size() > loop.maxConnections) {
        Answer(c, 503, "too many connections; try again shortly");
      } else if (fromThere > limits_.connectionsPerAddress) {
        Answer(c, 503, "too many connections from this address");
      }
      loop.Arm(c);
    }
  };

  // Every connection that waits too long: a head not whole by its deadline gets 408, a
  // kept-alive connection that stays silent is closed, a refused one stops lingering. Those a
  // worker holds, and whole heads waiting their turn, are not late.
  auto sweep = [&] {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(loop.mutex);
    std::vector<Connection*> late;
    for (auto& [id, c] : loop.connections) {
      if (c->claimed || c->state == Connection::kParked) continue;
      const auto waited = now - c->since;
      const bool idle = c->buffer.empty() && c->served > 0;
      if (c->state == Connection::kLingering
              ? now >= c->lingerUntil
              : waited > std::chrono::seconds(idle ? limits_.idleSeconds : limits_.headSeconds)) {
        late.push_back(c.get());
      }
    }
    for (Connection* c : late) {
      if (c->state == Connection::kLingering || c->buffer.empty()) {
        loop.Close(c);
      } else {
        Answer(c, 408, "the request was not sent in time");
        loop.Arm(c);
      }
    }
    if (!listening && loop.connections.size() < loop.maxConnections) {
      listening = watch(own, listener_, kListener);
    }
  };

  bool ok = true;
  auto lastSweep = Clock::now();
  epoll_event events[8];
  while (!loop.stopping) {
    const int n = epoll_wait(own, events, 8, 100);
    if (n < 0 && errno != EINTR) {
      ok = false;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kStop) {
        loop.stopping = true;
      } else {
        accept();
      }
    }
    if (Clock::now() - lastSweep > std::chrono::milliseconds(100)) {
      sweep();
      lastSweep = Clock::now();
    }
  }

  // Stopping: no new connections; the workers' writes fail at the stop event, they close what
  // they hold and end; then every other connection is closed.
  loop.stopping = true;
  close(listener_);
  listener_ = -1;
  close(own);
  for (std::thread& t : workers) t.join();
  std::lock_guard<std::mutex> lock(loop.mutex);
  while (!loop.connections.empty()) loop.Close(loop.connections.begin()->second.get());
  loop.parked.clear();
  return ok;
}

void HttpFront::Stop() {
  loop_->stopping = true;
  const uint64_t one = 1;
  (void)!::write(stopEvent_, &one, sizeof one);
}

}  // namespace web
