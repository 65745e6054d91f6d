/*
 * Builds the text manifest that goes with an exported clip, reads one back and checks its
 * signature. DescribeSources turns the clip's plan and the copy's result into minute and silence
 * entries plus the head of the hash chain. FormatManifest writes the filled manifest as
 * tab-separated lines and signs them when given a private key. ParseManifest recovers the fields
 * together with the exact signed bytes, and ManifestSignatureValid needs both. HashingSink sits in
 * the copy's path and digests the frames before passing them on.
 */
#include "export/ClipManifest.h"

#include <sys/stat.h>

#include <charconv>
#include <vector>

#include "archive/HashChain.h"
#include "archive/TabFields.h"
#include "archive/MinuteStamp.h"
#include "export/TimeText.h"

namespace clip {

namespace {

using archive::ParseNumber;
using archive::SplitTabs;
using archive::TabField;

// What the signature signs: the manifest's bytes before its signature line, under a name of
// their own, so that no other signed text of the system passes for a manifest.
std::string SignedMessage(const std::string& signedText) {
  // Signing and checking both build their message here, so changing this prefix makes manifests
  // signed earlier fail the check.
  return "velmora2 clip manifest signature\n" + signedText;
}

}  // namespace

void DescribeSources(const ClipPlan& plan, const ClipResult& result, ClipManifest* manifest) {
  const archive::ChainRead chain = archive::ReadChain(plan.root, static_cast<int>(plan.loggerNumber));
  // Indexed by ring minute; 0 stands for a minute that no chain line names.
  std::vector<uint64_t> current(static_cast<size_t>(plan.ringMinutes), 0);
  for (size_t k = 0; k < chain.entries.size(); ++k) {
    const auto& line = chain.entries[k].line;
    if (line && line->kind == archive::ChainLineKind::kMinute &&
        line->minuteIndex < current.size()) {
      // Counted from 1 to keep 0 free. A later line for the same minute replaces an earlier one:
      // entries 4 and 90 both naming minute 7 leave 91 here. Entries without a readable line still
      // count in k.
      current[line->minuteIndex] = k + 1;
    }
  }
  manifest->chainHead = chain.entries.size();
  manifest->chainHash =
      chain.entries.empty() ? "-" : archive::Sha256Hex(chain.entries.back().text);

  int64_t clipSample = 0;
  for (const ClipPiece& piece : plan.pieces) {
    if (!piece.fromRing) {
      // Silence has no source minute, but it takes up clip time, so later minutes keep their right
      // offset.
      clipSample += piece.samples;
      continue;
    }
    int minute = piece.start.minute;
    int64_t from = piece.start.sample;
    int64_t left = piece.samples;
    while (left > 0) {
      // Cuts the piece at minute boundaries. A piece of 1,000,000 samples starting at sample
      // 2,000,000 gives 646,000 from the first minute, then 354,000 from sample 0 of the next.
      const int64_t take = std::min<int64_t>(left, archive::kSamplesPerMinute - from);
      ManifestMinute m;
      m.clipSample = clipSample;
      m.samples = take;
      m.minute = static_cast<uint32_t>(minute);
      m.fromSample = from;
      const archive::MinutePosition p = archive::DecodeMinuteIndex(m.minute);
      if (const auto file = archive::MinuteFileName(plan.root, static_cast<int>(plan.loggerNumber),
                                                    p.daySlot, p.hour, p.minute)) {
        // A file that cannot be hashed is entered as "-", and one without a stamp as 0, so the
        // minute keeps its entry either way.
        m.audio = archive::Sha256OfFile(*file).value_or("-");
        m.stamp = archive::ReadMinuteStamp(*file).value_or(0);
      }
      m.chainLine = current[m.minute];
      manifest->minutes.push_back(m);
      clipSample += take;
      left -= take;
      from = 0;
      // The ring's last minute is followed by minute 0.
      minute = (minute + 1) % plan.ringMinutes;
    }
  }
  // Taken from the copy's result, since only the copy learns which ring minutes gave no audio.
  // Such a minute therefore appears both as a minute entry and as a silence.
  for (const MissingStretch& s : result.missing) {
    manifest->silences.push_back(
        {s.clipSample, s.samples, s.wallClock, s.inRing ? "missing-minute" : "outage"});
  }
}

// The order and number of fields on each line must match what ParseManifest tests for; a field
// added here alone makes it reject the line.
std::string FormatManifest(const ClipManifest& m, const archive::Ed25519Key* key) {
  std::string t = std::string(kManifestFirstLine) + "\n";
  t += "station\t" + TabField(m.station) + "\n";
  t += "logger\t" + std::to_string(m.logger) + "\t" + TabField(m.loggerName) + "\n";
  // Times appear as a number, which the parser reads back, and as ISO text, which it ignores.
  t += "stretch\t" + std::to_string(m.from) + "\t" + std::to_string(m.to) + "\t" +
       FormatIso(m.from) + "\t" + FormatIso(m.to) + "\n";
  t += "clip\t" + TabField(m.clipName) + "\t" + std::to_string(m.clipBytes) + "\t" + m.clipSha +
       "\t" + TabField(m.format) + "\t" + std::to_string(m.channels) + "\t" +
       (m.timecall ? "timecall" : "no-timecall") + "\t" + std::to_string(m.samples) + "\t" +
       m.samplesSha + "\t" + TabField(m.framesFormat) + "\n";
  for (const ManifestMinute& x : m.minutes) {
    t += "minute\t" + std::to_string(x.clipSample) + "\t" + std::to_string(x.samples) + "\t" +
         std::to_string(x.minute) + "\t" + std::to_string(x.fromSample) + "\t" +
         std::to_string(x.stamp) + "\t" + x.audio + "\t" +
         (x.chainLine == 0 ? std::string("-") : std::to_string(x.chainLine)) + "\n";
  }
  for (const ManifestSilence& s : m.silences) {
    t += "silence\t" + std::to_string(s.clipSample) + "\t" + std::to_string(s.samples) + "\t" +
         std::to_string(s.time) + "\t" + TabField(s.why) + "\n";
  }
  t += "chain\t" + std::to_string(m.chainHead) + "\t" + m.chainHash + "\n";
  t += "exported\t" + std::to_string(m.exportedAt) + "\t" + FormatIso(m.exportedAt) + "\t" +
       TabField(m.exportedBy) + "\n";
  // Has to come last: the signature covers everything in t so far, including the newline before
  // it. Without a private key the manifest simply ends unsigned.
  if (key != nullptr && key->IsPrivate()) {
    t += "signature\t" + key->KeyId() + "\t" + key->Sign(SignedMessage(t)) + "\n";
  }
  return t;
}

// On success signedText holds the bytes before the signature line, or the whole text when there is
// none. On failure the result is nullopt and error says why; both pointers must be valid.
std::optional<ClipManifest> ParseManifest(const std::string& text, std::string* signedText,
                                          std::string* error) {
  ClipManifest m;
  const auto bad = [error](const std::string& why) {
    *error = why;
    return std::nullopt;
  };
  if (text.rfind(std::string(kManifestFirstLine) + "\n", 0) != 0) {
    return bad("not a clip manifest (its first line is not \"" + std::string(kManifestFirstLine) +
               "\")");
  }
  size_t start = 0;
  int number = 0;
  bool sawClip = false, sawStretch = false;
  *signedText = text;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // Even the last line needs its newline.
    if (end == std::string::npos) return bad("the manifest's last line is cut short");
    const std::string line = text.substr(start, end - start);
    ++number;
    // The fields are views into line, which must stay unchanged while f is in use.
    const std::vector<std::string_view> f = SplitTabs(line);
    const std::string where = "line " + std::to_string(number) + " of the manifest";
    if (number == 1) {
      start = end + 1;
      continue;
    }
    // A non-empty key id means the signature line has been read; further lines would lie outside
    // the signed bytes.
    if (!m.keyId.empty()) return bad(where + " follows the signature");
    if (f[0] == "station" && f.size() == 2) {
      m.station = f[1];
    } else if (f[0] == "logger" && f.size() == 3 && ParseNumber(f[1], &m.logger)) {
      m.loggerName = f[2];
    } else if (f[0] == "stretch" && f.size() == 5 && ParseNumber(f[1], &m.from) &&
               ParseNumber(f[2], &m.to)) {
      sawStretch = true;
    } else if (f[0] == "clip" && f.size() == 10 && ParseNumber(f[2], &m.clipBytes) &&
               ParseNumber(f[5], &m.channels) && ParseNumber(f[7], &m.samples)) {
      m.clipName = f[1];
      m.clipSha = f[3];
      m.format = f[4];
      m.timecall = f[6] == "timecall";
      m.samplesSha = f[8];
      m.framesFormat = f[9];
      sawClip = true;
    } else if (f[0] == "minute" && f.size() == 8) {
      ManifestMinute x;
      // A chain line of "-" is accepted and leaves chainLine at its default.
      if (!ParseNumber(f[1], &x.clipSample) || !ParseNumber(f[2], &x.samples) || !ParseNumber(f[3], &x.minute) ||
          !ParseNumber(f[4], &x.fromSample) || !ParseNumber(f[5], &x.stamp) ||
          (f[7] != "-" && !ParseNumber(f[7], &x.chainLine))) {
        return bad(where + " is no minute line");
      }
      x.audio = f[6];
      m.minutes.push_back(x);
    } else if (f[0] == "silence" && f.size() == 5) {
      ManifestSilence s;
      if (!ParseNumber(f[1], &s.clipSample) || !ParseNumber(f[2], &s.samples) || !ParseNumber(f[3], &s.time)) {
        return bad(where + " is no silence line");
      }
      s.why = f[4];
      m.silences.push_back(s);
    } else if (f[0] == "chain" && f.size() == 3 && ParseNumber(f[1], &m.chainHead)) {
      m.chainHash = f[2];
    } else if (f[0] == "exported" && f.size() == 4 && ParseNumber(f[1], &m.exportedAt)) {
      m.exportedBy = f[3];
    } else if (f[0] == "signature" && f.size() == 3) {
      *signedText = text.substr(0, start);
      m.keyId = f[1];
      m.signature = f[2];
    } else {
      // Known line names with a wrong field count or a bad number can end up here too, not just
      // unknown names.
      return bad(where + " is not understood: \"" + line.substr(0, 60) + "\"");
    }
    start = end + 1;
  }
  // The other lines are optional, the signature included.
  if (!sawClip || !sawStretch) return bad("the manifest names no clip or no stretch");
  return m;
}

