// Who gets in: the refused start on a network address without credentials, the token and the
// users file, 401 for everything else, secrets kept out of the journal; and the limit on
// concurrent exports.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "archive/AuditTrail.h"
#include "tests/web/WebFixture.h"
#include "web/Access.h"

namespace webtest {
namespace {

// Runs the web server as a separate process against a small archive and judges it by its answers,
// exit code, journal and audit trail. The fixture holds one directory for the archive and another
// for secrets and configuration, which a test fills before it starts a WebProcess. The server is
// usually given port 0, and requests go to the port that WebProcess reports. Two tests use bare
// sockets, because they need a client that stops reading or never finishes its request.
constexpr const char* kToken = "k7Jq2vX9pL4m+N8rT/1wZ5yB3c=";
constexpr const char* kPassword = "correct horse battery";

class WebAccessTest : public ::testing::Test {
 protected:
  // Minutes 0 to 8 are recorded and 9 is the next index, which the server reports as the live
  // minute. Minute 0 is stamped 10:00, so the recorded audio ends at 10:09.
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    std::vector<FixtureMinute> minutes;
    for (int m = 0; m < 9; ++m) minutes.push_back({m, testsupport::MinuteStamp(m)});
    WriteArchive(dir.Path(), minutes, 9);
  }
  std::string WriteSecret(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = secrets.Path() + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // chmod sets the exact mode, whatever the umask gave.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  httplib::Result Get(WebProcess& p, const std::string& path, const httplib::Headers& h = {}) {
    // A fresh client makes a fresh connection. The result is empty when no answer came, so callers
    // assert it first.
    httplib::Client c("127.0.0.1", p.Port());
    c.set_read_timeout(60, 0);
    return c.Get(path.c_str(), h);
  }

