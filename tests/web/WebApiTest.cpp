// The API of velmora2-web against a fixture archive, through the program itself: recorded
// ranges with a missing minute and an outage, peaks equal to the peak files' entries, audio and
// exports sample-exact against the reader's decode, and what it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/ScopedTimeZone.h"
#include "tests/web/WebFixture.h"

namespace webtest {
namespace {

using testsupport::MinuteStamp;

// Minutes 0..3 and 5..6 one after the other, minute 4 missing, then an outage of an hour
// before minutes 7 and 8; minute 9 is the live one (its file exists and must never be read).
const FILETIME kBase = MinuteStamp(0);  // 2014-03-01 10:00:00 UTC
// Time of a fixture minute, with the outage worked in: minutes from 7 on move by an hour, so At(6)
// is 10:06 and At(7) is 11:07. The seconds may be fractional, and At(1, 10.5) is 10:01:10.5.
FILETIME At(int minute, double seconds = 0) {
  const FILETIME shift = minute >= 7 ? 60 * kMinute : 0;
  return kBase + static_cast<FILETIME>(minute) * kMinute + shift +
         static_cast<FILETIME>(seconds * kSecond);
}

// Every [max,min] pair or null of a peaks answer.
std::vector<std::optional<std::pair<int, int>>> PeakColumns(const std::string& json) {
  // An answer without the peaks field gives an empty list, which the callers catch by checking the
  // number of columns.
  std::vector<std::optional<std::pair<int, int>>> out;
  const size_t at = json.find("\"peaks\":[");
  if (at == std::string::npos) return out;
  // The leading ^ ties each match to the start of what is left, so reading stops at the bracket
  // that closes the list and cannot pick up numbers from later fields. "null,[12,-7]]" gives an
  // empty column, then the pair 12 and -7, then ends at "]".
  static const std::regex item(R"(^(null|\[(-?\d+),(-?\d+)\]),?)");
  // 9 is the length of the text searched for, so the rest starts at the first column.
  std::string rest = json.substr(at + 9);
  std::smatch m;
  while (std::regex_search(rest, m, item)) {
    if (m[1] == "null") {
      out.push_back(std::nullopt);
    } else {
      out.push_back(std::make_pair(std::stoi(m[2]), std::stoi(m[3])));
    }
    rest = m.suffix();
  }
  return out;
}

// Taking the smaller of the two sizes keeps the unsigned subtraction from wrapping: a body shorter
// than the header gives no samples. An odd byte at the end is dropped, so 47 bytes yield one
// sample.
std::vector<int16_t> Pcm(const std::string& body, size_t headerBytes = 44) {
  std::vector<int16_t> v((body.size() - std::min(body.size(), headerBytes)) / 2);
  if (!v.empty()) std::memcpy(v.data(), body.data() + headerBytes, v.size() * 2);
  return v;
}

// What the reader decodes from minute `minute`, samples [first, first + count).
std::vector<int16_t> Decoded(const std::string& root, int minute, int64_t first, int64_t count) {
  // When the minute is shorter than asked for, the result is empty instead of reading past the
  // end, and the caller's check of size or content then fails.
  const std::vector<int16_t> all = testsupport::DecodeMinute(root, minute);
  if (static_cast<int64_t>(all.size()) < first + count) return {};
  return std::vector<int16_t>(all.begin() + first, all.begin() + first + count);
}

class WebApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zone_ = new testsupport::ScopedTimeZone("UTC0");
    dir_ = new testsupport::TemporaryDirectory();
    std::vector<FixtureMinute> minutes;
    for (int m : {0, 1, 2, 3, 5, 6, 7, 8, 9}) minutes.push_back({m, At(m)});
    WriteArchive(dir_->Path(), minutes, 9);
    server_ = new WebProcess();
    const std::string config =
        WriteConfig(dir_->Path(), "web_max_export_hours = 2\nstation = Radio Nord\n");
    ASSERT_TRUE(server_->Start({"--config", config, "--archive", dir_->Path(), "--listen",
                                "127.0.0.1:0"},
                               {"TZ=UTC0"}))
        << server_->Journal();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    delete zone_;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // Opens a new connection for each request, so a request that the server answers by closing
  // cannot spoil the next one.
  static httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_read_timeout(60, 0);
    return c.Get(path.c_str(), headers);
  }
  static std::string Window(FILETIME from, FILETIME to) {
    return "from=" + Iso(from) + "&to=" + Iso(to);
  }
  static const std::string& Root() { return dir_->Path(); }

