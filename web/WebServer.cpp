#include "check/Series.h"
#include "web/WebServer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "archive/EventLog.h"
#include "archive/AuditTrail.h"
#include "export/ArchiveJson.h"
#include "export/Json.h"
#include "export/TimeText.h"
#include "platform/Journal.h"
#include "web/ByteRanges.h"

namespace web {
namespace {

namespace journal = platform::journal;
using clip::JsonWriter;
using platform::kUnitsPerSecond;

// Seconds and hours in the answers: to the millisecond's three places.
constexpr int kJsonPlaces = 3;

constexpr int kMaxColumns = 8'000;
// The longest window one peaks or ranges answer covers: the logger's whole ring and some (three
// sevenths more), 60 days at least.
constexpr int kMaxWindowDays = 60;
int MaxWindowDays(int ringDays) { return std::max(kMaxWindowDays, ringDays * 10 / 7); }
FILETIME MaxWindowUnits(const LoggerArchive& logger) {
  return FILETIME(MaxWindowDays(logger.RingDays())) * 86'400 * kUnitsPerSecond;
}
std::string MaxWindowText(const LoggerArchive& logger) {
  return std::to_string(MaxWindowDays(logger.RingDays())) + " days";
}
// The loudness lane reads a loudness file a minute: two days at most.
constexpr FILETIME kMaxLoudnessWindowUnits = FILETIME{2} * 86'400 * kUnitsPerSecond;
// The on-air check is judged again for the stretch asked (a second's judgement at a time):
// six hours at most, a second or two of the server's time.
constexpr FILETIME kMaxCheckWindowUnits = FILETIME{6} * 3600 * kUnitsPerSecond;
constexpr size_t kMaxQueryParameters = 16;
// GET requests carry no body; anything longer than this is refused with 413.
constexpr size_t kMaxPayloadBytes = 1'024;
constexpr const char* kMissingHeader = "X-Velmora-Missing";
constexpr int kKeepAliveSeconds = 5;
constexpr int kRequestsPerConnection = 100;

// {"error": ..., "status": ...}: the body of every refusal.
std::string ErrorBody(int status, const std::string& message) {
  JsonWriter json;
  json.BeginObject().Key("error").String(message).Key("status").Int(status).EndObject();
  return json.Text();
}

// Refused requests are written to the journal, but a flood of them must not flood it: at most
// a few lines every ten seconds, the rest counted.
class RefusalLog {
 public:
  // No timer closes a window: the first refusal more than 10 s after its start does, and reports
  // what was held back. With 25 refusals in one window, 20 lines are written and 5 counted; the
  // next refusal after it writes "refused 5 more requests" and then its own line. The lock is held
  // throughout because handlers on different threads refuse at the same time.
  void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - windowStart_ > std::chrono::seconds(10)) {
      if (suppressed_ > 0) {
        journal::Warning("refused " + std::to_string(suppressed_) +
                         " more requests in the last 10 s");
      }
      windowStart_ = now;
      written_ = 0;
      suppressed_ = 0;
    }
    if (written_ < kLinesPerWindow) {
      ++written_;
      journal::Warning(line);
    } else {
      ++suppressed_;
    }
  }

 private:
  static constexpr int kLinesPerWindow = 20;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point windowStart_{};
  int written_ = 0;
  long suppressed_ = 0;
};

// A static inside the function is built on first use, and the language makes that safe between
// threads. All refusals share this one limit.
RefusalLog& Refusals() {
  static RefusalLog log;
  return log;
}

// The request as the journal names it: never its headers (credentials) or query string.
std::string Describe(const httplib::Request& req) {
  // The cut keeps a long path from filling the journal, and the loop turns control characters,
  // line breaks among them, into '?', so one request stays on one line.
  std::string path = req.path.substr(0, 120);
  for (char& c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return (req.remote_addr.empty() ? std::string("?") : req.remote_addr) + " " + req.method + " " +
         path;
}

void Fail(const httplib::Request& req, httplib::Response& res, int status,
          const std::string& message) {
  res.status = status;
  res.set_content(ErrorBody(status, message), "application/json");
  if (status != 404) Refusals().Write("refused " + Describe(req) + ": " + std::to_string(status) + " " + message);
}

// One query parameter given at most once; nullopt when absent. A repeated one is an error.
struct Param {
  // When the parameter is repeated, value still holds one of the values, so callers have to look
  // at repeated before they use it.
  bool present = false;
  bool repeated = false;
  std::string value;
};
Param GetParam(const httplib::Request& req, const char* name) {
  Param p;
  const size_t n = req.get_param_value_count(name);
  p.present = n > 0;
  p.repeated = n > 1;
  if (p.present) p.value = req.get_param_value(name);
  return p;
}

// A whole decimal number in [low, high] as it is written: nothing else (no sign, spaces, hex,
// leading zeros or overflow), so that one number has one spelling.
std::optional<int64_t> ParseCount(const std::string& text, int64_t low, int64_t high) {
  if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) {
    return std::nullopt;
  }
  return v;
}

