// velmora2ctl keygen, sign and verify: the signing key of the hash chain, a signature of the
// chain's head on demand, and the check of a logger's archive against its chain and signatures.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/AuditTrail.h"
#include "archive/ChainSignature.h"
#include "archive/ChainVerify.h"
#include "archive/HashChain.h"
#include "ctl/Command.h"
#include "export/ArchiveTimeline.h"
#include "export/ClipCopy.h"
#include "export/ClipManifest.h"
#include "export/ClipOutput.h"
#include "export/Json.h"
#include "export/TimeText.h"
#include "export/TimecallVoice.h"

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
  // A key named on the command line has to load: a bad file stops the command here and the
  // configured key is not tried in its place.
  if (const auto file = context.Option("--public-key")) {
    *key = archive::LoadPublicKey(*file, &problem);
    if (!*key) {
      *status = Fail(kExitUsage, "--public-key: " + problem);
      return false;
    }
    *source = *file;
    return true;
  }
  // A configured key that cannot be loaded is no error: key stays empty and the result is still
  // true. Callers therefore have to test key itself before using it, and problem is dropped.
  if (const auto configured = context.settings.configuration.Path("signing_key")) {
    *key = archive::LoadPublicKey(*configured, &problem);
    if (*key) *source = *configured + " (signing_key)";
  }
  return true;
}

// These names are the "kind" values of verify's JSON, so changing one changes what programs
// reading that output see. The switch has no default, which lets a compiler warn about a kind
// without a name; the return after it covers values outside the enumeration.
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
  // -o wins when both options are given; --output is looked at only if -o is absent.
  if (!path) path = context.Option("--output");
  // "-" is refused because the key goes to two files, and the second takes its name from the
  // first: "station.key" gives "station.key.pub".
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
  // An empty chain has to be turned away before entries.back() is used below, which is undefined
  // on an empty vector.
  if (!read.exists || read.entries.empty()) {
    return Fail(kExitNothing, "logger " + std::to_string(logger) + " has no hash chain yet");
  }
  if (read.error != 0) {
    return Fail(kExitFailed, std::string("cannot read the chain: ") + std::strerror(read.error));
  }
  archive::ChainHead head;
  // Lines count from 1, so the number of entries is also the number of the last line. With three
  // entries the head is sequence 3 and the hash of the third line's text.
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
  // The remainder brings the position into the range 0 to ringMinutes - 1: in a ring of 1000
  // minutes, position 1003 is minute 3. ringMinutes has to be set first and must not be 0.
  options.liveMinute = archive::ReadPosition(context.root, logger) % options.ringMinutes;
  // Without --from and --to, the options keep their own default stretch and no timeline is built.
  // One of the two is enough to get here; ReadSpan then decides whether that will do.
  if (context.Option("--from") || context.Option("--to")) {
    clip::ArchiveTimeline timeline(context.root, static_cast<uint32_t>(logger),
                                   static_cast<int>(options.ringMinutes));
    timeline.Refresh();
    if (!ReadSpan(context, timeline, &options.from, &options.to, &status)) return status;
  }
  std::optional<archive::Ed25519Key> key;
  std::string keySource;
  if (!ReadPublicKey(context, &key, &keySource, &status)) return status;
  // options holds a pointer into key, so key has to outlive the call to VerifyArchive. With no key
  // the pointer keeps its default.
  if (key) options.publicKey = &*key;

  const archive::VerifyReport report = archive::VerifyArchive(options);
  // A read error ends the command before any finding is printed, so a chain read only in part is
  // not reported as verified or faulty.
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
    // The chain has to exist as well: with no chain there may be no faults either, and the count
    // alone would then say "verified".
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
      // The strings built inside the argument list live until the printf call ends, so their
      // c_str() pointers are good for the call but could not be kept in variables before it.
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
  // A missing chain is tested before the faults, so it gives status 3 whatever the count is.
  if (!report.chainExists) return kVerifyNoChain;
  return faults == 0 ? kExitOk : kVerifyFault;
}

