// velmora2ctl keygen, sign and verify run as programs over a fixture archive whose minutes are
// chained by the recorder's own chain writer: every kind of tampering is found and named, with
// the minute or the line it concerns, and an archive left alone verifies.
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "archive/ChainSignature.h"
#include "archive/HashChain.h"
#include "tests/ctl/CtlTestSupport.h"

namespace {

using namespace ctltest;

class CtlVerifyTest : public CtlArchive {
 protected:
  // The base goes first, as Chain reads the minute files and their stamps. The key lies beside the
  // archive directory, not in it, so replacing the archive leaves it alone.
  void SetUp() override {
    CtlArchive::SetUp();
    // 60,477 was recorded before the chain began; the rest are chained in recording order.
    for (int m : {60'478, 60'479, 0, 1, 3, 4, 5, 6}) Chain(m);
    std::string problem;
    key = archive::GenerateSigningKey(dir.Path() + "/station.key", &problem);
    ASSERT_TRUE(key) << problem;
  }

  // The tampering of the table below works through these.
 public:
  // Public because the table's lambdas sit in a class derived from this one, and C++ does not let
  // such a class reach protected members through a CtlVerifyTest reference.
  const std::string& Root() const { return root; }
  std::string Scratch(const std::string& name) const { return dir.Path() + "/" + name; }
  // The chain as it stands in the archive, opened at its first use.
  archive::ChainWriter& Writer() {
    // EXPECT rather than ASSERT, since googletest's ASSERT macros return without a value and this
    // function returns a reference.
    if (!writer) {
      std::string note;
      int error = 0;
      EXPECT_TRUE(writer.emplace().Open(root, 1, &note, &error));
    }
    return *writer;
  }
  // Describes the file as it stands at the call, so a test that changes a minute must write it
  // before chaining it.
  void Chain(int minute) {
    const std::optional<archive::ChainLine> line =
        archive::DescribeMinute(root, 1, static_cast<uint32_t>(minute), {});
    ASSERT_TRUE(line);
    int error = 0;
    ASSERT_TRUE(Writer().Append(*line, &error));
  }
  void SignHead(const archive::Ed25519Key& with) {
    std::string problem;
    ASSERT_TRUE(archive::SignHead(root, 1, with, Writer().Head(), "demand", Utc(900), &problem))
        << problem;
  }
  std::string ChainFile() const { return archive::ChainPath(root, 1).text; }
  std::string Minute(int m) const { return testsupport::MinuteFile(root, m); }

 protected:
  // Checks against the station's public key. Extra arguments follow the command word, while With
  // puts the archive option ahead of it.
  CtlRun Verify(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"verify", "--public-key", dir.Path() + "/station.key.pub"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Ctl(With(args));
  }

