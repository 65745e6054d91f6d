#pragma once
// Signed heads of a logger's hash chain, "<root>/logger<n>/signatures.tsv": Ed25519 signatures
// (OpenSSL) over a chain line's number and hash, made by the recorder at each local midnight
// and when it stops, and by `velmora2ctl sign` on demand. A signature covers the whole chain up
// to its line, since every line names the hash of the one before. The private key stays with
// the station (signing_key, mode 0600); its public half can be handed to anyone who is to
// check the archive or a clip. The format is described in doc/archive-format.md.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/HashChain.h"
#include "platform/FileTime.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace archive {

constexpr const char* kSignaturesFileName = "signatures.tsv";

NarrowPath SignaturesPath(const std::string& root, int logger);

// An Ed25519 key: private (to sign) or public only (to check).
class Ed25519Key {
 public:
  Ed25519Key() = default;
  explicit Ed25519Key(EVP_PKEY* key);
  bool HasKey() const { return key_ != nullptr; }
  bool IsPrivate() const { return private_; }
  // The first 16 hex digits of the SHA-256 of the raw public key: names the key in a signature
  // line, so that a signature made with another key says so.
  const std::string& KeyId() const { return keyId_; }
  // Ed25519 over the text; empty when this key cannot sign.
  std::string Sign(const std::string& message) const;
  bool Verify(const std::string& message, const std::string& signatureHex) const;
  // The public key as PEM ("-----BEGIN PUBLIC KEY-----").
  std::string PublicPem() const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  std::shared_ptr<EVP_PKEY> key_;
  bool private_ = false;
  std::string keyId_;
};

// The signing key from its file (PEM, PKCS#8). Refused, with *problem saying why, when the file
// cannot be read, is no Ed25519 private key, or may be read or written by anyone but its owner
// (any group or other permission: chmod 600 it).
std::optional<Ed25519Key> LoadSigningKey(const std::string& path, std::string* problem);
// A key to check with: a public key file (PEM), or the private key file itself.
std::optional<Ed25519Key> LoadPublicKey(const std::string& path, std::string* problem);
// Makes a new key pair: the private key into `path` (mode 0600, never over an existing file)
// and the public key into "<path>.pub" (mode 0644). *problem says what failed.
std::optional<Ed25519Key> GenerateSigningKey(const std::string& path, std::string* problem);

struct SignatureLine {
  uint64_t sequence = 0;   // the chain line signed
  std::string hash;        // its SHA-256
  platform::FILETIME at = 0;
  std::string reason;      // "midnight", "stop", "demand"
  std::string keyId;
  std::string signature;   // 128 hex digits
};

// What a signature line signs: every field but the signature, with the logger's number, so that
// a signature of one logger's chain is not taken for another's.
std::string SignedText(int logger, const SignatureLine& line);
std::string FormatSignatureLine(const SignatureLine& line);
std::optional<SignatureLine> ParseSignatureLine(const std::string& text);

struct SignaturesRead {
  std::vector<std::optional<SignatureLine>> lines;  // nullopt: a line that is no signature
  bool exists = false;
  int error = 0;
};
SignaturesRead ReadSignatures(const std::string& root, int logger);

// Signs the head and appends the signature line, synced. False with *problem saying why.
[[nodiscard]] bool SignHead(const std::string& root, int logger, const Ed25519Key& key,
                            const ChainHead& head, const std::string& reason,
                            platform::FILETIME at, std::string* problem);

}  // namespace archive
