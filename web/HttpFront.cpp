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

}  // namespace

// One client connection. While it waits for its request head it belongs to the loop thread;
// while a worker serves it (busy) only the worker touches it, and hands it back when done.
struct Connection {
  int fd = -1;
  std::string address;
  int port = 0;
  std::string buffer;          // read and not yet handed on: the head so far, or what follows it
  Clock::time_point since;     // accepted, or its last answer written
  int served = 0;
  bool busy = false;
  bool parked = false;         // a whole head waits for a worker its address may take
  bool lingering = false;      // refused: reading what the client still sends, then closing
  Clock::time_point lingerUntil;
  size_t drained = 0;
};

struct HttpFront::Loop {
  int epoll = -1;
  int returnedEvent = -1;  // workers hand connections back
  bool listening = true;   // the listener is in the epoll set (out of it while no file can be opened)
  size_t maxConnections = 0;
  std::unordered_map<int, std::unique_ptr<Connection>> connections;
  std::unordered_map<std::string, int> perAddress;
  std::unordered_map<std::string, int> busyPerAddress;
  std::unordered_map<std::string, std::deque<std::pair<Connection*, HeadCheck>>> parked;
  std::mutex mutex;
  std::vector<std::pair<Connection*, bool>> returned;  // and whether it stays open
  std::unique_ptr<httplib::TaskQueue> pool;
  std::atomic<bool> stopping{false};
};

HttpFront::HttpFront(FrontLimits limits, Serve serve, Refuse refuse)
    : limits_(limits), serve_(std::move(serve)), refuse_(std::move(refuse)),
      stopEvent_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), loop_(std::make_unique<Loop>()) {}