  std::optional<archive::ChainWriter> writer;  // opened by the first Chain
  std::optional<archive::Ed25519Key> key;
};

// Ctl leaves the name of the stdout file in CtlRun::out, not its text, so the tests read it
// through this; err already holds text.
std::string ReadAll(const std::string& path) { return testsupport::ReadBytes(path); }
// Rewrites the existing file instead of replacing it, so a stamp kept in its extended attributes
// stays and only the contents differ. The stream closes at the end of the statement, before the
// program runs.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Minute 60,477 has a file but no chain line: it earns a note, not a fault, and stays out of the
// count of 8. Its place 41/23/57 is 41 × 1440 + 23 × 60 + 57.
TEST_F(CtlVerifyTest, AnArchiveLeftAloneVerifiesAndSaysWhatItCouldNotVerify) {
  SignHead(*key);
  const CtlRun r = Verify();
  EXPECT_EQ(r.status, 0) << ReadAll(r.out) << r.err;
  const std::string out = ReadAll(r.out);
  EXPECT_NE(out.find("8 of 8 minutes whole, 1 signatures valid (key " + key->KeyId() + ")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("note: minute 60477 (41/23/57, recorded "), std::string::npos) << out;
  EXPECT_NE(out.find("recorded before the chain began; unverifiable"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAULT"), std::string::npos) << out;
}

// Each way of tampering, alone, on the signed archive: verify exits 1 and names it.
TEST_F(CtlVerifyTest, EveryKindOfTamperingIsFoundAndNamed) {
  struct Case {
    const char* what;
    std::function<void(CtlVerifyTest&)> tamper;
    std::vector<std::string> named;  // each in verify's answer
  };
  const Case cases[] = {
      {"one byte of a minute altered",
       [](CtlVerifyTest& t) {
         std::string bytes = ReadAll(t.Minute(0));
         // Flipping one bit keeps the size, so only the hash can tell.
         bytes[bytes.size() / 2] ^= 0x01;
         WriteAll(t.Minute(0), bytes);
       },
       {"FAULT: minute 0 (0/0/0, recorded ", "the audio was altered (same size, other contents); "
                                            "its SHA-256 differs from chain line 3"}},
      {"a minute cut short",
       [](CtlVerifyTest& t) { fs::resize_file(t.Minute(1), 1000); },
       {"FAULT: minute 1 (0/0/1", "the audio was altered (cut short: 1000 of "}},
      {"a minute deleted",
       [](CtlVerifyTest& t) { fs::remove(t.Minute(3)); },
       {"FAULT: minute 3 (0/0/3", "removed; the chain records it (line 5), the file is gone"}},
      {"two minutes swapped",
       [](CtlVerifyTest& t) {
         // The detour over a third name is needed because a rename replaces its target: moving 5
         // straight onto 4 would destroy minute 4's recording.
         fs::rename(t.Minute(4), t.Minute(4) + ".x");
         fs::rename(t.Minute(5), t.Minute(4));
         fs::rename(t.Minute(4) + ".x", t.Minute(5));
       },
       {"FAULT: minute 4 (0/0/4", "holds the recording of minute 5 (0/0/5",
        "files swapped or copied", "FAULT: minute 5 (0/0/5", "holds the recording of minute 4"}},
      {"an old copy put back",
       [](CtlVerifyTest& t) {
         const std::string old = ReadAll(t.Minute(6));
         std::string next = old;
         next[next.size() / 2] ^= 0x10;  // the ring's next lap over minute 6
         WriteAll(t.Minute(6), next);
         t.Chain(6);
         WriteAll(t.Minute(6), old);
       },
       {"FAULT: minute 6 (0/0/6", "holds the recording of minute 6",
        "an older recording the ring has replaced since: an old copy put back in place of line 9"}},
      {"a chain line edited",
       [](CtlVerifyTest& t) {
         std::string chain = ReadAll(t.ChainFile());
         const size_t line4 = chain.find("\n4\tminute\t") + 1;
         // The + 3 steps over tab, digit and tab, so the second search stops at the tab ending the
         // next field, and the inserted 0 becomes that field's last digit.
         const size_t size = chain.find('\t', chain.find("\t1\t", line4) + 3);
         chain.insert(size, "0");  // the size of minute 1 made ten times larger
         WriteAll(t.ChainFile(), chain);
       },
       {"FAULT: the chain is broken at line 5: it does not name the hash of the line before it"}},
      {"a chain line removed from the middle",
       [](CtlVerifyTest& t) {
         std::string chain = ReadAll(t.ChainFile());
         const size_t line4 = chain.find("\n4\tminute\t") + 1;
         chain.erase(line4, chain.find('\n', line4) + 1 - line4);
         WriteAll(t.ChainFile(), chain);
       },
       {"FAULT: the chain is broken at line 4: it is numbered 5",
        "FAULT: minute 1 (0/0/1", "added; no chain line records it"}},
      {"the last line dropped",
       [](CtlVerifyTest& t) {
         const archive::ChainRead read = archive::ReadChain(t.Root(), 1);
         fs::resize_file(t.ChainFile(), read.entries.back().offset);
       },
       {"FAULT: minute 6 (0/0/6", "added; no chain line records it",
        "FAULT: signature 1 (line 8, signed ", "the chain ends at line 7, before the line signed: "
                                               "lines were removed from its end"}},
      {"a signature forged with another key",
       [](CtlVerifyTest& t) {
         std::string problem;
         const auto other = archive::GenerateSigningKey(t.Scratch("other.key"), &problem);
         ASSERT_TRUE(other) << problem;
         t.SignHead(*other);
       },
       {"FAULT: signature 2 (line 8, signed ", "made with another key"}},
      {"a signature altered",
       [](CtlVerifyTest& t) {
         std::string sigs = ReadAll(archive::SignaturesPath(t.Root(), 1).text);
         // A 0 becomes 1 and any other character becomes 0, so the byte differs whatever it was.
         sigs[sigs.size() - 2] = sigs[sigs.size() - 2] == '0' ? '1' : '0';
         WriteAll(archive::SignaturesPath(t.Root(), 1).text, sigs);
       },
       {"FAULT: signature 1 (line 8", "invalid; it does not verify with the key",
        "the chain carries no valid signature"}},
      {"a minute's stamp moved",
       [](CtlVerifyTest& t) {
         // The contents stay as chained; only the time moves, from 10:06:00 to 11:06:40.
         ASSERT_TRUE(platform::SetCreationTime(t.Minute(3), Utc(4000)));
       },
       {"FAULT: minute 3 (0/0/3", "its stamp moved from "}},
  };
  const std::string pristine = dir.Path() + "/pristine";
  SignHead(*key);
  fs::copy(root, pristine, fs::copy_options::recursive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared first, because fs::copy without an overwrite option fails on files that exist, and
    // leftovers of the previous case would remain.
    fs::remove_all(root);
    fs::copy(pristine, root, fs::copy_options::recursive);
    // The copy loses the stamps kept in extended attributes; they are set again.
    for (size_t k = 0; k < std::size(kOrder); ++k) {
      // Skips the -1 that stands for missing minute 2. Chained minutes without their stamps would
      // show up as moved in every case.
      if (kOrder[k] >= 0) {
        ASSERT_TRUE(platform::SetCreationTime(Minute(kOrder[k]), Utc(kSlotSeconds[k])));
      }
    }
    writer.reset();  // the next Chain reads the copy's chain
    c.tamper(*this);
    const CtlRun r = Verify();
    const std::string out = ReadAll(r.out);
    EXPECT_EQ(r.status, 1) << out << r.err;
    // Only the presence of these texts is checked, so a case may report further faults.
    for (const std::string& n : c.named) EXPECT_NE(out.find(n), std::string::npos) << n << "\n" << out;
  }
}

TEST_F(CtlVerifyTest, WithoutAKeyTheSignaturesAreNotCheckedAndThatIsSaid) {
  SignHead(*key);
  const CtlRun r = Ctl(With({"verify"}));
  EXPECT_EQ(r.status, 0) << ReadAll(r.out);
  EXPECT_NE(ReadAll(r.out).find("1 signatures not checked: no public key"), std::string::npos)
      << ReadAll(r.out);
}

TEST_F(CtlVerifyTest, AStretchIsCheckedAloneAndTheExitStatusesSayWhatHappened) {
  SignHead(*key);
  fs::remove(Minute(3));  // 10:06, outside the stretch below
  // The stretch holds minutes 5 and 6 (10:12 and 10:13), so the deleted minute 3 does not count.
  // The second stretch starts at 10:05 and takes it in.
  CtlRun r = Verify({"--from", "2026-12-17T10:12:00Z", "--to", "2026-12-17T10:14:00Z"});
  EXPECT_EQ(r.status, 0) << ReadAll(r.out) << r.err;
  EXPECT_NE(ReadAll(r.out).find("2 of 2 minutes whole"), std::string::npos) << ReadAll(r.out);
  r = Verify({"--from", "2026-12-17T10:05:00Z", "--to", "2026-12-17T10:14:00Z"});
  EXPECT_EQ(r.status, 1) << ReadAll(r.out);

  fs::remove(ChainFile());
  r = Verify();
  // Without a chain there is nothing to verify against, which has its own status, apart from the 1
  // for faults found.
  EXPECT_EQ(r.status, 3) << ReadAll(r.out);
  EXPECT_NE(ReadAll(r.out).find("no hash chain"), std::string::npos) << ReadAll(r.out);
}

TEST_F(CtlVerifyTest, KeygenMakesAPrivateKeyOnlyItsOwnerReadsAndNeverWritesOverOne) {
  const std::string keyFile = dir.Path() + "/made.key";
  CtlRun r = Ctl({"keygen", "-o", keyFile});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((keyFile + ".pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(ReadAll(keyFile + ".pub").find("BEGIN PUBLIC KEY"), std::string::npos);
  const std::string before = ReadAll(keyFile);
  r = Ctl({"keygen", "-o", keyFile});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("never written over"), std::string::npos) << r.err;
  EXPECT_EQ(ReadAll(keyFile), before);

  // sign with the configured key; a key others may read is refused, and said.
  const std::string config = dir.Path() + "/velmora2.conf";
  WriteAll(config, "signing_key = " + keyFile + "\n");
  // This is the archive's first signature, as the test never calls SignHead, so verifying with the
  // new public key meets no signature by the station's key.
  r = Ctl(With({"--config", config, "sign"}));
  EXPECT_EQ(r.status, 0) << r.err;
  r = Ctl(With({"--config", config, "verify", "--public-key", keyFile + ".pub"}));
  EXPECT_EQ(r.status, 0) << ReadAll(r.out);
  chmod(keyFile.c_str(), 0644);
  r = Ctl(With({"--config", config, "sign"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("may be read by others (mode 0644)"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// A hold's and a release's lines belong to the chain: it still verifies with them, and
// editing one breaks it as editing a minute's line does.
TEST_F(CtlVerifyTest, HoldLinesAreLinksOfTheChainLikeMinuteLines) {
  archive::ChainLine hold;
  hold.kind = archive::ChainLineKind::kHold;
  hold.detail = "id 1 from 1 to 2 minutes 1 by unix:test reason " + archive::Sha256Hex("x");
  int error = 0;
  ASSERT_TRUE(Writer().Append(hold, &error));
  Chain(6);  // the ring goes on after it
  CtlRun r = Ctl(With({"verify"}));
  EXPECT_EQ(r.status, 0) << ReadAll(r.out);
  std::string chain = ReadAll(ChainFile());
  // Both texts are nine characters long, so no other byte of the chain file moves.
  chain.replace(chain.find("unix:test"), 9, "unix:evil");
  WriteAll(ChainFile(), chain);
  r = Ctl(With({"verify"}));
  EXPECT_EQ(r.status, 1) << ReadAll(r.out);
  EXPECT_NE(ReadAll(r.out).find("the chain is broken at line 10"), std::string::npos) << ReadAll(r.out);
}

}  // namespace