  // Pointers, so that the objects are made and destroyed in the suite's setup and teardown rather
  // than at program start and exit.
  static testsupport::ScopedTimeZone* zone_;
  static testsupport::TemporaryDirectory* dir_;
  static WebProcess* server_;
};
testsupport::ScopedTimeZone* WebApiTest::zone_ = nullptr;
testsupport::TemporaryDirectory* WebApiTest::dir_ = nullptr;
WebProcess* WebApiTest::server_ = nullptr;

TEST_F(WebApiTest, RangesNameTheMissingMinuteAndTheOutage) {
  auto r = Get("/api/ranges");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  static const std::regex stretch(R"re(\{"kind":"(\w+)","start":"([^"]+)","end":"([^"]+)")re");
  std::vector<std::string> got;
  for (auto it = std::sregex_iterator(r->body.begin(), r->body.end(), stretch);
       it != std::sregex_iterator(); ++it) {
    got.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  }
  const std::vector<std::string> want = {
      "recorded 2014-03-01T10:00:00.000+00:00 2014-03-01T10:04:00.000+00:00",
      "missing 2014-03-01T10:04:00.000+00:00 2014-03-01T10:05:00.000+00:00",
      "recorded 2014-03-01T10:05:00.000+00:00 2014-03-01T10:07:00.000+00:00",
      "outage 2014-03-01T10:07:00.000+00:00 2014-03-01T11:07:00.000+00:00",
      "recorded 2014-03-01T11:07:00.000+00:00 2014-03-01T11:09:00.000+00:00",
  };
  EXPECT_EQ(got, want) << r->body;
  EXPECT_NE(r->body.find("\"events\":["), std::string::npos) << "the events field is missing";

  auto l = Get("/api/loggers");
  ASSERT_TRUE(l);
  EXPECT_NE(l->body.find(R"("loggers":[{"index":0,"name":"Radio Nord","archive":"Radio Nord","logger":1,"loggerName":"Logger 1","ringDays":42,"maxWindowDays":60}])"), std::string::npos) << l->body;

  auto s = Get("/api/status");
  ASSERT_TRUE(s);
  EXPECT_NE(s->body.find("\"liveMinute\":{\"index\":9"), std::string::npos) << s->body;
  EXPECT_NE(s->body.find("\"newestComplete\":{\"index\":8"), std::string::npos) << s->body;
  EXPECT_NE(s->body.find("\"end\":\"2014-03-01T11:09:00.000+00:00\""), std::string::npos) << s->body;
  EXPECT_NE(s->body.find("\"recording\":false"), std::string::npos) << s->body;
}

// The page's Go to reads a typed moment by the rule of the viewer and velmora2ctl: a time alone
// is its most recent occurrence in the recording (here years before the clock's today); in the
// outage the recorded edges on either side are named.
TEST_F(WebApiTest, TypedMomentsAreReadAgainstTheRecording) {
  const struct {
    const char* at;
    const char* want;
  } cases[] = {
      {"10:02:30",
       R"({"time":"2014-03-01T10:02:30.000+00:00","where":"recorded","gapStart":null,"gapEnd":null,"before":null,"after":null})"},
      {"10:04:10", R"("where":"missing")"},
      {"2014-03-01%2010:30",
       R"({"time":"2014-03-01T10:30:00.000+00:00","where":"outage","gapStart":"2014-03-01T10:07:00.000+00:00","gapEnd":"2014-03-01T11:07:00.000+00:00","before":"2014-03-01T10:06:59.900+00:00","after":"2014-03-01T11:07:00.000+00:00"})"},
      {"10:30", R"("where":"outage")"},
      {"09:00", R"("where":"before","gapStart":"2014-03-01T09:00:00.000+00:00","gapEnd":"2014-03-01T10:00:00.000+00:00","before":null,"after":"2014-03-01T10:00:00.000+00:00")"},
      {"2014-03-01T12:00Z", R"("where":"after","gapStart":"2014-03-01T11:09:00.000+00:00")"},
  };
  for (const auto& c : cases) {
    auto r = Get(std::string("/api/moment?at=") + c.at);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.at << ": " << r->body;
    EXPECT_NE(r->body.find(c.want), std::string::npos) << c.at << ": " << r->body;
  }
  for (const char* bad : {"/api/moment", "/api/moment?at=25:00", "/api/moment?at=soon",
                          "/api/moment?at=10:00&at=11:00"}) {
    auto r = Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad << ": " << r->body;
  }
}

