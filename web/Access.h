#pragma once
// Who may read the archive through the web server. On a loopback address the server may run
// open; on any other address it refuses to start unless a bearer token or a list of users
// with password hashes is configured, and then every request needs one of them.
//
// The token lives in a file that only the service may read (mode 0600 or 0400); the users file
// holds "name:hash" lines with libcrypt hashes (yescrypt, bcrypt, SHA-512 crypt). Secrets are
// compared in constant time and never written to the journal.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

class Access {
 public:
  // No credentials configured: every request is let in.
  Access() = default;

  // Loads what is configured (an empty path: not configured). On failure error() says why
  // (the file's path and the fault, never its content) and the server must not start.
  static Access Load(const std::string& tokenFile, const std::string& usersFile);

  const std::string& error() const { return error_; }
  bool Required() const { return !token_.empty() || !users_.empty(); }
  bool HasUsers() const { return !users_.empty(); }
  bool HasToken() const { return !token_.empty(); }

  // The request's Authorization and Cookie headers (either may be empty). Accepted are
  // "Bearer <token>", "Basic <base64 user:password>" and the cookie kTokenCookie=<token>.
  bool Allows(std::string_view authorization, std::string_view cookie) const;

  // Who an allowed request is, for the audit trail: "web-user:NAME", or "web-token:ID" (an id
  // derived from the token, never the token); empty when access is open.
  std::string Identify(std::string_view authorization, std::string_view cookie) const;

  static constexpr const char* kTokenCookie = "velmora2_token";

 private:
  struct User {
    std::string name;
    std::string hash;
  };
  bool TokenMatches(std::string_view candidate) const;
  bool PasswordMatches(std::string_view name, std::string_view password) const;

  std::string token_;
  std::vector<User> users_;
  std::string error_;
};

// Constant-time comparison: the time depends on the lengths only, not on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// RFC 4648 base64 (no line breaks); nullopt for malformed input.
std::optional<std::string> DecodeBase64(std::string_view text);

// A new yescrypt hash of password (with a fresh salt from the system's random source), for
// the users file; empty on failure.
std::string HashPassword(const std::string& password);

}  // namespace web
