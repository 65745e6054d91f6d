#include "platform/ServiceControl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Configuration.h"
#include "platform/Journal.h"
#include "platform/Process.h"
#include "platform/ProgramDirectory.h"

namespace platform::service {
namespace {

thread_local uint32_t lastError = NO_ERROR;

bool Fail(uint32_t error) {
  lastError = error;
  return false;
}

constexpr uint32_t kMagic = 0x56534331;  // "VSC1"
constexpr uint32_t kOpQuery = 1;
constexpr uint32_t kOpControl = 2;
constexpr size_t kNameBytes = 64;
// A status query is made while the viewer paints its "Recorder" lamp, so a service that does not
// answer at once counts as not running rather than holding the window up; a control may wait
// for the service to act on it.
constexpr int kQueryTimeoutMs = 500;
constexpr int kControlTimeoutMs = 5'000;
// The whole of a client's request must arrive within this time of its connection; a client
// that is slower is dropped, and no client holds up another or the stop signal.
constexpr int kRequestDeadlineMs = 200;
// Clients being served at once; when more connect, the one connected longest is dropped.
constexpr size_t kMaxClients = 64;
constexpr const char* kLockFileName = "Velcap2.lock";
constexpr const char* kSystemdRunDirectory = "/run/systemd/system";

struct Request {
  uint32_t magic = kMagic;
  uint32_t op = 0;
  uint32_t control = 0;
  char name[kNameBytes] = {};
};

struct Reply {
  uint32_t magic = kMagic;
  uint32_t error = NO_ERROR;
  SERVICE_STATUS status;
};

// ---- Unix socket addresses -----------------------------------------------------------------

// A socket address for a path. Paths longer than sun_path are reached through the directory's
// descriptor (/proc/self/fd/N/name), since the archive root may be up to 260 characters long.
class SocketAddress {
 public:
  explicit SocketAddress(const std::string& path) {
    std::string usable = path;
    if (usable.size() >= sizeof(addr_.sun_path)) {
      const size_t slash = path.rfind('/');
      const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
      dirFd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      usable = "/proc/self/fd/" + std::to_string(dirFd_) + "/" + path.substr(slash + 1);
    }
    addr_.sun_family = AF_UNIX;
    valid_ = usable.size() < sizeof(addr_.sun_path);
    if (valid_) std::memcpy(addr_.sun_path, usable.c_str(), usable.size() + 1);
  }
  ~SocketAddress() {
    if (dirFd_ >= 0) close(dirFd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool valid() const { return valid_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof(addr_); }

 private:
  sockaddr_un addr_{};
  int dirFd_ = -1;
  bool valid_ = false;
};

bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Writes exactly n bytes; false otherwise.
bool WriteAll(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// ---- systemd notify protocol ---------------------------------------------------------------

void Notify(const std::string& socketPath, std::string_view text) {
  if (socketPath.empty()) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), length);
  close(fd);
}

// ---- The dispatcher ------------------------------------------------------------------------

struct Dispatcher {
  std::mutex mutex;
  bool active = false;
  std::string name;
  HandlerFunction handler = nullptr;
  SERVICE_STATUS status;
  std::string notifySocket;
  bool readyDeferred = false;  // the service sends READY=1 itself once it is set up
  // While a control is in the handler: the last status it reported, which is the answer to
  // that control even when the service thread has moved on (a stop that has already ended).
  bool inHandler = false;
  std::thread::id handlerThread;
  bool handlerReported = false;
  SERVICE_STATUS handlerStatus;
};

Dispatcher& TheDispatcher() {
  static Dispatcher* dispatcher = new Dispatcher;
  return *dispatcher;
}

constexpr SERVICE_STATUS_HANDLE kStatusHandle = 1;

SERVICE_STATUS CurrentStatus() {
  Dispatcher& d = TheDispatcher();
  std::lock_guard lock(d.mutex);
  return d.status;
}

HandlerFunction CurrentHandler() {
  Dispatcher& d = TheDispatcher();
  std::lock_guard lock(d.mutex);
  return d.handler;
}

// The name this process serves under, as a request must name it.
std::string ServedName() {
  Dispatcher& d = TheDispatcher();
  std::lock_guard lock(d.mutex);
  return d.name;
}

bool MayStop(uid_t peer) { return peer == 0 || peer == geteuid(); }

Reply Answer(const Request& request, uid_t peer) {
  Reply reply;
  if (request.magic != kMagic || std::strncmp(request.name, ServedName().c_str(), kNameBytes) != 0) {
    reply.error = ERROR_SERVICE_DOES_NOT_EXIST;
    return reply;
  }
  if (request.op == kOpQuery) {
    reply.status = CurrentStatus();
    return reply;
  }
  if (request.op != kOpControl) {
    reply.error = ERROR_INVALID_PARAMETER;
    return reply;
  }
  const uint32_t control = request.control;
  const SERVICE_STATUS before = CurrentStatus();
  reply.status = before;
  const bool stopping = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN;
  if (stopping && !MayStop(peer)) {
    reply.error = ERROR_ACCESS_DENIED;
    return reply;
  }
  HandlerFunction handler = CurrentHandler();
  if (handler == nullptr || before.dwCurrentState != SERVICE_RUNNING) {
    reply.error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    return reply;
  }
  if ((control == SERVICE_CONTROL_STOP && !(before.dwControlsAccepted & SERVICE_ACCEPT_STOP)) ||
      (control == SERVICE_CONTROL_SHUTDOWN &&
       !(before.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN))) {
    reply.error = ERROR_INVALID_SERVICE_CONTROL;
    return reply;
  }
  Dispatcher& d = TheDispatcher();
  {
    std::lock_guard lock(d.mutex);
    d.inHandler = true;
    d.handlerReported = false;
    d.handlerThread = std::this_thread::get_id();
  }
  handler(control);
  {
    std::lock_guard lock(d.mutex);
    d.inHandler = false;
    reply.status = d.handlerReported ? d.handlerStatus : d.status;
  }
  return reply;
}

// One client of the endpoint: its request is gathered as it arrives, without ever waiting.
struct Client {
  int fd = -1;
  uid_t uid = 0;
  std::chrono::steady_clock::time_point deadline;
  Request request;
  size_t received = 0;
};

// The endpoint's clients, served from the dispatcher's poll loop.
class ClientSet {
 public:
  ~ClientSet() {
    for (Client& c : clients_) close(c.fd);
  }

