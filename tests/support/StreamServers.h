#pragma once
// Real stream servers for the tests of stream loggers, on loopback ports of their own: Debian's
// icecast2 with its own configuration in a temporary directory (as "nobody" when the tests run
// as root, which icecast2 refuses), ffmpeg as its source client (restarted whenever it ends, as
// a station's encoder is), ffmpeg writing a live HLS stream into a directory served by Python's
// http.server, and a socket that accepts connections and never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

extern char** environ;

namespace testsupport {

// A loopback TCP port free at the moment.
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Whether something accepts connections on the loopback port.
inline bool PortListens(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline bool HaveProgram(const std::string& name) {
  const std::string command = "command -v " + name + " > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// A program started in a process group of its own, output into a file; the group is ended
// with it (a shell loop and the ffmpeg it runs).
class GroupProcess {
 public:
  GroupProcess() = default;
  GroupProcess(const GroupProcess&) = delete;
  GroupProcess& operator=(const GroupProcess&) = delete;
  ~GroupProcess() { Stop(); }

  bool Start(std::vector<std::string> argv, const std::string& output) {
    Stop();
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int failed =
        posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) pid_ = -1;
    return pid_ > 0;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// icecast2 on a loopback port, with one mount fed by ffmpeg. The server sends no burst on
// connect unless asked (the audio then arrives as it is made).
class IcecastServer {
 public:
  static constexpr const char* kSourcePassword = "source-secret";
  explicit IcecastServer(int burstBytes = 0) : port_(FreeLoopbackPort()) {
    const std::string dir = dir_.Path();
    std::filesystem::create_directories(dir + "/log");
    // The server drops root for "nobody", who must reach its files.
    chmod(dir.c_str(), 0755);
    chmod((dir + "/log").c_str(), 0777);
    const bool root = geteuid() == 0;
    std::ofstream(dir + "/icecast.xml")
        << "<icecast>\n"
           "  <limits><clients>20</clients><sources>2</sources><burst-size>"
        << burstBytes
        << "</burst-size><source-timeout>10</source-timeout></limits>\n"
           "  <authentication><source-password>"
        << kSourcePassword
        << "</source-password><admin-user>admin</admin-user>"
           "<admin-password>admin-secret</admin-password></authentication>\n"
           "  <hostname>127.0.0.1</hostname><location>test</location><admin>test@localhost</admin>\n"
           "  <listen-socket><port>"
        << port_
        << "</port><bind-address>127.0.0.1</bind-address></listen-socket>\n"
           "  <fileserve>0</fileserve>\n"
           "  <paths><logdir>"
        << dir << "/log</logdir><webroot>/usr/share/icecast2/web</webroot>"
        << "<adminroot>/usr/share/icecast2/admin</adminroot></paths>\n"
           "  <logging><accesslog>-</accesslog><errorlog>-</errorlog><loglevel>2</loglevel>"
           "</logging>\n"
           "  <security><chroot>0</chroot>"
        << (root ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" : "")
        << "</security>\n"
           "</icecast>\n";
  }

  int Port() const { return port_; }
  std::string ListenUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live"; }
  std::string SourceUrl() const {
    return "icecast://source:" + std::string(kSourcePassword) + "@127.0.0.1:" +
           std::to_string(port_) + "/live";
  }
  std::string Log() const { return dir_.Path() + "/output.txt"; }

  // Starts the server and waits until it listens.
  bool Start() {
    if (!server_.Start({"icecast2", "-c", dir_.Path() + "/icecast.xml"}, Log())) return false;
    return WaitUntil([&] { return PortListens(port_); }, std::chrono::seconds(10));
  }
  void Stop() { server_.Stop(); }

  // ffmpeg as the source client, at real time, started again whenever it ends (the server went
  // away): `input` are ffmpeg's input arguments, `encode` its output codec arguments.
  bool StartSource(const std::string& input = "-f lavfi -i sine=frequency=1000:sample_rate=44100",
                   const std::string& encode = "-ac 2 -c:a libmp3lame -b:a 64k -f mp3") {
    const std::string loop = "while :; do ffmpeg -hide_banner -loglevel error -nostdin -re " +
                             input + " " + encode +
                             " -content_type audio/mpeg " + SourceUrl() +
                             "; sleep 0.2; done";
    return source_.Start({"sh", "-c", loop}, dir_.Path() + "/source.txt");
  }

  // The mount delivers audio to a listener: a kilobyte within two seconds.
  bool MountLive() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    size_t got = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request = "GET /live HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (got < 1024 && std::chrono::steady_clock::now() < deadline) {
          const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          if (std::string_view(buffer, static_cast<size_t>(n)).find(" 200 ") == std::string::npos ||
              got > 0) {
            got += static_cast<size_t>(n);
          } else {
            got += 1;  // the status line: audio follows
          }
        }
      }
    }
    close(fd);
    return got >= 1024;
  }

 private:
  TemporaryDirectory dir_;
  int port_;
  GroupProcess server_;
  GroupProcess source_;
};

// A live HLS stream: ffmpeg writes segments and the playlist into a directory at real time,
// Python's http.server serves it.
class HlsServer {
 public:
  HlsServer() : port_(FreeLoopbackPort()) {}
  bool Start(const std::string& input = "-f lavfi -i sine=frequency=700:sample_rate=48000") {
    const std::string dir = dir_.Path();
    if (!writer_.Start({"sh", "-c",
                        "cd '" + dir + "' && exec ffmpeg -hide_banner -loglevel error -nostdin "
                        "-re " + input + " -c:a aac -b:a 96k -f hls -hls_time 1 "
                        "-hls_list_size 6 -hls_flags delete_segments live.m3u8"},
                       dir + "/../hls-writer.txt")) {
      return false;
    }
    if (!server_.Start({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                        dir, std::to_string(port_)},
                       dir + "/../hls-server.txt")) {
      return false;
    }
    return WaitUntil([&] { return PortListens(port_) && std::filesystem::exists(dir + "/live.m3u8"); },
                     std::chrono::seconds(15));
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.m3u8"; }

 private:
  TemporaryDirectory dir_;
  int port_;
  GroupProcess writer_;
  GroupProcess server_;
};

// A server that takes connections (the kernel completes them) and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentServer() { close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