// At each of the viewer's spans with 600 columns, column i is entry i of the file it draws.
TEST_F(WebApiTest, PeaksAreThePeakFilesEntries) {
  struct Case {
    const char* level;
    FILETIME from;
    FILETIME span;
    std::string file;
    int firstEntry;  // entry of the file at column 0
  };
  const std::string logger = Root() + "/logger1/0";
  // With 600 columns the spans give columns of 0.1 s, 1 s, 6 s and 144 s, each the entry width of
  // the file named beside it. All four start at entry 0 of their block.
  const Case cases[] = {
      {"minute", At(1), kMinute, logger + "/0/1.pkm", 0},
      {"ten-minute", At(0), 10 * kMinute, logger + "/0/0.pkt", 0},
      {"hour", At(0), 60 * kMinute, logger + "/0.pkh", 0},
      {"day", At(0), 1440 * kMinute, Root() + "/logger1/0.pkd", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto r = Get("/api/peaks?" + Window(c.from, c.from + c.span) + "&columns=600");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_NE(r->body.find(std::string("\"level\":\"") + c.level + "\""), std::string::npos) << r->body.substr(0, 200);
    const auto cols = PeakColumns(r->body);
    ASSERT_EQ(cols.size(), 600u);
    archive::PeakBlockEntries block;
    archive::ReadPeakBlock(c.file.c_str(), block);
    int recorded = 0;
    for (int i = 0; i < 600; ++i) {
      // The start of the column decides which minute it belongs to. At the day level column 1
      // starts at 10:02:24, in minute 2, and column 2 at 10:04:48, in the missing one.
      const FILETIME t = c.from + c.span / 600 * static_cast<FILETIME>(i);
      // Which minute the column's time lies in, by the fixture's own layout.
      int minute = -1;
      // Minutes 4 and 9 are not in the list, so a column in the gap, in the outage or in the live
      // minute keeps -1 and must be null.
      for (int m : {0, 1, 2, 3, 5, 6, 7, 8}) {
        if (t >= At(m) && t < At(m) + kMinute) minute = m;
      }
      if (minute < 0) {
        EXPECT_FALSE(cols[i].has_value()) << "column " << i << " holds no recorded minute";
        continue;
      }
      ASSERT_TRUE(cols[i].has_value()) << "column " << i << " lies in minute " << minute;
      if (minute >= 7) continue;  // after the outage the entries lie elsewhere in the files
      ++recorded;
      const archive::PeakEntry& e = block[static_cast<size_t>(c.firstEntry + i)];
      EXPECT_EQ(cols[i]->first, e.max1) << "column " << i;
      EXPECT_EQ(cols[i]->second, e.min1) << "column " << i;
    }
    // Without this a layout in which no column reached the comparison would pass.
    EXPECT_GT(recorded, 0);
  }
}

// When there are fewer columns than entries, the server has to combine entries; picking one of
// each pair would lose peaks.
TEST_F(WebApiTest, PeaksOfFewerColumnsSpanTheirEntries) {
  // 300 columns over ten minutes: each column 2 s wide, from the ten-minute file's one-second
  // entries, the maximum and minimum of its two.
  auto r = Get("/api/peaks?" + Window(At(0), At(0) + 10 * kMinute) + "&columns=300");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"level\":\"ten-minute\""), std::string::npos);
  const auto cols = PeakColumns(r->body);
  ASSERT_EQ(cols.size(), 300u);
  archive::PeakBlockEntries block;
  archive::ReadPeakBlock((Root() + "/logger1/0/0/0.pkt").c_str(), block);
  // 120 columns of 2 s cover the first 240 s, minutes 0 to 3, and stop where the missing minute
  // would leave columns without a value.
  for (int c = 0; c < 120; ++c) {  // minutes 0 and 1
    // Column c spans entries 2c and 2c + 1: column 5 takes entries 10 and 11, the seconds from 10
    // to 12.
    const archive::PeakEntry& a = block[2 * c];
    const archive::PeakEntry& b = block[2 * c + 1];
    ASSERT_TRUE(cols[c].has_value());
    EXPECT_EQ(cols[c]->first, std::max(a.max1, b.max1)) << "column " << c;
    EXPECT_EQ(cols[c]->second, std::min(a.min1, b.min1)) << "column " << c;
  }
}

