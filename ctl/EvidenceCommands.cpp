// velmora2ctl keygen, sign and verify: the signing key of the hash chain, a signature of the
// chain's head on demand, and the check of a logger's archive against its chain and signatures.
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "archive/ArchiveLayout.h"
#include "archive/ChainSignature.h"
#include "archive/ChainVerify.h"
#include "archive/HashChain.h"
#include "ctl/Command.h"
#include "export/ArchiveTimeline.h"
#include "export/Json.h"

namespace ctl {

namespace {

// Exit statuses of verify (doc/velmora2ctl.md): 0 verified, 1 a fault found (each named), 2
// usage, 3 no chain to verify against, 4 the chain could not be read.
constexpr int kVerifyFault = 1;
constexpr int kVerifyNoChain = 3;
constexpr int kVerifyUnreadable = 4;

// The key to check signatures with: --public-key FILE, else the configured signing key's
// public half when this user can read it; nullopt with *status set when a key given is no key.
bool ReadPublicKey(const CommandContext& context, std::optional<archive::Ed25519Key>* key,
                   std::string* source, int* status) {
  std::string problem;
  if (const auto file = context.Option("--public-key")) {
    *key = archive::LoadPublicKey(*file, &problem);
    if (!*key) {
      *status = Fail(kExitUsage, "--public-key: " + problem);
      return false;
    }
    *source = *file;
    return true;
  }
  if (const auto configured = context.settings.configuration.Path("signing_key")) {
    *key = archive::LoadPublicKey(*configured, &problem);
    if (*key) *source = *configured + " (signing_key)";
  }
  return true;
}

std::string FindingKindName(archive::FindingKind kind) {
  using K = archive::FindingKind;
  switch (kind) {
    case K::kAltered: return "altered";
    case K::kMoved: return "moved";
    case K::kOldCopy: return "old-copy";
    case K::kRemoved: return "removed";
    case K::kAdded: return "added";
    case K::kChainBroken: return "chain-broken";
    case K::kBadLine: return "bad-line";
    case K::kSignatureInvalid: return "signature-invalid";
    case K::kSignatureMissing: return "signature-missing";
    case K::kUnverifiable: return "unverifiable";
    case K::kNote: return "note";
  }
  return "note";
}

}  // namespace

int RunKeygen(const CommandContext& context) {
  std::optional<std::string> path = context.Option("-o");
  if (!path) path = context.Option("--output");
  if (!path || path->empty() || *path == "-") {
    return Fail(kExitUsage, "keygen needs -o FILE: where the private key goes (FILE.pub gets "
                            "its public half)");
  }
  std::string problem;
  const std::optional<archive::Ed25519Key> key = archive::GenerateSigningKey(*path, &problem);
  if (!key) return Fail(kExitFailed, problem);
  std::printf("Ed25519 key %s\n  private: %s (mode 0600: set signing_key = %s)\n  public:  %s.pub "
              "(hand it to whoever is to check the archive and its clips)\n",
              key->KeyId().c_str(), path->c_str(), path->c_str(), path->c_str());
  return kExitOk;
}

int RunSign(const CommandContext& context) {
  int logger = 0, status = 0;
  if (!ReadLogger(context, &logger, &status)) return status;
  const std::optional<std::string> keyFile = context.settings.configuration.Path("signing_key");
  if (!keyFile) {
    return Fail(kExitUsage, "no signing_key is configured (make one with velmora2ctl keygen)");
  }
  std::string problem;
  const std::optional<archive::Ed25519Key> key = archive::LoadSigningKey(*keyFile, &problem);
  if (!key) return Fail(kExitUsage, problem);
  // The head as the chain stands; the recorder may append meanwhile, which a later signature
  // covers.
  const archive::ChainRead read = archive::ReadChain(context.root, logger);
  if (!read.exists || read.entries.empty()) {
    return Fail(kExitNothing, "logger " + std::to_string(logger) + " has no hash chain yet");
  }
  if (read.error != 0) {
    return Fail(kExitFailed, std::string("cannot read the chain: ") + std::strerror(read.error));
  }
  archive::ChainHead head;
  head.sequence = read.entries.size();
  head.hash = archive::Sha256Hex(read.entries.back().text);
  if (!archive::SignHead(context.root, logger, *key, head, "demand", context.now, &problem)) {
    return Fail(kExitFailed, problem);
  }
  std::printf("logger %d: line %llu signed with key %s\n", logger,
              static_cast<unsigned long long>(head.sequence), key->KeyId().c_str());
  return kExitOk;
}

int RunVerify(const CommandContext& context) {
  int logger = 0, status = 0;
  if (!ReadLogger(context, &logger, &status)) return status;
  archive::VerifyOptions options;
  options.root = context.root;
  options.logger = logger;
  options.now = context.now;
  options.ringMinutes = archive::RingMinutesOf(context.root, logger);
  options.liveMinute = archive::ReadPosition(context.root, logger) % options.ringMinutes;
  if (context.Option("--from") || context.Option("--to")) {
    clip::ArchiveTimeline timeline(context.root, static_cast<uint32_t>(logger),
                                   static_cast<int>(options.ringMinutes));
    timeline.Refresh();
    if (!ReadSpan(context, timeline, &options.from, &options.to, &status)) return status;
  }
  std::optional<archive::Ed25519Key> key;
  std::string keySource;
  if (!ReadPublicKey(context, &key, &keySource, &status)) return status;
  if (key) options.publicKey = &*key;

  const archive::VerifyReport report = archive::VerifyArchive(options);
  if (report.readError != 0) {
    return Fail(kVerifyUnreadable, std::string("cannot read the chain of logger ") +
                                       std::to_string(logger) + ": " +
                                       std::strerror(report.readError));
  }
  const size_t faults = report.Faults();
  if (context.Has("--json")) {
    clip::JsonWriter j;
    j.BeginObject();
    j.Key("logger").Int(logger);
    j.Key("verified").Bool(report.chainExists && faults == 0);
    j.Key("lines").Int(static_cast<int64_t>(report.lines));
    j.Key("minutesChecked").Int(static_cast<int64_t>(report.minutesChecked));
    j.Key("minutesVerified").Int(static_cast<int64_t>(report.minutesVerified));
    j.Key("signaturesGood").Int(static_cast<int64_t>(report.signaturesGood));
    j.Key("faults").Int(static_cast<int64_t>(faults));
    j.Key("findings").BeginArray();
    for (const archive::Finding& f : report.findings) {
      j.BeginObject();
      j.Key("kind").String(FindingKindName(f.kind));
      j.Key("fault").Bool(archive::IsFault(f.kind));
      j.Key("text").String(f.text);
      j.EndObject();
    }
    j.EndArray().EndObject();
    std::printf("%s\n", j.Text().c_str());
  } else {
    for (const archive::Finding& f : report.findings) {
      std::printf("%s: %s\n", archive::IsFault(f.kind) ? "FAULT" : "note", f.text.c_str());
    }
    if (!report.chainExists) {
      std::printf("logger %d: no hash chain; nothing can be verified\n", logger);
    } else {
      std::printf("logger %d: %llu chain lines, %llu of %llu minutes whole, %llu signatures "
                  "valid%s; %s\n",
                  logger, static_cast<unsigned long long>(report.lines),
                  static_cast<unsigned long long>(report.minutesVerified),
                  static_cast<unsigned long long>(report.minutesChecked),
                  static_cast<unsigned long long>(report.signaturesGood),
                  key ? (" (key " + key->KeyId() + ")").c_str() : "",
                  faults == 0 ? "verified"
                              : (std::to_string(faults) + (faults == 1 ? " fault" : " faults"))
                                    .c_str());
    }
  }
  if (!report.chainExists) return kVerifyNoChain;
  return faults == 0 ? kExitOk : kVerifyFault;
}

}  // namespace ctl