// The name of a query parameter the request gives more than once (as the library decoded it, or
// as sent), "" when none is.
std::string RepeatedParameter(const httplib::Request& req) {
  for (auto it = req.params.begin(); it != req.params.end(); ++it) {
    const auto next = std::next(it);
    if (next != req.params.end() && next->first == it->first) return it->first.substr(0, 40);
  }
  const size_t q = req.target.find('?');
  if (q == std::string::npos) return {};
  std::vector<std::string_view> names;
  std::string_view query(req.target);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::string_view name = item.substr(0, item.find('='));
    if (!name.empty()) {
      if (std::find(names.begin(), names.end(), name) != names.end()) return std::string(name.substr(0, 40));
      names.push_back(name);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// from and to of a request: both present, valid and to after from, no longer than limit.
struct Window {
  FILETIME from = 0;
  FILETIME to = 0;
};
std::optional<Window> GetWindow(const httplib::Request& req, httplib::Response& res,
                                FILETIME limit, const std::string& limitText) {
  Window w;
  for (const char* name : {"from", "to"}) {
    const Param p = GetParam(req, name);
    if (!p.present || p.repeated) {
      Fail(req, res, 400, std::string("give ") + name + "= once, as an ISO 8601 time");
      return std::nullopt;
    }
    const clip::IsoTime t = clip::ParseIsoTime(p.value);
    if (!t.ok()) {
      Fail(req, res, 400, std::string(name) + ": " + t.error);
      return std::nullopt;
    }
    (name[0] == 'f' ? w.from : w.to) = t.time;
  }
  if (w.to <= w.from) {
    Fail(req, res, 400, "to must lie after from");
    return std::nullopt;
  }
  if (w.to - w.from > limit) {
    Fail(req, res, 422, std::string("the stretch is longer than ") + limitText);
    return std::nullopt;
  }
  return w;
}

// columns= (600 when not given); nullopt after answering 400.
std::optional<int64_t> GetColumns(const httplib::Request& req, httplib::Response& res) {
  const Param c = GetParam(req, "columns");
  const auto columns = c.repeated ? std::nullopt : c.present ? ParseCount(c.value, 1, kMaxColumns) : std::optional<int64_t>(600);
  if (!columns) Fail(req, res, 400, "columns= is a number from 1 to " + std::to_string(kMaxColumns));
  return columns;
}

// The answers follow the recording as it goes on, so no cache may keep one.
void SendJson(httplib::Response& res, const JsonWriter& json) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(json.Text(), "application/json");
}

// The key is written in either case, with null for an absent time, so clients find the same
// members in every answer.
void WriteOptionalTime(JsonWriter& json, const char* key, const std::optional<FILETIME>& t) {
  json.Key(key);
  if (t) {
    json.String(clip::FormatIso(*t));
  } else {
    json.Null();
  }
}

// "2026-12-17T14:31:50.000+01:00/PT10S, ..." for the missing-stretch header; cut (with "...")
// so that the header stays within what proxies pass.
std::string MissingHeaderValue(const std::vector<clip::SilentStretch>& missing) {
  std::string out;
  for (const clip::SilentStretch& m : missing) {
    std::string item = clip::FormatIso(m.start) + "/" + clip::FormatIsoDuration(m.end - m.start);
    if (out.size() + item.size() > 3'000) {
      out += ", ...";
      break;
    }
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// An export or encoded stream slot, released when the response is done or abandoned.
class ExportSlot {
 public:
  // Counts itself first and looks afterwards, so two requests cannot both take the last slot. With
  // a limit of 4 and 4 running, fetch_add returns 4, which is not below the limit, and the count
  // is put back. The constructor does not fail; callers ask held().
  explicit ExportSlot(std::shared_ptr<std::atomic<int>> counter, int limit)
      : counter_(std::move(counter)) {
    if (counter_->fetch_add(1) < limit) {
      held_ = true;
    } else {
      counter_->fetch_sub(1);
    }
  }
  ~ExportSlot() { Release(); }
  // Given back as soon as the clip is written, not when the server gets round to dropping the
  // response, so that a client's next download right after it is not refused.
  void Release() {
    // The exchange lets only one caller see true, so the slot is counted down once although both
    // the provider and the destructor release it.
    if (held_.exchange(false)) counter_->fetch_sub(1);
  }
  ExportSlot(const ExportSlot&) = delete;
  ExportSlot& operator=(const ExportSlot&) = delete;
  bool held() const { return held_; }

 private:
  // Shared, so the counter exists for as long as any slot that still has to count itself down.
  std::shared_ptr<std::atomic<int>> counter_;
  std::atomic<bool> held_{false};
};

// A slot for one more export or encoded stream; null, and 503 with Retry-After, when all are taken.
std::shared_ptr<ExportSlot> TakeExportSlot(const httplib::Request& req, httplib::Response& res,
                                           const std::shared_ptr<std::atomic<int>>& counter,
                                           int limit) {
  // A shared pointer because the library keeps providers in a std::function, which must be
  // copyable, and a slot is not. The last copy to go releases the slot, so a response dropped
  // before its provider ran gives it back too.
  auto slot = std::make_shared<ExportSlot>(counter, limit);
  if (slot->held()) return slot;
  res.set_header("Retry-After", "30");
  Fail(req, res, 503, "too many exports at once; try again shortly");
  return nullptr;
}

// The audio of a window is served only when it lies before the newest complete minute (the live
// minute never goes out), names one place in the recording and holds some of it: 416, 400 or
// 404 otherwise.
bool Servable(const httplib::Request& req, httplib::Response& res, const clip::StretchPlan& plan) {
  if (plan.EndsEarly()) {
    Fail(req, res, 416, "the stretch reaches past the newest complete minute");
    return false;
  }
  if (!plan.recordedTwice.empty()) {
    Fail(req, res, 400, plan.recordedTwice);
    return false;
  }
  if (!plan.holdsRecording) {
    Fail(req, res, 404, "nothing was recorded in that stretch");
    return false;
  }
  return true;
}

// A WAVE clip of a plan, mono or with the timecall voice on the right channel, as any run of
// its bytes (the header's and the frames' alike): exactly `length` bytes from `offset`, so that
// a range asks for what it gets. silent, when given, collects the stretches the copy held as
// silence.
httplib::ContentProvider WaveProvider(LoggerArchive* logger,
                                      std::shared_ptr<const clip::ClipPlan> plan, bool timecall,
                                      std::shared_ptr<std::vector<clip::SilentStretch>> silent = nullptr) {
  const size_t frameBytes = timecall ? 4 : 2;
  const uint64_t frames = static_cast<uint64_t>(plan->Samples());
  const std::string header = WaveHeader(timecall ? 2 : 1, frames);
  const uint64_t size = header.size() + frames * frameBytes;
  return [=](size_t offset, size_t length, httplib::DataSink& sink) {
    if (offset >= size) return false;
    uint64_t left = std::min<uint64_t>(length, size - offset);
    if (offset < header.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(header.size() - offset, left));
      if (!sink.write(header.data() + offset, n)) return false;
      left -= n;
      offset += n;
    }
    if (left == 0) return true;
    const uint64_t pcm = offset - header.size();
    size_t skip = static_cast<size_t>(pcm % frameBytes);  // a range may start inside a frame
    bool complete = false;
    std::vector<clip::SilentStretch> found;
    const bool ok = logger->WritePcm(
        *plan, pcm / frameBytes, timecall,
        [&](const char* d, size_t n) {
          const size_t skipped = std::min(skip, n);
          skip -= skipped;
          const size_t take = static_cast<size_t>(std::min<uint64_t>(n - skipped, left));
          if (take > 0 && !sink.write(d + skipped, take)) return false;
          left -= take;
          complete = left == 0;
          return !complete;  // the range is whole: the copy stops here
        },
        silent ? &found : nullptr);
    if (silent) silent->insert(silent->end(), found.begin(), found.end());
    return (ok && left == 0) || complete;
  };
}

// The server's zone as an IANA name ("Europe/Berlin") when it has one: TZ, else /etc/timezone,
// else the target of /etc/localtime; "" for a zone given by rule (a POSIX TZ string).
std::string ServerTimeZone() {
  // The name is appended to the zoneinfo directory, so it may not climb out of it with "..", and a
  // file must exist there for it to count.
  auto known = [](const std::string& name) {
    return !name.empty() && name.find("..") == std::string::npos &&
           std::filesystem::exists("/usr/share/zoneinfo/" + name);
  };
  // A TZ that is set ends the search even when it is no known name: local time follows TZ, so the
  // zone named by the files could be a different one. "CET-1CEST" therefore gives "". A leading
  // colon is allowed by POSIX and dropped here.
  if (const char* tz = std::getenv("TZ")) {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    return known(name) ? name : std::string();
  }
  std::ifstream in("/etc/timezone");
  std::string name;
  if (std::getline(in, name) && known(name)) return name;
  std::error_code ec;
  // With the error code given, read_symlink does not throw when the file is absent or no link. In
  // "/usr/share/zoneinfo/Europe/Berlin" the name starts 9 characters after at, the length of
  // "zoneinfo/".
  const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  const size_t at = target.find("zoneinfo/");
  if (!ec && at != std::string::npos && known(target.substr(at + 9))) return target.substr(at + 9);
  return {};
}

}  // namespace

// cpp-httplib's parser, router and answer writer, fed one checked request head at a time by the
// front (which accepts the connections and reads the heads itself).
class Router : public httplib::Server {
 public:
  bool ServeRequest(httplib::Stream& head, bool last, bool& clientClosed,
                    const std::function<void(httplib::Request&)>& setup) {
    return process_request(head, last, clientClosed, setup);
  }
  // The library's content writers go on while this holds a socket and stop when it does not.
  void SetListening(socket_t listener) { svr_sock_ = listener; }
};

// Judges the text alone and resolves nothing, so a host name other than localhost counts as not
// loopback even if it points there.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8, written as four decimal parts.
  int parts[4];
  char tail = 0;
  if (std::sscanf(host.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3],
                  &tail) != 4) {
    return false;
  }
  for (int p : parts) {
    if (p < 0 || p > 255) return false;
  }
  return parts[0] == 127;
}