  // Takes every connection waiting on the listening socket.
  void Accept(int listenFd) {
    for (;;) {
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      ucred cred{};
      socklen_t length = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        close(fd);
        continue;
      }
      if (clients_.size() >= kMaxClients) {
        close(clients_.front().fd);
        clients_.erase(clients_.begin());
      }
      Client client;
      client.fd = fd;
      client.uid = cred.uid;
      client.deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestDeadlineMs);
      clients_.push_back(client);
    }
  }

  // The poll entries of the clients, appended to `fds`.
  void AddPollEntries(std::vector<pollfd>& fds) const {
    for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
  }

  // Milliseconds until the nearest deadline; -1 without clients.
  int MillisecondsToNextDeadline() const {
    if (clients_.empty()) return -1;
    auto nearest = clients_.front().deadline;
    for (const Client& c : clients_) nearest = std::min(nearest, c.deadline);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          nearest - std::chrono::steady_clock::now())
                          .count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, kRequestDeadlineMs));
  }

  // Reads what the clients sent (`revents` in the order of AddPollEntries), answers the
  // complete requests and drops the clients that are done, gone or out of time.
  void Serve(const pollfd* revents) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Client> kept;
    kept.reserve(clients_.size());
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client& c = clients_[i];
      bool done = false;
      if (revents[i].revents != 0) {
        auto* bytes = reinterpret_cast<char*>(&c.request);
        const ssize_t got = recv(c.fd, bytes + c.received, sizeof c.request - c.received, 0);
        if (got > 0) {
          c.received += static_cast<size_t>(got);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          done = true;
        }
        if (c.received == sizeof c.request) {
          c.request.name[kNameBytes - 1] = '\0';
          const Reply reply = Answer(c.request, c.uid);
          // A reply this small fits the socket's buffer whole; a client that does not take it
          // is not waited for.
          [[maybe_unused]] ssize_t put =
              send(c.fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
          done = true;
        }
      }
      if (!done && now >= c.deadline) done = true;
      if (done) {
        close(c.fd);
      } else {
        kept.push_back(c);
      }
    }
    clients_ = std::move(kept);
  }

  size_t size() const { return clients_.size(); }

 private:
  std::vector<Client> clients_;
};