// The expected samples are put together from two separate decodes, so a sample lost or doubled
// where the minutes meet would show up as a difference.
TEST_F(WebApiTest, AudioIsTheDecodeAcrossMinutesAndServesRanges) {
  // 20.5 s from 50 s into minute 0: the end of minute 0 and the start of minute 1.
  auto r = Get("/api/audio?" + Window(At(0, 50), At(1, 10.5)) + "&format=wav");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes");
  std::vector<int16_t> want = Decoded(Root(), 0, 50 * kRate, 10 * kRate);
  const std::vector<int16_t> second = Decoded(Root(), 1, 0, 10 * kRate + kRate / 2);
  want.insert(want.end(), second.begin(), second.end());
  // Checks the expectation itself: Decoded returns nothing for a short minute, and a wrong fixture
  // should not look like a fault of the server.
  ASSERT_EQ(want.size(), static_cast<size_t>(20.5 * kRate));
  const std::vector<int16_t> got = Pcm(r->body);
  ASSERT_EQ(got.size(), want.size());
  // Compared inside EXPECT_TRUE so that a failure prints this message and not some 900,000
  // samples.
  EXPECT_TRUE(got == want) << "the audio differs from the reader's decode";
  EXPECT_EQ(r->body.substr(0, 4), "RIFF");

  // The player seeks: a range inside the data, starting on an odd byte.
  const size_t first = 44 + 2 * 9 * kRate + 1, last = first + 40'000;
  auto part = Get("/api/audio?" + Window(At(0, 50), At(1, 10.5)) + "&format=wav",
                  {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}});
  ASSERT_TRUE(part) << server_->Journal();
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, r->body.substr(first, last - first + 1)) << "the range differs from the whole";
}

TEST_F(WebApiTest, ExportFillsTheMissingMinuteWithSilenceAndNamesIt) {
  // From 3:30 to 5:30: half of minute 3, missing minute 4, half of minute 5.
  auto r = Get("/api/export?" + Window(At(3, 30), At(5, 30)) + "&format=wav");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Disposition"),
            "attachment; filename=\"2014-03-01 10-03-30 2m00s.wav\"");
  EXPECT_EQ(r->get_header_value("X-Velmora-Missing"), "2014-03-01T10:04:00.000+00:00/PT1M");
  std::vector<int16_t> want = Decoded(Root(), 3, 30 * kRate, 30 * kRate);
  want.resize(want.size() + 60 * kRate, 0);
  const std::vector<int16_t> five = Decoded(Root(), 5, 0, 30 * kRate);
  want.insert(want.end(), five.begin(), five.end());
  const std::vector<int16_t> got = Pcm(r->body);
  ASSERT_EQ(got.size(), static_cast<size_t>(120 * kRate));
  EXPECT_TRUE(got == want) << "the export differs from the reader's decode with silence";
}