// audit: the lines whose time lies in the stretch (by when it was done), oldest first.
int RunAudit(const CommandContext& context) {
  int logger = 0, status = 0;
  if (!ReadLogger(context, &logger, &status)) return status;
  // The stretch starts out open at both ends, so --from or --to can be given alone, or neither for
  // the whole trail.
  platform::FILETIME from = 0, to = std::numeric_limits<platform::FILETIME>::max();
  std::string error;
  // ParseMoment runs only when the option is there; otherwise the && stops and from keeps its 0.
  if (const auto t = context.Option("--from"); t && !clip::ParseMoment(*t, context.now, &from, &error)) {
    return Fail(kExitUsage, "--from: " + error);
  }
  if (const auto t = context.Option("--to"); t && !clip::ParseMoment(*t, context.now, &to, &error)) {
    return Fail(kExitUsage, "--to: " + error);
  }
  const std::vector<archive::AuditRecord> records = archive::ReadAudit(context.root, logger, from, to);
  if (context.Has("--json")) {
    clip::JsonWriter j;
    j.BeginObject().Key("logger").Int(logger).Key("records").BeginArray();
    for (const archive::AuditRecord& r : records) {
      j.BeginObject();
      j.Key("at").String(clip::FormatIso(r.at));
      j.Key("program").String(r.program);
      j.Key("who").String(r.who);
      j.Key("action").String(r.action);
      j.Key("from").String(clip::FormatIso(r.from));
      j.Key("to").String(clip::FormatIso(r.to));
      j.Key("detail").String(r.detail);
      j.EndObject();
    }
    j.EndArray().EndObject();
    std::printf("%s\n", j.Text().c_str());
  } else {
    for (const archive::AuditRecord& r : records) {
      std::printf("%s  %-22s %-8s %s to %s  %s (%s)\n", clip::FormatLocal(r.at).c_str(),
                  r.who.c_str(), r.action.c_str(), clip::FormatLocal(r.from).c_str(),
                  clip::FormatLocal(r.to).c_str(), r.detail.c_str(), r.program.c_str());
    }
  }
  return records.empty() ? kExitNothing : kExitOk;
}

