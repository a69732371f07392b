// The rate chart: points in the order of time and a rate axis the chart draws as computed.

#include "gui/Chart.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using TSamples = std::array<uint64_t, 30>;

// Feeds the chart samples and settings and reads back the points and axis it would draw. A series
// is addressed by the number AddSeries returns, and loading reverses its samples, so the newest,
// stored last, lands at x = 0.
TEST(RateChart, PointZeroIsTheMostRecentSample) {
  GUI::TRateChart chart;
  const int recv = chart.AddSeries("Rule received", Qt::blue);
  const int send = chart.AddSeries("Rule sent", Qt::red, Qt::DotLine);
  EXPECT_EQ(chart.SeriesCount(), 2);
  TSamples samples{};
  // Rising values make the order visible: index 29 holds 1029 and must become the first point.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 1000 + i;
  chart.LoadSamples(recv, samples);
  const QList<QPointF> points = chart.SeriesPoints(recv);
  ASSERT_EQ(points.size(), 30);
  EXPECT_EQ(points.front(), QPointF(0, 1029));
  EXPECT_EQ(points.back(), QPointF(29, 1000));
  Common::TCommonRealTimeSamples::TSamples engineSamples{};
  engineSamples[29] = 7;
  chart.LoadSamples(send, engineSamples);
  EXPECT_EQ(chart.SeriesPoints(send).front(), QPointF(0, 7));
  chart.SetSeriesVisible(send, false);
  EXPECT_FALSE(chart.IsSeriesVisible(send));
  // Two series exist, numbered 0 and 1, so 2 is the first number out of range.
  EXPECT_THROW(chart.LoadSamples(2, samples), std::out_of_range);
}

TEST(RateChart, DrawsEveryLabelOfTheAxisEvenWhenIdle) {
  GUI::TRateChart chart;
  Common::TCommonSettings settings;
  struct Case {
    Common::TValueFormat Format;
    uint64_t Peak;
  };
  // The idle case comes again at the end, so an axis left over from the larger peaks would show.
  for (const Case& c : {Case{Common::TValueFormat::vfAuto, 0}, Case{Common::TValueFormat::vfAuto, 123456},
                        Case{Common::TValueFormat::vfMega, 1000}, Case{Common::TValueFormat::vfAuto, 0}}) {
    settings.SetRateFormat(c.Format);
    TSamples recv{};
    recv[5] = c.Peak;
    chart.ScaleRateAxis(settings, recv, TSamples{});
    QStringList expected;
    for (const GUI::TRateAxisLabel& label : chart.RateAxis().Labels) expected << QString::fromStdString(label.Text);
    EXPECT_EQ(chart.RateAxisLabels(), expected) << c.Peak;
    EXPECT_EQ(chart.RateAxisMinimum(), 0);
    EXPECT_DOUBLE_EQ(chart.RateAxisMaximum(), chart.RateAxis().Maximum);
    // Even with a peak of 0 the axis needs some height.
    EXPECT_GT(chart.RateAxisMaximum(), chart.RateAxisMinimum());
  }
  chart.resize(400, 240);
  // Grabbing renders the widget, so the painting runs too.
  EXPECT_FALSE(chart.grab().isNull());
}

}  // namespace
