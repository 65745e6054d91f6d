/*
 * Turns PEM text into Ed25519 keys, signs and checks text with them through OpenSSL, and keeps a
 * logger's signature lines in a tab-separated file. The loaders and the generator all end in an
 * Ed25519Key, whose constructor takes over the raw OpenSSL key and settles whether it can sign.
 * SignHead fills a SignatureLine, signs the text SignedText builds from it and appends the
 * formatted line under a file lock. ReadSignatures parses such lines back, and a verifier must
 * rebuild the same SignedText to check them.
 */
#include "archive/ChainSignature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "archive/TabFields.h"
#include "platform/File.h"
#include "platform/OutputFile.h"

namespace archive {

namespace {

// FormatSignatureLine and ParseSignatureLine must agree on this count and on the order; a reason
// holding a tab would split into a seventh field and be refused on reading.
constexpr size_t kSignatureFields = 6;

// Each pair of digits must be consumed whole: "0a" gives 10, while "4g" stops after the 4 and is
// refused. Empty text succeeds with no bytes, so Verify checks the length itself.
bool BytesOfHex(const std::string& hex, std::vector<unsigned char>* bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return false;
    bytes->push_back(static_cast<unsigned char>(value));
  }
  return true;
}

// An empty file comes back as empty text, not as a failure; it is the PEM reader that then finds
// no key in it.
std::optional<std::string> ReadSmallFile(const std::string& path, std::string* problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *problem = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The BIO reads the text in place without copying it, so the text must outlive the BIO. The key
// returned is the caller's to free; here it goes straight into an Ed25519Key, null included.
EVP_PKEY* ReadPem(const std::string& text, bool wantPrivate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return nullptr;
  return wantPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                     : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
}

}  // namespace

void Ed25519Key::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// Owns the key passed in whatever happens: a key of another type is freed at once, and null is
// allowed. After a failure the object is simply empty, which callers see through HasKey.
Ed25519Key::Ed25519Key(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return;
  }
  key_.reset(key, Free());
  unsigned char raw[32];
  size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1) {
    key_.reset();
    return;
  }
  // 16 hex digits are the first 8 bytes of the hash, the length ParseSignatureLine insists on.
  keyId_ = Sha256Hex(std::string_view(reinterpret_cast<const char*>(raw), length)).substr(0, 16);
  unsigned char secret[32];
  size_t secretLength = sizeof secret;
  // Whether the private half is present is found by asking for it. The copy is of no further use
  // and is wiped from the stack right away.
  private_ = EVP_PKEY_get_raw_private_key(key, secret, &secretLength) == 1;
  OPENSSL_cleanse(secret, sizeof secret);
}

std::string Ed25519Key::Sign(const std::string& message) const {
  if (!key_ || !private_) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return {};
  unsigned char signature[64];
  size_t length = sizeof signature;
  // Ed25519 hashes internally, so no digest is named and the message goes in with a single call.
  // `length` enters as the buffer's size and leaves as the signature's: 64 bytes, hence 128 hex
  // digits.
  const bool ok =
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
      EVP_DigestSign(ctx, signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? HexOf(signature, length) : std::string();
}

bool Ed25519Key::Verify(const std::string& message, const std::string& signatureHex) const {
  std::vector<unsigned char> signature;
  // Malformed hex or a wrong length fails here like a wrong signature would; the caller gets the
  // same false for both.
  if (!key_ || !BytesOfHex(signatureHex, &signature) || signature.size() != 64) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::string Ed25519Key::PublicPem() const {
  if (!key_) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) return {};
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed on
  // return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::optional<Ed25519Key> LoadSigningKey(const std::string& path, std::string* problem) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *problem = "cannot read the signing key " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Any group or other bit refuses the key before its contents are read: 0640 & 077 leaves 040,
  // while 0600 & 077 leaves 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *problem = "the signing key " + path + " may be read by others (mode " + mode +
               "); it is not used until only its owner can read it (chmod 600 " + path + ")";
    return std::nullopt;
  }
  const std::optional<std::string> text = ReadSmallFile(path, problem);
  if (!text) return std::nullopt;
  Ed25519Key key(ReadPem(*text, true));
  if (!key.HasKey() || !key.IsPrivate()) {
    *problem = "the signing key " + path + " is no Ed25519 private key (make one with "
               "velmora2ctl keygen)";
    return std::nullopt;
  }
  return key;
}

std::optional<Ed25519Key> LoadPublicKey(const std::string& path, std::string* problem) {
  const std::optional<std::string> text = ReadSmallFile(path, problem);
  if (!text) return std::nullopt;
  Ed25519Key key(ReadPem(*text, false));
  // The private form is tried only when the text holds no public key; a key read that way verifies
  // just as well.
  if (!key.HasKey()) key = Ed25519Key(ReadPem(*text, true));
  if (!key.HasKey()) {
    *problem = path + " is no Ed25519 key (PEM)";
    return std::nullopt;
  }
  return key;
}

