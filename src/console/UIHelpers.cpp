#include "console/UIHelpers.h"

#include <algorithm>
#include <cmath>

#include "console/Extensions.h"
#include "general/SysUtils.h"

namespace GUI {
namespace {

// The nearest whole number, saturated at the ends of the unsigned range.
uint64_t RoundRate(double value) {
  if (!(value > 0)) return 0;
  const double rounded = std::floor(value + 0.5);
  if (rounded >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(rounded);
}

}  // namespace

TRateAxis ScaleRateAxis(const Common::TCommonSettings& settings, std::span<const uint64_t> recv,
                        std::span<const uint64_t> send) {
  const uint64_t peak = std::max({ArrayMax(recv), ArrayMax(send), MinRateAxisPeak});
  const double top = static_cast<double>(peak);
  TRateAxis axis;
  axis.Maximum = top * 1.1;
  for (double share : {0.33, 0.66, 0.99}) {
    const double value = top * share;
    std::string text = FormatRateValue(settings, RoundRate(value));
    // Labels of one text would stand for different heights; a charting library keyed by the text
    // would drop them anyway.
    if (!axis.Labels.empty() && axis.Labels.back().Text == text) continue;
    axis.Labels.push_back({value, std::move(text)});
  }
  return axis;
}

std::vector<double> SamplePoints(std::span<const uint64_t> samples) {
  std::vector<double> points(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) points[i] = static_cast<double>(samples[samples.size() - 1 - i]);
  return points;
}

std::vector<double> SamplePoints(std::span<const int64_t> samples) {
  std::vector<double> points(samples.size());
  // The engine's samples are counts; they are read as unsigned like every other counter.
  for (size_t i = 0; i < samples.size(); ++i)
    points[i] = static_cast<double>(static_cast<uint64_t>(samples[samples.size() - 1 - i]));
  return points;
}

std::string EmptyComboText(const std::string& noun) {
  std::string capital = noun;
  if (!capital.empty()) capital[0] = General::UpperCase(capital.substr(0, 1))[0];
  return "No " + General::LowerCase(noun) + " are defined. See Tools - " + capital + ".";
}

}  // namespace GUI