WebServer::WebServer(WebSettings settings, Access access,
                     std::vector<std::unique_ptr<LoggerArchive>> loggers,
                     std::vector<PageFile> page)
    : settings_(std::move(settings)),
      access_(std::move(access)),
      loggers_(std::move(loggers)),
      page_(std::move(page)),
      http_(std::make_unique<Router>()),
      exportsRunning_(std::make_shared<std::atomic<int>>(0)) {
  Routes();
}

// Defined here, where httplib::Server is a complete type, as the unique_ptr needs to delete it.
WebServer::~WebServer() = default;

// Reads the page into memory once, so an edited file shows only after it has been loaded again.
// Either all files are returned or an empty list with error set.
std::vector<PageFile> WebServer::LoadPage(const std::string& directory, std::string& error) {
  static const struct {
    const char* file;
    const char* url;
    const char* type;
  } kFiles[] = {
      {"index.html", "/", "text/html; charset=utf-8"},
      {"app.js", "/app.js", "text/javascript; charset=utf-8"},
      {"style.css", "/style.css", "text/css; charset=utf-8"},
      {"velmora2.svg", "/velmora2.svg", "image/svg+xml"},
  };
  std::vector<PageFile> page;
  for (const auto& f : kFiles) {
    const std::string path = directory + "/" + f.file;
    std::ifstream in(path, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The buffer iterators do not touch the stream's state, so this catches a file that did not
    // open, and the test below one that opened but held nothing.
    if (!in && !in.eof()) {
      error = "the page file " + path + " cannot be read";
      return {};
    }
    if (body.empty()) {
      error = "the page file " + path + " is missing or empty";
      return {};
    }
    page.push_back({f.url, f.type, std::move(body)});
  }
  // Serves the start page under its file name too. It takes page[0], so index.html has to stay
  // first in kFiles.
  page.push_back({"/index.html", page[0].contentType, page[0].body});
  return page;
}

bool WebServer::Bind(std::string& error) {
  // The library writes the Keep-Alive header from these; the front keeps to them.
  http_->set_keep_alive_timeout(kKeepAliveSeconds);
  http_->set_keep_alive_max_count(kRequestsPerConnection);
  http_->set_payload_max_length(kMaxPayloadBytes);
  FrontLimits limits;
  limits.headSeconds = settings_.readTimeoutSeconds;
  limits.idleSeconds = kKeepAliveSeconds;
  limits.writeSeconds = settings_.writeTimeoutSeconds;
  limits.requestsPerConnection = kRequestsPerConnection;
  limits.threads = settings_.threads;
  limits.workersPerAddress = std::max(1, settings_.threads * 3 / 4);
  front_ = std::make_unique<HttpFront>(
      limits,
      [this](httplib::Stream& head, const std::string& range, bool last, bool& clientClosed) {
        return http_->ServeRequest(head, last, clientClosed, [&range](httplib::Request& req) {
          if (!range.empty()) req.set_header("Range", range);
        });
      },
      [](const std::string& address, int status, const std::string& message) {
        Refusals().Write("refused " + address + ": " + std::to_string(status) + " " + message);
        return ErrorBody(status, message);
      });
  port_ = front_->Listen(settings_.host, settings_.port, error);
  return port_ > 0;
}

bool WebServer::Run() {
  http_->SetListening(front_->ListeningSocket());
  const bool ok = front_->Run();
  http_->SetListening(INVALID_SOCKET);
  return ok;
}

void WebServer::Stop() {
  // Content writers of the library stop between two calls of a provider; the front fails
  // every write at once and closes every connection.
  http_->SetListening(INVALID_SOCKET);
  if (front_) front_->Stop();
}

bool WebServer::Admit(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    res.set_header("Allow", "GET, HEAD");
    Fail(req, res, 405, "the server is read-only: only GET and HEAD");
    return false;
  }
  // A GET carries no body; one that does would be left in the connection, so it is refused.
  const std::string length = req.get_header_value("Content-Length");
  if ((!length.empty() && length != "0") || req.has_header("Transfer-Encoding")) {
    res.set_header("Connection", "close");
    Fail(req, res, 413, "requests to this server carry no body");
    return false;
  }
  if (req.params.size() > kMaxQueryParameters) {
    Fail(req, res, 400, "too many query parameters");
    return false;
  }
  // A parameter given twice would leave it to each route which one counts: refused. The
  // library keeps one of two identical "name=value" items, so the query is counted as sent.
  if (const std::string repeated = RepeatedParameter(req); !repeated.empty()) {
    Fail(req, res, 400, "the parameter " + repeated + "= is given more than once");
    return false;
  }
  if (access_.Required() &&
      !access_.Allows(req.get_header_value("Authorization"), req.get_header_value("Cookie"))) {
    res.status = 401;
    if (access_.HasUsers()) res.set_header("WWW-Authenticate", "Basic realm=\"Velmora 2\", charset=\"UTF-8\"");
    const bool page = req.path.rfind("/api/", 0) != 0;
    if (page && access_.HasToken()) {
      // A person at a browser gets a form for the token; the page keeps it in a cookie.
      res.set_content(
          "<!DOCTYPE html><html><head><meta charset=utf-8><meta name=viewport "
          "content=\"width=device-width\"><title>Velmora 2</title></head><body style=\"font:16px "
          "sans-serif;margin:2em\"><h1>Velmora 2</h1><form onsubmit=\"document.cookie='" +
              std::string(Access::kTokenCookie) +
              "='+encodeURIComponent(this.t.value)+';path=/;SameSite=Strict';location.reload();"
              "return false\"><label>Access token <input name=t type=password "
              "autocomplete=current-password></label> <button>Open</button></form></body></html>",
          "text/html; charset=utf-8");
    } else {
      JsonWriter json;
      json.BeginObject().Key("error").String("credentials needed").Key("status").Int(401).EndObject();
      res.set_content(json.Text(), "application/json");
    }
    Refusals().Write("refused " + Describe(req) + ": 401 without valid credentials");
    return false;
  }
  return true;
}