// What ffmpeg decodes from a file, as 16-bit mono or stereo samples at 44,100 Hz.
std::vector<int16_t> FfmpegDecode(const std::string& path, int channels) {
  // Resampling to 44,100 Hz lets the result be compared with the WAV samples whatever rate the
  // format stores. Error output is discarded, so a missing or failing ffmpeg shows as an empty
  // result, which the caller checks.
  const std::string command = "ffmpeg -v error -i '" + path + "' -f s16le -ac " +
                              std::to_string(channels) + " -ar 44100 - 2>/dev/null";
  std::vector<int16_t> out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  int16_t buf[4096];
  size_t n;
  while ((n = fread(buf, 2, 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(f);
  return out;
}

// The length a file's header gives (ffprobe, without decoding); -1 when it gives none.
double HeaderSeconds(const std::string& path) {
  const std::string command = "ffprobe -v error -show_entries format=duration -of "
                              "default=nw=1:nk=1 '" + path + "' 2>/dev/null";
  FILE* f = popen(command.c_str(), "r");
  if (!f) return -1;
  char text[64] = {};
  const size_t n = fread(text, 1, sizeof text - 1, f);
  pclose(f);
  text[n] = '\0';
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  return end == text ? -1 : seconds;
}

// Cosine similarity over at most n values: 1 for the same shape at any volume, near 0 for
// unrelated data. The sums are doubles because squares of 16-bit samples soon outgrow an int. If
// either side is all zero the result is 0, which avoids a division by zero.
double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n && i < a.size() && i < b.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// Every format decodes (by ffmpeg, an independent reader) to the WAV export of the stretch:
// FLAC sample for sample, the lossy ones closely, all of the same length.
TEST_F(WebApiTest, ExportsInEveryFormatHoldTheStretch) {
  const std::string window = Window(At(0, 58), At(1, 8));  // 10 s across a minute boundary
  auto wav = Get("/api/export?" + window + "&format=wav");
  ASSERT_TRUE(wav);
  const std::vector<int16_t> want = Pcm(wav->body);
  ASSERT_EQ(want.size(), 10u * kRate);
  struct Case {
    const char* format;
    const char* type;
    double minCorrelation;  // 1: exact
    size_t slack;           // samples the decode may differ in length (encoder padding)
    double headerSlack;     // seconds the header's length may differ by; < 0: streamed, no length
  };
  // FLAC, WMA and MP3 are made whole before they are sent: FLAC's header holds its sample
  // count, WMA's its duration (with the codec's two flush frames), MP3's the gapless header, so
  // that it decodes exactly as long as the stretch.
  const Case cases[] = {
      {"flac", "audio/flac", 1.0, 0, 0.0},
      {"mp3", "audio/mpeg", 0.9, 0, 0.05},
      {"opus", "audio/ogg", 0.9, 2'000, -1},
      {"wma", "audio/x-ms-wma", 0.9, 4'096, 0.15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    auto r = Get("/api/export?" + window + "&format=" + c.format);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(r->get_header_value("Content-Disposition"),
              std::string("attachment; filename=\"2014-03-01 10-00-58 10s.") + c.format + "\"");
    const std::string path = dir_->Path() + "/clip." + c.format;
    std::ofstream(path, std::ios::binary) << r->body;
    if (c.headerSlack >= 0) {
      EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
      EXPECT_NEAR(HeaderSeconds(path), 10.0, c.headerSlack) << "the header's length";
    }
    const std::vector<int16_t> got = FfmpegDecode(path, 1);
    ASSERT_FALSE(got.empty()) << "ffmpeg decodes nothing";
    EXPECT_LE(std::max(got.size(), want.size()) - std::min(got.size(), want.size()), c.slack)
        << got.size() << " samples decoded";
    if (c.minCorrelation >= 1.0) {
      EXPECT_TRUE(got == want) << "the FLAC clip differs from the WAV clip";
    } else {
      // Lossy coders keep the loudness, not the noise's waveform, and may delay the sound: the
      // loudness of each 10 ms, at the best lag within 50 ms.
      auto loudness = [](const std::vector<int16_t>& v, size_t from) {
        std::vector<int16_t> out;
        for (size_t i = from; i + 441 <= v.size(); i += 441) {
          double sum = 0;
          for (size_t k = i; k < i + 441; ++k) sum += double(v[k]) * v[k];
          out.push_back(static_cast<int16_t>(std::sqrt(sum / 441)));
        }
        // Centred, so that only the ups and downs count.
        double mean = 0;
        for (int16_t x : out) mean += x;
        mean /= std::max<size_t>(1, out.size());
        for (int16_t& x : out) x = static_cast<int16_t>(x - mean);
        return out;
      };
      const std::vector<int16_t> wantLoudness = loudness(want, 0);
      double best = 0;
      for (int lag = 0; lag < 2'205; lag += 49) {
        best = std::max(best, Correlation(loudness(got, lag), wantLoudness, wantLoudness.size() - 10));
      }
      EXPECT_GE(best, c.minCorrelation);
    }
  }
}

// With timecalls the clip is stereo: the recording on the left, the spoken time on the right
// at the minute mark.
// The page's mark for a download that has begun: a cookie on the answer, whatever its format.
TEST_F(WebApiTest, AReadyMarkComesBackAsACookie) {
  const std::string window = Window(At(0, 58), At(1, 8));
  for (const char* format : {"wav", "flac", "wma"}) {
    auto r = Get("/api/export?" + window + "&format=" + format + "&ready=k7Jq2v");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << format;
    EXPECT_EQ(r->get_header_value("Set-Cookie"),
              "velmoraReady=k7Jq2v; Path=/; Max-Age=300; SameSite=Strict") << format;
  }
  for (const char* bad : {"&ready=", "&ready=a%3Bb", "&ready=a&ready=b",
                          "&ready=0123456789012345678901234567890123"}) {
    auto r = Get("/api/export?" + window + "&format=wav" + bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_EQ(r->get_header_value("Set-Cookie"), "") << bad;
  }
}

// With timecalls the clip is stereo: the recording on the left, the spoken time on the right
// at the minute mark.
TEST_F(WebApiTest, TimecallsSpeakOnTheRightChannel) {
  auto mono = Get("/api/export?" + Window(At(0, 58), At(1, 8)) + "&format=wav");
  // The same stretch as the mono clip, so its samples serve as the expected left channel.
  auto stereo = Get("/api/export?" + Window(At(0, 58), At(1, 8)) + "&format=wav&timecall=1");
  ASSERT_TRUE(mono && stereo);
  ASSERT_EQ(stereo->status, 200) << stereo->body;
  const std::vector<int16_t> m = Pcm(mono->body), s = Pcm(stereo->body);
  ASSERT_EQ(s.size(), 2 * m.size());
  // Byte 22 is the low byte of the channel count in a WAV header.
  EXPECT_EQ(stereo->body[22], 2) << "the WAV header does not say two channels";
  bool leftSame = true;
  int64_t rightBefore = 0, rightAfter = 0;
  // The samples alternate left and right, so sample i of the mono clip is compared with index 2i,
  // and the voice is at 2i + 1. The clip starts at 10:00:58, which puts the minute mark 2 s in, at
  // i = 88,200.
  for (size_t i = 0; i < m.size(); ++i) {
    leftSame = leftSame && s[2 * i] == m[i];
    (i < 2 * kRate ? rightBefore : rightAfter) += std::abs(s[2 * i + 1]);
  }
  EXPECT_TRUE(leftSame) << "the left channel is not the recording";
  EXPECT_EQ(rightBefore, 0) << "the voice speaks before the minute mark";
  EXPECT_GT(rightAfter, 0) << "no announcement after the minute mark";
}

// The window runs from 11:08:30 to 11:09:10, so its first 30 s are recorded and its last 10 s are
// live. The whole request must be refused with 416, not cut down to the recorded part.
TEST_F(WebApiTest, TheLiveMinuteIsNeverServed) {
  for (const char* kind : {"audio", "export"}) {
    auto r = Get(std::string("/api/") + kind + "?" + Window(At(8, 30), At(9, 10)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 416) << kind << ": " << r->body;
  }
}

TEST_F(WebApiTest, MalformedAndHostileRequestsAreRefused) {
  const std::string ok = Window(At(1), At(2));
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"/../../etc/passwd", 404},
      {"/api/../../etc/passwd", 404},
      {"/app.js/../../../etc/passwd", 404},
      {"/api/peaks?from=../../etc/passwd&to=2014-03-01T10:02:00Z", 400},
      {"/api/status?logger=1", 400},
      {"/api/status?logger=-1", 400},
      {"/api/status?logger=99999999999999999999999", 400},
      {"/api/status?logger=0x0", 400},
      {"/api/status?logger=0&logger=1", 400},
      {"/api/status?logger=00", 400},
      {"/api/status?logger=0&logger=0", 400},
      {"/api/status?x=1&x=2", 400},
      {"/api/export?" + ok + "&format=wav&format=mp3", 400},
      {"/api/audio?" + ok + "&format=wav&format=wav", 400},
      {"/api/export?" + ok + "&timecall=0&timecall=1", 400},
      {"/api/export?" + ok + "&from=2014-03-01T10:00:30Z", 400},
      {"/api/peaks?" + ok + "&columns=0600", 400},
      {"/api/peaks?" + ok + "&columns=0", 400},
      {"/api/peaks?" + ok + "&columns=100000000000", 400},
      {"/api/peaks?" + ok + "&columns=1e3", 400},
      {"/api/peaks?from=2014-03-01T10:02:00Z&to=2014-03-01T10:01:00Z", 400},
      {"/api/peaks?from=2014-03-01T10:02:00Z&to=2014-03-01T10:02:00Z", 400},
      {"/api/peaks?from=2014-03-01T10:00:00+25:00&to=2014-03-01T10:02:00Z", 400},
      {"/api/peaks?from=2014-03-01T10:00:00EST&to=2014-03-01T10:02:00Z", 400},
      {"/api/peaks?from=2014-03-01T10:00:00%2B01:00x&to=2014-03-01T10:02:00Z", 400},
      {"/api/peaks?from=2014-02-30T10:00:00Z&to=2014-03-01T10:02:00Z", 400},
      {"/api/peaks?from=99999-03-01T10:00:00Z&to=2014-03-01T10:02:00Z", 400},
      {"/api/peaks?from=1969-12-31T23:59:59Z&to=2014-03-01T10:02:00Z", 400},
      {"/api/peaks?from=2000-01-01T00:00:00Z&to=2014-03-01T10:02:00Z", 422},
      {"/api/peaks?to=2014-03-01T10:02:00Z", 400},
      {"/api/export?from=2014-03-01T08:00:00Z&to=2014-03-01T10:01:00Z", 422},
      {"/api/export?" + ok + "&format=exe", 400},
      {"/api/export?" + ok + "&format=../wav", 400},
      {"/api/export?" + ok + "&timecall=2", 400},
      {"/api/audio?" + ok + "&format=wma", 400},
      {"/api/export?" + Window(kBase + 30 * kMinute, kBase + 40 * kMinute), 404},  // in the outage
      {"/api/nothing", 404},
  };
  for (const Case& c : cases) {
    auto r = Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " -> " << r->body;
  }
  httplib::Client c("127.0.0.1", server_->Port());
  auto post = c.Post("/api/export", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto del = c.Delete("/api/status");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
  auto body = c.Get("/api/status", {{"Content-Length", "2000"}});
  EXPECT_TRUE(!body || body->status == 413) << "a GET with a body was served";
  // A request line of 20,000 bytes.
  auto longLine = Get("/api/status?x=" + std::string(20'000, 'a'));
  EXPECT_TRUE(!longLine || longLine->status >= 400);
  EXPECT_NE(server_->Journal().find("refused"), std::string::npos)
      << "refused requests belong in the journal";
}

}  // namespace
}  // namespace webtest

namespace webtest {
namespace {

// The wall clock set back by 30 s while recording: minutes 4 and 5 stamped 10:02:30 and
// 10:03:30, over minutes 2 and 3. A stretch from a time recorded twice is refused by the audio
// and the export alike, with velmora2ctl's words naming both places; one clear of it is served.
TEST(WebClockSetBack, ATimeRecordedTwiceIsRefusedNamingBothStretches) {
  testsupport::ScopedTimeZone zone("UTC0");
  testsupport::TemporaryDirectory dir;
  const FILETIME base = MinuteStamp(0);
  std::vector<FixtureMinute> minutes;
  for (int m : {0, 1, 2, 3}) minutes.push_back({m, base + m * kMinute});
  for (int m : {4, 5}) minutes.push_back({m, base + (m - 2) * kMinute + 30 * kSecond});
  minutes.push_back({6, base + 4 * kMinute + 30 * kSecond});
  WriteArchive(dir.Path(), minutes, 6);
  WebProcess server;
  ASSERT_TRUE(server.Start({"--archive", dir.Path(), "--listen", "127.0.0.1:0"}, {"TZ=UTC0"}))
      << server.Journal();
  httplib::Client c("127.0.0.1", server.Port());
  c.set_read_timeout(60, 0);
  auto window = [&](FILETIME from, FILETIME to) { return "from=" + Iso(from) + "&to=" + Iso(to); };
  for (const char* kind : {"audio", "export"}) {
    SCOPED_TRACE(kind);
    auto twice = c.Get((std::string("/api/") + kind + "?" +
                        window(base + 190 * kSecond, base + 200 * kSecond)).c_str());
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->status, 400) << twice->body;
    EXPECT_NE(twice->body.find("2014-03-01 10:03:10.0 was recorded twice"), std::string::npos) << twice->body;
    EXPECT_NE(twice->body.find("minutes 0 to 3 (2014-03-01 10:00:00.0 to 2014-03-01 10:04:00.0)"),
              std::string::npos) << twice->body;
    EXPECT_NE(twice->body.find("minutes 4 to 5 (2014-03-01 10:02:30.0 to 2014-03-01 10:04:30.0)"),
              std::string::npos) << twice->body;
    auto plain = c.Get((std::string("/api/") + kind + "?" +
                        window(base + 60 * kSecond, base + 70 * kSecond)).c_str());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200) << plain->body;
  }
}

// Minute stamps that run a little more than 60 s apart (a recorder whose sound card runs slow
// against the wall clock): a stretch up to the newest complete minute holds a few samples less
// than its wall-clock length. The WAV announces what the clip's plan holds and sends all of it.
TEST(WebSlowStamps, AWavUpToTheNewestMinuteIsWholeWhenTheStampsRunSlow) {
  testsupport::ScopedTimeZone zone("UTC0");
  testsupport::TemporaryDirectory dir;
  const FILETIME base = MinuteStamp(0);
  const FILETIME step = kMinute + 5 * kSecond / 1'000;  // 60.005 s
  std::vector<FixtureMinute> minutes;
  for (int m = 0; m < 5; ++m) minutes.push_back({m, base + static_cast<FILETIME>(m) * step});
  WriteArchive(dir.Path(), minutes, 5);
  WebProcess server;
  ASSERT_TRUE(server.Start({"--archive", dir.Path(), "--listen", "127.0.0.1:0"}, {"TZ=UTC0"}))
      << server.Journal();
  httplib::Client c("127.0.0.1", server.Port());
  c.set_read_timeout(60, 0);
  const FILETIME from = base + 30 * kSecond, to = base + 4 * step + kMinute;  // the newest end
  const int64_t wallFrames = static_cast<int64_t>((to - from) * kRate / kSecond);
  for (const char* route : {"audio", "export"}) {
    SCOPED_TRACE(route);
    auto r = c.Get((std::string("/api/") + route + "?from=" + Iso(from) + "&to=" + Iso(to)).c_str());
    ASSERT_TRUE(r) << "the answer broke off";
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_GE(r->body.size(), 44u);
    uint32_t dataBytes = 0;
    std::memcpy(&dataBytes, r->body.data() + 40, 4);
    EXPECT_EQ(r->body.size(), 44u + dataBytes) << "the header announces another length";
    const int64_t frames = dataBytes / 2;
    EXPECT_LE(frames, wallFrames);
    EXPECT_GT(frames, wallFrames - kRate / 10) << "more than the stamps' drift is missing";
  }
}

}  // namespace
}  // namespace webtest