int Listen(const std::string& path) {
  // Non-blocking: the poll loop takes every waiting connection and never waits in accept.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  SocketAddress address(path);
  // A socket left by a recorder that was killed; the caller holds the instance lock, so no
  // live service owns it.
  unlink(path.c_str());
  if (!address.valid() || bind(fd, address.get(), address.size()) != 0 || listen(fd, SOMAXCONN) != 0) {
    close(fd);
    return -1;
  }
  // Every local user may ask for the status and send the user-defined controls.
  chmod(path.c_str(), 0666);
  return fd;
}

// ---- Client helpers ------------------------------------------------------------------------

bool IsRecorderService(const char* serviceName) { return RecorderLoggerOf(serviceName) != 0; }

bool HasRecorderProgram(const std::string& directory) {
  const std::string program = directory + "/" + kRecorderProgramName;
  return access(program.c_str(), X_OK) == 0;
}

// Whether a service that does not answer in this root is one that is stopped (rather than one
// that does not exist): its program lies in the root (a build tree or a copied directory, where
// programs and archive are one), or beside the asking program (an install: the programs in
// /usr/lib/velmora2, the archive in /var/lib/velmora2 or wherever the configuration puts it).
bool KnownWhenSilent(const std::string& root, const char* serviceName) {
  if (!IsRecorderService(serviceName)) return false;
  return HasRecorderProgram(root) || HasRecorderProgram(ProgramDirectory());
}

enum class Exchange { kAnswered, kNotRunning, kTimedOut };

// One request and its reply, all within timeoutMs: the connection (which waits while the
// service's backlog is full), the request and the reply.
Exchange Ask(const std::string& root, const char* serviceName, const Request& request,
             Reply* reply, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto left = [&] {
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  const std::string path = ServiceSocketPath(root, serviceName);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Exchange::kNotRunning;
  SocketAddress address(path);
  if (!address.valid()) {
    close(fd);
    return Exchange::kNotRunning;
  }
  for (;;) {
    if (connect(fd, address.get(), address.size()) == 0) break;
    if (errno == EINTR) continue;
    // A full backlog: the service is there but busy; it is asked again until the time is up.
    if (errno == EAGAIN && left() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left(), 10)));
      continue;
    }
    const int error = errno;
    close(fd);
    return error == EAGAIN ? Exchange::kTimedOut : Exchange::kNotRunning;
  }
  bool ok = WriteAll(fd, &request, sizeof request);
  auto* p = reinterpret_cast<char*>(reply);
  size_t wanted = sizeof *reply;
  while (ok && wanted > 0) {
    if (!WaitFor(fd, POLLIN, left())) {
      ok = false;
      break;
    }
    const ssize_t got = read(fd, p, wanted);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      ok = false;
      break;
    }
    p += got;
    wanted -= static_cast<size_t>(got);
  }
  ok = ok && reply->magic == kMagic;
  close(fd);
  return ok ? Exchange::kAnswered : Exchange::kTimedOut;
}

Request MakeRequest(uint32_t op, const char* serviceName, uint32_t control) {
  Request request;
  request.op = op;
  request.control = control;
  std::snprintf(request.name, sizeof request.name, "%s", serviceName ? serviceName : "");
  return request;
}

