/*
 * Checks a logger's archive against its hash chain and reports what does not fit as findings.
 * VerifyArchive works in three passes that build on each other: it walks the chain lines, checking
 * numbers and links and noting which line last recorded each minute; it compares each minute file
 * of the ring with that line; and it checks the signatures against the line hashes of the first
 * pass. Minute results are collected first, so that RunText can tell a stretch of neighbouring
 * minutes as one finding. The helpers only read the archive.
 */
#include "archive/ChainVerify.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <map>
#include <tuple>
#include <unordered_map>

#include "archive/EventLog.h"
#include "archive/Loudness.h"
#include "archive/MinuteStamp.h"

namespace archive {

namespace {

// A minute as an operator finds it: its index, its place in the ring and its local time.
std::string MinuteText(uint32_t index, platform::FILETIME stamp) {
  // A stamp of 0 means the time is unknown, and the text then gives only the index and the place
  // in the ring.
  const MinutePosition p = DecodeMinuteIndex(index);
  std::string text = "minute " + std::to_string(index) + " (" + std::to_string(p.daySlot) + "/" +
                     std::to_string(p.hour) + "/" + std::to_string(p.minute);
  if (stamp != 0) text += ", recorded " + FormatLocalIso(stamp);
  return text + ")";
}

std::string LocalText(platform::FILETIME t) { return FormatLocalIso(t); }

// One minute's outcome, before runs of the same outcome are told as one stretch.
struct MinuteOutcome {
  // For kRemoved, `detail` holds just the chain line's number, which RunText builds into its
  // sentence; for the other mergeable kinds it is empty.
  FindingKind kind;
  uint32_t index;
  platform::FILETIME stamp;
  std::string detail;  // for single findings: the whole text
};

// Only these kinds read the same for every minute of a stretch. The others name a particular line,
// size or hash, so each keeps a finding of its own.
bool Mergeable(FindingKind kind) {
  return kind == FindingKind::kRemoved || kind == FindingKind::kAdded ||
         kind == FindingKind::kUnverifiable;
}

std::string RunText(FindingKind kind, const MinuteOutcome& first, const MinuteOutcome& last,
                    size_t count) {
  std::string who = count == 1 ? MinuteText(first.index, first.stamp)
                               : "minutes " + std::to_string(first.index) + " to " +
                                     std::to_string(last.index) + " (" +
                                     std::to_string(count) + " minutes" +
                                     (first.stamp != 0 && last.stamp != 0
                                          ? ", recorded " + LocalText(first.stamp) + " to " +
                                                LocalText(last.stamp)
                                          : std::string()) +
                                     ")";
  switch (kind) {
    case FindingKind::kRemoved:
      return who + ": removed; the chain records " + (count == 1 ? "it" : "them") +
             " (line " + first.detail + (count == 1 ? "" : " and on") + "), the file" +
             (count == 1 ? " is" : "s are") + " gone";
    case FindingKind::kAdded:
      return who + ": added; no chain line records " + (count == 1 ? "it" : "them") +
             " though recorded after the chain began (a file put there, or the chain's last "
             "lines removed)";
    default:
      return who + ": recorded before the chain began; unverifiable";
  }
}

// The event lines of the events file, by (kind name, minute, tenth).
using EventKey = std::tuple<std::string, uint32_t, int>;
// The whole text of each line is kept, because the chain's hash covers the lines as written. A
// multimap is needed since several events can share kind, minute and tenth. Lines that do not
// parse are left out, so an event damaged that way counts as missing.
std::multimap<EventKey, std::string> ReadEventLines(const std::string& root, int logger) {
  std::multimap<EventKey, std::string> lines;
  std::ifstream in(EventLogPath(root, logger).text, std::ios::binary);
  for (std::string text; std::getline(in, text);) {
    if (const std::optional<EventRecord> e = ParseEventLine(text)) {
      lines.emplace(EventKey{EventKindName(e->kind), e->minuteIndex, e->tenth}, text);
    }
  }
  return lines;
}

// Whether the events a minute's line names are in the events file as they were written.
bool EventsIntact(const ChainLine& line, const std::multimap<EventKey, std::string>& events) {
  // "-" in the chain line stands for a minute without events, so there is nothing to look up.
  if (line.events == "-") return true;
  // Each entry "kind@minute.tenth"; of several lines with one key, the combination whose hash
  // matches is looked for one entry at a time (the same key twice in a minute is rare).
  std::vector<std::vector<std::string>> choices;
  size_t start = 0;
  while (start <= line.events.size()) {
    size_t comma = line.events.find(',', start);
    if (comma == std::string::npos) comma = line.events.size();
    const std::string entry = line.events.substr(start, comma - start);
    start = comma + 1;
    const size_t at = entry.find('@');
    // The dot is searched for only after the '@', so that a dot in the kind name cannot be
    // mistaken for the one before the tenth.
    const size_t dot = entry.find('.', at == std::string::npos ? 0 : at);
    if (at == std::string::npos || dot == std::string::npos) return false;
    const EventKey key{entry.substr(0, at),
                       static_cast<uint32_t>(std::strtoul(entry.c_str() + at + 1, nullptr, 10)),
                       std::atoi(entry.c_str() + dot + 1)};
    std::vector<std::string> found;
    for (auto [it, end] = events.equal_range(key); it != end; ++it) found.push_back(it->second);
    // One named event with no line left in the file settles the matter; no combination could match
    // then.
    if (found.empty()) return false;
    choices.push_back(std::move(found));
  }
  // Odometer over the choices (nearly always one each).
  std::vector<size_t> pick(choices.size(), 0);
  // Suppose an entry occurs twice and the file holds lines A and B under that key. The picks run
  // AA, BA, AB, so the third try finds the lines in the order A, B. The limit bounds the hashing:
  // twelve entries with two lines each make exactly 4096 combinations.
  for (int tries = 0; tries < 4096; ++tries) {
    std::string joined;
    for (size_t i = 0; i < choices.size(); ++i) joined += choices[i][pick[i]] + '\n';
    if (Sha256Hex(joined) == line.eventsHash) return true;
    // Advances the first position and carries into the next whenever one wraps to 0. A carry past
    // the last position means that every combination has been tried.
    size_t i = 0;
    while (i < pick.size() && ++pick[i] == choices[i].size()) pick[i++] = 0;
    if (i == pick.size()) break;
  }
  return false;
}

bool SameLocalDay(platform::FILETIME a, platform::FILETIME b) {
  const platform::SYSTEMTIME x = platform::FileTimeToLocalTime(a);
  const platform::SYSTEMTIME y = platform::FileTimeToLocalTime(b);
  return x.year == y.year && x.month == y.month && x.day == y.day;
}

}  // namespace

// Unverifiable minutes and notes are told to the operator but do not count against the archive;
// every other kind does, including a missing signature.
bool IsFault(FindingKind kind) {
  return kind != FindingKind::kUnverifiable && kind != FindingKind::kNote;
}

size_t VerifyReport::Faults() const {
  size_t n = 0;
  for (const Finding& f : findings) n += IsFault(f.kind) ? 1 : 0;
  return n;
}

// A chain that cannot be read ends the check with a note and readError set. A chain without lines
// does not: the walk then finds nothing, and stamped files within the range come out as
// unverifiable.
VerifyReport VerifyArchive(const VerifyOptions& o) {
  VerifyReport report;
  const auto say = [&report](FindingKind kind, std::string text) {
    report.findings.push_back({kind, std::move(text)});
  };
  const ChainRead chain = ReadChain(o.root, o.logger);
  report.chainExists = chain.exists;
  if (chain.error != 0) {
    report.readError = chain.error;
    say(FindingKind::kNote, std::string("cannot read the chain ") + ChainPath(o.root, o.logger).text +
                                ": " + std::strerror(chain.error));
    return report;
  }
  report.lines = chain.entries.size();

  // The chain's own numbering, links and the ring's replacements come first: the minutes are
  // then judged against the line each slot was last recorded under (`current`).
  std::vector<std::string> lineHash(chain.entries.size());
  // Line numbers start at 1, which leaves 0 free to mean that no line has recorded the minute.
  // Only lines parsed as minute lines are entered, so later code may use the entry's `line`
  // without checking it.
  std::vector<uint64_t> current(o.ringMinutes, 0);  // the line that last recorded each minute
  std::unordered_map<std::string, uint64_t> lineOfAudio;  // every recording the chain ever held
  std::optional<platform::FILETIME> chainStart;           // the first minute line's stamp
  std::vector<uint64_t> dayLines;  // lines the recorder signs at: the first of each local day
  std::optional<platform::FILETIME> lastEnd;
  std::string previous = kNoPreviousLine;
  for (size_t k = 0; k < chain.entries.size(); ++k) {
    const ChainRead::Entry& e = chain.entries[k];
    const uint64_t number = k + 1;
    lineHash[k] = Sha256Hex(e.text);
    if (!e.line) {
      say(FindingKind::kBadLine, "line " + std::to_string(number) + " of the chain is no chain "
                                 "line (altered or garbage): \"" + e.text.substr(0, 60) + "\"");
      // A bad line still occupies its number and its hash still serves as the link, so the line
      // after it can be judged normally.
      previous = lineHash[k];
      continue;
    }
    const ChainLine& l = *e.line;
    // Only one of the two faults is reported per line: with a wrong number, the link is not looked
    // at.
    if (l.sequence != number) {
      say(FindingKind::kChainBroken, "the chain is broken at line " + std::to_string(number) +
                                         ": it is numbered " + std::to_string(l.sequence) +
                                         " (lines removed, inserted or moved)");
    } else if (l.previous != previous) {
      say(FindingKind::kChainBroken,
          "the chain is broken at line " + std::to_string(number) +
              ": it does not name the hash of the line before it (that line, or this one, was "
              "edited, removed or inserted)");
    }
    previous = lineHash[k];
    if (l.kind == ChainLineKind::kRepair) {
      say(FindingKind::kNote, "line " + std::to_string(number) + ": a torn line (" + l.detail +
                                  ") was cut off at a restart, after a crash during its append");
      continue;
    }
    if (l.kind != ChainLineKind::kMinute) continue;
    // Entered before the range check, so that even a line outside the ring can identify a
    // recording. If the same audio was chained twice, the later line wins.
    lineOfAudio[l.audio] = number;
    if (l.minuteIndex >= o.ringMinutes) {
      say(FindingKind::kChainBroken, "line " + std::to_string(number) + " names minute " +
                                         std::to_string(l.minuteIndex) + ", outside the ring of " +
                                         std::to_string(o.ringMinutes) + " minutes");
      continue;
    }
    if (l.replaces != current[l.minuteIndex]) {
      say(FindingKind::kChainBroken,
          "the chain is broken at line " + std::to_string(number) + ": it says it replaces " +
              (l.replaces == 0 ? std::string("no line") : "line " + std::to_string(l.replaces)) +
              " of minute " + std::to_string(l.minuteIndex) + ", but that minute's last line "
              "before it is " +
              (current[l.minuteIndex] == 0 ? std::string("none")
                                           : std::to_string(current[l.minuteIndex])));
    }
    // Updated even after a mismatch, so that the minute's next line is compared with what the
    // chain really holds.
    current[l.minuteIndex] = number;
    if (l.stamp != 0) {
      if (!chainStart) chainStart = l.stamp;
      // The day is taken from the minute's end: one that begins at 23:59 ends at 00:00, so its
      // line is already the first of the new day. The chain's very first line has no predecessor
      // and is never entered.
      const platform::FILETIME end = l.stamp + platform::kUnitsPerMinute;
      if (lastEnd && !SameLocalDay(*lastEnd, end)) dayLines.push_back(number);
      lastEnd = end;
    }
  }
  if (!chain.tornTail.empty()) {
    say(FindingKind::kNote, "the chain ends in an incomplete line (" +
                                std::to_string(chain.tornTail.size()) +
                                " bytes): an append in progress, or one cut short by a crash; "
                                "the recorder repairs it at its next start");
  }

  // Every minute of the ring against the line the chain holds for it.
  const std::multimap<EventKey, std::string> events = ReadEventLines(o.root, o.logger);
  std::vector<MinuteOutcome> outcomes;
  for (uint32_t index = 0; index < o.ringMinutes; ++index) {
    // The live minute is still being written, so its file cannot match any chain line yet.
    if (o.liveMinute && index == *o.liveMinute) continue;
    const MinutePosition p = DecodeMinuteIndex(index);
    const std::optional<std::string> file =
        MinuteFileName(o.root, o.logger, p.daySlot, p.hour, p.minute);
    if (!file) continue;
    struct stat st {};
    const bool exists = ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const uint64_t number = current[index];
    const ChainLine* line = number != 0 ? &*chain.entries[number - 1].line : nullptr;
    const std::optional<platform::FILETIME> fileStamp =
        exists ? ReadMinuteStamp(*file) : std::nullopt;
    // The chain's stamp takes precedence over the file's, so a changed file stamp cannot move a
    // chained minute out of the range asked for. With neither available the stamp is 0.
    const platform::FILETIME stamp = line ? line->stamp : fileStamp.value_or(0);
    if (stamp < o.from || stamp >= o.to) continue;
    if (!exists) {
      // A missing file matters only if the chain recorded the minute; an empty slot that was never
      // recorded is normal.
      if (line) outcomes.push_back({FindingKind::kRemoved, index, stamp, std::to_string(number)});
      continue;
    }
    const std::optional<std::string> audio = Sha256OfFile(*file);
    if (!line) {
      // A known recording is looked for before the dates are compared, so a copy put back is named
      // as such even when its stamp lies before the chain's start.
      const auto old = audio ? lineOfAudio.find(*audio) : lineOfAudio.end();
      if (old != lineOfAudio.end()) {
        outcomes.push_back({FindingKind::kOldCopy, index, stamp,
                            MinuteText(index, stamp) + ": holds a recording chained at line " +
                                std::to_string(old->second) + ", though no line records "
                                "this minute now (a copy put back)"});
      } else if (!chainStart || stamp < *chainStart) {
        outcomes.push_back({FindingKind::kUnverifiable, index, stamp, {}});
      } else if (o.liveMinute && (index + 1) % o.ringMinutes == *o.liveMinute &&
                 o.now != 0 && stamp + 3 * platform::kUnitsPerMinute > o.now) {
        // Completed moments ago: its line is being appended.
      } else {
        outcomes.push_back({FindingKind::kAdded, index, stamp, {}});
      }
      continue;
    }
    ++report.minutesChecked;
    const std::string who = MinuteText(index, line->stamp);
    if (!audio) {
      outcomes.push_back({FindingKind::kAltered, index, stamp,
                          who + ": its file cannot be read (" + std::strerror(errno) + ")"});
      continue;
    }
    if (*audio != line->audio) {
      const auto other = lineOfAudio.find(*audio);
      if (other != lineOfAudio.end()) {
        const ChainLine& o2 = *chain.entries[other->second - 1].line;
        // The other line still counts only if no later line has recorded its minute. The range
        // check comes first because lines outside the ring are in lineOfAudio too. If minutes 5
        // and 6 were swapped, each holds the other's current recording and both are reported as
        // moved.
        const bool isCurrent = o2.minuteIndex < o.ringMinutes &&
                               current[o2.minuteIndex] == other->second;
        outcomes.push_back(
            {isCurrent ? FindingKind::kMoved : FindingKind::kOldCopy, index, stamp,
             who + ": holds the recording of " + MinuteText(o2.minuteIndex, o2.stamp) +
                 " (line " + std::to_string(other->second) + ")" +
                 (isCurrent ? ", not its own (line " + std::to_string(number) +
                                  "): files swapped or copied"
                            : ", an older recording the ring has replaced since: an old copy "
                              "put back in place of line " + std::to_string(number))});
      } else {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        outcomes.push_back(
            {FindingKind::kAltered, index, stamp,
             who + ": the audio was altered" +
                 (size < line->size ? " (cut short: " + std::to_string(size) + " of " +
                                          std::to_string(line->size) + " bytes)"
                  : size != line->size ? " (" + std::to_string(size) + " bytes, recorded " +
                                             std::to_string(line->size) + ")"
                                       : std::string(" (same size, other contents)")) +
                 "; its SHA-256 differs from chain line " + std::to_string(number)});
      }
      continue;
    }
    // Reached only when the audio matches. Everything else the line vouches for is checked to the
    // end, so that one finding lists all that is wrong with the minute.
    std::vector<std::string> wrong;
    const auto check = [&](const std::string& recorded, const std::string& path,
                           const char* what) {
      // "-" means that the line recorded no such file, so one that exists now is not held against
      // the minute.
      if (recorded == "-") return;
      const std::optional<std::string> now = Sha256OfFile(path);
      if (!now) {
        wrong.push_back(std::string(what) + " removed");
      } else if (*now != recorded) {
        wrong.push_back(std::string(what) + " altered");
      }
    };
    check(line->peaks, MinutePeakPath(o.root, o.logger, p.daySlot, p.hour, p.minute).text,
          "its peak file");
    check(line->loudness,
          MinuteLoudnessPath(o.root, o.logger, p.daySlot, p.hour, p.minute).text,
          "its loudness file");
    // Compared only when both stamps are known; a file without a readable stamp is not reported
    // here.
    if (fileStamp && line->stamp != 0 && *fileStamp != line->stamp) {
      wrong.push_back("its stamp moved from " + LocalText(line->stamp) + " to " +
                      LocalText(*fileStamp));
    }
    if (!EventsIntact(*line, events)) {
      wrong.push_back("its events (" + line->events + ") altered or removed from " +
                      kEventLogName);
    }
    if (wrong.empty()) {
      ++report.minutesVerified;
      continue;
    }
    std::string text = who + ": ";
    for (size_t i = 0; i < wrong.size(); ++i) text += (i ? ", " : "") + wrong[i];
    outcomes.push_back({FindingKind::kAltered, index, stamp,
                        text + " (chain line " + std::to_string(number) + ")"});
  }
  for (size_t i = 0; i < outcomes.size();) {
    const MinuteOutcome& first = outcomes[i];
    if (!Mergeable(first.kind)) {
      say(first.kind, first.detail);
      ++i;
      continue;
    }
    // The outcomes are in index order, so a run ends at the first other kind or at a gap in the
    // indexes. Minutes 4, 5, 6 and 9 removed give two findings: one for 4 to 6 and one for 9.
    size_t j = i + 1;
    while (j < outcomes.size() && outcomes[j].kind == first.kind &&
           outcomes[j].index == outcomes[j - 1].index + 1) {
      ++j;
    }
    say(first.kind, RunText(first.kind, first, outcomes[j - 1], j - i));
    i = j;
  }

  // Last the signatures: each must sign a line the walk above found in the chain.
  const SignaturesRead signatures = ReadSignatures(o.root, o.logger);
  std::vector<uint64_t> signedLines;
  uint64_t lastSigned = 0;
  for (size_t j = 0; j < signatures.lines.size(); ++j) {
    const std::string name = "signature " + std::to_string(j + 1);
    if (!signatures.lines[j]) {
      say(FindingKind::kSignatureInvalid, name + " of " + kSignaturesFileName +
                                              " is damaged (no signature line)");
      continue;
    }
    const SignatureLine& s = *signatures.lines[j];
    const std::string what = name + " (line " + std::to_string(s.sequence) + ", signed " +
                             LocalText(s.at) + ", " + s.reason + ")";
    if (s.sequence == 0 || s.sequence > chain.entries.size()) {
      say(FindingKind::kSignatureInvalid,
          what + ": the chain ends at line " + std::to_string(chain.entries.size()) +
              ", before the line signed: lines were removed from its end");
      continue;
    }
    // Needs no key: the signed hash is compared with the one computed from the line's present
    // text, so an altered line shows even when the signature itself cannot be checked.
    if (lineHash[s.sequence - 1] != s.hash) {
      say(FindingKind::kSignatureInvalid,
          what + ": the line signed has another hash now: the chain was altered up to there");
      continue;
    }
    // Without a key the signature is only counted, and the count becomes a note at the end.
    if (o.publicKey == nullptr) {
      ++report.signaturesUnchecked;
      continue;
    }
    if (s.keyId != o.publicKey->KeyId()) {
      say(FindingKind::kSignatureInvalid, what + ": made with another key (" + s.keyId +
                                              ") than the one given (" +
                                              o.publicKey->KeyId() + ")");
      continue;
    }
    // The text is rebuilt with the logger being verified, so a line copied over from another
    // logger's signatures fails.
    if (!o.publicKey->Verify(SignedText(o.logger, s), s.signature)) {
      say(FindingKind::kSignatureInvalid,
          what + ": invalid; it does not verify with the key " + o.publicKey->KeyId() +
              " (forged, or altered)");
      continue;
    }
    ++report.signaturesGood;
    // Only signatures that passed every check get here, so a bad one can neither cover a midnight
    // nor extend the signed part.
    signedLines.push_back(s.sequence);
    lastSigned = std::max(lastSigned, s.sequence);
  }
  if (o.publicKey != nullptr && !chain.entries.empty()) {
    if (signedLines.empty()) {
      say(FindingKind::kSignatureMissing,
          "the chain carries no valid signature of the key " + o.publicKey->KeyId());
    } else {
      // From the first signature on, the recorder signs the first line of every local day.
      const uint64_t firstSigned = *std::min_element(signedLines.begin(), signedLines.end());
      for (uint64_t day : dayLines) {
        if (day <= firstSigned) continue;
        if (std::find(signedLines.begin(), signedLines.end(), day) != signedLines.end()) continue;
        const ChainLine& l = *chain.entries[day - 1].line;
        say(FindingKind::kSignatureMissing,
            "no signature at the midnight before " + LocalText(l.stamp + platform::kUnitsPerMinute) +
                " (line " + std::to_string(day) + ")");
      }
      // Lines after the last valid signature are normal while recording goes on, so this is a note
      // and not a fault.
      if (lastSigned < chain.entries.size()) {
        say(FindingKind::kNote, "lines " + std::to_string(lastSigned + 1) + " to " +
                                    std::to_string(chain.entries.size()) +
                                    " are not signed yet (signed at the next midnight, at the "
                                    "recorder's stop, or by velmora2ctl sign)");
      }
    }
  } else if (report.signaturesUnchecked > 0) {
    say(FindingKind::kNote, std::to_string(report.signaturesUnchecked) +
                                " signatures not checked: no public key (--public-key FILE)");
  }
  return report;
}

}  // namespace archive
