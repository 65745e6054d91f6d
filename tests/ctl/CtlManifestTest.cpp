// Exports with a manifest and velmora2ctl verify-clip, run as programs over the fixture archive:
// a clip and its manifest verify after a copy to another directory without the archive, and
// against the archive (made again, sample for sample); a modified clip, an altered manifest and
// a changed archive minute are each refused and named.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "archive/ChainSignature.h"
#include "archive/HashChain.h"
#include "export/ClipManifest.h"
#include "tests/ctl/CtlTestSupport.h"

namespace {

using namespace ctltest;

// Runs exports with signed manifests and then verify-clip on the results, comparing exit statuses
// and messages with what was done to the files in between. SetUp adds a hash chain, a signing key
// and a config to the archive of CtlArchive; Export uses the config, and VerifyClip uses the
// public key and whichever archive root it is given. The stretch exported has one minute missing,
// so a successful Export ends in status 3, not 0.
class CtlManifestTest : public CtlArchive {
 protected:
  void SetUp() override {
    // The base class goes first: the chain and key below are written under its root and dir.
    CtlArchive::SetUp();
    archive::ChainWriter writer;
    std::string note;
    int error = 0;
    ASSERT_TRUE(writer.Open(root, 1, &note, &error));
    for (int m : {60'477, 60'478, 60'479, 0, 1, 3, 4, 5, 6}) {
      const auto line = archive::DescribeMinute(root, 1, static_cast<uint32_t>(m), {});
      ASSERT_TRUE(line && writer.Append(*line, &error));
    }
    std::string problem;
    ASSERT_TRUE(archive::GenerateSigningKey(dir.Path() + "/station.key", &problem)) << problem;
    config = dir.Path() + "/velmora2.conf";
    // The temporary stream is closed at the end of the statement, so the config is complete on
    // disk before a command reads it.
    std::ofstream(config) << "signing_key = " << dir.Path() << "/station.key\nstation = Radio Test\n";
  }

  // Exports 10:00:30 to 10:07:30 (a missing minute at 10:05 inside) with its manifest.
  CtlRun Export(const std::string& clip, const std::string& manifest) {
    // The config names the key and the station, both of which the manifest test looks for, so it
    // has to be passed with this export.
    return Ctl(With({"--config", config, "export", "--from", "2026-12-17T10:00:30Z", "--to",
                     "2026-12-17T10:07:30Z", "-o", clip, "--manifest", manifest}));
  }
  // The key is passed by path and no config is given, so a clip can be checked with the public
  // half alone. archiveRoot may be a directory that holds no archive.
  CtlRun VerifyClip(const std::string& clip, const std::string& manifest,
                    const std::string& archiveRoot) {
    return Ctl({"--archive", archiveRoot, "verify-clip", clip, manifest, "--public-key",
                dir.Path() + "/station.key.pub"});
  }

  std::string config;
};

std::string Text(const std::string& path) { return testsupport::ReadBytes(path); }

// Must give the same text as the program writes after "unix:" in the audit trail; a user without a
// password entry appears as "uid " and the number.
std::string UnixUser() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "uid " + std::to_string(getuid());
}

TEST_F(CtlManifestTest, TheManifestNamesTheSourcesTheSilenceAndTheClipAndIsSigned) {
  const std::string clip = dir.Path() + "/complaint.flac";
  const CtlRun r = Export(clip, clip + ".manifest");
  ASSERT_EQ(r.status, 3) << r.err;  // the missing minute is silence in the clip
  std::string signedText, error;
  const auto m = clip::ParseManifest(Text(clip + ".manifest"), &signedText, &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->station, "Radio Test");
  EXPECT_EQ(m->format, "flac");
  EXPECT_FALSE(m->timecall);
  EXPECT_EQ(m->clipName, "complaint.flac");
  EXPECT_EQ(m->clipSha, archive::Sha256OfFile(clip).value());
  // Seven minutes in full, as the missing one counts with its silence: 420 * 44,100 = 18,522,000
  // samples.
  EXPECT_EQ(m->samples, 7 * 60 * 44'100);
  // 60,477 (its second half) .. 1, then 3 and 4 (its first half); minute 2's slot is silence.
  std::vector<uint32_t> minutes;
  for (const auto& x : m->minutes) minutes.push_back(x.minute);
  EXPECT_EQ(minutes, (std::vector<uint32_t>{60'477, 60'478, 60'479, 0, 1, 2, 3, 4}));
  // The stretch starts at 10:00:30 and minute 60,477 at 10:00:00, so its first 30 seconds,
  // 1,323,000 samples, are left out.
  EXPECT_EQ(m->minutes.front().fromSample, 30 * 44'100);
  EXPECT_EQ(m->minutes.front().chainLine, 1u);
  EXPECT_EQ(m->minutes.front().audio, archive::Sha256OfFile(testsupport::MinuteFile(root, 60'477)).value());
  EXPECT_EQ(m->minutes[5].audio, "-") << "minute 2 has no file";
  ASSERT_EQ(m->silences.size(), 1u);
  EXPECT_EQ(m->silences[0].why, "missing-minute");
  // Counted from the start of the clip, not of a minute: 10:05:00 is 270 seconds after 10:00:30.
  EXPECT_EQ(m->silences[0].clipSample, int64_t{270} * 44'100);
  EXPECT_EQ(m->silences[0].samples, int64_t{60} * 44'100);
  EXPECT_FALSE(m->keyId.empty()) << "signed with the configured key";
  EXPECT_EQ(m->exportedBy.rfind("unix:", 0), 0u) << m->exportedBy;
}

TEST_F(CtlManifestTest, AClipVerifiesAfterACopyAndAgainstTheArchiveSampleForSample) {
  for (const char* format : {"wav", "flac", "mp3"}) {
    SCOPED_TRACE(format);
    const std::string clip = dir.Path() + "/clip." + format;
    ASSERT_EQ(Export(clip, clip + ".manifest").status, 3);
    // Against the archive: the same minutes, the stretch made again.
    CtlRun r = VerifyClip(clip, clip + ".manifest", root);
    EXPECT_EQ(r.status, 0) << Text(r.out) << r.err;
    EXPECT_NE(Text(r.out).find("made again sample for sample; verified"), std::string::npos)
        << Text(r.out);
    // Elsewhere, without the archive.
    const std::string elsewhere = dir.Path() + "/court";
    fs::create_directories(elsewhere);
    // The copies get names other than the exported ones, so verifying must not depend on the file
    // name. Overwriting is needed because each format in turn is copied to the same two names.
    fs::copy_file(clip, elsewhere + "/clip", fs::copy_options::overwrite_existing);
    fs::copy_file(clip + ".manifest", elsewhere + "/clip.manifest",
                  fs::copy_options::overwrite_existing);
    // The directory of the copies doubles as the archive root and holds no archive, which leads to
    // the check against the manifest alone.
    r = VerifyClip(elsewhere + "/clip", elsewhere + "/clip.manifest", elsewhere);
    EXPECT_EQ(r.status, 0) << Text(r.out) << r.err;
    EXPECT_NE(Text(r.out).find("is not here: the clip is checked against its manifest alone"),
              std::string::npos)
        << Text(r.out);
  }
}

TEST_F(CtlManifestTest, AModifiedClipAnAlteredManifestAndAChangedMinuteAreRefused) {
  const std::string clip = dir.Path() + "/clip.wav";
  const std::string manifest = clip + ".manifest";
  ASSERT_EQ(Export(clip, manifest).status, 3);
  // Kept in memory so that each case can start again from untouched files.
  const std::string pristineClip = Text(clip), pristineManifest = Text(manifest);
  const std::string minute0 = testsupport::MinuteFile(root, 0);
  const std::string pristineMinute = Text(minute0);
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* named;
  };
  const Case cases[] = {
      {"one sample of the clip changed",
       [&] {
         std::string b = pristineClip;
         // Flipping one bit leaves the length as it was, so only the hash can tell, and the
         // message expected below says "same size".
         b[b.size() / 2] ^= 1;
         std::ofstream(clip, std::ios::binary | std::ios::trunc) << b;
       },
       "is not the clip the manifest describes: its SHA-256 differs (same size): it was modified"},
      {"the manifest's stretch edited",
       [&] {
         std::string t = pristineManifest;
         // The 9 skips the line break, the seven letters of "stretch" and the tab, which leaves at
         // on the first character of the value. The fourth one becomes 9, or 8 if it was 9
         // already, so the text differs in every case.
         const size_t at = t.find("\nstretch\t") + 9;
         t[at + 3] = t[at + 3] == '9' ? '8' : '9';
         std::ofstream(manifest, std::ios::binary | std::ios::trunc) << t;
       },
       "the manifest's signature is invalid"},
      {"an archive minute the clip was made from altered",
       [&] {
         // Minute 0, recorded at 10:03, lies wholly inside the stretch. Clip and manifest stay as
         // exported here, so the refusal has to come from the comparison with the archive.
         std::string b = pristineMinute;
         b[b.size() / 2] ^= 1;
         std::ofstream(minute0, std::ios::binary | std::ios::trunc) << b;
       },
       "the archive's minute 0 (0/0/0, recorded "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All three files are restored before each change; otherwise the damage of one case would
    // carry over to the next and could be the one reported.
    std::ofstream(clip, std::ios::binary | std::ios::trunc) << pristineClip;
    std::ofstream(manifest, std::ios::binary | std::ios::trunc) << pristineManifest;
    std::ofstream(minute0, std::ios::binary | std::ios::trunc) << pristineMinute;
    c.change();
    const CtlRun r = VerifyClip(clip, manifest, root);
    EXPECT_EQ(r.status, 1) << Text(r.out) << r.err;
    EXPECT_NE(Text(r.out).find(c.named), std::string::npos) << Text(r.out);
  }
}

}  // namespace

namespace {

using namespace ctltest;

// velmora2ctl's exports in the audit trail, by Unix user, and audit listing them.
TEST_F(CtlArchive, AnExportIsInTheAuditTrailAndAuditListsIt) {
  const std::string clip = dir.Path() + "/a.wav";
  // These 30 seconds lie within minute 0, which is recorded, so the export has no silence to
  // report and ends in 0, not 3.
  ASSERT_EQ(Ctl(With({"export", "--from", "2026-12-17T10:03:00Z", "--duration", "30s", "-o", clip}))
                .status,
            0);
  CtlRun r = Ctl(With({"audit", "--json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = testsupport::ReadBytes(r.out);
  EXPECT_NE(out.find("\"program\":\"velmora2ctl\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"who\":\"unix:" + UnixUser() + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"action\":\"export\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"from\":\"2026-12-17T10:03:00.000+00:00\""), std::string::npos) << out;
  EXPECT_NE(out.find("wav to " + clip), std::string::npos) << out;
  // Nothing in a stretch before it: exit 1.
  r = Ctl(With({"audit", "--to", "2020-01-01T00:00:00Z"}));
  EXPECT_EQ(r.status, 1);
}

}  // namespace
