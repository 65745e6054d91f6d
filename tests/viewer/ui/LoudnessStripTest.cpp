// The short-term loudness line along the foot of the waveform windows: the values are the
// stored ones of the columns' own tenths (at the Day span those of the minute each column starts
// in), and a minute without a valid loudness file shows nothing, neither line nor target.
#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "archive/Loudness.h"
#include "tests/viewer/ui/UiTestSupport.h"
#include "viewer/timeline/LoudnessStrip.h"
#include "viewer/timeline/WaveformWindow.h"

namespace viewer {
namespace {

using uitest::Grab;
using uitest::Pixel;

// The short-term loudness of each tenth of a minute, LUFS; none: not measured yet.
using TenthLufs = std::function<std::optional<double>(int tenth)>;

std::optional<double> Lufs(float energy) {
  if (energy < 0.0f) return std::nullopt;
  return archive::EnergyToLufs(energy);
}

class LoudnessStripTest : public uitest::ChannelWindowTest {
 protected:
  // Writes minute `minute`'s loudness file as the recorder does; with `seconds` below 60 it is
  // left incomplete, as a recorder stopped in its minute leaves it.
  void WriteLoudness(int minute, const TenthLufs& lufs, int seconds = 60) const {
    const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
    std::filesystem::create_directories(
        std::filesystem::path(archive::MinuteLoudnessPath(dir.Path(), 1, p.daySlot, p.hour,
                                                          p.minute).text)
            .parent_path());
    archive::LoudnessFileWriter writer;
    ASSERT_TRUE(writer.Open(dir.Path(), 1, p.daySlot, p.hour, p.minute, true));
    for (int s = 0; s < seconds; ++s) {
      archive::SecondLoudness second;
      for (int t = 0; t < 10; ++t) {
        const std::optional<double> value = lufs(s * 10 + t);
        second[t].momentary = second[t].shortTerm =
            value ? static_cast<float>(archive::LufsToEnergy(*value)) : archive::kNoEnergy;
        second[t].truePeak = second[t].edgePeak = 0.25f;
      }
      ASSERT_TRUE(writer.WriteSecond(second));
    }
    ASSERT_TRUE(writer.Complete());
    writer.Close();
  }
  std::string LoudnessPath(int minute) const {
    const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
    return archive::MinuteLoudnessPath(dir.Path(), 1, p.daySlot, p.hour, p.minute).text;
  }
  // Minutes 0 .. 5: -23 LUFS; none (no file); -20 for the first half, -30 after; a file the
  // recorder left after 30 s; a damaged file; -40 after a fresh start (no value for 2.9 s).
  void WriteMinutes() const {
    WriteLoudness(0, [](int) { return -23.0; });
    WriteLoudness(2, [](int t) { return t < 300 ? -20.0 : -30.0; });
    WriteLoudness(3, [](int) { return -23.0; }, 30);
    WriteLoudness(4, [](int) { return -23.0; });
    {
      std::string bytes = testsupport::ReadBytes(LoudnessPath(4));
      bytes[100] ^= 0x40;
      testsupport::WriteBytes(LoudnessPath(4), bytes);
    }
    WriteLoudness(5, [](int t) { return t < 29 ? std::nullopt : std::optional<double>(-40.0); });
  }
};

TEST_F(LoudnessStripTest, EachColumnReadsTheStoredValuesOfItsOwnTenths) {
  WriteMinutes();
  const double mixed =  // Day entry 1: tenths 240 .. 599 of minute 2
      archive::EnergyToLufs((60 * archive::LufsToEnergy(-20.0) + 300 * archive::LufsToEnergy(-30.0)) / 360);
  struct Case {
    int span;
    int entry;
    std::optional<double> lufs;
    const char* what;
  };
  const Case cases[] = {
      {10, 0, -23.0, "10Mn: first column of minute 0"},
      {10, 59, -23.0, "10Mn: last column of minute 0"},
      {10, 60, std::nullopt, "10Mn: minute 1 has no file"},
      {10, 119, std::nullopt, "10Mn: minute 1 has no file"},
      {10, 120, -20.0, "10Mn: minute 2, first half"},
      {10, 149, -20.0, "10Mn: minute 2, tenths 290 .. 299"},
      {10, 150, -30.0, "10Mn: minute 2, second half"},
      {10, 180, std::nullopt, "10Mn: minute 3 incomplete"},
      {10, 240, std::nullopt, "10Mn: minute 4 damaged"},
      {10, 300, std::nullopt, "10Mn: minute 5, tenths 0 .. 9 before the window is full"},
      {10, 302, -40.0, "10Mn: minute 5, tenths 20 .. 29: the one value there"},
      {10, 303, -40.0, "10Mn: minute 5 after that"},
      {1, 0, -23.0, "1Mn: tenth 0 of minute 0"},
      {1, 599, -23.0, "1Mn: tenth 599"},
      {60, 0, -23.0, "Hour: minute 0"},
      {60, 10, std::nullopt, "Hour: minute 1 (6 s a column)"},
      {60, 20, -20.0, "Hour: minute 2, its first 6 s"},
      {60, 25, -30.0, "Hour: minute 2, from its 30th second"},
      {1440, 0, -23.0, "Day: minutes 0 .. 2.4 read from minute 0"},
      {1440, 1, mixed, "Day: from tenth 240 of minute 2, that minute's rest"},
      {1440, 2, std::nullopt, "Day: starts in minute 4 (damaged)"},
      {1440, 3, std::nullopt, "Day: starts in minute 7 (no file)"},
  };
  for (const Case& c : cases) {
    const BlockLoudness block = ReadBlockLoudness(dir.Path(), 1, 0, c.span);
    const std::optional<double> got = Lufs(block[c.entry]);
    const std::optional<double> want = c.lufs;
    ASSERT_EQ(got.has_value(), want.has_value()) << c.what;
    if (want) EXPECT_NEAR(*got, *want, 0.01) << c.what;
  }
  // Another block of the Day span starts 1,440 minutes on: nothing stored there.
  const BlockLoudness next = ReadBlockLoudness(dir.Path(), 1, 1, 1440);
  EXPECT_FALSE(Lufs(next[0]).has_value());
}

TEST_F(LoudnessStripTest, RowsAgainstTheTarget) {
  const struct {
    double lufs;
    double target;
    int row;
  } cases[] = {{-23.0, -23.0, 9},  {-14.0, -23.0, 0},  {-3.5, -23.0, 0},   {-20.0, -23.0, 6},
               {-30.0, -23.0, 16}, {-38.0, -23.0, 24}, {-70.0, -23.0, 24}, {-18.0, -18.0, 9},
               {-23.0, -18.0, 14}, {-23.4, -23.0, 9},  {-23.6, -23.0, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(LoudnessRow(archive::LufsToEnergy(c.lufs), c.target), c.row)
        << c.lufs << " against " << c.target;
  }
  EXPECT_EQ(LoudnessRow(0.0, -23.0), kLoudnessRows - 1) << "digital silence sits at the foot";
}

TEST_F(LoudnessStripTest, TheDisplayDrawsTheLineWhereItIsStoredAndNothingElsewhere) {
  WriteMinutes();
  ui.SpanMinutes = 10;  // a minute is 60 columns
  WritePeakFile(0, 10, {});
  const auto container = std::make_unique<WaveformContainer>(nullptr, state, 0, 0, 754, 240);
  PlaceAt(0, 0, 20);
  const QImage display = Grab(*container->Display());
  ASSERT_EQ(display.height(), 216);
  const int top = 216 - kLoudnessRows;
  const QRgb line = kLoudnessLineColour;
  const QRgb target = kLoudnessTargetColour;
  auto rowsOf = [&](int x, QRgb colour) {
    std::string rows;
    for (int y = top; y < 216; ++y) rows += Pixel(display, x, y) == colour ? '#' : '.';
    return rows;
  };
  auto only = [](int row) {
    std::string rows(kLoudnessRows, '.');
    rows[row] = '#';
    return rows;
  };
  const std::string none(kLoudnessRows, '.');
  EXPECT_EQ(rowsOf(10, line), only(9)) << "minute 0 at the target";
  EXPECT_EQ(rowsOf(90, line), none) << "minute 1 has no loudness file";
  EXPECT_EQ(rowsOf(90, target), none) << "nor a target there";
  EXPECT_EQ(rowsOf(96, target), none);
  EXPECT_EQ(rowsOf(130, line), only(6)) << "minute 2 at -20";
  EXPECT_EQ(rowsOf(170, line), only(16)) << "minute 2 at -30";
  EXPECT_EQ(rowsOf(171, target), only(9)) << "the target dotted under the line";
  std::string step(kLoudnessRows, '.');
  for (int r = 6; r <= 16; ++r) step[r] = '#';
  EXPECT_EQ(rowsOf(150, line), step) << "the step from -20 to -30 is joined";
  EXPECT_EQ(rowsOf(200, line), none) << "minute 3 incomplete";
  EXPECT_EQ(rowsOf(260, line), none) << "minute 4 damaged";
  EXPECT_EQ(rowsOf(330, line), only(24)) << "minute 5 at -40, below the foot";
  // The waveform is still drawn as before above the lane: the centre line of silent entries.
  EXPECT_NE(Pixel(display, 90, 108), qRgb(0, 0, 0));
}

}  // namespace
}  // namespace viewer
