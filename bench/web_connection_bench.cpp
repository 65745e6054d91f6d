// velmora2-web's connections under hostile and bursty clients, on loopback.
//
//   1. Bursts of 256 new connections at once (from 16 loopback addresses), each asking for
//      /api/status: the answer time's median, 99th percentile and maximum, and how many waited a
//      second or more (a SYN lost from a full listen queue is sent again after 1 s). Reference:
//      the same request on one kept-alive connection.
//   2. Slowloris: 144 connections (64 from one address, 4 from each of 20 more) trickling a
//      request head a byte a second; a legitimate client asks for /api/status on a new
//      connection 20 times: its answer time. Reference: the same before the attack.
//   3. A header flood: 8 clients each sending 200 MB of header lines; the server's resident
//      memory before, at its peak and after.
//   4. SIGTERM: the time to exit with slow clients, a kept-alive connection and a download
//      nobody reads. Reference: the time to exit idle.
//
//   bench_web_connection_bench [PROGRAM [PARTS]]   (PROGRAM: the velmora2-web of this build by
//                                                  default, or an older build's to compare;
//                                                  PARTS: which of 1-4 to run, "1234" by default)
// Goals: no burst answer waits for a SYN retransmission; the legitimate client is served in
// milliseconds during the attack; memory flat under the flood; SIGTERM within 2 s.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/web/RawHttp.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using webtest::GetRequest;
using webtest::RawConnection;

constexpr int kFixtureMinutes = 10;
constexpr int64_t kFixtureStart = 1'393'668'000;  // 2014-03-01 10:00 UTC

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The program running over the fixture, its journal read and dropped.
class Server {
 public:
  Server(const std::string& program, const std::string& root) {
    int err[2];
    bench::Must(pipe2(err, O_CLOEXEC) == 0, "pipe");
    std::vector<std::string> args = {program, "--archive", root, "--listen", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"TZ=UTC0"};
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("JOURNAL_STREAM=", 0) != 0) env.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    bench::Must(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0,
                "starting the server");
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    std::string journal;
    while (port_ == 0) {
      char buf[512];
      const ssize_t n = read(err[0], buf, sizeof buf);
      bench::Must(n > 0, "the server's start");
      journal.append(buf, static_cast<size_t>(n));
      const size_t at = journal.find("http://127.0.0.1:");
      if (at != std::string::npos && journal.find('/', at + 17) != std::string::npos) {
        port_ = std::stoi(journal.substr(at + 17));
      }
    }
    drain_ = std::thread([fd = err[0]] {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    });
  }
  ~Server() {
    if (pid_ > 0) Terminate(60);
    drain_.join();
  }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // SIGTERM; the seconds until it exited (killed after `limit` s: then -1).
  double Terminate(double limit) {
    const auto start = Clock::now();
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (bench::SecondsSince(start) > limit) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return bench::SecondsSince(start);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::thread drain_;
};

