/*
 * Keeps copies of chosen minutes in a directory per hold, together with a text record of their
 * hashes, and lists, verifies and removes such holds. A hold directory is laid out like an archive
 * root, so the same path functions find a minute in the ring and in the hold. TakeHold builds
 * everything under a name with a leading dot and renames it at the end; ReadHolds passes over such
 * names, and ReleaseHold renames back to one before deleting. The chain is read to link minutes to
 * their lines, but nothing here writes to it.
 */
#include "archive/LegalHolds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive/ArchiveLayout.h"
#include "archive/HashChain.h"
#include "archive/TabFields.h"
#include "archive/Loudness.h"
#include "archive/MinuteStamp.h"
#include "platform/FileStamp.h"
#include "platform/OutputFile.h"

namespace archive {

namespace {

namespace fs = std::filesystem;

constexpr const char* kHoldFileName = "hold.tsv";
// Doubles as the format mark: ParseHold refuses a text that begins with anything else.
constexpr const char* kHoldFirstLine = "velmora2 hold 1";

// Copies a file whole and synced; its SHA-256 read back from the copy (nullopt on failure).
std::optional<std::string> CopyAndHash(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) return std::nullopt;
  // The contents are synced here, before TakeHold gives the directory its final name.
  if (!platform::SyncFileData(to)) return std::nullopt;
  return Sha256OfFile(to);
}

// A minute line has eight fields counting its key, the number ParseHold insists on, and a chain
// line of 0 is written as "-". A new field has to be added in both functions.
std::string FormatHold(const LegalHold& h) {
  std::string t = std::string(kHoldFirstLine) + "\n";
  t += "id\t" + h.id + "\n";
  t += "logger\t" + std::to_string(h.logger) + "\n";
  t += "stretch\t" + std::to_string(h.from) + "\t" + std::to_string(h.to) + "\n";
  t += "reason\t" + TabField(h.reason) + "\n";
  t += "by\t" + TabField(h.by) + "\n";
  t += "taken\t" + std::to_string(h.taken) + "\n";
  for (const HeldMinute& m : h.minutes) {
    t += "minute\t" + std::to_string(m.minute) + "\t" + std::to_string(m.stamp) + "\t" +
         std::to_string(m.size) + "\t" + m.audio + "\t" + m.peaks + "\t" + m.loudness + "\t" +
         (m.chainLine == 0 ? std::string("-") : std::to_string(m.chainLine)) + "\n";
  }
  return t;
}

// Keys may come in any order, but an unknown key, a wrong field count or a bad number refuses the
// whole record rather than just that line.
std::optional<LegalHold> ParseHold(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHoldFirstLine) return std::nullopt;
  LegalHold h;
  while (std::getline(in, line)) {
    const std::vector<std::string_view> f = SplitTabs(line);
    // The branches with empty bodies have done their work in the condition: ParseNumber stores the
    // value, and when it fails the line falls through to the final refusal.
    if (f[0] == "id" && f.size() == 2) {
      h.id = f[1];
    } else if (f[0] == "logger" && f.size() == 2 && ParseNumber(f[1], &h.logger)) {
    } else if (f[0] == "stretch" && f.size() == 3 && ParseNumber(f[1], &h.from) && ParseNumber(f[2], &h.to)) {
    } else if (f[0] == "reason" && f.size() == 2) {
      h.reason = f[1];
    } else if (f[0] == "by" && f.size() == 2) {
      h.by = f[1];
    } else if (f[0] == "taken" && f.size() == 2 && ParseNumber(f[1], &h.taken)) {
    } else if (f[0] == "minute" && f.size() == 8) {
      HeldMinute m;
      if (!ParseNumber(f[1], &m.minute) || !ParseNumber(f[2], &m.stamp) || !ParseNumber(f[3], &m.size) ||
          (f[7] != "-" && !ParseNumber(f[7], &m.chainLine))) {
        return std::nullopt;
      }
      m.audio = f[4];
      m.peaks = f[5];
      m.loudness = f[6];
      h.minutes.push_back(m);
    } else {
      return std::nullopt;
    }
  }
  // The id is the one key whose absence is noticed here.
  if (h.id.empty()) return std::nullopt;
  return h;
}

}  // namespace

// Logger 3 gives "<root>/holds/logger3", beside the logger's own tree "<root>/logger3" and not
// inside it.
std::string HoldsDirectory(const std::string& root, int logger) {
  return root + "/holds/logger" + std::to_string(logger);
}