// The pointer is borrowed from loggers_ and good for as long as the server. Null means that the
// error answer has been written.
LoggerArchive* WebServer::Logger(const httplib::Request& req, httplib::Response& res) {
  const Param p = GetParam(req, "logger");
  if (p.repeated) {
    Fail(req, res, 400, "give logger= once");
    return nullptr;
  }
  if (!p.present) return loggers_.front().get();
  // With three loggers the accepted numbers are 0 to 2, so the index below cannot leave the
  // vector.
  const auto n = ParseCount(p.value, 0, static_cast<int64_t>(loggers_.size()) - 1);
  if (!n) {
    Fail(req, res, 400,
         "logger= is the number of a served logger, 0 to " + std::to_string(loggers_.size() - 1));
    return nullptr;
  }
  return loggers_[static_cast<size_t>(*n)].get();
}

void WebServer::Routes() {
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                           : httplib::Server::HandlerResponse::Handled;
  });
  http_->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    JsonWriter json;
    const char* text = res.status == 404   ? "no such page"
                       : res.status == 413 ? "request too large"
                       : res.status == 414 ? "request line too long"
                       : res.status == 400 ? "malformed or incomplete request (or sent too slowly)"
                                           : "request refused";
    json.BeginObject().Key("error").String(text).Key("status").Int(res.status).EndObject();
    res.set_content(json.Text(), "application/json");
    if (res.status != 404) Refusals().Write("refused " + Describe(req) + ": " + std::to_string(res.status));
  });
  // Range requests are answered here, after the route, on answers that offer them.
  http_->set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    AnswerRange(req, res, ErrorBody);
  });
  http_->set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        journal::Error("request " + Describe(req) + " failed: " + what);
        res.status = 500;
        res.set_content("{\"error\":\"internal error\",\"status\":500}", "application/json");
      });

  for (const PageFile& f : page_) {
    const PageFile* file = &f;
    // Exact paths only: the pattern is the file's own fixed path, escaped.
    std::string pattern;
    for (char c : f.urlPath) {
      if (c == '.') pattern += '\\';
      pattern += c;
    }
    http_->Get(pattern, [file](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-cache");
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; media-src 'self' blob:; img-src 'self' data:; "
                     "style-src 'self'; script-src 'self'; frame-ancestors 'none'");
      res.set_content(file->body, file->contentType.c_str());
    });
  }
  http_->Get("/api/loggers", [this](const auto& q, auto& r) { Loggers(q, r); });
  http_->Get("/api/status", [this](const auto& q, auto& r) { Status(q, r); });
  http_->Get("/api/ranges", [this](const auto& q, auto& r) { Ranges(q, r); });
  http_->Get("/api/moment", [this](const auto& q, auto& r) { Moment(q, r); });
  http_->Get("/api/peaks", [this](const auto& q, auto& r) { PeaksRoute(q, r); });
  http_->Get("/api/loudness", [this](const auto& q, auto& r) { LoudnessRoute(q, r); });
  http_->Get("/api/check", [this](const auto& q, auto& r) { CheckRoute(q, r); });
  http_->Get("/api/audio", [this](const auto& q, auto& r) { Audio(q, r); });
  http_->Get("/api/export", [this](const auto& q, auto& r) { Export(q, r); });
}