HttpFront::~HttpFront() {
  for (auto& [fd, c] : loop_->connections) close(fd);
  if (loop_->epoll >= 0) close(loop_->epoll);
  if (loop_->returnedEvent >= 0) close(loop_->returnedEvent);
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

bool HttpFront::Run() {
  Loop& loop = *loop_;
  loop.epoll = epoll_create1(EPOLL_CLOEXEC);
  loop.returnedEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop.epoll < 0 || loop.returnedEvent < 0 || listener_ < 0 || stopEvent_ < 0) return false;
  auto watch = [&](int fd, int op) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    return epoll_ctl(loop.epoll, op, fd, &e) == 0;
  };
  watch(listener_, EPOLL_CTL_ADD);
  watch(loop.returnedEvent, EPOLL_CTL_ADD);
  watch(stopEvent_, EPOLL_CTL_ADD);
  loop.pool = std::make_unique<httplib::ThreadPool>(static_cast<size_t>(std::max(1, limits_.threads)));

  auto closeConnection = [&](Connection* c) {
    const int fd = c->fd;
    if (--loop.perAddress[c->address] <= 0) loop.perAddress.erase(c->address);
    close(fd);
    loop.connections.erase(fd);
  };
  // An answer of the front's own, then the connection closes once the client has stopped
  // sending (or after a second), so that the client reads the answer rather than a reset.
  auto refuse = [&](Connection* c, int status, const std::string& message) {
    const std::string body = refuse_(c->address, status, message);
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) +
                               "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + body;
    (void)send(c->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);  // small: fits
    shutdown(c->fd, SHUT_WR);
    c->buffer.clear();
    c->buffer.shrink_to_fit();
    c->lingering = true;
    c->lingerUntil = Clock::now() + std::chrono::seconds(1);
  };

  auto dispatch = [&](Connection* c, HeadCheck check) {
    c->busy = true;
    c->parked = false;
    ++loop.busyPerAddress[c->address];
    ++c->served;
    const bool last = check.body || c->served >= limits_.requestsPerConnection;
    loop.pool->enqueue([this, c, check = std::move(check), last] {
      bool open = false;
      if (!loop_->stopping) {
        HeadStream stream(c->fd, check.forLibrary, c->address, c->port, stopEvent_, limits_.writeSeconds);
        bool clientClosed = false;
        open = serve_(stream, check.range, last, clientClosed) && !clientClosed && !last;
      }
      {
        std::lock_guard<std::mutex> lock(loop_->mutex);
        loop_->returned.emplace_back(c, open);
      }
      const uint64_t one = 1;
      (void)!::write(loop_->returnedEvent, &one, sizeof one);
    });
  };
  auto handOn = [&](Connection* c, HeadCheck check) {
    epoll_ctl(loop.epoll, EPOLL_CTL_DEL, c->fd, nullptr);
    c->buffer.erase(0, check.end);  // what follows the head (a pipelined request) waits
    if (loop.busyPerAddress[c->address] >= limits_.workersPerAddress) {
      c->parked = true;
      loop.parked[c->address].emplace_back(c, std::move(check));
      return;
    }
    dispatch(c, std::move(check));
  };

  auto examine = [&](Connection* c) {
    // Empty lines before a request line are skipped, as clients may send them after a body.
    size_t skip = 0;
    while (skip < c->buffer.size() && (c->buffer[skip] == '\r' || c->buffer[skip] == '\n')) ++skip;
    if (skip > 0) c->buffer.erase(0, skip);
    if (c->buffer.empty()) return;
    HeadCheck check = CheckHead(c->buffer, limits_);
    if (check.state == HeadCheck::kRefused) {
      refuse(c, check.status, check.message);
    } else if (check.state == HeadCheck::kComplete) {
      handOn(c, std::move(check));
    }
  };

  auto readable = [&](Connection* c) {
    char buf[16'384];
    for (;;) {
      const ssize_t n = recv(c->fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (c->lingering) {
          c->drained += static_cast<size_t>(n);
          if (c->drained > (1u << 20)) return closeConnection(c);
          continue;
        }
        c->buffer.append(buf, static_cast<size_t>(n));
        // Enough to decide on: a head that is whole or too large is answered now.
        if (c->buffer.size() > limits_.requestLineBytes + limits_.headerBytes ||
            std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) {
          break;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return closeConnection(c);  // the client closed or reset its end
    }
    if (!c->lingering) examine(c);
  };

  auto accept = [&] {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // No file for another connection: stop taking them until the next sweep.
          epoll_ctl(loop.epoll, EPOLL_CTL_DEL, listener_, nullptr);
          loop.listening = false;
        }
        return;
      }
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->address = AddressText(peer, &c->port);
      c->since = Clock::now();
      Connection* raw = c.get();
      loop.connections.emplace(fd, std::move(c));
      const int fromThere = ++loop.perAddress[raw->address];
      if (loop.connections.size() > loop.maxConnections) {
        refuse(raw, 503, "too many connections; try again shortly");
      } else if (fromThere > limits_.connectionsPerAddress) {
        refuse(raw, 503, "too many connections from this address");
      } else {
        int yes = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // answers go out at once
      }
      watch(fd, EPOLL_CTL_ADD);
    }
  };

  auto takeReturned = [&] {
    uint64_t count = 0;
    (void)!::read(loop.returnedEvent, &count, sizeof count);
    std::vector<std::pair<Connection*, bool>> back;
    {
      std::lock_guard<std::mutex> lock(loop.mutex);
      back.swap(loop.returned);
    }
    for (auto [c, open] : back) {
      c->busy = false;
      const std::string address = c->address;
      if (--loop.busyPerAddress[address] <= 0) loop.busyPerAddress.erase(address);
      const auto waiting = loop.parked.find(address);
      if (waiting != loop.parked.end() && !loop.stopping) {
        auto next = std::move(waiting->second.front());
        waiting->second.pop_front();
        if (waiting->second.empty()) loop.parked.erase(waiting);
        dispatch(next.first, std::move(next.second));
      }
      if (!open || loop.stopping) {
        closeConnection(c);
        continue;
      }
      c->since = Clock::now();
      watch(c->fd, EPOLL_CTL_ADD);
      if (!c->buffer.empty()) examine(c);
    }
  };

  // Every connection that waits too long: a head not whole by its deadline gets 408, a
  // kept-alive connection that stays silent is closed, a refused one stops lingering.
  auto sweep = [&] {
    const auto now = Clock::now();
    std::vector<Connection*> late;
    for (auto& [fd, c] : loop.connections) {
      if (c->busy || c->parked) continue;
      const auto waited = now - c->since;
      const bool idle = c->buffer.empty() && c->served > 0;
      if (c->lingering ? now >= c->lingerUntil
                       : waited > std::chrono::seconds(idle ? limits_.idleSeconds : limits_.headSeconds)) {
        late.push_back(c.get());
      }
    }
    for (Connection* c : late) {
      if (c->lingering || c->buffer.empty()) {
        closeConnection(c);
      } else {
        refuse(c, 408, "the request was not sent in time");
      }
    }
    if (!loop.listening && loop.connections.size() < loop.maxConnections) {
      loop.listening = watch(listener_, EPOLL_CTL_ADD);
    }
  };

  bool ok = true;
  auto lastSweep = Clock::now();
  std::vector<epoll_event> events(256);
  while (!loop.stopping) {
    const int n = epoll_wait(loop.epoll, events.data(), static_cast<int>(events.size()), 100);
    if (n < 0 && errno != EINTR) {
      ok = false;
      break;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      if (fd == stopEvent_) {
        loop.stopping = true;
      } else if (fd == listener_) {
        accept();
      } else if (fd == loop.returnedEvent) {
        takeReturned();
      } else {
        const auto it = loop.connections.find(fd);
        if (it != loop.connections.end() && !it->second->busy) readable(it->second.get());
      }
    }
    if (Clock::now() - lastSweep > std::chrono::milliseconds(100)) {
      sweep();
      lastSweep = Clock::now();
    }
  }

  // Stopping: no new connections, none waiting; the workers' writes fail at the stop event,
  // their connections come back and are closed.
  loop.stopping = true;
  close(listener_);
  listener_ = -1;
  loop.parked.clear();
  std::vector<Connection*> idle;
  for (auto& [fd, c] : loop.connections) {
    if (!c->busy) idle.push_back(c.get());
  }
  for (Connection* c : idle) closeConnection(c);
  loop.pool->shutdown();
  takeReturned();
  return ok;
}

void HttpFront::Stop() {
  loop_->stopping = true;
  const uint64_t one = 1;
  (void)!::write(stopEvent_, &one, sizeof one);
}

}  // namespace web
