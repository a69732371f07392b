// The rate axis of the charts, the order of a chart's points and the notice of an empty drop-down.

#include "console/UIHelpers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace GUI {
namespace {

using Common::TRateDisplay;
using Common::TValueFormat;

using TSamples = std::array<uint64_t, 30>;

// Builds thirty samples that are all zero except one. The default index 17 puts the peak neither
// first nor last; `at` must stay below 30, since operator[] does not check it.
TSamples Peak(uint64_t value, size_t at = 17) {
  TSamples samples{};
  samples[at] = value;
  return samples;
}

// One row of the table below: the three settings that shape the label texts, the highest received
// and sent sample, and the axis expected from them.
struct AxisCase {
  const char* Name;
  TRateDisplay Display;
  TValueFormat Format;
  bool Simple;
  uint64_t RecvPeak;
  uint64_t SendPeak;
  double Maximum;
  std::vector<TRateAxisLabel> Labels;
};

// The expected numbers follow one pattern: the maximum is the larger peak plus a tenth, and the
// labels stand at 30, 60 and 90 percent of it. A peak of 1000 gives 1100 with 330, 660 and 990.
// Peaks of 0 and 2 both give 11, as a peak of 10 would. In bits the text is the rounded byte count
// times eight: 3.3 becomes 3 and then 24.
TEST(RateAxis, ScalesToThePeakWithThreeDistinctLabels) {
  const auto bytes = TRateDisplay::rdBytesPerSec;
  const auto bits = TRateDisplay::rdBitsPerSec;
  const auto automatic = TValueFormat::vfAuto;
  for (const AxisCase& c : std::vector<AxisCase>{
           // No traffic at all: a range and three labels all the same, rather than 0..0 and "0 bytes/s" thrice.
           {"idle", bytes, automatic, false, 0, 0, 11, {{3.3, "3 bytes/s"}, {6.6, "7 bytes/s"}, {9.9, "10 bytes/s"}}},
           // 0.66, 1.32 and 1.98 would all round to one or two bytes.
           {"tiny peak", bytes, automatic, false, 2, 0, 11, {{3.3, "3 bytes/s"}, {6.6, "7 bytes/s"}, {9.9, "10 bytes/s"}}},
           {"idle in bits", bits, automatic, false, 0, 0, 11, {{3.3, "24 bits/s"}, {6.6, "56 bits/s"}, {9.9, "80 bits/s"}}},
           {"idle as raw values", bytes, automatic, true, 0, 0, 11, {{3.3, "3"}, {6.6, "7"}, {9.9, "10"}}},
           {"the peak of the sent samples", bytes, automatic, false, 10, 1000, 1100,
            {{330, "330 bytes/s"}, {660, "660 bytes/s"}, {990, "990 bytes/s"}}},
           {"kilobytes", bytes, automatic, false, 100000, 5, 110000,
            {{33000, "32.2 kB/s"}, {66000, "64.5 kB/s"}, {99000, "96.7 kB/s"}}},
           // A fixed unit too large for the peak writes one text for all three heights: one label stays.
           {"megabytes for a small peak", bytes, TValueFormat::vfMega, false, 1000, 0, 1100, {{330, "0.00 MB/s"}}},
           {"two of three alike", bytes, TValueFormat::vfKilo, false, 20, 0, 22, {{6.6, "0.01 kB/s"}, {19.8, "0.02 kB/s"}}},
       }) {
    SCOPED_TRACE(c.Name);
    Common::TCommonSettings settings;
    settings.SetRateDisplay(c.Display);
    settings.SetRateFormat(c.Format);
    settings.SetSimpleData(c.Simple);
    // The two peaks lie at different indexes, the sent one in the last element, so a scan that
    // stops early or looks at one direction misses it.
    const TRateAxis axis = ScaleRateAxis(settings, Peak(c.RecvPeak, 3), Peak(c.SendPeak, 29));
    EXPECT_DOUBLE_EQ(axis.Maximum, c.Maximum);
    // Must be an ASSERT, because the loop below indexes both vectors with the same i.
    ASSERT_EQ(axis.Labels.size(), c.Labels.size());
    for (size_t i = 0; i < c.Labels.size(); ++i) {
      EXPECT_DOUBLE_EQ(axis.Labels[i].Value, c.Labels[i].Value) << i;
      EXPECT_EQ(axis.Labels[i].Text, c.Labels[i].Text) << i;
    }
  }
}

// Checks rules instead of exact numbers, over unit formats and peaks up to UINT64_MAX, where
// adding a tenth no longer fits in 64 bits. The labels must rise, stay below the maximum and
// differ in text from their neighbour.
TEST(RateAxis, AnyPeakGivesAValidAxis) {
  Common::TCommonSettings settings;
  for (TValueFormat format : {TValueFormat::vfAuto, TValueFormat::vfKilo, TValueFormat::vfMega, TValueFormat::vfGiga,
                              TValueFormat::vfTera}) {
    for (uint64_t peak : {uint64_t{0}, uint64_t{1}, uint64_t{9}, uint64_t{999}, uint64_t{1} << 40, UINT64_MAX}) {
      SCOPED_TRACE(peak);
      settings.SetRateFormat(format);
      const TRateAxis axis = ScaleRateAxis(settings, Peak(peak), {});
      EXPECT_GT(axis.Maximum, 0);
      ASSERT_FALSE(axis.Labels.empty());
      for (size_t i = 0; i < axis.Labels.size(); ++i) {
        // The first label has no predecessor and is compared with 0, so no label may sit on the
        // base line.
        EXPECT_GT(axis.Labels[i].Value, i == 0 ? 0 : axis.Labels[i - 1].Value);
        EXPECT_LT(axis.Labels[i].Value, axis.Maximum);
        if (i > 0) {
          EXPECT_NE(axis.Labels[i].Text, axis.Labels[i - 1].Text);
        }
      }
    }
  }
}

TEST(RateAxis, EmptySampleArraysScaleLikeIdleOnes) {
  const Common::TCommonSettings settings;
  EXPECT_EQ(ScaleRateAxis(settings, {}, {}), ScaleRateAxis(settings, TSamples{}, TSamples{}));
}

// The samples 100 to 129 come in oldest first and must come out reversed: 129 in front, 100 at the
// back.
TEST(SamplePoints, TheMostRecentSampleIsPointZero) {
  TSamples samples{};
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 100 + i;  // oldest first
  const std::vector<double> points = SamplePoints(samples);
  ASSERT_EQ(points.size(), 30u);
  EXPECT_EQ(points.front(), 129);
  EXPECT_EQ(points.back(), 100);
  // The engine's signed samples read as the unsigned counts they are.
  const std::array<int64_t, 2> raw{-1, 5};
  // -1 read as unsigned is 2^64 - 1. A double cannot hold that exactly, but the literal rounds to
  // the same double, so the comparison holds.
  EXPECT_EQ(SamplePoints(raw), (std::vector<double>{5, 18446744073709551615.0}));
}

// The kind is written in lower case within the sentence and with a capital in the menu path,
// whichever way the caller spells its first letter.
TEST(EmptyComboText, NamesTheKindAndWhereToDefineIt) {
  EXPECT_EQ(EmptyComboText("Groups"), "No groups are defined. See Tools - Groups.");
  EXPECT_EQ(EmptyComboText("Quotas"), "No quotas are defined. See Tools - Quotas.");
  EXPECT_EQ(EmptyComboText("schedules"), "No schedules are defined. See Tools - Schedules.");
}

}  // namespace
}  // namespace GUI