  testsupport::TemporaryDirectory dir;
  testsupport::TemporaryDirectory secrets;
};

TEST_F(WebAccessTest, RefusesToStartWhereItWouldBeOpenOrItsSecretsAreExposed) {
  // Each secret breaks one rule only: readable by group and others, three characters long, no hash
  // behind the name, or a hash in the old $1$ form.
  const std::string open = WriteSecret("open-token", kToken, 0644);
  const std::string shortToken = WriteSecret("short-token", "abc", 0600);
  const std::string badUsers = WriteSecret("users", "alice:*\n", 0600);
  const std::string legacy = WriteSecret("legacy", "alice:$1$abcdefgh$XlgEJcbHR9HIh6d6LZ0Fr/\n", 0600);
  struct Case {
    std::string config;
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {"", {"--listen", "0.0.0.0:0"}, "without a login"},
      {"", {"--listen", "192.0.2.7:0"}, "without a login"},
      {"listen = :0\n", {}, "without a login"},
      {"web_token = " + open + "\n", {}, "readable only by the service"},
      {"web_token = " + shortToken + "\n", {}, "shorter than 16"},
      {"web_token = " + secrets.Path() + "/none\n", {}, "cannot read"},
      {"web_users = " + badUsers + "\n", {}, "no valid password hash"},
      {"web_users = " + legacy + "\n", {}, "outdated hash"},
      {"web_max_exports = 0\n", {}, "web_max_exports"},
      {"", {"--listen", "127.0.0.1:99999"}, "not ADDRESS:PORT"},
      {"listen = somewhere\n", {}, "velmora2.conf:1"},
      {"", {"--bogus"}, "unknown option"},
  };
  for (const Case& c : cases) {
    WebProcess p;
    const std::string config = WriteConfig(secrets.Path(), c.config);
    std::vector<std::string> args = {"--config", config, "--archive", dir.Path(), "--listen", "127.0.0.1:0"};
    // Cases without an address of their own get loopback with a free port, so the secret, limit or
    // option is the only thing to refuse. Otherwise resize(4) keeps --config and --archive with
    // their values and drops the default --listen.
    const bool listens = c.config.find("listen") != std::string::npos ||
                         (!c.args.empty() && c.args[0] == "--listen");
    if (listens) args.resize(4);
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_FALSE(p.Start(args)) << c.says;
    EXPECT_EQ(p.Wait(), 2) << c.says;
    EXPECT_NE(p.Journal().find(c.says), std::string::npos) << p.Journal();
    EXPECT_EQ(p.Journal().find(kToken), std::string::npos) << "the token was written out";
  }
}

TEST_F(WebAccessTest, EveryRequestNeedsTheTokenOrAUser) {
  // The file ends in a newline but the header below sends the token without one, so the server has
  // to drop it.
  const std::string token = WriteSecret("token", std::string(kToken) + "\n", 0600);
  const std::string users = WriteSecret("users", "alice:" + web::HashPassword(kPassword) + "\n", 0600);
  WebProcess p;
  const std::string config =
      WriteConfig(secrets.Path(), "web_token = " + token + "\nweb_users = " + users + "\n");
  ASSERT_TRUE(p.Start({"--config", config, "--archive", dir.Path(), "--listen", "127.0.0.1:0"}))
      << p.Journal();
  EXPECT_NE(p.Journal().find("login required"), std::string::npos);
  auto basic = [](const std::string& userPass) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // val collects the bytes, and bits is the number of bits not yet written, less 6; a digit goes
    // out while bits is at least 0. For the one byte 'M' (77), 77 >> 2 = 19 gives 'T' and bits
    // falls to -4; the two left-over bits, filled up with zeros, give 16, 'Q', and padding
    // completes "TQ==".
    int val = 0, bits = -6;
    for (unsigned char c : userPass) {
      val = (val << 8) + c;
      bits += 8;
      while (bits >= 0) {
        out.push_back(k[(val >> bits) & 0x3F]);
        bits -= 6;
      }
    }
    if (bits > -6) out.push_back(k[((val << 8) >> (bits + 8)) & 0x3F]);
    while (out.size() % 4) out.push_back('=');
    return "Basic " + out;
  };
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  // One character too many or only the first ten must fail, so the whole token has to be compared.
  // The cookie carries the token with +, / and = percent-encoded, which the server must decode.
  // The unknown user comes with a password that is right for another name.
  const Case cases[] = {
      {"nothing", {}, 401},
      {"the token", {{"Authorization", std::string("Bearer ") + kToken}}, 200},
      {"a wrong token", {{"Authorization", std::string("Bearer ") + kToken + "x"}}, 401},
      {"a token prefix", {{"Authorization", std::string("Bearer ") + std::string(kToken).substr(0, 10)}}, 401},
      {"an empty bearer", {{"Authorization", "Bearer "}}, 401},
      {"the token cookie", {{"Cookie", "a=b; velmora2_token=k7Jq2vX9pL4m%2BN8rT%2F1wZ5yB3c%3D"}}, 200},
      {"a wrong cookie", {{"Cookie", "velmora2_token=nope"}}, 401},
      {"the user", {{"Authorization", basic(std::string("alice:") + kPassword)}}, 200},
      {"a wrong password", {{"Authorization", basic("alice:wrong")}}, 401},
      {"an unknown user", {{"Authorization", basic(std::string("bob:") + kPassword)}}, 401},
      {"malformed basic", {{"Authorization", "Basic !!!"}}, 401},
  };
  // The page and its script are asked for as well as the API, so the login has to cover them too.
  for (const char* path : {"/api/status", "/", "/app.js", "/api/peaks?from=2014-03-01T10:00:00Z&to=2014-03-01T10:01:00Z"}) {
    for (const Case& c : cases) {
      auto r = Get(p, path, c.headers);
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->status, c.status) << path << " with " << c.what;
      if (c.status == 401 && std::string(path) == "/api/status") {
        // The Basic challenge is what makes a browser ask for a password. liveMinute is a field of
        // the normal status answer.
        EXPECT_EQ(r->get_header_value("WWW-Authenticate").rfind("Basic realm=", 0), 0u);
        EXPECT_EQ(r->body.find("liveMinute"), std::string::npos) << "a refused request got data";
      }
    }
  }
  const std::string journal = p.Journal();
  EXPECT_NE(journal.find("401"), std::string::npos) << "refusals belong in the journal";
  EXPECT_EQ(journal.find(kToken), std::string::npos) << "the token reached the journal";
  EXPECT_EQ(journal.find(kPassword), std::string::npos) << "a password reached the journal";
  // Basic credentials travel in base64, where the search for the plain password would miss them,
  // so the scheme word is searched for as well.
  EXPECT_EQ(journal.find("Basic "), std::string::npos) << "credentials reached the journal";
}