bool SystemdRuns() {
  const char* no = std::getenv(kNoSystemdVariable);
  if (no != nullptr && std::strcmp(no, "1") == 0) return false;
  struct stat st {};
  return stat(kSystemdRunDirectory, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

uint32_t GetLastError() { return lastError; }

std::string ServiceSocketPath(const std::string& root, const char* serviceName) {
  return root + "/" + (serviceName ? serviceName : "") + ".sock";
}

std::string RecorderServiceName(int logger) {
  return logger == 1 ? kRecorderServiceName
                     : std::string(kRecorderServiceName) + "@" + std::to_string(logger);
}

std::string RecorderUnitName(int logger, bool networkSource) {
  if (networkSource) return "velmora2-stream@" + std::to_string(logger) + ".service";
  return logger == 1 ? kRecorderUnitName : "velmora2@" + std::to_string(logger) + ".service";
}

int RecorderLoggerOf(const char* serviceName) {
  if (serviceName == nullptr) return 0;
  const std::string_view name = serviceName;
  const std::string_view base = kRecorderServiceName;
  if (name == base) return 1;
  // "Velmora2@N", N 2..8, one digit: no other spelling names the same logger.
  if (name.size() != base.size() + 2 || name.substr(0, base.size()) != base ||
      name[base.size()] != '@') {
    return 0;
  }
  const int logger = name.back() - '0';
  return logger >= 2 && logger <= kMaxLoggers ? logger : 0;
}

std::string RecorderLockPath(const std::string& root, int logger) {
  return logger == 1 ? root + "/" + kLockFileName
                     : root + "/" + kRecorderProgramName + "@" + std::to_string(logger) + ".lock";
}

// ---- Server side ---------------------------------------------------------------------------

bool StartServiceCtrlDispatcher(const std::string& root, const SERVICE_TABLE_ENTRY* table) {
  return StartServiceCtrlDispatcher(root, kRecorderServiceName, table);
}

bool StartServiceCtrlDispatcher(const std::string& root, const std::string& serviceName,
                                const SERVICE_TABLE_ENTRY* table) {
  if (!IsRecorderService(serviceName.c_str())) return Fail(ERROR_INVALID_PARAMETER);
  if (table == nullptr || table[0].serviceProc == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const char* flag = std::getenv(kServiceFlagVariable);
  const char* notify = std::getenv("NOTIFY_SOCKET");
  const bool detachedService = flag != nullptr && std::strcmp(flag, "1") == 0;
  const bool systemdService = notify != nullptr && *notify != '\0';
  if (!detachedService && !systemdService) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

  Dispatcher& d = TheDispatcher();
  {
    std::lock_guard lock(d.mutex);
    if (d.active) return Fail(ERROR_INVALID_PARAMETER);
    d.active = true;
    d.name = serviceName;
    d.handler = nullptr;
    d.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    d.notifySocket = systemdService ? notify : "";
    d.readyDeferred = false;
  }
  // Programs the service starts (the volume control) are not the service.
  unsetenv(kServiceFlagVariable);
  unsetenv("NOTIFY_SOCKET");
  StopSignals::Install();

  const std::string socketPath = ServiceSocketPath(root, serviceName.c_str());
  // Without its socket the service still records; it is then stopped by signal only.
  const int listenFd = Listen(socketPath);
  const int doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  std::thread serviceThread([proc = table[0].serviceProc, doneFd] {
    proc();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(doneFd, &one, sizeof one);
  });

  bool stopPending = false;  // a stop signal that came before the handler was registered
  ClientSet clients;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign({{doneFd, POLLIN, 0}, {StopSignals::NoteDescriptor(), POLLIN, 0}});
    if (listenFd >= 0) fds.push_back({listenFd, POLLIN, 0});
    const size_t firstClient = fds.size();
    clients.AddPollEntries(fds);
    int timeout = clients.MillisecondsToNextDeadline();
    if (stopPending && (timeout < 0 || timeout > 100)) timeout = 100;
    const int r = poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      while (StopSignals::TakeNote() != 0) stopPending = true;
    }
    if (stopPending) {
      if (HandlerFunction handler = CurrentHandler()) {
        stopPending = false;
        handler(SERVICE_CONTROL_STOP);
      }
    }
    if (r < 0) continue;
    clients.Serve(fds.data() + firstClient);
    if (listenFd >= 0 && (fds[2].revents & POLLIN)) clients.Accept(listenFd);
  }
  serviceThread.join();

  if (listenFd >= 0) {
    unlink(socketPath.c_str());
    close(listenFd);
  }
  close(doneFd);
  {
    std::lock_guard lock(d.mutex);
    d.active = false;
    d.handler = nullptr;
  }
  lastError = NO_ERROR;
  return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, HandlerFunction handler) {
  Dispatcher& d = TheDispatcher();
  std::lock_guard lock(d.mutex);
  if (!d.active || name == nullptr || handler == nullptr) {
    lastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  d.handler = handler;
  return kStatusHandle;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
  Dispatcher& d = TheDispatcher();
  std::string notifySocket;
  bool readyDeferred = false;
  uint32_t previous;
  {
    std::lock_guard lock(d.mutex);
    if (handle != kStatusHandle || !d.active) return Fail(ERROR_INVALID_PARAMETER);
    previous = d.status.dwCurrentState;
    d.status = status;
    // The handler runs on the dispatcher's thread; the service thread reports from its own.
    if (d.inHandler && std::this_thread::get_id() == d.handlerThread) {
      d.handlerReported = true;
      d.handlerStatus = status;
    }
    notifySocket = d.notifySocket;
    readyDeferred = d.readyDeferred;
  }
  if (status.dwCurrentState != previous) {
    if (status.dwCurrentState == SERVICE_RUNNING && !readyDeferred) {
      Notify(notifySocket, "READY=1");
    }
    if (status.dwCurrentState == SERVICE_STOP_PENDING) Notify(notifySocket, "STOPPING=1");
  }
  return true;
}

// ---- Instance lock -------------------------------------------------------------------------

namespace {

// The pid a lock file holds (0 when it holds none).
long PidIn(int fd) {
  char text[32] = {};
  return pread(fd, text, sizeof text - 1, 0) > 0 ? std::strtol(text, nullptr, 10) : 0;
}

void WritePid(int fd) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t put = pwrite(fd, text, static_cast<size_t>(n), 0);
  }
}

}  // namespace