std::optional<Ed25519Key> GenerateSigningKey(const std::string& path, std::string* problem) {
  EVP_PKEY* made = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool generated =
      ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &made) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!generated) {
    *problem = "OpenSSL could not make an Ed25519 key";
    return std::nullopt;
  }
  // `key` owns the new key from here on; `made` is only borrowed below and must not be freed
  // separately.
  Ed25519Key key(made);
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), made, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    *problem = "OpenSSL could not write the key";
    return std::nullopt;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // Never over an existing key: a key replaced by mistake would leave every signature made with
  // it uncheckable against the new public key.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *problem = "cannot make " + path + ": " + std::strerror(errno) +
               (errno == EEXIST ? " (a key is never written over; remove it first if it is "
                                  "really to be replaced)"
                                : "");
    return std::nullopt;
  }
  // The umask can take bits away from the mode given to open, so fchmod sets exactly 0600. The
  // fsync makes sure the key has reached the disk before success is reported.
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       platform::WriteAll(fd, data, static_cast<size_t>(length)) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  // The BIO's buffer holds the private key in clear text, so it is wiped before the BIO lets go of
  // it.
  OPENSSL_cleanse(data, static_cast<size_t>(length));
  if (!written) {
    *problem = "cannot write " + path + ": " + std::strerror(errno);
    (void)::unlink(path.c_str());
    return std::nullopt;
  }
  // Unlike the private key, this file may be overwritten, since PublicPem can derive it again at
  // any time. If writing it fails, the private key stays in place although nullopt is returned.
  const std::string publicPath = path + ".pub";
  const std::string pem = key.PublicPem();
  const int pub = ::open(publicPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool publicWritten = pub >= 0 && platform::WriteAll(pub, pem.data(), pem.size());
  if (pub >= 0) ::close(pub);
  if (!publicWritten) {
    *problem = "the key is in " + path + ", but its public half could not be written to " +
               publicPath + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return key;
}

NarrowPath SignaturesPath(const std::string& root, int logger) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d/%s", root.c_str(),
                                    logger, kSignaturesFileName);
  return p;
}

// Signer and verifier must build this text byte for byte alike, so any change to it invalidates
// the signatures already made. The signature field is not read, which lets SignHead call this
// before it is filled in.
std::string SignedText(int logger, const SignatureLine& l) {
  return "velmora2 chain head\tlogger " + std::to_string(logger) + '\t' +
         std::to_string(l.sequence) + '\t' + l.hash + '\t' + std::to_string(l.at) + '\t' +
         l.reason + '\t' + l.keyId;
}

std::string FormatSignatureLine(const SignatureLine& l) {
  return std::to_string(l.sequence) + '\t' + l.hash + '\t' + std::to_string(l.at) + '\t' +
         l.reason + '\t' + l.keyId + '\t' + l.signature;
}

// Checks only the form: field count, numbers and lengths. Whether the hash and signature are right
// is for the verifier to decide.
std::optional<SignatureLine> ParseSignatureLine(const std::string& text) {
  const std::vector<std::string_view> f = SplitTabs(text);
  if (f.size() != kSignatureFields) return std::nullopt;
  SignatureLine l;
  if (!ParseNumber(f[0], &l.sequence) || !ParseNumber(f[2], &l.at)) return std::nullopt;
  l.hash = f[1];
  l.reason = f[3];
  l.keyId = f[4];
  l.signature = f[5];
  if (l.hash.size() != 64 || l.keyId.size() != 16 || l.signature.size() != 128) return std::nullopt;
  return l;
}

SignaturesRead ReadSignatures(const std::string& root, int logger) {
  SignaturesRead read;
  const NarrowPath path = SignaturesPath(root, logger);
  std::ifstream in(path.text, std::ios::binary);
  if (!in) {
    // A file that does not exist just means nothing was signed yet; any other failure is reported
    // as an existing file with an error.
    if (errno != ENOENT) {
      read.exists = true;
      read.error = errno;
    }
    return read;
  }
  read.exists = true;
  std::string text;
  while (std::getline(in, text)) {
    // A last line without its break is an append cut short: no signature.
    if (in.eof()) {
      read.lines.push_back(std::nullopt);
      break;
    }
    // A damaged line keeps its place as nullopt, so the numbering of the signatures after it still
    // matches the file.
    read.lines.push_back(ParseSignatureLine(text));
  }
  return read;
}

bool SignHead(const std::string& root, int logger, const Ed25519Key& key, const ChainHead& head,
              const std::string& reason, platform::FILETIME at, std::string* problem) {
  // Chain lines count from 1, so 0 stands for an empty chain.
  if (head.sequence == 0) {
    *problem = "the chain of logger " + std::to_string(logger) + " holds no line yet";
    return false;
  }
  SignatureLine line;
  line.sequence = head.sequence;
  line.hash = head.hash;
  line.at = at;
  line.reason = reason;
  line.keyId = key.KeyId();
  // Must come after every other field is set, because SignedText reads them all.
  line.signature = key.Sign(SignedText(logger, line));
  if (line.signature.empty()) {
    *problem = "OpenSSL could not sign with the key " + key.KeyId();
    return false;
  }
  const NarrowPath path = SignaturesPath(root, logger);
  const int fd = ::open(path.text, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *problem = std::string("cannot open ") + path.text + ": " + std::strerror(errno);
    return false;
  }
  ::flock(fd, LOCK_EX);
  // A torn last line (a crash during an append) stays a fragment of its own line: the new line
  // starts on a line of its own.
  struct stat st {};
  // Line and break are joined into one buffer, so that both go out in the same append.
  std::string text = FormatSignatureLine(line) + '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text.insert(0, "\n");
  }
  const bool ok = platform::WriteAll(fd, text.data(), text.size()) && ::fdatasync(fd) == 0;
  if (!ok) *problem = std::string("cannot write ") + path.text + ": " + std::strerror(errno);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return ok;
}

}  // namespace archive
