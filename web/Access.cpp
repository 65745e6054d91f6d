/*
 * Decides whether a web request may pass, by a shared token or by a name and password, and names
 * who sent it. Load fills the token and the user list from two files, either of which may be left
 * out, and reports the first problem through error_. After that the const methods only read this
 * state: Allows judges the Authorization and Cookie headers, and Identify walks the same headers
 * in the same order to produce a name without judging them. HashPassword makes the kind of hash
 * that Load accepts in the users file and HashMatches later checks.
 */
#include "web/Access.h"

#include "archive/AuditTrail.h"

#include <crypt.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace web {
namespace {

std::string Trim(std::string s) {
  const char* space = " \t\r\n";
  const size_t first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// A syntactically valid hash that matches no password, checked for unknown user names so that
// a wrong name takes as long as a wrong password.
constexpr const char* kDummyHash =
    "$y$j9T$F5Jx5fExrKuJdjDFNJ8Ts.$hXSp3KkmO5eGnj9dHjV0fqZmkpOLcj9v/vdSQQyl2Q/";

bool HashMatches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  // crypt_r needs its work area zeroed before first use. The structure is large, so it lives on
  // the heap rather than the stack.
  std::memset(data.get(), 0, sizeof(crypt_data));
  // The stored hash doubles as the setting: crypt_r takes method, cost and salt from its front, so
  // the right password reproduces the whole string.
  const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
  // crypt_r gives "*0"/"*1" or null on failure; those never equal a stored hash.
  if (out == nullptr || out[0] == '*') return false;
  return ConstantTimeEquals(out, hash);
}

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the percent sign, so "%2B" becomes "+", while a cut-off
    // or malformed one such as "%2" or "%zz" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The loop runs over the longer input, with zero standing in for the missing bytes. The length
  // difference is put into diff beforehand, otherwise "a" and "a" followed by a zero byte would
  // compare equal.
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= x ^ y;
  }
  // The compiler may not turn the loop into an early exit: diff is read through a volatile.
  volatile unsigned char result = diff;
  return result == 0;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Each character carries 6 bits, so a single one left over after groups of four cannot fill a
  // byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    // "TWE=" gives 19, 22 and 4: after two characters 12 bits are held, 1238 >> 4 is 77 ("M") and
    // 4 bits stay; the third makes 10, yielding 97 ("a"), and the last 2 bits are dropped. Old
    // bits shifted out at the top of the word have already been written.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

Access Access::Load(const std::string& tokenFile, const std::string& usersFile) {
  Access a;
  if (!tokenFile.empty()) {
    struct stat st{};
    if (stat(tokenFile.c_str(), &st) != 0) {
      a.error_ = "web_token: cannot read " + tokenFile + ": " + std::strerror(errno);
      return a;
    }
    // Any group or other permission refuses the file, since it holds the token in plain text: 0600
    // passes, 0640 leaves 040 and fails.
    if ((st.st_mode & 077) != 0) {
      a.error_ = "web_token: " + tokenFile +
                 " may be read or changed by other users; make it readable only by the "
                 "service (chmod 600)";
      return a;
    }
    std::ifstream in(tokenFile);
    std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read the buffer directly, so this catches a failed open, which sets the fail
    // bit without the end-of-file bit.
    if (!in && !in.eof()) {
      a.error_ = "web_token: cannot read " + tokenFile;
      return a;
    }
    a.token_ = Trim(token);
    if (a.token_.size() < 16) {
      a.error_ = "web_token: the token in " + tokenFile +
                 " is shorter than 16 characters (make one with: head -c 32 /dev/urandom | "
                 "base64)";
      a.token_.clear();
      return a;
    }
  }
  if (!usersFile.empty()) {
    struct stat st{};
    if (stat(usersFile.c_str(), &st) != 0) {
      a.error_ = "web_users: cannot read " + usersFile + ": " + std::strerror(errno);
      return a;
    }
    // Only write permission for others is refused here, as the file holds hashes and not
    // passwords: 0644 passes, 0664 does not.
    if ((st.st_mode & 022) != 0) {
      a.error_ = "web_users: " + usersFile + " may be changed by other users (chmod 600)";
      return a;
    }
    std::ifstream in(usersFile);
    if (!in) {
      a.error_ = "web_users: cannot read " + usersFile;
      return a;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      // Counted before blank and "#" lines are skipped, so the number in an error matches the line
      // in an editor.
      ++number;
      line = Trim(line);
      if (line.empty() || line[0] == '#') continue;
      const size_t colon = line.find(':');
      const std::string where = usersFile + " line " + std::to_string(number);
      if (colon == std::string::npos || colon == 0) {
        a.error_ = "web_users: " + where + " is not name:hash";
        return a;
      }
      User u{line.substr(0, colon), line.substr(colon + 1)};
      const int check = crypt_checksalt(u.hash.c_str());
      // Tested ahead of the general check, which would also refuse it, so that the operator learns
      // how to replace the hash.
      if (check == CRYPT_SALT_METHOD_LEGACY) {
        a.error_ = "web_users: " + where + " uses an outdated hash method; make a new hash "
                   "with velmora2-web --hash-password";
        return a;
      }
      if (check != CRYPT_SALT_OK) {
        a.error_ = "web_users: " + where + " holds no valid password hash";
        return a;
      }
      a.users_.push_back(std::move(u));
    }
    if (a.users_.empty()) {
      a.error_ = "web_users: " + usersFile + " names no user";
      return a;
    }
  }
  return a;
}