InstanceLock::InstanceLock(const std::string& root, int logger)
    : path_(RecorderLockPath(root, logger)) {
  // The directory first: unlike the file, nobody can delete it from under the holder. Logger 1
  // holds the archive root, as it always has; another logger its own tree.
  std::string directory = root;
  if (logger != 1) {
    directory = root + "/logger" + std::to_string(logger);
    (void)mkdir(directory.c_str(), 0755);  // an existing tree is the usual case
  }
  dirFd_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ >= 0 && flock(dirFd_, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    close(dirFd_);
    dirFd_ = -1;
    if (held) {
      result_ = Result::kHeldByAnother;
      const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        holderPid_ = PidIn(fd);
        close(fd);
      }
      return;
    }
  }
  bool writable = true;
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    writable = false;
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd_ < 0) {
    result_ = Result::kUnavailable;
    return;
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    result_ = errno == EWOULDBLOCK ? Result::kHeldByAnother : Result::kUnavailable;
    holderPid_ = PidIn(fd_);
    close(fd_);
    fd_ = -1;
    return;
  }
  result_ = Result::kAcquired;
  if (writable) WritePid(fd_);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
  if (dirFd_ >= 0) close(dirFd_);
}

std::string InstanceLock::Recheck() {
  if (result_ != Result::kAcquired || fd_ < 0) return {};
  struct stat held {}, named {};
  if (fstat(fd_, &held) != 0) return {};
  const bool present = stat(path_.c_str(), &named) == 0;
  if (present && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return {};
  const std::string what = present ? "was replaced by another file" : "was deleted";
  const std::string guard = dirFd_ >= 0 ? "the lock on the archive directory kept other recorders off"
                                        : "nothing kept other recorders off meanwhile";
  const int fresh = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fresh < 0) {
    return "the lock file " + path_ + " " + what + " and cannot be made again (" +
           std::strerror(errno) + "); " + guard;
  }
  if (flock(fresh, LOCK_EX | LOCK_NB) != 0) {
    const long other = PidIn(fresh);
    close(fresh);
    return "the lock file " + path_ + " " + what + ", and the new one is locked by process " +
           std::to_string(other) + ": another recorder may be writing this archive";
  }
  close(fd_);
  fd_ = fresh;
  WritePid(fd_);
  return "the lock file " + path_ + " " + what + " while recording; made and locked again (" +
         guard + ")";
}

// ---- Client side ---------------------------------------------------------------------------