// The name goes into audit records and manifests as the person who did the export, so it must not
// come back empty when the user database has no answer. It stands outside the unnamed namespaces
// because the export command calls it too.
std::string UnixUserName() {
  const uid_t uid = ::getuid();
  std::vector<char> buffer(16'384);
  passwd entry {};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
  // pw_name points into buffer, and the return copies it into a string before buffer is destroyed.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  // Reached for a user without an entry, or one whose entry does not fit the buffer; user 1234
  // then becomes "uid 1234".
  return "uid " + std::to_string(uid);
}

namespace {

std::string ReadWhole(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // An empty file sets the failure bit on text, not on in, so it still counts as read. A file that
  // could not be opened leaves in failed without end of file, and ok becomes false.
  text << in.rdbuf();
  *ok = static_cast<bool>(in) || in.eof();
  return text.str();
}

// Names a minute by its index and by day slot, hour and minute; the recording time is left out
// when the stamp is 0.
std::string MinuteName(const clip::ManifestMinute& m) {
  const archive::MinutePosition p = archive::DecodeMinuteIndex(m.minute);
  return "minute " + std::to_string(m.minute) + " (" + std::to_string(p.daySlot) + "/" +
         std::to_string(p.hour) + "/" + std::to_string(p.minute) +
         (m.stamp != 0 ? ", recorded " + clip::FormatLocal(m.stamp) : std::string()) + ")";
}

}  // namespace

// verify-clip CLIP MANIFEST: the clip against its manifest anywhere; the manifest against the
// archive where its minutes are.
int RunVerifyClip(const CommandContext& context) {
  // The operands are taken without a check, so the caller has to make sure that there are two.
  const std::string clipPath = context.operands[0];
  const std::string manifestPath = context.operands[1];
  bool ok = false;
  const std::string text = ReadWhole(manifestPath, &ok);
  if (!ok || text.empty()) return Fail(kVerifyUnreadable, "cannot read the manifest " + manifestPath);
  std::string signedText, error;
  const std::optional<clip::ClipManifest> m = clip::ParseManifest(text, &signedText, &error);
  if (!m) return Fail(kExitUsage, manifestPath + ": " + error);
  size_t faults = 0;
  // A fault is counted and printed, and the checks go on, so one run names several faults. A note
  // leaves the count, and with it the exit status, alone.
  const auto fault = [&faults](const std::string& t) {
    ++faults;
    std::printf("FAULT: %s\n", t.c_str());
  };
  const auto note = [](const std::string& t) { std::printf("note: %s\n", t.c_str()); };

  // 1. The clip is the one described.
  const std::optional<std::string> sha = archive::Sha256OfFile(clipPath);
  if (!sha) return Fail(kVerifyUnreadable, "cannot read the clip " + clipPath + ": " + std::strerror(errno));
  std::error_code ec;
  const uint64_t bytes = std::filesystem::file_size(clipPath, ec);
  // The hash alone decides; the sizes only choose the wording of the message.
  if (*sha != m->clipSha) {
    fault("the clip " + clipPath + " is not the clip the manifest describes: its SHA-256 differs" +
          (bytes != m->clipBytes ? " (" + std::to_string(bytes) + " bytes, the manifest says " +
                                       std::to_string(m->clipBytes) + ")"
                                 : std::string(" (same size): it was modified")));
  }

  // 2. The manifest is the station's.
  std::optional<archive::Ed25519Key> key;
  std::string keySource;
  int status = 0;
  if (!ReadPublicKey(context, &key, &keySource, &status)) return status;
  // The cases run from the least known to the most. An unsigned manifest is a fault only if a key
  // is at hand, since then a signature was expected; a signed one without a key is just noted. Key
  // ids are compared before the signature, so a wrong key is named as such and not reported as an
  // altered manifest.
  if (m->keyId.empty()) {
    if (key) {
      fault("the manifest is not signed");
    } else {
      note("the manifest is not signed");
    }
  } else if (!key) {
    note("the manifest's signature (key " + m->keyId + ") is not checked: no public key "
         "(--public-key FILE)");
  } else if (m->keyId != key->KeyId()) {
    fault("the manifest is signed with another key (" + m->keyId + ") than the one given (" +
          key->KeyId() + ")");
  } else if (!clip::ManifestSignatureValid(*m, signedText, *key)) {
    fault("the manifest's signature is invalid: the manifest was altered after it was signed, "
          "or the signature forged");
  }

  // 3. The archive, where it is at hand: the same minutes, and the same samples made again.
  const bool archiveHere = std::filesystem::is_directory(
      archive::LoggerTreePath(context.root, m->logger).text, ec);
  size_t same = 0, gone = 0, again = 0;
  if (archiveHere) {
    const archive::ChainRead chain = archive::ReadChain(context.root, m->logger);
    for (const clip::ManifestMinute& x : m->minutes) {
      // A minute with "-" for its audio has no hash to compare; it counts as neither same nor
      // gone.
      if (x.audio == "-") continue;
      const archive::MinutePosition p = archive::DecodeMinuteIndex(x.minute);
      const auto file = archive::MinuteFileName(context.root, m->logger, p.daySlot, p.hour, p.minute);
      const std::optional<std::string> now = file ? archive::Sha256OfFile(*file) : std::nullopt;
      if (now && *now == x.audio) {
        ++same;
        continue;
      }
      // A minute the ring recorded again since the export: its later line replaces the one the
      // manifest names.
      bool replaced = false;
      // chainLine counts from 1 and entries from 0, so the search begins at the line after the one
      // the manifest names: for chainLine 5, entries[5] is the sixth line.
      for (size_t k = x.chainLine; k < chain.entries.size() && !replaced; ++k) {
        const auto& l = chain.entries[k].line;
        replaced = l && l->kind == archive::ChainLineKind::kMinute && l->minuteIndex == x.minute &&
                   l->replaces != 0 && l->replaces >= x.chainLine;
      }
      // A missing file is counted as gone, not as a fault, because the ring overwrites old minutes
      // as a matter of course. Only a file that is there, differs and has no replacing line in the
      // chain is a fault.
      if (!now || replaced) {
        ++gone;
      } else {
        fault("the archive's " + MinuteName(x) + " differs from the one the clip was made from");
      }
    }
    if (gone > 0) {
      note(std::to_string(gone) + " of the clip's minutes are no longer in the archive (the ring "
           "has recorded over them, or they were removed): the clip is checked against its "
           "manifest only there");
    }
    // The samples are made again only when no compared minute is gone. With one gone, the copy
    // would hold other audio or silence there, and a sound clip would be reported as a fault.
    if (gone == 0 && same > 0) {
      clip::ArchiveTimeline timeline(context.root, static_cast<uint32_t>(m->logger),
                                     static_cast<int>(archive::RingMinutesOf(context.root, m->logger)));
      timeline.Refresh();
      const clip::ClipPlan plan = clip::PlanForTime(timeline, context.root,
                                                    static_cast<uint32_t>(m->logger), m->from, m->to);
      clip::TimecallVoice voice;
      clip::ClipOptions options;
      options.timecalls = m->timecall;
      if (m->timecall) {
        voice.MapVoiceFile(context.programDirectory);
        options.voice = &voice;
      }
      options.timeline = &timeline;
      // With no sink behind it the copy is hashed and not written anywhere. The sample format has
      // to be the manifest's, as the same audio hashed as floats and as 16-bit samples gives
      // different hashes.
      clip::HashingSink hashing(nullptr, m->channels,
                                m->framesFormat == "f32" ? archive::SampleFormat::kFloat
                                                         : archive::SampleFormat::kPcm16);
      const clip::ClipResult result = clip::CopyClip(plan, options, hashing);
      // Tested before the hashes are compared: announcements missing from the voice file would
      // change the samples, and that says nothing about the archive.
      if (m->timecall && !voice.Complete()) {
        note("the timecall voice cannot be read here: the stretch is not made again");
      } else if (result.samples != m->samples || hashing.Hex() != m->samplesSha) {
        fault("the archive makes other samples of the stretch than the clip was made of (" +
              std::to_string(result.samples) + " samples, the manifest says " +
              std::to_string(m->samples) + ")");
      } else {
        ++again;
      }
    }
  } else {
    note("the archive of logger " + std::to_string(m->logger) + " is not here: the clip is "
         "checked against its manifest alone");
  }
  // A WAV clip holds its samples as they are: they are compared with what the manifest says
  // the copy produced.
  if (m->format == "wav" && m->framesFormat == "s16" && *sha == m->clipSha && bytes >= clip::kWaveHeaderBytes) {
    std::ifstream in(clipPath, std::ios::binary);
    // Skips the header, so that only the sample bytes are hashed; the size test above makes sure
    // that the file reaches that far.
    in.seekg(clip::kWaveHeaderBytes);
    archive::Sha256Stream samples;
    std::vector<char> block(1 << 16);
    // The last read usually falls short and fails, yet leaves bytes in block, so gcount() keeps
    // the loop going once more. 150,000 bytes come as two blocks of 65,536 and one of 18,928; the
    // next read gets 0 and ends it.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      samples.Update(block.data(), static_cast<size_t>(in.gcount()));
    }
    if (samples.Hex() != m->samplesSha) fault("the clip's samples are not those the manifest names");
  }

  // The number of minutes includes those marked "-", so fewer "the same in the archive" than
  // minutes in all can still go with "verified".
  std::printf("%s: %s, %s of logger %d from %s to %s; %zu minutes of the archive%s%s; %s\n",
              clipPath.c_str(), m->format.c_str(), clip::FormatLength(m->to - m->from).c_str(),
              m->logger, clip::FormatLocal(m->from).c_str(), clip::FormatLocal(m->to).c_str(),
              m->minutes.size(),
              archiveHere ? (", " + std::to_string(same) + " of them the same in the archive").c_str() : "",
              again > 0 ? ", made again sample for sample" : "",
              faults == 0 ? "verified" : (std::to_string(faults) + (faults == 1 ? " fault" : " faults")).c_str());
  return faults == 0 ? kExitOk : kVerifyFault;
}

}  // namespace ctl
