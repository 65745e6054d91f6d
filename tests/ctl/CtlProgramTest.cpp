/*
 * Drives the velmora2ctl program over a small recorded archive and checks its exit statuses, its
 * messages and what it writes. Audio is judged by letting ffmpeg decode the clip and comparing
 * that with the samples Decoded gives for the minute files, so each expected clip is put together
 * from ring index, first sample and count. Listings are compared as text; in a CtlRun, out is the
 * path of a file to read while err is the text itself. Tests about stamps, clock steps or
 * configuration change the archive or write the file first, and run the program after that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/EventLog.h"
#include "export/TimecallVoice.h"
#include "tests/ctl/CtlTestSupport.h"

namespace ctltest {
namespace {

using testsupport::ReadBytes;

// Samples per second of one channel, so seconds times kRate is an offset or a length in samples.
// Products compared with size() begin with an unsigned factor, as in 60u * kRate, to keep both
// sides unsigned.
constexpr int kRate = archive::kSamplesPerSecond;

// The clip of 10:03:30 .. 10:04:30: minute 0 from its 30th second, minute 1 to its 30th, the
// ring's end lying before it (60,479 -> 0 at 10:03).
class CtlExport : public CtlArchive {
 protected:
  // Joins two halves of 30 * kRate samples into the 60 s clip. Ring index 0 holds 10:03 and index
  // 1 holds 10:04, so the second half must start at sample 0 of the next index for the join to be
  // seamless.
  std::vector<int16_t> Expected() {
    std::vector<int16_t> e = Decoded(0, 30 * kRate, 30 * kRate);
    const std::vector<int16_t> b = Decoded(1, 0, 30 * kRate);
    e.insert(e.end(), b.begin(), b.end());
    return e;
  }
};

// No --format is given here, so the ending of the output name has to choose the encoder. Lossless
// formats must return the very samples; lossy ones are held to length, alignment and likeness,
// with a lower bar for opus and wma (0.6) than for mp3 (0.9).
TEST_F(CtlExport, EveryFormatDecodesByFfmpegToTheReadersDecodeOfTheStretch) {
  const struct {
    const char* format;
    bool lossless;
    double minCorrelation;
  } cases[] = {{"wav", true, 1}, {"flac", true, 1}, {"mp3", false, 0.9}, {"opus", false, 0.6},
               {"wma", false, 0.6}};
  const std::vector<int16_t> expected = Expected();
  // Checked before any export, since a short reference would make the length checks below fail for
  // the wrong reason.
  ASSERT_EQ(expected.size(), 60u * kRate);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string out = dir.Path() + "/clip." + c.format;
    const CtlRun r = Ctl(With({"export", "--from", "2026-12-17 10:03:30", "--to", "2026-12-17 10:04:30", "-o", out}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int16_t> got = FfmpegDecode(out, 1, out);
    if (c.lossless) {
      ASSERT_EQ(got.size(), expected.size()) << "not exactly the stretch";
      EXPECT_TRUE(got == expected) << "not the reader's samples";
      continue;
    }
    // A lossy clip may lack up to 2,048 samples or run longer than asked, but a clip cut by more
    // than that fails here, before the comparisons that read into it.
    ASSERT_GE(got.size(), expected.size() - 2'048) << "the clip is short";
    // Alignment is tested apart from likeness: a clip that is delayed as a whole would sound right
    // and still put each moment at the wrong time.
    EXPECT_EQ(BestLag(expected, got, kRate, kRate), 0) << "the clip is shifted";
    EXPECT_GT(Correlation(expected, got, 0, kRate, 20 * kRate), c.minCorrelation);
    // The window is 4,410 samples long and starts 2,205 before the 30 s join, so half of it lies
    // in each minute. A gap or a repeat there would hardly move the 20 s correlation above.
    EXPECT_GT(Correlation(expected, got, 0, 30 * kRate - 2'205, 4'410), c.minCorrelation)
        << "the two minutes do not join at the ring's end";
  }
}

TEST_F(CtlExport, StdoutGetsTheSameClipThroughAPipe) {
  for (const char* format : {"wav", "flac"}) {
    SCOPED_TRACE(format);
    const std::string out = dir.Path() + "/piped." + format;
    const std::string command = Quote(std::string(VELMORA_ROOT_DIR) + "/velmora2ctl") +
                                " --archive " + Quote(root) +
                                " export --from 2026-12-17T10:03:30Z --duration 1m --format " +
                                format + " -o - | cat > " + Quote(out);
    // The status is that of cat, the last command of the pipeline. An export that failed therefore
    // shows up in the comparison below, where the decoded file is not the expected minute.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(FfmpegDecode(out, 1, out) == Expected()) << "the piped clip differs";
  }
  // FLAC and WMA on stdout carry their true length in the header (made whole first, as MP3).
  for (const auto& [format, slack] : {std::pair{"flac", 0.0}, std::pair{"wma", 0.15}}) {
    SCOPED_TRACE(format);
    const std::string out = dir.Path() + "/header." + format;
    const std::string command = Quote(std::string(VELMORA_ROOT_DIR) + "/velmora2ctl") +
                                " --archive " + Quote(root) +
                                " export --from 2026-12-17T10:03:30Z --duration 1m --format " +
                                format + " -o - | cat > " + Quote(out);
    ASSERT_EQ(std::system(command.c_str()), 0);
    // nw=1 and nk=1 drop the section wrapper and the key, which leaves a bare number for atof.
    // Text that is no number would be read as 0 and fail the check against 60.
    const std::string probe = "ffprobe -v error -show_entries format=duration -of "
                              "default=nw=1:nk=1 " + Quote(out) + " > " + Quote(out + ".txt");
    ASSERT_EQ(std::system(probe.c_str()), 0);
    // A slack of 0.0 asks FLAC for exactly 60 s, while WMA may state anything from 59.85 to 60.15
    // s.
    EXPECT_NEAR(std::atof(ReadBytes(out + ".txt").c_str()), 60.0, slack) << ReadBytes(out + ".txt");
  }
  // MP3 keeps its gapless header on stdout too: exactly the minute, lined up.
  const std::string mp3 = dir.Path() + "/piped.mp3";
  const std::string command = Quote(std::string(VELMORA_ROOT_DIR) + "/velmora2ctl") +
                              " --archive " + Quote(root) +
                              " export --from 2026-12-17T10:03:30Z --duration 1m --format mp3 -o - | cat > " +
                              Quote(mp3);
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::vector<int16_t> got = FfmpegDecode(mp3, 1, mp3);
  // MP3 is coded in whole frames, so exactly 60 * kRate samples come back only if the stream tells
  // the decoder how much to trim from its start and end.
  EXPECT_EQ(got.size(), 60u * kRate) << "the piped MP3 carries the encoder's delay or padding";
  EXPECT_EQ(BestLag(Expected(), got, kRate, kRate), 0);
  // Without a format there is nothing to tell it by.
  EXPECT_EQ(Ctl(With({"export", "--from", "2026-12-17 10:03", "--duration", "1m", "-o", "-"})).status, 2);
}

// The MP3 encoder gets the decoder's own floats, as ffmpeg's encoding of the minute file with
// the same settings does: the same frames, byte for byte. (Audio made 16-bit first gives other
// frames, and costs LAME about a third more time.)
TEST_F(CtlExport, Mp3FramesAreFfmpegsEncodingOfTheSameMinuteFile) {
  const std::string ours = dir.Path() + "/ours.mp3", tool = dir.Path() + "/tool.mp3";
  // The start is the very beginning of minute 0 (10:03:00), so both encoders cut their frames at
  // the same samples. A start inside the minute would shift the frame grid, and no checksum could
  // be expected to match.
  const CtlRun r = Ctl(With({"export", "--from", "2026-12-17T10:03:00Z", "--duration", "30s", "-o", ours}));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -threads 1 -i " +
                         Quote(testsupport::MinuteFile(root, 0)) +
                         " -c:a libmp3lame -b:a 96k -ac 1 " + Quote(tool)).c_str()), 0);
  // Each file's frames, one checksum a line.
  const auto frames = [&](const std::string& mp3) {
    const std::string list = mp3 + ".frames";
    // With -c copy the packets pass through undecoded, and framemd5 prints a line for each with
    // the hash as its last comma-separated field; grep drops the header lines and awk keeps the
    // hash. This is EXPECT_EQ because ASSERT_EQ returns without a value, which a lambda returning
    // a vector cannot do.
    EXPECT_EQ(std::system(("ffmpeg -nostdin -v error -i " + Quote(mp3) +
                           " -c copy -f framemd5 - | grep -v '^#' | awk -F, '{print $NF}' > " +
                           Quote(list)).c_str()), 0);
    std::vector<std::string> sums;
    std::istringstream in(ReadBytes(list));
    for (std::string line; std::getline(in, line);) sums.push_back(line);
    return sums;
  };
  const std::vector<std::string> a = frames(ours), b = frames(tool);
  // The clip's first 25 s: the frames near its end are the flush of a clip that ends there.
  constexpr size_t kCompared = 25 * kRate / 1'152;
  // Both lists must reach kCompared before the loop indexes them. The 30 s clip has about a fifth
  // more frames than the 25 s compared, which keeps its closing frames out of the comparison.
  ASSERT_GE(a.size(), kCompared);
  ASSERT_GE(b.size(), kCompared);
  // Matches are counted to the end instead of stopping at the first difference, so a failure shows
  // whether a few frames differ or nearly all of them.
  size_t same = 0;
  for (size_t i = 0; i < kCompared; ++i) same += a[i] == b[i];
  EXPECT_EQ(same, kCompared) << "the encoder was not given the decoder's floats (a sink between "
                                "the copy and the encoder that does not ask for floats?)";
}

TEST_F(CtlArchive, AMissingMinuteIsSilenceOfItsLengthNamedOnStderrAndExitThree) {
  const std::string out = dir.Path() + "/gap.wav";
  const CtlRun r = Ctl(With({"export", "--from", "2026-12-17 10:04:30", "--to", "2026-12-17 10:06:30", "-o", out}));
  // Status 3 goes with a clip that was written in full: the caller learns of the silence but still
  // has a usable file, which the checks below decode.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("no audio from 2026-12-17 10:05:00.0 to 2026-12-17 10:06:00.0 (1:00.0): no "
                      "minute file, or one that cannot be read"),
            std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("minute 2"), std::string::npos) << "a ring index in a message: " << r.err;
  const std::vector<int16_t> got = FfmpegDecode(out, 1, out);
  // 30 s of minute 1, 60 s of silence and 30 s of minute 3 make the 120 s asked for. Leaving out
  // the missing minute would give 60 s and move everything after it to an earlier time.
  ASSERT_EQ(got.size(), 120u * kRate) << "the clip does not keep the asked length";
  std::vector<int16_t> expected = Decoded(1, 30 * kRate, 30 * kRate);
  // Growing the vector appends kMinuteSamples zeros. The comparison is exact, so the silence in
  // the WAV must be true zeros and last a whole minute.
  expected.resize(expected.size() + kMinuteSamples, 0);
  const std::vector<int16_t> after = Decoded(3, 0, 30 * kRate);
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_TRUE(got == expected) << "not minute 1, a minute of silence, minute 3";
}

TEST_F(CtlArchive, AnOutageIsSilenceAndTheMinutesAfterItKeepTheirOwnTime) {
  const std::string out = dir.Path() + "/outage.flac";
  const CtlRun r = Ctl(With({"export", "--from", "2026-12-17 10:07:50", "--to", "2026-12-17 10:12:10", "-o", out}));
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("2026-12-17 10:08:00.0 to 2026-12-17 10:12:00.0 (4:00.0)"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("outage"), std::string::npos) << r.err;
  const std::vector<int16_t> got = FfmpegDecode(out, 1, out);
  // The 260 s asked for are the last 10 s of minute 4 (from 10:07:50), 240 s of zeros for 10:08 to
  // 10:12, and the first 10 s of minute 5. Indexes 4 and 5 are neighbours in the ring, so only
  // their stamps show the gap; a join by index alone would lose those 240 s.
  std::vector<int16_t> expected = Decoded(4, 50 * kRate, 10 * kRate);
  expected.resize(expected.size() + 240 * kRate, 0);
  const std::vector<int16_t> after = Decoded(5, 0, 10 * kRate);
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_TRUE(got == expected) << "not minute 4's end, 4 minutes of silence, minute 5 at 10:12";
}

TEST_F(CtlArchive, NothingRecordedWritesNothingAndExitsOne) {
  const std::string out = dir.Path() + "/none.wav";
  // The three starts lie before the recording, at the head of the outage (10:08 to 10:10 has no
  // audio at all) and at the end of the newest complete minute. This loop has to come before the
  // exports below, which do create the file.
  for (const char* from : {"2026-12-17 09:00", "2026-12-17 10:08", "2026-12-17 10:14"}) {
    SCOPED_TRACE(from);
    const CtlRun r = Ctl(With({"export", "--from", from, "--duration", "2m", "-o", out}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(fs::exists(out)) << "a clip was written";
  }
  // Past the newest complete minute the clip ends with the recording (the live minute unread),
  // and the exit status says that it is shorter than asked, also with silence in it.
  CtlRun r = Ctl(With({"export", "--from", "2026-12-17 10:13:30", "--duration", "5m", "-o", out}));
  // The request runs to 10:18:30 but the recording stops at 10:14:00, so 30 s are written and 4:30
  // is reported as lacking. The clip is not padded with silence past the end, unlike a gap inside
  // the recording.
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("the recording ends at 2026-12-17 10:14:00.0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("4:30.0 short of 2026-12-17 10:18:30.0"), std::string::npos) << r.err;
  EXPECT_EQ(FfmpegDecode(out, 1, out).size(), 30u * kRate);
  r = Ctl(With({"export", "--from", "2026-12-17 10:11:30", "--to", "2026-12-17 10:20", "-o", out}));
  // From 10:11:30 the clip holds 30 s of outage as silence and then the 120 s of minutes 5 and 6,
  // 150 s in all. Both conditions hold here, and the status for a short clip (5) takes precedence
  // over the one for silence (3), which is left to the message.
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("silence in the clip"), std::string::npos) << r.err;
  EXPECT_EQ(FfmpegDecode(out, 1, out).size(), 150u * kRate);
}

TEST_F(CtlArchive, TimecallsPutTheSpokenTimeOnTheRightChannelFromTheMinuteMark) {
  const std::string out = dir.Path() + "/timecall.wav";
  const CtlRun r = Ctl(With({"export", "--from", "2026-12-17 10:03:50", "--to", "2026-12-17 10:04:10", "--timecall", "-o", out}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<int16_t> frames = FfmpegDecode(out, 2, out);
  // The samples of the two channels are interleaved, so 20 s come to 2 * 20 * kRate values before
  // Channel takes them apart.
  ASSERT_EQ(frames.size(), 2u * 20 * kRate);
  const std::vector<int16_t> left = Channel(frames, 2, 0), right = Channel(frames, 2, 1);
  std::vector<int16_t> expected = Decoded(0, 50 * kRate, 10 * kRate);
  const std::vector<int16_t> b = Decoded(1, 0, 10 * kRate);
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_TRUE(left == expected) << "the left channel is not the recording";
  // The clip starts at 10:03:50, so the minute mark of 10:04:00 lies 10 s into it.
  const size_t mark = 10 * kRate;
  EXPECT_TRUE(std::all_of(right.begin(), right.begin() + mark, [](int16_t s) { return s == 0; }))
      << "voice before the minute mark";
  clip::TimecallVoice voice;
  voice.MapVoiceFile(VELMORA_ROOT_DIR);
  ASSERT_TRUE(voice.Mapped());
  clip::Announcement spoken;
  ::setenv("TZ", "UTC", 1);
  // The announcement is composed in this test's own process, so its time zone has to be settled
  // before ComposeAnnouncement; tzset makes the C library take up the TZ set just above. The
  // setting stays in force for the rest of the process.
  tzset();
  voice.ComposeAnnouncement(Utc(240), spoken);
  std::vector<int16_t> voiced;
  // One voice sample is drawn for each sample left after the mark, 10 * kRate of them, so the
  // comparison runs to the end of the clip and not just through the first words.
  for (size_t i = mark; i < right.size(); ++i) voiced.push_back(spoken.NextVoiceSample());
  EXPECT_TRUE(std::vector<int16_t>(right.begin() + mark, right.end()) == voiced)
      << "the right channel is not the announcement of 10:04";
}

// The fixture holds a case of each kind. The first five minutes cross the ring's end (60,477 to
// 60,479, then 0 and 1) and must still be one stretch. Index 2 has no minute, which is listed as
// missing, while indexes 4 and 5 follow each other with stamps five minutes apart, which is an
// outage.
TEST_F(CtlArchive, RangesListStretchesOutagesAndMissingMinutes) {
  const CtlRun text = Ctl(With({"ranges"}));
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string out = ReadBytes(text.out);
  const std::vector<std::string> lines = {
      "2026-12-17 10:00:00.0  2026-12-17 10:05:00.0        5:00.0  recorded",
      "2026-12-17 10:05:00.0  2026-12-17 10:06:00.0        1:00.0  missing (a minute not recorded)",
      "2026-12-17 10:06:00.0  2026-12-17 10:08:00.0        2:00.0  recorded",
      "2026-12-17 10:08:00.0  2026-12-17 10:12:00.0        4:00.0  outage",
      "2026-12-17 10:12:00.0  2026-12-17 10:14:00.0        2:00.0  recorded"};
  std::string want;
  for (const auto& l : lines) want += l + "\n";
  // The whole text is compared, so column spacing, row order and the closing newline are part of
  // what is promised to scripts that read the listing.
  EXPECT_EQ(out, want);

  // In Berlin, as JSON with offsets, cut to the asked span.
  const CtlRun json = Ctl(With({"ranges", "--from", "2026-12-17 11:04", "--to", "2026-12-17T10:07:00Z", "--json"}),
                       "Europe/Berlin");
  ASSERT_EQ(json.status, 0) << json.err;
  // The start has no zone and is read in Berlin time, so 11:04 is 10:04 UTC; the end carries its
  // own Z and is 11:07 in Berlin. The first stretch is cut to its last minute, and firstMinute
  // follows the cut: it is ring index 1, not the 60,477 at which the uncut stretch begins.
  EXPECT_EQ(ReadBytes(json.out),
            "{\"stretches\":["
            "{\"kind\":\"recorded\",\"start\":\"2026-12-17T11:04:00.000+01:00\",\"end\":\"2026-12-17T11:05:00.000+01:00\",\"seconds\":60,\"firstMinute\":1,\"minutes\":1},"
            "{\"kind\":\"missing\",\"start\":\"2026-12-17T11:05:00.000+01:00\",\"end\":\"2026-12-17T11:06:00.000+01:00\",\"seconds\":60,\"firstMinute\":2,\"minutes\":1},"
            "{\"kind\":\"recorded\",\"start\":\"2026-12-17T11:06:00.000+01:00\",\"end\":\"2026-12-17T11:07:00.000+01:00\",\"seconds\":60,\"firstMinute\":3,\"minutes\":1}]}\n");
  EXPECT_EQ(Ctl(With({"ranges", "--from", "2026-12-18 00:00"})).status, 1) << "nothing recorded then";
}

TEST_F(CtlArchive, EveryMalformedArgumentExitsTwoWithAMessage) {
  const std::string out = dir.Path() + "/x.wav";
  // Each row breaks one rule: no command or an unknown one, an option or word the command does not
  // take, a missing or doubled end, a format that cannot be told, a reversed or empty span, or a
  // time, date, length or offset that does not parse. An option without its value closes the list.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"status", "--from", "10:00"},
      {"status", "extra"},
      {"export", "--to", "10:01", "-o", out},
      {"export", "--from", "10:00", "-o", out},
      {"export", "--from", "10:00", "--to", "10:01", "--duration", "1m", "-o", out},
      {"export", "--from", "10:00", "--to", "10:01"},
      {"export", "--from", "10:00", "--to", "10:01", "-o", dir.Path() + "/x.aiff"},
      {"export", "--from", "10:00", "--to", "10:01", "--format", "ogg-vorbis", "-o", out},
      {"export", "--from", "2026-12-17 10:01", "--to", "2026-12-17 10:00", "-o", out},
      {"export", "--from", "25:00", "--duration", "1m", "-o", out},
      {"export", "--from", "2026-02-30 10:00", "--duration", "1m", "-o", out},
      {"export", "--from", "10:00", "--duration", "1x", "-o", out},
      {"export", "--from", "10:00", "--duration", "0s", "-o", out},
      {"export", "--from", "tomorrow 10:00", "--duration", "1m", "-o", out},
      {"export", "--from", "2026-12-17T10:00:00+25:00", "--duration", "1m", "-o", out},
      {"ranges", "--from"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    const CtlRun r = Ctl(With(args));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("velmora2ctl"), std::string::npos) << "no message: " << r.err;
  }
  // Looked at once after all the cases, since none of them may have created the file named by -o.
  EXPECT_FALSE(fs::exists(out));
  // A local time that a daylight-saving change skips or repeats.
  for (const char* t : {"2026-03-29 02:30", "2026-10-25 02:30"}) {
    // In Berlin the clocks go from 02:00 to 03:00 on the first date, so 02:30 does not exist; on
    // the second they go back from 03:00 to 02:00, so 02:30 comes twice. Neither names one moment,
    // and the program refuses instead of choosing.
    const CtlRun r = Ctl(With({"ranges", "--from", t}), "Europe/Berlin");
    EXPECT_EQ(r.status, 2) << t;
    EXPECT_NE(r.err.find("daylight-saving"), std::string::npos) << r.err;
  }
  // An archive that is not there counts as a usage error (2), apart from the 1 given when an
  // archive has nothing for the span.
  EXPECT_EQ(Ctl({"--archive", dir.Path() + "/no-such-archive", "status"}).status, 2);
}

// A time alone is its most recent occurrence in the recording (here weeks before the clock's
// today), as in the viewer's Go To and on the web page; an end time alone follows the start.
TEST_F(CtlArchive, ATimeAloneIsItsMostRecentOccurrenceInTheRecording) {
  const CtlRun ranges = Ctl(With({"ranges", "--from", "10:12", "--to", "10:13:30"}));
  ASSERT_EQ(ranges.status, 0) << ranges.err;
  EXPECT_EQ(ReadBytes(ranges.out),
            "2026-12-17 10:12:00.0  2026-12-17 10:13:30.0        1:30.0  recorded\n");
  const std::string out = dir.Path() + "/alone.wav";
  const CtlRun r = Ctl(With({"export", "--from", "10:03", "--duration", "30s", "-o", out}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(FfmpegDecode(out, 1, out) == Decoded(0, 0, 30 * kRate)) << "not 10:03 of the recording";
}

// The recorder restarted at 10:12 and its source handed it 2.05 s it had buffered: the minute
// after the restart is stamped 57.95 s after the first. The recording after the outage began
// 2.05 s before the first minute's stamp; no clock went back, no outage of -2.05 s is listed.
TEST_F(CtlArchive, ARestartsBufferedAudioIsNoOutage) {
  // Utc counts seconds from 10:00:00, so this stamp is 10:13:00 less 2.05 s, or 10:12:57.95.
  // Multiplying by 205 before dividing by 100 keeps the hundredths in integer arithmetic.
  ASSERT_TRUE(platform::SetCreationTime(testsupport::MinuteFile(root, 6),
                                        Utc(780) - platform::kUnitsPerSecond * 205 / 100));
  const CtlRun r = Ctl(With({"ranges", "--from", "2026-12-17 10:07"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // Minute 6 starts at 10:12:57.95 and minute 5 holds 60 s before it, so the stretch begins at
  // 10:11:57.95, although minute 5 is stamped 10:12:00. Tenths are cut, not rounded: 57.95 prints
  // as 57.9 and the outage of 3:57.95 as 3:57.9.
  EXPECT_EQ(ReadBytes(r.out),
            "2026-12-17 10:07:00.0  2026-12-17 10:08:00.0        1:00.0  recorded\n"
            "2026-12-17 10:08:00.0  2026-12-17 10:11:57.9        3:57.9  outage\n"
            "2026-12-17 10:11:57.9  2026-12-17 10:13:57.9        2:00.0  recorded\n");
  const CtlRun json = Ctl(With({"ranges", "--from", "2026-12-17 10:07", "--json"}));
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(ReadBytes(json.out).find("\"seconds\":-"), std::string::npos) << ReadBytes(json.out);
  EXPECT_NE(ReadBytes(json.out).find("\"kind\":\"outage\""), std::string::npos);
}

TEST_F(CtlArchive, TheArchiveCanComeFromAConfigurationFile) {
  const std::string config = dir.Path() + "/velmora2.conf";
  // The first line also shows that a line starting with # is passed over, even with an apostrophe
  // in it.
  testsupport::WriteBytes(config, "# the station's logger\narchive = " + root + "\n");
  const CtlRun r = Ctl({"ranges", "--config", config, "--from", "2026-12-17 10:12"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBytes(r.out), "2026-12-17 10:12:00.0  2026-12-17 10:14:00.0        2:00.0  recorded\n");
  // The same file is rewritten with a key the program does not know. This run also puts --config
  // before the command, where the one above had it after.
  testsupport::WriteBytes(config, "archive_root = " + root + "\n");
  EXPECT_EQ(Ctl({"--config", config, "status"}).status, 2) << "an unknown key was accepted";
}

TEST_F(CtlArchive, HelpAndVersion) {
  const CtlRun help = Ctl({"--help"});
  EXPECT_EQ(help.status, 0);
  const std::string text = ReadBytes(help.out);
  for (const char* word : {"status", "ranges", "export", "--timecall", "--archive", "--config", "Exit status"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
  // The commands, the times and the exit statuses first; the options, the configuration keys
  // of all the programs after them.
  const size_t commands = text.find("Commands:"), exits = text.find("Exit status:");
  const size_t options = text.find("Options:"), keys = text.find("Configuration keys");
  EXPECT_LT(commands, exits);
  EXPECT_LT(exits, options);
  EXPECT_LT(options, keys);
  EXPECT_NE(text.find("5 the stretch reaches past the newest"), std::string::npos) << text;
  // end - start leaves out the newline, so each line of the help may have up to 79 bytes and fits
  // a terminal of 80 columns.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 79u) << text.substr(start, end - start);
  }
  const CtlRun version = Ctl({"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 can match only at the very start, so this asks that the output begin
  // with the program's name and a space.
  EXPECT_EQ(ReadBytes(version.out).rfind("velmora2ctl ", 0), 0u) << ReadBytes(version.out);
}

}  // namespace
}  // namespace ctltest

namespace ctltest {
namespace {

// The four minutes between minutes 4 and 5 were no outage: the recorder told that the wall
// clock stepped ahead by 4 min there. ranges says so, as text and as JSON (the step signed).
TEST_F(CtlArchive, RangesShowAToldClockStepAsAStepNotAnOutage) {
  archive::EventRecord e;
  // The event carries the time and the ring index of the first minute after the step: 10:12:00 and
  // minute 5. The lengths are in tenths of a second, so 2,400 is 240 s, the 4 min between the end
  // of minute 4 and the stamp of minute 5.
  e.utc = Utc(720);
  e.minuteIndex = 5;
  e.kind = archive::EventKind::kClockStep;
  e.stepTenths = 2'400;
  e.lengthTenths = 2'400;
  // The event has to be in the archive before ranges runs. Without it the same stamps are listed
  // as an outage from 10:08 to 10:12.
  ASSERT_TRUE(archive::AppendEvent(root, 1, e));
  const CtlRun text = Ctl(With({"ranges", "--from", "2026-12-17 10:06"}));
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(ReadBytes(text.out),
            "2026-12-17 10:06:00.0  2026-12-17 10:08:00.0        2:00.0  recorded\n"
            "2026-12-17 10:08:00.0  2026-12-17 10:12:00.0        4:00.0  clock-step (the clock "
            "jumped ahead by 4:00.0; recorded without a break)\n"
            "2026-12-17 10:12:00.0  2026-12-17 10:14:00.0        2:00.0  recorded\n");
  const CtlRun json = Ctl(With({"ranges", "--from", "2026-12-17 10:07", "--to", "2026-12-17 10:13", "--json"}));
  ASSERT_EQ(json.status, 0) << json.err;
  // Only the object of the step is looked for, as recorded stretches stand on both sides of it in
  // this span. It has stepSeconds where a recorded or missing stretch has firstMinute and minutes.
  EXPECT_NE(ReadBytes(json.out).find(
                "{\"kind\":\"clock-step\",\"start\":\"2026-12-17T10:08:00.000+00:00\",\"end\":"
                "\"2026-12-17T10:12:00.000+00:00\",\"seconds\":240,\"stepSeconds\":240}"),
            std::string::npos)
      << ReadBytes(json.out);
}

}  // namespace
}  // namespace ctltest