bool Access::TokenMatches(std::string_view candidate) const {
  // Without the first test an empty candidate would equal an unset token.
  return !token_.empty() && ConstantTimeEquals(candidate, token_);
}

bool Access::PasswordMatches(std::string_view name, std::string_view password) const {
  const User* found = nullptr;
  for (const User& u : users_) {
    // The search does not stop at a hit, and of duplicate names the first entry counts.
    if (ConstantTimeEquals(u.name, name) && found == nullptr) found = &u;
  }
  const bool match = HashMatches(std::string(password), found ? found->hash : kDummyHash);
  return found != nullptr && match;
}

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view p) {
  // The length test must come first, because a string_view need not end in a zero byte.
  return s.size() >= p.size() && strncasecmp(s.data(), p.data(), p.size()) == 0;
}

// The token of the cookie kTokenCookie in a Cookie header ("a=b; velmora2_token=...; c=d"),
// percent-decoded (the page stores it so: a base64 token holds '+', '/' and '=').
std::optional<std::string> CookieToken(std::string_view cookie) {
  const std::string key = std::string(Access::kTokenCookie) + "=";
  size_t pos = 0;
  while (pos < cookie.size()) {
    while (pos < cookie.size() && (cookie[pos] == ' ' || cookie[pos] == ';')) ++pos;
    // For the last cookie find returns npos, which min turns into the end of the header.
    const size_t end = std::min(cookie.find(';', pos), cookie.size());
    const std::string_view pair = cookie.substr(pos, end - pos);
    if (pair.substr(0, key.size()) == key) return PercentDecode(pair.substr(key.size()));
    pos = end;
  }
  return std::nullopt;
}

}  // namespace

bool Access::Allows(std::string_view authorization, std::string_view cookie) const {
  if (!Required()) return true;
  // A Bearer header settles the matter: if its token is wrong, a good cookie is not consulted.
  if (StartsWithNoCase(authorization, "Bearer ")) {
    return TokenMatches(authorization.substr(7));
  }
  if (StartsWithNoCase(authorization, "Basic ") && !users_.empty()) {
    const auto decoded = DecodeBase64(authorization.substr(6));
    if (!decoded) return false;
    // The first colon divides, so "ann:a:b" is user "ann" with password "a:b"; names in the users
    // file cannot hold a colon either.
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    return PasswordMatches(std::string_view(*decoded).substr(0, colon),
                           std::string_view(*decoded).substr(colon + 1));
  }
  if (!token_.empty()) {
    if (const auto token = CookieToken(cookie)) return TokenMatches(*token);
  }
  return false;
}

// The result is only what the request claims; Allows must have accepted the same headers before it
// counts as an identity.
std::string Access::Identify(std::string_view authorization, std::string_view cookie) const {
  if (!Required()) return {};
  if (StartsWithNoCase(authorization, "Bearer ")) {
    return "web-token:" + archive::TokenId(authorization.substr(7));
  }
  if (StartsWithNoCase(authorization, "Basic ") && !users_.empty()) {
    const auto decoded = DecodeBase64(authorization.substr(6));
    // Failed decoding is folded into npos, so the next line never dereferences an empty optional.
    const size_t colon = decoded ? decoded->find(':') : std::string::npos;
    return colon == std::string::npos ? std::string() : "web-user:" + decoded->substr(0, colon);
  }
  if (const auto token = CookieToken(cookie)) return "web-token:" + archive::TokenId(*token);
  return {};
}

std::string HashPassword(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Null random bytes let the library draw a fresh salt, and count 0 picks its default cost; the
  // same password therefore hashes differently each time. An empty result means failure.
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) return {};
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(password.c_str(), salt, data.get());
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace web
