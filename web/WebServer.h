#pragma once
// velmora2-web's HTTP side: the page, the JSON API and the clips of the served archives, read
// only. Built on cpp-httplib (Debian's libcpp-httplib): its parser, router and answer writer,
// behind a front of our own that accepts the connections and reads the request heads (web/HttpFront.h);
// what the server adds is access, limits, range answers and the archive behind the routes.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FileTime.h"
#include "platform/Journal.h"
#include "web/Access.h"
#include "web/HttpFront.h"
#include "web/LoggerArchive.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace web {

class Router;

struct WebSettings {
  std::string host = "127.0.0.1";
  int port = 8026;
  int maxExports = 4;                // concurrent exports and encoded player streams
  double maxExportHours = 24;        // the longest clip one request may ask for
  double loudnessTarget = -23;       // LUFS, drawn as a line in the loudness lane
  int readTimeoutSeconds = 10;       // a whole request head within this, or it is cut off
  int writeTimeoutSeconds = 30;      // a client that takes nothing for this long is cut off
  int threads = 32;                  // requests served at once
  std::string pageDirectory;         // the page's files (index.html, app.js, style.css)
};

// The page's files, read once at start-up: the server never opens a file named by a request.
struct PageFile {
  std::string urlPath;
  std::string contentType;
  std::string body;
};

class WebServer {
 public:
  WebServer(WebSettings settings, Access access,
            std::vector<std::unique_ptr<LoggerArchive>> loggers, std::vector<PageFile> page);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the address (port 0: any free port); false with error set when it cannot.
  [[nodiscard]] bool Bind(std::string& error);
  int Port() const { return port_; }
  // Serves until Stop() (from a signal watcher thread).
  [[nodiscard]] bool Run();
  void Stop();

  // The page's files from a directory; error names the file that is missing.
  static std::vector<PageFile> LoadPage(const std::string& directory, std::string& error);

 private:
  void Routes();
  bool Admit(const httplib::Request& req, httplib::Response& res);
  LoggerArchive* Logger(const httplib::Request& req, httplib::Response& res);

  void Loggers(const httplib::Request& req, httplib::Response& res);
  void Status(const httplib::Request& req, httplib::Response& res);
  void Ranges(const httplib::Request& req, httplib::Response& res);
  void Moment(const httplib::Request& req, httplib::Response& res);
  void PeaksRoute(const httplib::Request& req, httplib::Response& res);
  void LoudnessRoute(const httplib::Request& req, httplib::Response& res);
  void CheckRoute(const httplib::Request& req, httplib::Response& res);
  void Audio(const httplib::Request& req, httplib::Response& res);
  void Export(const httplib::Request& req, httplib::Response& res);
  void Audit(const httplib::Request& req, const LoggerArchive& logger, const char* action,
             platform::FILETIME from, platform::FILETIME to, const std::string& detail) const;

  WebSettings settings_;
  Access access_;
  std::vector<std::unique_ptr<LoggerArchive>> loggers_;
  std::vector<PageFile> page_;
  std::unique_ptr<Router> http_;
  std::unique_ptr<HttpFront> front_;
  int port_ = 0;
  std::shared_ptr<std::atomic<int>> exportsRunning_;
  // An audit trail that cannot be written: told now and then (handlers run on many threads).
  mutable std::mutex auditMutex_;
  mutable platform::journal::RateLimited auditReport_{platform::journal::Priority::kError};
};

// Whether a listen host is a loopback address (127.0.0.0/8, ::1, "localhost").
bool IsLoopbackHost(const std::string& host);

}  // namespace web
