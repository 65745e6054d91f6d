#pragma once
// The manifest of an exported clip: the stretch asked for, the minutes of the archive it was made
// from (each with the SHA-256 of its file as read and the chain line that records it), the
// silence put where the archive had no audio, the parameters (format, channels, timecall), the
// clip's own size and SHA-256, the SHA-256 of the samples the copy loop produced (before any
// encoder), and an Ed25519 signature over all of it when a signing key is configured. A clip
// and its manifest can be checked anywhere (velmora2ctl verify-clip); where the archive is at
// hand, its minutes are compared with the manifest's and the stretch is made again, sample for
// sample. The format is described in doc/exports.md.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/ChainSignature.h"
#include "archive/HashChain.h"
#include "export/ClipCopy.h"
#include "platform/FileTime.h"

namespace clip {

constexpr const char* kManifestFirstLine = "velmora2 clip manifest 1";

struct ManifestMinute {
  int64_t clipSample = 0;  // where its samples start in the clip
  int64_t samples = 0;
  uint32_t minute = 0;     // the minute index
  int64_t fromSample = 0;  // the first of its samples taken
  platform::FILETIME stamp = 0;  // 0: no stamp
  std::string audio = "-";       // SHA-256 of the minute file as read; "-": no file
  uint64_t chainLine = 0;        // the chain line recording it then; 0: none
};

struct ManifestSilence {
  int64_t clipSample = 0;
  int64_t samples = 0;
  platform::FILETIME time = 0;  // the time it stands for
  std::string why;              // "missing-minute", "outage"
};

struct ClipManifest {
  std::string station;
  int logger = 1;
  std::string loggerName;
  platform::FILETIME from = 0, to = 0;  // the stretch asked for
  std::string format;                   // "wav", "flac", ...
  int channels = 1;
  bool timecall = false;
  std::string clipName;  // the clip's file name, without directories
  uint64_t clipBytes = 0;
  std::string clipSha;      // SHA-256 of the clip's bytes
  int64_t samples = 0;      // frames in the clip
  std::string samplesSha;   // SHA-256 of the frames as the encoder was given them, interleaved
  // Their sample format: "s16" (16-bit little-endian) or "f32" (32-bit float little-endian: the
  // MP3 encoder takes the decoder's own floats).
  std::string framesFormat = "s16";
  std::vector<ManifestMinute> minutes;
  std::vector<ManifestSilence> silences;
  uint64_t chainHead = 0;  // the chain's head at the export
  std::string chainHash = "-";
  platform::FILETIME exportedAt = 0;
  std::string exportedBy;  // who asked: a Unix user, a web user or token id, a desktop user
  std::string keyId;       // empty: not signed
  std::string signature;
};

// The minutes and silences of a plan as the copy went (its result), with their hashes and chain
// lines read now.
void DescribeSources(const ClipPlan& plan, const ClipResult& result, ClipManifest* manifest);

// The manifest's text; signed with the key when one is given (the signature line last, over
// every byte before it).
std::string FormatManifest(const ClipManifest& manifest, const archive::Ed25519Key* key);
// nullopt with *error saying what is wrong. *signedText: the bytes the signature covers.
std::optional<ClipManifest> ParseManifest(const std::string& text, std::string* signedText,
                                          std::string* error);

// Whether the manifest's signature is the key's over the text it covers.
bool ManifestSignatureValid(const ClipManifest& manifest, const std::string& signedText,
                            const archive::Ed25519Key& key);

// A sink that hashes the frames going through it on into another (the clip's encoder), in the
// sample format that one takes; with none, only the hash, in the format given.
class HashingSink : public ClipSink {
 public:
  HashingSink(ClipSink* next, int channels,
              archive::SampleFormat format = archive::SampleFormat::kPcm16);
  archive::SampleFormat Format() const override { return next_ ? next_->Format() : format_; }
  bool Write(const int16_t* frames, uint32_t count) override;
  bool WriteFloat(const float* frames, uint32_t count) override;
  bool Finish() override { return next_ == nullptr || next_->Finish(); }
  std::string Hex() { return digest_.Hex(); }  // after the last Write

 private:
  ClipSink* next_;
  int channels_;
  archive::SampleFormat format_;
  archive::Sha256Stream digest_;
};

// "s16" or "f32": the manifest's name of a sample format.
const char* FramesFormatName(archive::SampleFormat format);

}  // namespace clip