void WebServer::Loggers(const httplib::Request&, httplib::Response& res) {
  JsonWriter json;
  json.BeginObject().Key("loggers").BeginArray();
  // Each logger of each archive, by its place in this list (logger=INDEX on the other routes);
  // its archive, its number there and its own name; its ring's length and the longest window a
  // peaks or ranges request on it may ask for: the page zooms out no further and asks for no more.
  int longestRing = 0;
  for (size_t i = 0; i < loggers_.size(); ++i) {
    const LoggerArchive& l = *loggers_[i];
    longestRing = std::max(longestRing, l.RingDays());
    json.BeginObject().Key("index").Int(static_cast<int64_t>(i)).Key("name").String(l.Name());
    json.Key("archive").String(l.ArchiveName()).Key("logger").Int(l.Logger());
    json.Key("loggerName").String(l.LoggerName());
    json.Key("ringDays").Int(l.RingDays()).Key("maxWindowDays").Int(MaxWindowDays(l.RingDays()));
    // A logger the on-air check compares with another: that one's number and name.
    if (const std::optional<check::CheckSettings>& c = l.Served().check) {
      json.Key("checkAgainst").Int(c->reference);
      json.Key("checkAgainstName").String(l.Served().checkAgainstName);
    }
    json.EndObject();
  }
  json.EndArray();
  json.Key("maxExportHours").Decimal(settings_.maxExportHours, kJsonPlaces);
  // The same for the longest ring served (clients that know one ring).
  json.Key("maxWindowDays").Int(MaxWindowDays(longestRing));
  json.Key("ringDays").Int(longestRing);
  // The page shows times in the station's zone, wherever the browser is.
  const std::string zone = ServerTimeZone();
  json.Key("timeZone");
  if (zone.empty()) {
    json.Null();
  } else {
    json.String(zone);
  }
  json.Key("formats").BeginArray();
  for (const char* f : {"wav", "wma", "flac", "mp3", "opus"}) json.String(f);
  json.EndArray().EndObject();
  SendJson(res, json);
}

void WebServer::Status(const httplib::Request& req, httplib::Response& res) {
  LoggerArchive* logger = Logger(req, res);
  if (!logger) return;
  const clip::ArchiveStatus a = logger->Status();
  JsonWriter json;
  json.BeginObject();
  json.Key("name").String(logger->Name());
  json.Key("now").String(clip::FormatIso(a.now));
  json.Key("recorder").String(a.recorder.runs ? "running" : a.recorder.serviceKnown ? "stopped" : "unknown");
  json.Key("recording").Bool(a.recording);
  json.Key("liveMinute").BeginObject().Key("index").Int(a.liveMinute);
  WriteOptionalTime(json, "start", a.liveStart);
  json.EndObject();
  json.Key("newestComplete");
  if (a.newestMinute) {
    json.BeginObject().Key("index").Int(*a.newestMinute);
    WriteOptionalTime(json, "start", a.newestStart);
    WriteOptionalTime(json, "end", a.newestEnd);
    json.Key("ageSeconds");
    if (const std::optional<FILETIME> age = a.NewestAge()) {
      json.Decimal(static_cast<double>(*age) / kUnitsPerSecond, kJsonPlaces);
    } else {
      json.Null();
    }
    json.EndObject();
  } else {
    json.Null();
  }
  WriteOptionalTime(json, "oldest", a.oldest);
  json.EndObject();
  SendJson(res, json);
}

namespace {

// The stretches of dead air, stuck level and clipping of the events file that lie in the
// window: kind ("silence", "stuck", "clipping"), start, end (null while it lasts), seconds (so
// far, for one that lasts), lasting, and the minute index and tenth of its first tenth.
void WriteEvents(JsonWriter& json, const LoggerArchive& logger, const Window& w) {
  const FILETIME now = platform::GetSystemTimeAsFileTime();
  for (const archive::EventStretch& s :
       archive::ReadStretchesBetween(logger.Root(), logger.Logger(), w.from, w.to)) {
    clip::WriteEventJson(json, s, now, clip::JsonSeconds::kMilliseconds);
  }
}

}  // namespace