// Copies the minutes that exist, verifies each copy, writes the record and only then names the
// hold. On failure *problem says why; the returned hold has its root set and can be given to
// CheckHold directly.
std::optional<LegalHold> TakeHold(const std::string& root, int logger,
                                  const std::vector<uint32_t>& minutes, platform::FILETIME from,
                                  platform::FILETIME to, const std::string& reason,
                                  const std::string& by, platform::FILETIME now,
                                  std::string* problem) {
  LegalHold h;
  h.logger = logger;
  h.from = from;
  h.to = to;
  h.reason = reason;
  h.by = by;
  h.taken = now;
  // Time and process together make the name: second 5000 and process 123456 give "5000-23456".
  h.id = std::to_string(platform::UnixSecondsFromFileTime(now)) + "-" +
         std::to_string(::getpid() % 100000);
  const std::string directory = HoldsDirectory(root, logger);
  // Lies in the same directory as the final name, so the closing rename needs no copying between
  // file systems.
  const std::string temporary = directory + "/." + h.id;
  const std::string holdRoot = directory + "/" + h.id;
  std::error_code ec;
  fs::create_directories(temporary, ec);
  if (ec) {
    *problem = "cannot make " + temporary + ": " + ec.message();
    return std::nullopt;
  }
  // The reason is put together before the call, so an errno quoted in it is not disturbed by the
  // removal here.
  const auto fail = [&](const std::string& why) {
    fs::remove_all(temporary, ec);
    *problem = why;
    return std::nullopt;
  };
  // The chain lines that record the minutes now.
  const ChainRead chain = ReadChain(root, logger);
  std::vector<uint64_t> current;
  for (size_t k = 0; k < chain.entries.size(); ++k) {
    const auto& l = chain.entries[k].line;
    if (!l || l->kind != ChainLineKind::kMinute) continue;
    if (current.size() <= l->minuteIndex) current.resize(l->minuteIndex + 1, 0);
    current[l->minuteIndex] = k + 1;
  }
  // The ring's length, so that the hold reads as its logger does.
  const std::string ringDays = std::string(LoggerTreePath(root, logger).text) + "/" + kRingDaysFileName;
  fs::create_directories(std::string(LoggerTreePath(temporary, logger).text), ec);
  // A logger without this file is no obstacle; the hold then has none either.
  if (fs::exists(ringDays, ec)) {
    fs::copy_file(ringDays, std::string(LoggerTreePath(temporary, logger).text) + "/" +
                                kRingDaysFileName, ec);
  }
  for (uint32_t index : minutes) {
    const MinutePosition p = DecodeMinuteIndex(index);
    const std::optional<std::string> source = MinuteFileName(root, logger, p.daySlot, p.hour, p.minute);
    // Gaps in the stretch are allowed; only a stretch with no recorded minute at all fails, after
    // the loop.
    if (!source || !fs::is_regular_file(*source, ec)) continue;  // nothing recorded there
    HeldMinute m;
    m.minute = index;
    m.stamp = ReadMinuteStamp(*source).value_or(0);
    m.chainLine = index < current.size() ? current[index] : 0;
    // Hashed before the copy starts, to give the copy and the second reading of the source
    // something to be compared with.
    const std::optional<std::string> before = Sha256OfFile(*source);
    MakeMinuteDirectories(temporary, logger, p.daySlot, p.hour, false);
    const std::optional<std::string> target =
        MinuteFileName(temporary, logger, p.daySlot, p.hour, p.minute);
    const std::optional<std::string> copied = target ? CopyAndHash(*source, *target) : std::nullopt;
    // The copy is the file as it was: read again from the source afterwards, so that a minute
    // replaced under the copy is not taken for the one held.
    if (!before || !copied || *copied != *before || Sha256OfFile(*source) != before) {
      return fail("the minute file " + *source + " could not be copied whole (" +
                  (copied ? "it changed while it was copied" : std::strerror(errno)) +
                  "); no hold taken");
    }
    // The copy is a new file with a creation time of its own, so the minute's stamp has to be put
    // on it; 0 means the source gave none.
    if (m.stamp != 0) (void)platform::SetCreationTime(*target, m.stamp);
    m.audio = *copied;
    m.size = fs::file_size(*target, ec);
    // Three outcomes share the string: "-" when there is no such file, the hash when copy and
    // original agree, and an empty string for a failure, which the test below turns into a refusal
    // of the hold.
    const auto copyBeside = [&](const std::string& from, const std::string& to) -> std::string {
      if (!fs::exists(from, ec)) return "-";
      const std::optional<std::string> original = Sha256OfFile(from);
      const std::optional<std::string> copy = CopyAndHash(from, to);
      return original && copy && *original == *copy ? *copy : std::string();
    };
    m.peaks = copyBeside(MinutePeakPath(root, logger, p.daySlot, p.hour, p.minute).text,
                         MinutePeakPath(temporary, logger, p.daySlot, p.hour, p.minute).text);
    m.loudness =
        copyBeside(MinuteLoudnessPath(root, logger, p.daySlot, p.hour, p.minute).text,
                   MinuteLoudnessPath(temporary, logger, p.daySlot, p.hour, p.minute).text);
    if (m.peaks.empty() || m.loudness.empty()) {
      return fail("the peak or loudness file of minute " + std::to_string(index) +
                  " could not be copied whole; no hold taken");
    }
    h.minutes.push_back(m);
  }
  if (h.minutes.empty()) return fail("no minute of the stretch is recorded; no hold taken");
  const std::string text = FormatHold(h);
  {
    // The record comes after all the copies and still goes into the temporary directory, so a
    // failure here is cleared away with them.
    platform::OutputFile file;
    std::string error;
    if (!file.Open(temporary + "/" + kHoldFileName, &error) ||
        !platform::WriteAll(file.Descriptor(), text.data(), text.size()) || !file.Commit(&error)) {
      return fail("cannot write the hold's " + std::string(kHoldFileName) + ": " + error);
    }
  }
  // Whole, or not there: the hold takes its name only once every copy is verified.
  if (std::rename(temporary.c_str(), holdRoot.c_str()) != 0) {
    return fail("cannot put the hold in place (" + holdRoot + "): " + std::strerror(errno));
  }
  (void)platform::SyncDirectory(directory);
  // The root is not part of the record; it is wherever the directory is found, and ReadHolds fills
  // it in the same way.
  h.root = holdRoot;
  return h;
}