bool QueryServiceStatus(const std::string& root, const char* serviceName,
                        SERVICE_STATUS* status) {
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!IsRecorderService(serviceName)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  // The socket in the archive is what says whether the service runs there, wherever its
  // program lies.
  Reply reply;
  switch (Ask(root, serviceName, MakeRequest(kOpQuery, serviceName, 0), &reply, kQueryTimeoutMs)) {
    case Exchange::kNotRunning:
      if (!KnownWhenSilent(root, serviceName)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
      *status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
      lastError = NO_ERROR;
      return true;
    case Exchange::kTimedOut:
      return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    case Exchange::kAnswered:
      break;
  }
  if (reply.error != NO_ERROR) return Fail(reply.error);
  *status = reply.status;
  lastError = NO_ERROR;
  return true;
}

bool ControlService(const std::string& root, const char* serviceName, uint32_t control,
                    SERVICE_STATUS* status) {
  if (!IsRecorderService(serviceName)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  Reply reply;
  switch (Ask(root, serviceName, MakeRequest(kOpControl, serviceName, control), &reply,
              kControlTimeoutMs)) {
    case Exchange::kNotRunning:
      return Fail(KnownWhenSilent(root, serviceName) ? ERROR_SERVICE_NOT_ACTIVE
                                                     : ERROR_SERVICE_DOES_NOT_EXIST);
    case Exchange::kTimedOut:
      return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    case Exchange::kAnswered:
      break;
  }
  if (status) *status = reply.status;
  if (reply.error != NO_ERROR) return Fail(reply.error);
  lastError = NO_ERROR;
  return true;
}

bool StartService(const std::string& root, const char* serviceName) {
  return StartService(root, root, serviceName, {}, true);
}

bool StartService(const std::string& programDirectory, const std::string& root,
                  const char* serviceName, const std::vector<std::string>& arguments,
                  bool viaSystemd, const std::string& unitName) {
  if (!IsRecorderService(serviceName) || !HasRecorderProgram(programDirectory)) {
    return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  }
  const std::string unit =
      unitName.empty() ? RecorderUnitName(RecorderLoggerOf(serviceName)) : unitName;
  if (viaSystemd && SystemdRuns() && RunAndWait({"systemctl", "cat", unit}) == 0) {
    // systemd knows the unit: it starts the service as its own user, and a running one is
    // left alone. --no-block: the request is made, the start is not waited for.
    const int status = RunAndWait({"systemctl", "start", "--no-block", unit});
    if (status == 0) {
      lastError = NO_ERROR;
      return true;
    }
    return Fail(status == 4 ? ERROR_ACCESS_DENIED : ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  SERVICE_STATUS current;
  if (QueryServiceStatus(root, serviceName, &current) &&
      current.dwCurrentState != SERVICE_STOPPED) {
    return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  SpawnOptions options;
  options.newSession = true;
  options.nullStdio = true;
  options.environment = {std::string(kServiceFlagVariable) + "=1", "NOTIFY_SOCKET="};
  std::vector<std::string> argv = {programDirectory + "/" + kRecorderProgramName};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (!SpawnDetached(argv, options)) {
    return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  lastError = NO_ERROR;
  return true;
}

}  // namespace platform::service

// ---- Status and watchdog for systemd -----------------------------------------------------------

namespace platform {
namespace {

// The dispatcher takes NOTIFY_SOCKET out of the environment (programs the service starts are not
// the service); before it runs, the variable itself still names the socket.
std::string NotifySocket() {
  service::Dispatcher& d = service::TheDispatcher();
  {
    std::lock_guard lock(d.mutex);
    if (d.active) return d.notifySocket;
  }
  const char* notify = std::getenv("NOTIFY_SOCKET");
  return notify != nullptr ? notify : "";
}

}  // namespace

void service::DeferReadyNotification() {
  service::Dispatcher& d = service::TheDispatcher();
  std::lock_guard lock(d.mutex);
  d.readyDeferred = true;
}

void NotifyStatus(std::string_view text) {
  const std::string socket = NotifySocket();
  if (socket.empty()) return;
  std::string message = "STATUS=";
  for (char c : text) message += c == '\n' ? ' ' : c;  // one line: STATUS= ends at a line break
  service::Notify(socket, message);
}

void NotifyReady() {
  const std::string socket = NotifySocket();
  if (!socket.empty()) service::Notify(socket, "READY=1");
}

void NotifyWatchdog() {
  const std::string socket = NotifySocket();
  if (!socket.empty()) service::Notify(socket, "WATCHDOG=1");
}

}  // namespace platform