void WebServer::Ranges(const httplib::Request& req, httplib::Response& res) {
  LoggerArchive* logger = Logger(req, res);
  if (!logger) return;
  const std::optional<FILETIME> oldest = logger->OldestTime(), newestEnd = logger->NewestEnd();
  Window w;
  if (req.has_param("from") || req.has_param("to")) {
    const auto got = GetWindow(req, res, MaxWindowUnits(*logger), MaxWindowText(*logger));
    if (!got) return;
    w = *got;
  } else if (oldest && newestEnd) {
    w = {*oldest, *newestEnd};
  }
  JsonWriter json;
  json.BeginObject();
  json.Key("name").String(logger->Name());
  WriteOptionalTime(json, "oldest", oldest);
  WriteOptionalTime(json, "newestEnd", newestEnd);
  json.Key("stretches").BeginArray();
  if (w.to > w.from) {
    for (const clip::Stretch& s : logger->Stretches(w.from, w.to)) {
      clip::WriteStretchJson(json, s, clip::JsonSeconds::kMilliseconds);
    }
  }
  json.EndArray();
  // Events the recorder notes (dead air and the like), in the same window.
  json.Key("events").BeginArray();
  if (w.to > w.from) WriteEvents(json, *logger, w);
  json.EndArray();
  json.EndObject();
  SendJson(res, json);
}

namespace {

const char* WhereName(clip::Location::Where where) {
  switch (where) {
    case clip::Location::Where::kNothingRecorded: return "nothing";
    case clip::Location::Where::kBefore: return "before";
    case clip::Location::Where::kRecorded: return "recorded";
    case clip::Location::Where::kMissing: return "missing";
    case clip::Location::Where::kOutage: return "outage";
    case clip::Location::Where::kAfter: return "after";
  }
  return "";
}

}  // namespace

// A typed moment ("14:32", "yesterday 14:32", "2026-12-17 14:32:05.3") read as the viewer's Go
// To and velmora2ctl read it, and where it lies: in an outage or outside the recording with the
// recorded edges on either side.
void WebServer::Moment(const httplib::Request& req, httplib::Response& res) {
  LoggerArchive* logger = Logger(req, res);
  if (!logger) return;
  const Param at = GetParam(req, "at");
  if (!at.present || at.repeated || at.value.size() > 64) {
    Fail(req, res, 400, "give at= once: the moment as typed (14:32, yesterday 14:32, 2026-12-17 14:32)");
    return;
  }
  FILETIME when = 0;
  clip::MomentPlace place;
  std::string error;
  if (!logger->ReadMoment(at.value, platform::GetSystemTimeAsFileTime(), &when, &place, &error)) {
    Fail(req, res, 400, error);
    return;
  }
  JsonWriter json;
  json.BeginObject();
  json.Key("time").String(clip::FormatIso(when));
  json.Key("where").String(WhereName(place.where));
  const bool gap = place.where == clip::Location::Where::kOutage ||
                   place.where == clip::Location::Where::kBefore ||
                   place.where == clip::Location::Where::kAfter;
  WriteOptionalTime(json, "gapStart", gap ? std::optional<FILETIME>(place.gapStart) : std::nullopt);
  WriteOptionalTime(json, "gapEnd", gap ? std::optional<FILETIME>(place.gapEnd) : std::nullopt);
  WriteOptionalTime(json, "before", place.before);
  WriteOptionalTime(json, "after", place.after);
  json.EndObject();
  SendJson(res, json);
}

void WebServer::PeaksRoute(const httplib::Request& req, httplib::Response& res) {
  LoggerArchive* logger = Logger(req, res);
  if (!logger) return;
  const auto w = GetWindow(req, res, MaxWindowUnits(*logger), MaxWindowText(*logger));
  if (!w) return;
  const auto columns = GetColumns(req, res);
  if (!columns) return;
  const PeakAnswer peaks = logger->Peaks(w->from, w->to, static_cast<int>(*columns));
  JsonWriter json;
  json.BeginObject();
  json.Key("from").String(clip::FormatIso(w->from)).Key("to").String(clip::FormatIso(w->to));
  json.Key("level").String(archive::PeakLevelOf(peaks.level).name);
  json.Key("entrySeconds")
      .Decimal(static_cast<double>(archive::PeakLevelOf(peaks.level).entryUnits) / kUnitsPerSecond, kJsonPlaces);
  // Per column [max, min] of the first channel, signed 8-bit as in the peak files; null where
  // nothing was recorded.
  json.Key("peaks").BeginArray();
  for (const PeakColumn& col : peaks.columns) {
    if (col.recorded) {
      json.BeginArray().Int(col.max).Int(col.min).EndArray();
    } else {
      json.Null();
    }
  }
  json.EndArray().EndObject();
  SendJson(res, json);
}

// The loudness lane: the short-term loudness (LUFS, null where nothing is stored) in columns
// over the window, the window's integrated loudness, loudness range and true peak, and the
// station's target. From the stored loudness files; minutes without one are counted
// ("notStoredMinutes") and left out. At most two days: a lane wider than that reads too much.
void WebServer::CheckRoute(const httplib::Request& req, httplib::Response& res) {
  LoggerArchive* logger = Logger(req, res);
  if (!logger) return;
  const ServedLogger& served = logger->Served();
  if (!served.check) {
    Fail(req, res, 404, served.loggerName + " is not checked against another logger (no "
                        "check_against in its configuration)");
    return;
  }
  const auto w = GetWindow(req, res, kMaxCheckWindowUnits, "6 hours");
  if (!w) return;
  check::SeriesLoggers loggers;
  loggers.root = served.root;
  loggers.logger = served.logger;
  loggers.check = *served.check;
  loggers.ringMinutes = served.ringDays * static_cast<int>(archive::kMinutesPerDay);
  loggers.referenceRingMinutes =
      static_cast<int>(archive::RingMinutesOf(served.root, served.check->reference));
  const check::Series series = check::CheckSeries(loggers, w->from, w->to);
  JsonWriter json;
  json.BeginObject();
  json.Key("from").String(clip::FormatIso(w->from)).Key("to").String(clip::FormatIso(w->to));
  json.Key("against").Int(served.check->reference);
  json.Key("againstName").String(served.checkAgainstName);
  check::WriteSeriesJson(json, series);
  json.EndObject();
  SendJson(res, json);
}