std::vector<LegalHold> ReadHolds(const std::string& root, int logger) {
  std::vector<LegalHold> holds;
  std::error_code ec;
  // With the error code given, a directory that does not exist yields no entries instead of an
  // exception, so a logger without holds gives an empty list.
  for (const auto& e : fs::directory_iterator(HoldsDirectory(root, logger), ec)) {
    const std::string name = e.path().filename().string();
    // Dot names are holds still being built or already released.
    if (name.empty() || name[0] == '.' || !e.is_directory(ec)) continue;
    std::ifstream in(e.path() / kHoldFileName, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A missing record reads as empty text, which ParseHold refuses, so such a directory is passed
    // over like one with a damaged record.
    if (std::optional<LegalHold> h = ParseHold(text.str())) {
      h->root = e.path().string();
      holds.push_back(std::move(*h));
    }
  }
  // Oldest first; the order of holds taken at the same time is unspecified.
  std::sort(holds.begin(), holds.end(),
            [](const LegalHold& a, const LegalHold& b) { return a.taken < b.taken; });
  return holds;
}

// Hashes the held files again and compares them with the record; an empty result means that all of
// them matched. The hold's root must be set, as TakeHold and ReadHolds do.
std::vector<std::string> CheckHold(const LegalHold& h) {
  std::vector<std::string> wrong;
  for (const HeldMinute& m : h.minutes) {
    const MinutePosition p = DecodeMinuteIndex(m.minute);
    const std::optional<std::string> file = MinuteFileName(h.root, h.logger, p.daySlot, p.hour, p.minute);
    const auto check = [&](const std::string& recorded, const std::string& path, const char* what) {
      // There was no such file when the hold was taken, so there is nothing to compare.
      if (recorded == "-") return;
      const std::optional<std::string> now = Sha256OfFile(path);
      // "Missing" also covers a file that is there but cannot be read.
      if (!now || *now != recorded) {
        wrong.push_back("held minute " + std::to_string(m.minute) + ": " + what +
                        (now ? " altered" : " missing"));
      }
    };
    // Without a file name the empty path fails to open, and the minute is reported as missing.
    check(m.audio, file.value_or(""), "its minute file");
    check(m.peaks, MinutePeakPath(h.root, h.logger, p.daySlot, p.hour, p.minute).text, "its peak file");
    check(m.loudness, MinuteLoudnessPath(h.root, h.logger, p.daySlot, p.hour, p.minute).text,
          "its loudness file");
  }
  return wrong;
}

bool ReleaseHold(const std::string& root, int logger, const std::string& id,
                 std::string* problem) {
  const std::string path = HoldsDirectory(root, logger) + "/" + id;
  std::error_code ec;
  // The id becomes one path component, so a slash is refused, and the rule on the leading dot
  // covers ".." as well as the temporary and released names.
  if (id.empty() || id.find('/') != std::string::npos || id[0] == '.' ||
      !fs::exists(path + "/" + kHoldFileName, ec)) {
    *problem = "logger " + std::to_string(logger) + " has no hold " + id;
    return false;
  }
  // Out of sight first, then removed: a release cut short leaves no half hold that reads as one.
  const std::string gone = HoldsDirectory(root, logger) + "/.released-" + id;
  if (std::rename(path.c_str(), gone.c_str()) != 0) {
    *problem = "cannot release " + path + ": " + std::strerror(errno);
    return false;
  }
  // The hold is gone for ReadHolds once the rename is done, so the result does not depend on this
  // removal; whatever is left stays under the dot name.
  fs::remove_all(gone, ec);
  return true;
}

}  // namespace archive
