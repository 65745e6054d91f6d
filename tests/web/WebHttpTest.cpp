// velmora2-web's HTTP layer against clients that are wrong or hostile, on bare sockets: range
// answers byte for byte against the whole clip, bounded request heads, slow clients that must
// not lock anyone out, duplicated framing headers, and a stop that waits for no client.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/support/ScopedTimeZone.h"
#include "tests/web/RawHttp.h"
#include "tests/web/WebFixture.h"

namespace webtest {
namespace {

using testsupport::MinuteStamp;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Resident memory of a process in kB.
long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Minutes 0..3 recorded one after the other; minute 4 is the live one.
class WebHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zone_ = new testsupport::ScopedTimeZone("UTC0");
    dir_ = new testsupport::TemporaryDirectory();
    std::vector<FixtureMinute> minutes;
    for (int m = 0; m < 5; ++m) minutes.push_back({m, MinuteStamp(m)});
    WriteArchive(dir_->Path(), minutes, 4);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete zone_;
  }
  void SetUp() override {
    ASSERT_TRUE(server.Start({"--archive", dir_->Path(), "--listen", "127.0.0.1:0"}, {"TZ=UTC0"}))
        << server.Journal();
  }
  static std::string Window(double fromSeconds, double toSeconds) {
    return "from=" + Iso(MinuteStamp(0) + static_cast<FILETIME>(fromSeconds * kSecond)) +
           "&to=" + Iso(MinuteStamp(0) + static_cast<FILETIME>(toSeconds * kSecond));
  }
  // A whole answer on a fresh connection.
  RawConnection::Answer Fetch(const std::string& path, const std::string& headers = "") {
    RawConnection c(server.Port());
    EXPECT_TRUE(c.Send(GetRequest(path, headers)));
    return c.Read();
  }

  static testsupport::ScopedTimeZone* zone_;
  static testsupport::TemporaryDirectory* dir_;
  WebProcess server;
};
testsupport::ScopedTimeZone* WebHttpTest::zone_ = nullptr;
testsupport::TemporaryDirectory* WebHttpTest::dir_ = nullptr;

// The parts of a multipart/byteranges body: each part's Content-Range and its bytes.
std::vector<std::pair<std::string, std::string>> ByteRangeParts(const std::string& body,
                                                                const std::string& contentType) {
  std::vector<std::pair<std::string, std::string>> parts;
  const size_t b = contentType.find("boundary=");
  if (b == std::string::npos) return parts;
  const std::string delimiter = "--" + contentType.substr(b + 9);
  size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) break;  // the closing delimiter
    const size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) break;
    const std::string head = body.substr(at, headEnd - at);
    const size_t cr = head.find("Content-Range: ");
    const std::string range = cr == std::string::npos ? "" : head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
    // The part's length from its Content-Range, so that part bytes that look like a delimiter
    // cannot confuse the split.
    const size_t dash = range.find('-'), slash = range.find('/');
    if (range.rfind("bytes ", 0) != 0 || dash == std::string::npos || slash == std::string::npos) break;
    const size_t first = std::stoull(range.substr(6, dash - 6));
    const size_t last = std::stoull(range.substr(dash + 1, slash - dash - 1));
    const size_t dataAt = headEnd + 4;
    parts.emplace_back(range, body.substr(dataAt, last - first + 1));
    at = body.find(delimiter, dataAt + (last - first + 1));
  }
  return parts;
}