void WebServer::LoudnessRoute(const httplib::Request& req, httplib::Response& res) {
  LoggerArchive* logger = Logger(req, res);
  if (!logger) return;
  const auto w = GetWindow(req, res, kMaxLoudnessWindowUnits, "2 days");
  if (!w) return;
  const auto columns = GetColumns(req, res);
  if (!columns) return;
  const LoggerArchive::LoudnessAnswer a = logger->Loudness(w->from, w->to, static_cast<int>(*columns));
  const auto figure = [](JsonWriter& j, const std::optional<double>& v) -> JsonWriter& {
    return v && std::isfinite(*v) ? j.Decimal(*v, 2) : j.Null();
  };
  JsonWriter json;
  json.BeginObject();
  json.Key("from").String(clip::FormatIso(w->from)).Key("to").String(clip::FormatIso(w->to));
  json.Key("targetLufs").Decimal(settings_.loudnessTarget, 1);
  json.Key("integratedLufs");
  figure(json, a.whole.figures.integrated);
  json.Key("rangeLu").Decimal(a.whole.figures.range, 2);
  json.Key("truePeakDbtp");
  figure(json, a.whole.figures.truePeak);
  json.Key("minutes").Int(a.whole.minutes);
  json.Key("notStoredMinutes").Int(a.whole.notStored);
  json.Key("shortTerm").BeginArray();
  for (const clip::LoudnessPoint& p : a.shortTerm) figure(json, p.shortTerm);
  json.EndArray().EndObject();
  SendJson(res, json);
}

namespace {

// Told once a clip's answer is done: whether its bytes were sent at all (a HEAD request or a
// range outside the clip sends none), whether it went out whole, and the silence the copy found.
using ClipDone = std::function<void(bool sent, bool whole, const std::vector<clip::SilentStretch>& silent)>;

// The silence the plan foresees, for the client before the first byte.
void SetSilenceHeader(httplib::Response& res, const clip::StretchPlan& plan) {
  if (!plan.silence.empty()) res.set_header(kMissingHeader, MissingHeaderValue(plan.silence));
}

// A WAV of known length, which a player seeks in and a broken-off download resumes with ranges.
void SendWave(httplib::Response& res, LoggerArchive* logger,
              std::shared_ptr<const clip::ClipPlan> plan, bool timecall, ClipDone done) {
  const uint64_t frames = static_cast<uint64_t>(plan->Samples());
  const int channels = timecall ? 2 : 1;
  const size_t size = WaveHeader(channels, frames).size() + frames * 2 * channels;
  res.set_header("Accept-Ranges", "bytes");
  if (!done) {
    res.set_content_provider(size, "audio/wav", WaveProvider(logger, plan, timecall));
    return;
  }
  auto silent = std::make_shared<std::vector<clip::SilentStretch>>();
  auto sent = std::make_shared<bool>(false);
  const httplib::ContentProvider wave = WaveProvider(logger, plan, timecall, silent);
  // Told once the answer is written, whether it is the whole clip or its ranges.
  res.set_content_provider(
      size, "audio/wav",
      [wave, sent](size_t offset, size_t length, httplib::DataSink& sink) {
        *sent = true;
        return wave(offset, length, sink);
      },
      [done, silent, sent](bool success) { done(*sent, success, *silent); });
}

// Made whole in a spool file first, so that its header holds its true length (FLAC's sample
// count, WMA's duration, MP3's gapless header); then sent with a Content-Length. False, after
// answering 500, when the clip could not be made.
bool SendSpooled(const httplib::Request& req, httplib::Response& res, LoggerArchive* logger,
                 const clip::ClipPlan& plan, ClipFormat format, bool timecall, ClipDone done) {
  auto spool = std::make_shared<platform::SpoolFile>();
  auto silent = std::make_shared<std::vector<clip::SilentStretch>>();
  std::string error;
  if (!spool->Open(&error) || !logger->SpoolClip(plan, format, timecall, *spool, silent.get())) {
    done(true, false, *silent);
    Fail(req, res, 500, "the clip could not be made" + (error.empty() ? std::string() : ": " + error));
    return false;
  }
  res.set_content_provider(
      spool->Size(), clip::ClipFormatMimeType(format),
      [spool](size_t offset, size_t length, httplib::DataSink& sink) {
        return spool->Send(offset, length,
                           [&sink](const char* d, size_t n) { return sink.write(d, n); });
      },
      [done, silent](bool success) { done(true, success, *silent); });
  return true;
}

// Written as the client takes it, of a length not known before; a client that goes away ends it.
void SendStreamed(httplib::Response& res, LoggerArchive* logger,
                  std::shared_ptr<const clip::ClipPlan> plan, ClipFormat format, bool timecall,
                  ClipDone done) {
  res.set_chunked_content_provider(
      clip::ClipFormatMimeType(format),
      [logger, plan, format, timecall, done](size_t, httplib::DataSink& sink) {
        std::vector<clip::SilentStretch> silent;
        const bool ok = logger->WriteClip(
            *plan, format, timecall, [&](const char* d, size_t n) { return sink.write(d, n); },
            &silent);
        done(true, ok, silent);
        if (ok) sink.done();
        return ok;
      });
}

}  // namespace

// Notes who took a stretch in its logger's audit trail (a failure is told in the journal, the
// answer goes out all the same).
void WebServer::Audit(const httplib::Request& req, const LoggerArchive& logger, const char* action,
                      FILETIME from, FILETIME to, const std::string& detail) const {
  archive::AuditRecord record;
  record.at = platform::GetSystemTimeAsFileTime();
  record.program = "velmora2-web";
  record.who = access_.Identify(req.get_header_value("Authorization"), req.get_header_value("Cookie"));
  if (record.who.empty()) record.who = "web-address:" + req.remote_addr;
  record.action = action;
  record.from = from;
  record.to = to;
  record.detail = detail + " for " + req.remote_addr;
  int error = 0;
  if (!archive::AppendAudit(logger.Root(), logger.Logger(), record, &error)) {
    std::lock_guard lock(auditMutex_);
    auditReport_.Report(std::string("cannot append to the audit trail ") +
                        archive::AuditPath(logger.Root(), logger.Logger()).text + ": " +
                        std::strerror(error));
  }
}