// Pass the signedText from ParseManifest, not a reformatted manifest, because the signature holds
// for exact bytes.
bool ManifestSignatureValid(const ClipManifest& m, const std::string& signedText,
                            const archive::Ed25519Key& key) {
  return m.keyId == key.KeyId() && key.Verify(SignedMessage(signedText), m.signature);
}

// With a null next the sink only hashes. The channel count must be that of the frames written, as
// it sets how many bytes are digested.
HashingSink::HashingSink(ClipSink* next, int channels, archive::SampleFormat format)
    : next_(next), channels_(channels), format_(format) {}

// 1,024 stereo frames digest 8,192 bytes. The block is hashed before next sees it, so one that
// next refuses is already in the digest.
bool HashingSink::WriteFloat(const float* frames, uint32_t count) {
  digest_.Update(frames, size_t{count} * static_cast<size_t>(channels_) * sizeof(float));
  return next_ == nullptr || next_->WriteFloat(frames, count);
}

// The same audio has different bytes as floats and as 16-bit samples, so digests compare only
// within one format.
const char* FramesFormatName(archive::SampleFormat format) {
  return format == archive::SampleFormat::kFloat ? "f32" : "s16";
}

bool HashingSink::Write(const int16_t* frames, uint32_t count) {
  // The frames as 16-bit little-endian, as a WAV file holds them (this machine's order).
  digest_.Update(frames, size_t{count} * static_cast<size_t>(channels_) * sizeof(int16_t));
  // A false from next goes back to the copy loop, which stops there and sets sinkFailed.
  return next_ == nullptr || next_->Write(frames, count);
}

}  // namespace clip