TEST_F(WebHttpTest, EveryRangeAnswerSendsExactlyWhatItAnnounces) {
  // 20.5 s across the minute mark at 1:00 (where the timecall speaks).
  const std::string window = Window(50, 70.5);
  const std::vector<std::string> clips = {
      "/api/audio?" + window + "&format=wav",
      "/api/export?" + window + "&format=wav",
      "/api/export?" + window + "&format=wav&timecall=1",
  };
  for (const std::string& path : clips) {
    SCOPED_TRACE(path);
    const RawConnection::Answer whole = Fetch(path);
    ASSERT_TRUE(whole.complete);
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_EQ(whole.Header("accept-ranges"), "bytes");
    const std::string& all = whole.body;
    const size_t n = all.size();
    ASSERT_GT(n, 100'000u);
    struct Case {
      std::string range;
      int status;
      std::vector<std::pair<size_t, size_t>> parts;  // [first, last] of each part sent
    };
    const std::string N = std::to_string(n);
    const Case cases[] = {
        {"bytes=0-99", 206, {{0, 99}}},
        {"bytes=0-", 206, {{0, n - 1}}},
        {"bytes=43-44", 206, {{43, 44}}},                       // the header's end, the first byte of audio
        {"bytes=100001-300000", 206, {{100'001, 300'000}}},     // the middle, from an odd byte
        {"bytes=-1000", 206, {{n - 1000, n - 1}}},              // the last 1000 bytes
        {"bytes=-" + std::to_string(n + 10), 206, {{0, n - 1}}},  // a suffix longer than the clip
        {"bytes=" + std::to_string(n - 10) + "-" + std::to_string(n + 1000), 206, {{n - 10, n - 1}}},
        {"bytes=" + N + "-", 416, {}},                         // past the end
        {"bytes=" + std::to_string(n + 1000) + "-" + std::to_string(n + 2000), 416, {}},
        {"bytes=-0", 416, {}},
        {"bytes=0-9,5000-5999,-10", 206, {{0, 9}, {5000, 5999}, {n - 10, n - 1}}},
        {"bytes=0-9," + N + "-", 206, {{0, 9}}},               // the unsatisfiable one is left out
        {"bytes=5-2", 200, {}},                                // invalid: the whole clip
        {"bytes=x-y", 200, {}},
        {"lines=0-9", 200, {}},
    };
    // All on one connection: a range answer that sends more or less than it says breaks the
    // answers after it.
    RawConnection c(server.Port());
    for (const Case& k : cases) {
      SCOPED_TRACE(k.range);
      ASSERT_TRUE(c.Send(GetRequest(path, "Range: " + k.range + "\r\n")));
      const RawConnection::Answer a = c.Read();
      ASSERT_TRUE(a.complete) << "the answer ended before its Content-Length";
      ASSERT_EQ(a.status, k.status) << a.body.substr(0, 200);
      if (k.status == 200) {
        EXPECT_TRUE(a.body == all) << "the whole clip differs";
      } else if (k.status == 416) {
        EXPECT_EQ(a.Header("content-range"), "bytes */" + N);
      } else if (k.parts.size() == 1) {
        const auto [first, last] = k.parts[0];
        EXPECT_EQ(a.Header("content-range"),
                  "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + N);
        EXPECT_TRUE(a.body == all.substr(first, last - first + 1)) << "the range differs from the whole";
      } else {
        const auto parts = ByteRangeParts(a.body, a.Header("content-type"));
        ASSERT_EQ(parts.size(), k.parts.size()) << a.Header("content-type");
        for (size_t i = 0; i < parts.size(); ++i) {
          const auto [first, last] = k.parts[i];
          EXPECT_EQ(parts[i].first, "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + N);
          EXPECT_TRUE(parts[i].second == all.substr(first, last - first + 1)) << "part " << i << " differs";
        }
      }
    }
    // The connection holds nothing more and still serves.
    EXPECT_TRUE(c.Quiet(300)) << "bytes beyond the last answer";
    ASSERT_TRUE(c.Send(GetRequest("/api/status")));
    EXPECT_EQ(c.Read().status, 200);
  }
}

TEST_F(WebHttpTest, EncodedClipsOfUnknownLengthIgnoreRanges) {
  // FLAC, MP3 and Opus are encoded as they go out: their length is not known, a range cannot be
  // honoured exactly, so the whole clip comes (200, no Accept-Ranges).
  for (const char* format : {"flac", "mp3", "opus"}) {
    httplib::Client c("127.0.0.1", server.Port());
    auto whole = c.Get(("/api/export?" + Window(50, 55) + "&format=" + format).c_str());
    auto ranged = c.Get(("/api/export?" + Window(50, 55) + "&format=" + format).c_str(),
                        {{"Range", "bytes=100-199"}});
    ASSERT_TRUE(whole && ranged) << format;
    EXPECT_EQ(ranged->status, 200) << format;
    EXPECT_EQ(ranged->get_header_value("Accept-Ranges"), "") << format;
    EXPECT_GT(ranged->body.size(), 1'000u) << format;
    if (std::string(format) == "flac") {
      EXPECT_EQ(ranged->body, whole->body);
    }
  }
}

TEST_F(WebHttpTest, RequestHeadsAreBoundedBeforeAnythingElse) {
  const std::string line = "X-Filler: " + std::string(100, 'a') + "\r\n";
  auto lines = [&](int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += line;
    return s;
  };
  struct Case {
    const char* what;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"99 more lines (100 with Host)", lines(99), 200},
      {"101 lines", lines(100), 431},
      {"17 KB in 20 lines", [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "X-Big-" + std::to_string(i) + ": " + std::string(870, 'b') + "\r\n";
         return s;
       }(), 431},
      {"one line of 9 KB", "X-Long: " + std::string(9'000, 'c') + "\r\n", 431},
      {"two Content-Length", "Content-Length: 0\r\nContent-Length: 0\r\n", 400},
      {"two Content-Length that differ", "Content-Length: 0\r\nContent-Length: 12\r\n", 400},
  };
  for (const Case& k : cases) {
    const RawConnection::Answer a = Fetch("/api/status", k.headers);
    EXPECT_EQ(a.status, k.status) << k.what << ": " << a.body;
  }

  // With a login required, an oversized head is refused as such, not asked for credentials.
  testsupport::TemporaryDirectory secrets;
  const std::string token = secrets.Path() + "/token";
  std::ofstream(token) << "k7Jq2vX9pL4m+N8rT/1wZ5yB3c=";
  ASSERT_EQ(chmod(token.c_str(), 0600), 0);
  WebProcess guarded;
  ASSERT_TRUE(guarded.Start({"--config", WriteConfig(secrets.Path(), "web_token = " + token + "\n"),
                             "--archive", dir_->Path(), "--listen", "127.0.0.1:0"}))
      << guarded.Journal();
  RawConnection c(guarded.Port());
  ASSERT_TRUE(c.Send(GetRequest("/api/status", lines(200))));
  EXPECT_EQ(c.Read().status, 431);
}

TEST_F(WebHttpTest, AHeaderFloodCostsNoMemory) {
  // Eight clients each try to send 40 MB of header lines; the server reads a bounded head of
  // each, answers 431 and closes.
  const long before = ResidentKb(server.Pid());
  ASSERT_GT(before, 0);
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      RawConnection c(server.Port());
      std::string chunk;
      while (chunk.size() < 64 * 1024) chunk += "X-Flood: " + std::string(60, 'f') + "\r\n";
      if (!c.Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")) return;
      for (size_t sent = 0; sent < 40u << 20; sent += chunk.size()) {
        if (!c.Send(chunk)) break;
      }
      // Whatever could be sent, the answer (if it is still there to read) is 431.
      const RawConnection::Answer a = c.Read(5'000);
      if (a.status == 431 || !a.complete) refused.fetch_add(1);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused.load(), 8);
  const long after = ResidentKb(server.Pid());
  EXPECT_LT(after - before, 32 * 1024) << "resident " << before << " kB before the flood, " << after
                                       << " kB after";
  EXPECT_EQ(Fetch("/api/status").status, 200);
}

// Connections from `source` that send a request head a byte at a time, one byte every interval,
// until stopped.
class Trickle {
 public:
  Trickle(int port, const char* source, int connections, std::chrono::milliseconds interval) {
    for (int i = 0; i < connections; ++i) conns_.push_back(std::make_unique<RawConnection>(port, source));
    thread_ = std::thread([this, interval] {
      const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      for (size_t at = 0; !stop_; ++at) {
        for (auto& c : conns_) {
          if (c->ok()) (void)c->Send(std::string(1, at < head.size() ? head[at] : 'z'));
        }
        for (auto t = interval; t.count() > 0 && !stop_; t -= std::chrono::milliseconds(50)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    });
  }
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }
  // How many of the connections the server has closed (EOF or an answer then EOF).
  int Closed() {
    int n = 0;
    for (auto& c : conns_) {
      bool eof = false;
      for (int i = 0; i < 4 && !eof; ++i) {
        if (c->ReadSome(0, &eof).empty() && !eof) break;
      }
      n += eof;
    }
    return n;
  }

 private:
  std::vector<std::unique_ptr<RawConnection>> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(WebHttpTest, SlowClientsLockNobodyOut) {
  // More slow connections than the server has threads, from one address (127.0.0.2) and from
  // many (127.0.1.x), a byte every half second.
  Trickle one(server.Port(), "127.0.0.2", 40, std::chrono::milliseconds(500));
  std::vector<std::unique_ptr<Trickle>> many;
  for (int i = 1; i <= 10; ++i) {
    const std::string source = "127.0.1." + std::to_string(i);
    many.push_back(std::make_unique<Trickle>(server.Port(), source.c_str(), 4, std::chrono::milliseconds(500)));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    RawConnection c(server.Port());
    ASSERT_TRUE(c.Send(GetRequest("/api/status")));
    const RawConnection::Answer a = c.Read(5'000);
    EXPECT_EQ(a.status, 200) << "a client was not served while slow clients held connections";
    EXPECT_LT(SecondsSince(start), 3.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // A whole request head within 10 s, however steadily it trickles.
  std::this_thread::sleep_for(std::chrono::seconds(11));
  EXPECT_EQ(one.Closed(), 40) << "slow request heads were not cut off at their deadline";
}

TEST_F(WebHttpTest, ConnectionsFromOneAddressAreBounded) {
  // Idle connections from one address beyond its share are refused at once; other addresses are
  // still served.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(server.Port(), "127.0.0.3"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int closed = 0;
  for (auto& c : idle) {
    bool eof = false;
    std::string got = c->ReadSome(0, &eof);
    while (!got.empty()) got = c->ReadSome(50, &eof);
    closed += eof;
  }
  EXPECT_GE(closed, 300 - 256) << "no bound on connections from one address";
  EXPECT_LE(closed, 300 - 200) << "connections refused below the bound";
  EXPECT_EQ(Fetch("/api/status").status, 200);
  idle.clear();
}

TEST_F(WebHttpTest, SlowReadersOfOneAddressLeaveWorkersForOthers) {
  // As many long answers as the server has threads, asked for from one address and never read.
  std::vector<std::unique_ptr<RawConnection>> readers;
  const int small = 4096;
  for (int i = 0; i < 32; ++i) {
    readers.push_back(std::make_unique<RawConnection>(server.Port(), "127.0.0.6"));
    setsockopt(readers.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(readers.back()->Send(GetRequest("/api/audio?" + Window(0, 230) + "&format=wav")));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto start = Clock::now();
  RawConnection c(server.Port());
  ASSERT_TRUE(c.Send(GetRequest("/api/status")));
  EXPECT_EQ(c.Read(10'000).status, 200) << "one address's unread answers took every worker";
  EXPECT_LT(SecondsSince(start), 3.0);
}

TEST_F(WebHttpTest, StopsAtOnceWhateverTheClientsDo) {
  // Slow request heads, an idle kept-alive connection and a long download nobody reads.
  Trickle slow(server.Port(), "127.0.0.4", 40, std::chrono::milliseconds(500));
  RawConnection keptAlive(server.Port());
  ASSERT_TRUE(keptAlive.Send(GetRequest("/api/status")));
  ASSERT_EQ(keptAlive.Read().status, 200);
  RawConnection stalled(server.Port());
  const int small = 4096;
  setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(stalled.Send(GetRequest("/api/export?" + Window(0, 230) + "&format=wav")));
  ASSERT_TRUE(server.WaitForJournal("started"));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const auto start = Clock::now();
  ASSERT_EQ(kill(server.Pid(), SIGTERM), 0);
  const int status = server.Wait();
  const double seconds = SecondsSince(start);
  EXPECT_EQ(status, 0) << server.Journal();
  EXPECT_LT(seconds, 5.0) << "SIGTERM waited for the clients";
}

}  // namespace
}  // namespace webtest