void WebServer::Audio(const httplib::Request& req, httplib::Response& res) {
  LoggerArchive* logger = Logger(req, res);
  if (!logger) return;
  const FILETIME limit = static_cast<FILETIME>(settings_.maxExportHours * 3600.0 * kUnitsPerSecond);
  const auto w = GetWindow(req, res, limit, "web_max_export_hours");
  if (!w) return;
  const Param f = GetParam(req, "format");
  const auto format = f.present && !f.repeated ? ParseClipFormat(f.value) : std::optional<ClipFormat>(ClipFormat::kWav);
  if (!format || f.repeated || (*format != ClipFormat::kWav && *format != ClipFormat::kOpus && *format != ClipFormat::kMp3)) {
    Fail(req, res, 400, "format= is wav, opus or mp3 for the player");
    return;
  }
  clip::StretchPlan plan = logger->Plan(w->from, w->to);
  if (!Servable(req, res, plan)) return;
  // A player's first request, not each range it seeks to afterwards.
  if (const std::string range = req.get_header_value("Range"); range.empty() || range == "bytes=0-") {
    Audit(req, *logger, "play", w->from, w->to, clip::ClipFormatExtension(*format));
  }
  SetSilenceHeader(res, plan);
  res.set_header("Cache-Control", "private, max-age=3600");
  auto pieces = std::make_shared<const clip::ClipPlan>(std::move(plan.clip));
  if (*format == ClipFormat::kWav) {
    SendWave(res, logger, pieces, false, nullptr);
    return;
  }
  auto slot = TakeExportSlot(req, res, exportsRunning_, settings_.maxExports);
  if (!slot) return;
  SendStreamed(res, logger, pieces, *format, false,
               [slot](bool, bool, const std::vector<clip::SilentStretch>&) { slot->Release(); });
}

void WebServer::Export(const httplib::Request& req, httplib::Response& res) {
  LoggerArchive* logger = Logger(req, res);
  if (!logger) return;
  const FILETIME limit = static_cast<FILETIME>(settings_.maxExportHours * 3600.0 * kUnitsPerSecond);
  char limitText[64];
  std::snprintf(limitText, sizeof limitText, "%g h (web_max_export_hours)", settings_.maxExportHours);
  const auto w = GetWindow(req, res, limit, limitText);
  if (!w) return;
  const Param f = GetParam(req, "format");
  const auto format = f.present && !f.repeated ? ParseClipFormat(f.value) : std::optional<ClipFormat>(ClipFormat::kWav);
  if (!format) {
    Fail(req, res, 400, "format= is wav, wma, flac, mp3 or opus");
    return;
  }
  const Param t = GetParam(req, "timecall");
  if (t.repeated || (t.present && t.value != "0" && t.value != "1")) {
    Fail(req, res, 400, "timecall= is 0 or 1");
    return;
  }
  const bool timecall = t.present && t.value == "1";
  // ready=TOKEN: the page's mark, set as a cookie on the answer, by which it tells that the
  // download has begun (a long clip in a format made whole first takes a while).
  const Param ready = GetParam(req, "ready");
  const bool readyValid =
      !ready.repeated && ready.value.size() <= 32 &&
      std::all_of(ready.value.begin(), ready.value.end(),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  if (ready.present && (ready.value.empty() || !readyValid)) {
    Fail(req, res, 400, "ready= is up to 32 letters and digits");
    return;
  }
  if (timecall && !logger->HasVoice()) {
    Fail(req, res, 503, "this server has no timecall voice file; export without timecalls");
    return;
  }
  clip::StretchPlan plan = logger->Plan(w->from, w->to);
  if (!Servable(req, res, plan)) return;
  auto slot = TakeExportSlot(req, res, exportsRunning_, settings_.maxExports);
  if (!slot) return;
  SetSilenceHeader(res, plan);
  const std::string name = clip::ClipFileName(w->from, w->to - w->from) + "." + clip::ClipFormatExtension(*format);
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.set_header("Cache-Control", "no-store");
  if (ready.present) {
    res.set_header("Set-Cookie", "velmoraReady=" + ready.value + "; Path=/; Max-Age=300; SameSite=Strict");
  }
  const std::string what = "export \"" + name + "\" of " + logger->Name() + " for " + req.remote_addr;
  journal::Info(what + " started");
  Audit(req, *logger, "export", w->from, w->to,
        std::string(clip::ClipFormatExtension(*format)) + (timecall ? " timecall" : "") + " \"" + name +
            "\"");
  const ClipDone finished = [what, slot](bool sent, bool ok, const std::vector<clip::SilentStretch>& silent) {
    slot->Release();
    if (!sent) {
      journal::Info(what + " not sent (a HEAD request, or a range outside the clip)");
      return;
    }
    journal::Info(what + (ok ? " done" : " ended early (the client went away or a write failed)") +
                  (silent.empty() ? "" : "; silence for " + MissingHeaderValue(silent)));
  };
  auto pieces = std::make_shared<const clip::ClipPlan>(std::move(plan.clip));
  if (*format == ClipFormat::kWav) {
    SendWave(res, logger, pieces, timecall, finished);
  } else if (LoggerArchive::NeedsSpool(*format)) {
    (void)SendSpooled(req, res, logger, *pieces, *format, timecall, finished);
  } else {
    SendStreamed(res, logger, pieces, *format, timecall, finished);
  }
}

}  // namespace web
