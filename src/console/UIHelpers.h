#pragma once
// What the windows' shared helpers compute without widgets: the scale of a rate chart's axis, the
// order of a chart's points and the notice of a drop-down with nothing to choose.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/Settings.h"

namespace GUI {

// One custom label of a rate axis: where it stands and what it says.
struct TRateAxisLabel {
  double Value = 0;
  std::string Text;
  bool operator==(const TRateAxisLabel&) const = default;
};

// A rate axis from 0 to Maximum with its labels in ascending order, no two saying the same.
struct TRateAxis {
  double Maximum = 0;
  std::vector<TRateAxisLabel> Labels;
  bool operator==(const TRateAxis&) const = default;
};

// The smallest peak an axis is scaled for: an idle chart still gets a range and three labels
// that differ, rather than a range of zero width or labels that round to the same number.
constexpr uint64_t MinRateAxisPeak = 10;

// The peak is the largest of the samples (MinRateAxisPeak at least, in bytes per second); the
// axis reaches 1.1 times the peak, with labels at 0.33, 0.66 and 0.99 times the peak, each the
// rate text (FormatRateValue) of its value rounded to a whole number. A label whose text equals
// the one below it is left out.
TRateAxis ScaleRateAxis(const Common::TCommonSettings& settings, std::span<const uint64_t> recv,
                        std::span<const uint64_t> send);

// The points of a chart series for samples kept oldest first: point i holds sample
// count - 1 - i, so point 0 is the most recent.
std::vector<double> SamplePoints(std::span<const uint64_t> samples);
std::vector<double> SamplePoints(std::span<const int64_t> samples);

// "No groups are defined. See Tools - Groups." for the noun "Groups": the text a drop-down shows
// while there is nothing of that kind to choose.
std::string EmptyComboText(const std::string& noun);

}  // namespace GUI