// With one export allowed, a second one while the first is held by a client that reads
// nothing is refused with 503 and Retry-After; once the first is gone the next one runs.
TEST_F(WebAccessTest, ConcurrentExportsAreLimited) {
  WebProcess p;
  const std::string config = WriteConfig(secrets.Path(), "web_max_exports = 1\n");
  ASSERT_TRUE(p.Start({"--config", config, "--archive", dir.Path(), "--listen", "127.0.0.1:0"}))
      << p.Journal();
  // Eight minutes of WAV are far more than the sockets buffer, so the export stays unfinished
  // while its client reads nothing.
  const std::string big = "/api/export?from=2014-03-01T10:00:00Z&to=2014-03-01T10:08:00Z&format=wav";
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // Set before connect, because the window offered in the handshake depends on it.
  int small = 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = "GET " + big + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(s, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

  // Once the held export has begun, the next one is refused.
  ASSERT_TRUE(p.WaitForJournal("8m00s.wav\" of")) << p.Journal();
  int status = 0;
  std::string retryAfter;
  {
    auto r = Get(p, "/api/export?from=2014-03-01T10:00:00Z&to=2014-03-01T10:00:10Z");
    ASSERT_TRUE(r) << p.Journal();
    status = r->status;
    retryAfter = r->get_header_value("Retry-After");
  }
  EXPECT_EQ(status, 503) << p.Journal();
  EXPECT_FALSE(retryAfter.empty());
  // Closing with unread data breaks the connection, so the server's pending write fails and the
  // export can end.
  close(s);
  // The slot comes back when the stalled client is gone.
  bool again = false;
  // The server notices the loss in its own time, so a 503 or a failed request is tried again every
  // 200 ms for up to 90 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!again && std::chrono::steady_clock::now() < until) {
    auto r = Get(p, "/api/export?from=2014-03-01T10:00:00Z&to=2014-03-01T10:00:10Z");
    again = r && r->status == 200;
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(again) << "the export slot was not given back";
}

// A client that sends half a request and then nothing is answered 408 and cut off once the
// request deadline (10 s) has passed, so it cannot hold a connection for long.
TEST_F(WebAccessTest, ASlowClientIsCutOff) {
  WebProcess p;
  ASSERT_TRUE(p.Start({"--archive", dir.Path(), "--listen", "127.0.0.1:0"})) << p.Journal();
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The blank line that ends a request head is absent, so the server keeps waiting for more.
  const std::string half = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(send(s, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
  // Keeps the test from hanging if the server never closes: recv then fails after 90 s without
  // data, and the 80 s bound below reports it.
  timeval wait{90, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto start = std::chrono::steady_clock::now();
  std::string answer;
  char buf[1024];
  ssize_t n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  const auto waited = std::chrono::steady_clock::now() - start;
  close(s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
  // The clock here starts after the send, possibly later than the server's own, so the 10 s
  // deadline is allowed one second less.
  EXPECT_GE(waited, std::chrono::seconds(9)) << "cut off before the read timeout";
  EXPECT_LT(waited, std::chrono::seconds(80)) << "the slow client was never cut off";
}

// A minute file that is there but cannot be decoded past its start: the export keeps its
// length, holds silence where the audio could not be read, and the journal names the stretch.
TEST_F(WebAccessTest, AnUnreadableMinuteBecomesNamedSilence) {
  // Cut to 6000 bytes, the file still exists and its beginning can still be decoded, so the loss
  // starts partway through the minute.
  const std::string damaged = testsupport::MinuteFile(dir.Path(), 2);
  std::filesystem::resize_file(damaged, 6'000);
  WebProcess p;
  // UTC makes the journal's time for the silent stretch match the text looked for below.
  ASSERT_TRUE(p.Start({"--archive", dir.Path(), "--listen", "127.0.0.1:0"}, {"TZ=UTC0"}))
      << p.Journal();
  auto r = Get(p, "/api/export?from=2014-03-01T10:01:30Z&to=2014-03-01T10:03:30Z&format=wav");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // A 44-byte WAV header and two bytes a sample for 120 s, the same length as for undamaged audio.
  ASSERT_EQ(r->body.size(), 44u + 2u * 120 * kRate);
  // The last 20 s of minute 2 are silence; minute 3 is sound again.
  const auto* pcm = reinterpret_cast<const int16_t*>(r->body.data() + 44);
  int64_t quiet = 0, loud = 0;
  // The export starts at 10:01:30, so minute 2 covers seconds 30 to 90. Seconds 30 to 70 are left
  // out, since audio before the cut may still decode. A sum of absolute values is 0 only if each
  // sample is.
  for (int64_t i = 70 * kRate; i < 90 * kRate; ++i) quiet += std::abs(pcm[i]);
  for (int64_t i = 90 * kRate; i < 110 * kRate; ++i) loud += std::abs(pcm[i]);
  EXPECT_EQ(quiet, 0) << "the unreadable part is not silence";
  EXPECT_GT(loud, 0) << "the minute after it is missing";
  // The client can have the whole body before the journal line is written, so the test waits for
  // the end of the export first.
  ASSERT_TRUE(p.WaitForJournal(" done")) << p.Journal();
  EXPECT_NE(p.Journal().find("silence for 2014-03-01T10:02"), std::string::npos) << p.Journal();
}

// Several archives are several loggers, addressed by their place in the list.
TEST_F(WebAccessTest, SeveralArchivesAreLoggersByIndex) {
  testsupport::TemporaryDirectory second;
  // Two minutes against nine give the archives different live minutes, 2 and 9, so an answer from
  // the wrong logger is seen.
  WriteArchive(second.Path(), {{0, testsupport::MinuteStamp(600)}, {1, testsupport::MinuteStamp(601)}}, 2);
  WebProcess p;
  ASSERT_TRUE(p.Start({"--archive", dir.Path(), "--archive", second.Path(), "--listen", "127.0.0.1:0"}))
      << p.Journal();
  auto list = Get(p, "/api/loggers");
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("\"index\":1"), std::string::npos) << list->body;
  auto first = Get(p, "/api/status");
  auto other = Get(p, "/api/status?logger=1");
  auto none = Get(p, "/api/status?logger=2");
  ASSERT_TRUE(first && other && none);
  EXPECT_NE(first->body.find("\"liveMinute\":{\"index\":9"), std::string::npos) << first->body;
  EXPECT_NE(other->body.find("\"liveMinute\":{\"index\":2"), std::string::npos) << other->body;
  EXPECT_EQ(none->status, 400);
}

// A port belongs to one server: a second one started on it refuses to start instead of sharing
// the port and answering half of the first one's clients with its own archive and limits.
TEST_F(WebAccessTest, ASecondServerOnTheSamePortRefusesToStart) {
  WebProcess first;
  ASSERT_TRUE(first.Start({"--archive", dir.Path(), "--listen", "127.0.0.1:0"})) << first.Journal();
  WebProcess second;
  EXPECT_FALSE(second.Start({"--archive", dir.Path(), "--listen",
                             "127.0.0.1:" + std::to_string(first.Port())}))
      << "a second server listens on the port of the first";
  EXPECT_NE(second.Journal().find("cannot listen"), std::string::npos) << second.Journal();
}

}  // namespace
}  // namespace webtest

namespace webtest {
namespace {

// Who played and exported what is in the logger's audit trail: the user's name, or the
// token's id — never the token or a password.
TEST_F(WebAccessTest, PlaysAndExportsAreInTheAuditTrailByUserOrTokenIdWithoutCredentials) {
  const std::string token = WriteSecret("token", std::string(kToken) + "\n", 0600);
  const std::string users = WriteSecret("users", "alice:" + web::HashPassword(kPassword) + "\n", 0600);
  WebProcess p;
  const std::string config =
      WriteConfig(secrets.Path(), "web_token = " + token + "\nweb_users = " + users + "\n");
  ASSERT_TRUE(p.Start({"--config", config, "--archive", dir.Path(), "--listen", "127.0.0.1:0"}))
      << p.Journal();
  const auto alice = httplib::make_basic_authentication_header("alice", kPassword);
  auto r = Get(p, "/api/export?from=2014-03-01T10:00:00Z&to=2014-03-01T10:00:10Z&format=flac",
               {{alice.first, alice.second}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = Get(p, "/api/audio?from=2014-03-01T10:00:00Z&to=2014-03-01T10:01:00Z",
          {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The same span with a byte range is what a player sends on a seek; it must not add a third
  // record.
  r = Get(p, "/api/audio?from=2014-03-01T10:00:00Z&to=2014-03-01T10:01:00Z",
          {{"Authorization", std::string("Bearer ") + kToken}, {"Range", "bytes=1000-1999"}});
  ASSERT_TRUE(r);

  // The time span runs from 0 to the largest FILETIME, so an unexpected extra record would be
  // counted too.
  const std::vector<archive::AuditRecord> trail =
      archive::ReadAudit(dir.Path(), 1, 0, std::numeric_limits<platform::FILETIME>::max());
  ASSERT_EQ(trail.size(), 2u) << "a seek within the player is no new play";
  EXPECT_EQ(trail[0].who, "web-user:alice");
  EXPECT_EQ(trail[0].action, "export");
  EXPECT_EQ(trail[0].program, "velmora2-web");
  EXPECT_EQ(trail[0].from, testsupport::MinuteStamp(0));
  EXPECT_EQ(trail[0].to, testsupport::MinuteStamp(0) + 10 * platform::kUnitsPerSecond);
  EXPECT_NE(trail[0].detail.find("flac"), std::string::npos) << trail[0].detail;
  EXPECT_EQ(trail[1].who, "web-token:" + archive::TokenId(kToken));
  EXPECT_EQ(trail[1].action, "play");
  // The raw text is searched rather than the parsed records, so a credential in any field would be
  // found.
  const std::string text = testsupport::ReadBytes(archive::AuditPath(dir.Path(), 1).text);
  EXPECT_EQ(text.find(kToken), std::string::npos) << "the token reached the audit trail";
  EXPECT_EQ(text.find(kPassword), std::string::npos) << "a password reached the audit trail";
}

}  // namespace
}  // namespace webtest