// Milliseconds for one /api/status on a new connection from `source` (-1: no answer in 20 s).
double StatusOnNewConnection(int port, const char* source) {
  const auto start = Clock::now();
  RawConnection c(port, source);
  if (!c.ok() || !c.Send(GetRequest("/api/status", "Connection: close\r\n"))) return -1;
  const RawConnection::Answer a = c.Read(20'000);
  return a.complete && a.status == 200 ? Ms(Clock::now() - start) : -1;
}

// Connections trickling a request head, a byte every second, until destroyed.
class Slowloris {
 public:
  Slowloris(int port) {
    auto open = [&](const std::string& source, int n) {
      for (int i = 0; i < n; ++i) conns_.push_back(std::make_unique<RawConnection>(port, source.c_str()));
    };
    open("127.0.0.2", 64);
    for (int i = 1; i <= 20; ++i) open("127.0.1." + std::to_string(i), 4);
    thread_ = std::thread([this] {
      const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      for (size_t at = 0; !stop_; ++at) {
        for (auto& c : conns_) (void)c->Send(std::string(1, at < head.size() ? head[at] : 'z'));
        for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~Slowloris() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<std::unique_ptr<RawConnection>> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Bursts(const std::string& program, const std::string& root) {
  Server server(program, root);
  std::vector<double> reference;
  {
    RawConnection c(server.Port());
    for (int i = 0; i < 300; ++i) {
      const auto start = Clock::now();
      if (!c.Send(GetRequest("/api/status")) || c.Read().status != 200) break;
      reference.push_back(Ms(Clock::now() - start));
    }
  }
  constexpr int kBursts = 10, kPerBurst = 256;
  std::vector<double> times;
  int failed = 0;
  for (int b = 0; b < kBursts; ++b) {
    std::vector<double> got(kPerBurst);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kPerBurst; ++i) {
      clients.emplace_back([&, i] {
        const std::string source = "127.0.2." + std::to_string(i % 16 + 1);
        ++ready;
        while (!go) std::this_thread::yield();
        got[static_cast<size_t>(i)] = StatusOnNewConnection(server.Port(), source.c_str());
      });
    }
    while (ready < kPerBurst) std::this_thread::yield();
    go = true;
    for (auto& t : clients) t.join();
    for (double t : got) {
      if (t < 0) {
        ++failed;
      } else {
        times.push_back(t);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const long slow = std::count_if(times.begin(), times.end(), [](double t) { return t >= 900; });
  std::printf("1. bursts of %d new connections (%d bursts): median %.1f ms, p99 %.1f ms, max %.1f ms;"
              " %ld waited 0.9 s or more, %d unanswered\n",
              kPerBurst, kBursts, Percentile(times, 0.5), Percentile(times, 0.99),
              Percentile(times, 1.0), slow, failed);
  std::printf("   reference, one kept-alive connection: median %.2f ms, p99 %.2f ms; p99 ratio %.0f x\n",
              Percentile(reference, 0.5), Percentile(reference, 0.99),
              Percentile(times, 0.99) / std::max(0.001, Percentile(reference, 0.99)));
}

void Slow(const std::string& program, const std::string& root) {
  Server server(program, root);
  auto legitimate = [&] {
    std::vector<double> t;
    int lost = 0;
    for (int i = 0; i < 20; ++i) {
      const double ms = StatusOnNewConnection(server.Port(), "127.0.0.1");
      if (ms < 0) {
        ++lost;
      } else {
        t.push_back(ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::make_pair(t, lost);
  };
  const auto [before, lostBefore] = legitimate();
  Slowloris attack(server.Port());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto [during, lostDuring] = legitimate();
  std::printf("2. slowloris (144 connections, a byte a second): a legitimate client's answer median %.2f ms,"
              " max %.2f ms, %d of 20 unanswered in 20 s\n",
              Percentile(during, 0.5), Percentile(during, 1.0), lostDuring);
  std::printf("   reference, before the attack: median %.2f ms, max %.2f ms (%d unanswered)\n",
              Percentile(before, 0.5), Percentile(before, 1.0), lostBefore);
}

void Flood(const std::string& program, const std::string& root) {
  Server server(program, root);
  (void)StatusOnNewConnection(server.Port(), "127.0.0.1");
  const long before = bench::StatusKb("VmRSS", server.Pid());
  const auto start = Clock::now();
  std::atomic<long long> sent{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      RawConnection c(server.Port());
      std::string chunk;
      while (chunk.size() < 256 * 1024) chunk += "X-Flood: " + std::string(60, 'f') + "\r\n";
      if (!c.Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")) return;
      for (size_t n = 0; n < 200u << 20; n += chunk.size()) {
        if (!c.Send(chunk)) break;
        sent += static_cast<long long>(chunk.size());
      }
    });
  }
  for (auto& t : clients) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long peak = bench::StatusKb("VmHWM", server.Pid());
  const long after = bench::StatusKb("VmRSS", server.Pid());
  const bool serves = StatusOnNewConnection(server.Port(), "127.0.0.1") >= 0;
  std::printf("3. header flood (8 clients x 200 MB, %.0f MB taken by the server in %.1f s): resident %ld MB"
              " before, peak %ld MB, %ld MB after (%.2f x); serves afterwards: %s\n",
              static_cast<double>(sent) / 1e6, bench::SecondsSince(start), before / 1024, peak / 1024,
              after / 1024, static_cast<double>(after) / static_cast<double>(std::max(1L, before)),
              serves ? "yes" : "no");
}

void Sigterm(const std::string& program, const std::string& root) {
  double idle;
  {
    Server server(program, root);
    (void)StatusOnNewConnection(server.Port(), "127.0.0.1");
    idle = server.Terminate(60);
  }
  Server server(program, root);
  Slowloris attack(server.Port());
  RawConnection keptAlive(server.Port());
  (void)keptAlive.Send(GetRequest("/api/status"));
  (void)keptAlive.Read();
  RawConnection stalled(server.Port(), "127.0.0.5");
  (void)stalled.Send(GetRequest("/api/export?from=2014-03-01T10:00:00Z&to=2014-03-01T10:08:00Z&format=wav"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double busy = server.Terminate(60);
  std::printf("4. SIGTERM with slow clients, a kept-alive connection and an unread download: %s\n",
              busy < 0 ? "not stopped in 60 s (killed)" : (std::to_string(busy) + " s").c_str());
  std::printf("   reference, idle: %.3f s\n", idle);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : std::string(VELMORA_ROOT_DIR) + "/velmora2-web";
  const std::string dir = bench::MakeTemporaryDirectory("velmora-web-conn-");
  bench::Must(!dir.empty(), "a temporary directory");
  const std::string root = dir + "/archive";
  fs::create_directories(root);
  const std::string build = fs::path(VELMORA_ROOT_DIR).parent_path().string();
  bench::Must(bench::RunTool({build + "/tests/make_web_fixture", root, std::to_string(kFixtureStart),
                              std::to_string(kFixtureMinutes)})
                      .wall >= 0,
              "make_web_fixture (build the tests first)");
  std::printf("web_connection_bench: %s\n", program.c_str());
  std::fflush(stdout);
  const std::string parts = argc > 2 ? argv[2] : "1234";
  const struct {
    char part;
    void (*run)(const std::string&, const std::string&);
  } kParts[] = {{'1', Bursts}, {'2', Slow}, {'3', Flood}, {'4', Sigterm}};
  for (const auto& p : kParts) {
    if (parts.find(p.part) == std::string::npos) continue;
    p.run(program, root);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
