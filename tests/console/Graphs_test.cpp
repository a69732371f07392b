#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>

#include <memory>

#include "console/Colors.h"
#include "console/Gauge.h"
#include "console/Throughput.h"

namespace GUI {
namespace {

constexpr QRgb White = 0xFFFFFFFF;

QRgb Rgb(const QColor& color) { return color.rgba(); }

// Text needs fonts, and fonts an application: an offscreen one of the test's own unless there is
// one already.
class OffscreenApplication {
public:
  OffscreenApplication() {
    if (QCoreApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "pw_console_tests";
    static char* argv[] = {name, nullptr};
    FOwn = std::make_unique<QGuiApplication>(argc, argv);
  }

private:
  std::unique_ptr<QGuiApplication> FOwn;
};

// ---- throughput ----

class ThroughputGraph : public ::testing::Test {
protected:
  static constexpr int Width = 52;
  static constexpr int Height = 20;  // 6 segments of 3 pixels inside the frame

  QImage Render(const TSampleSums& recv, const TSampleSums& send) {
    TThroughputGraph graph(recv, send);
    graph.FrameColor = QColor(128, 128, 128);
    return graph.Render(QSize(Width, Height));
  }
  bool IsFrame(int x, int y) { return x == 0 || y == 0 || x == Width - 1 || y == Height - 1; }
  // The pixels inside the frame that are not white.
  int Painted(const QImage& image) {
    int count = 0;
    for (int y = 1; y < Height - 1; ++y)
      for (int x = 1; x < Width - 1; ++x) count += image.pixel(x, y) != White;
    return count;
  }
};

TEST_F(ThroughputGraph, ZeroSamplesLeaveTheFrameOnly) {
  const QImage image = Render({}, {});
  ASSERT_EQ(image.size(), QSize(Width, Height));
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x)
      ASSERT_EQ(image.pixel(x, y), IsFrame(x, y) ? QColor(128, 128, 128).rgba() : White) << x << "," << y;
}

TEST_F(ThroughputGraph, TheNewestSampleIsTheRightmostBar) {
  TSampleSums recv{};
  recv[29] = 1000;
  const QImage image = Render(recv, {});
  // Nine pixels wide against the right of the frame, six segments from the bottom up: the
  // lowest row inside the frame and every third row stay clear.
  const QRgb blue = Rgb(QColor(0, 0, 255));
  for (int x = Width - 10; x < Width - 1; ++x) {
    EXPECT_EQ(image.pixel(x, Height - 2), White);
    EXPECT_EQ(image.pixel(x, Height - 3), blue);
    EXPECT_EQ(image.pixel(x, Height - 4), blue);
    EXPECT_EQ(image.pixel(x, Height - 5), White);
    EXPECT_EQ(image.pixel(x, 2), blue);  // the sixth segment: rows 1 and 2
    EXPECT_EQ(image.pixel(x, 1), blue);
  }
  EXPECT_EQ(image.pixel(Width - 11, Height - 3), White);
  EXPECT_EQ(Painted(image), 9 * 6 * 2);
}

TEST_F(ThroughputGraph, SentOverReceivedScaledToThePeak) {
  TSampleSums recv{};
  TSampleSums send{};
  recv[28] = 300;  // the second bar: 3 of 6 segments received
  send[28] = 100;  // and 1 sent over the lowest
  send[27] = 600;  // the peak: the third bar full
  const QImage image = Render(recv, send);
  const QRgb blue = Rgb(QColor(0, 0, 255));
  const QRgb green = Rgb(QColor(0, 128, 0));
  const int second = Width - 1 - 10 - 5;  // the middle of the second bar
  EXPECT_EQ(image.pixel(second, Height - 3), green);
  EXPECT_EQ(image.pixel(second, Height - 6), blue);
  EXPECT_EQ(image.pixel(second, Height - 9), blue);
  EXPECT_EQ(image.pixel(second, Height - 12), White);
  const int third = Width - 1 - 20 - 5;
  EXPECT_EQ(image.pixel(third, 1), green);
  EXPECT_EQ(Painted(image), 9 * 2 * (3 + 6));
}

TEST_F(ThroughputGraph, BarsStopAtTheLeftEdge) {
  TSampleSums recv{};
  recv.fill(1);
  const QImage image = Render(recv, {});
  // Five bars of ten pixels fit in 50; the last one is cut at the frame.
  EXPECT_EQ(Painted(image), 6 * 2 * (5 * 9 + 0));
  for (int y = 1; y < Height - 1; ++y) EXPECT_EQ(image.pixel(1, y), White);
  // Narrower: the leftmost bar is cut to what is left of the area.
  const QImage narrow = TThroughputGraph(recv, {}).Render(QSize(25, Height));
  EXPECT_EQ(narrow.pixel(1, Height - 3), Rgb(QColor(0, 0, 255)));
}

TEST(ThroughputGraphSize, NothingToPaintInAnEmptyCell) {
  EXPECT_TRUE(TThroughputGraph({}, {}).Render(QSize(0, 5)).isNull());
  TSampleSums recv{};
  recv[29] = 1;
  const QImage flat = TThroughputGraph(recv, {}).Render(QSize(20, 3));  // room for no segment
  EXPECT_EQ(flat.pixel(10, 1), White);
}

// ---- gauge ----

TEST(Gauge, MulDivRoundsHalvesAwayFromZero) {
  EXPECT_EQ(MulDiv(1, 1, 2), 1);
  EXPECT_EQ(MulDiv(-1, 1, 2), -1);
  EXPECT_EQ(MulDiv(3, -3, 2), -5);
  EXPECT_EQ(MulDiv(10, 255, 99), 26);
  EXPECT_EQ(MulDiv(7, 7, 0), -1);
}

class GaugeGraph : public ::testing::Test {
protected:
  static constexpr int Width = 102;  // 100 inside the border
  static constexpr int Height = 16;

  GaugeGraph() {
    FGauge.BackColor = QColor(200, 200, 200);
    FGauge.BorderColor1 = QColor(10, 10, 10);
    FGauge.BorderColor2 = QColor(20, 20, 20);
    FGauge.ShowText = false;
  }
  QImage Render() { return FGauge.Render(QSize(Width, Height)); }

  TGaugeGraph FGauge;
};

// The gradient runs over the whole picture, border included: its first line is under the border.
TEST_F(GaugeGraph, FillsItsShareFromTheLeftGreenToYellowToRed) {
  const QRgb back = Rgb(QColor(200, 200, 200));
  FGauge.ShowBorder = false;
  FGauge.Value = 50;
  QImage image = Render();
  const int y = Height / 2;
  EXPECT_EQ(image.pixel(0, y), Rgb(QColor(0, 128, 0)));    // line 1 of 51: Color1
  EXPECT_EQ(image.pixel(1, y), Rgb(QColor(5, 131, 0)));    // line 2: 255 / 50 and 127 / 50 of the way, rounded
  EXPECT_EQ(image.pixel(50, y), Rgb(QColor(255, 255, 0)));  // line 51: Color2
  EXPECT_EQ(image.pixel(51, y), back);                     // 51 of 102 filled
  EXPECT_EQ(image.pixel(Width - 1, y), back);

  // Inside the border: 50 of 100 pixels.
  FGauge.ShowBorder = true;
  image = Render();
  EXPECT_EQ(image.pixel(1, y), Rgb(QColor(5, 131, 0)));
  EXPECT_EQ(image.pixel(50, y), Rgb(QColor(255, 255, 0)));
  EXPECT_EQ(image.pixel(51, y), back);
  EXPECT_EQ(image.pixel(100, y), back);
  EXPECT_EQ(image.pixel(100, 1), back);
  // The border: top and left in one colour, bottom and right in the other.
  EXPECT_EQ(image.pixel(Width - 1, 0), Rgb(QColor(10, 10, 10)));
  EXPECT_EQ(image.pixel(0, Height - 2), Rgb(QColor(10, 10, 10)));
  EXPECT_EQ(image.pixel(0, Height - 1), Rgb(QColor(20, 20, 20)));
  EXPECT_EQ(image.pixel(Width - 1, 1), Rgb(QColor(20, 20, 20)));
}

TEST_F(GaugeGraph, EmptyAtZeroAndFullAboveTheMaximum) {
  const QImage empty = Render();
  for (int x = 1; x < Width - 1; ++x) ASSERT_EQ(empty.pixel(x, Height / 2), Rgb(QColor(200, 200, 200))) << x;
  FGauge.Value = 150;
  FGauge.ShowBorder = false;
  const QImage full = Render();
  EXPECT_EQ(full.pixel(0, Height / 2), Rgb(QColor(0, 128, 0)));
  EXPECT_EQ(full.pixel(Width - 1, Height / 2), Rgb(QColor(255, 0, 0)));
  EXPECT_EQ(full.pixel(Width - 1, 0), Rgb(QColor(255, 0, 0)));
}

TEST_F(GaugeGraph, OtherDirectionsStartFromTheirSide) {
  const QRgb green = Rgb(QColor(0, 128, 0));
  const QRgb back = Rgb(QColor(200, 200, 200));
  FGauge.ShowBorder = false;
  FGauge.Value = 25;
  FGauge.Direction = TGaugeGraph::gdFromRight;
  QImage image = Render();
  EXPECT_EQ(image.pixel(Width - 1, Height / 2), green);
  // 25.5 of 102 pixels filled rounds to 26; the 26th from the right is halfway from yellow to
  // green, halves rounded away from zero.
  EXPECT_EQ(image.pixel(Width - 26, Height / 2), Rgb(QColor(127, 191, 0)));
  EXPECT_EQ(image.pixel(Width - 27, Height / 2), back);

  // One gradient over the whole height, Color1 at the bottom where the fill starts.
  FGauge.Direction = TGaugeGraph::gdFromBottom;
  FGauge.FillStyle = TGaugeGraph::fsGradient;
  FGauge.Value = 100;
  image = Render();
  EXPECT_EQ(image.pixel(Width / 2, Height - 1), green);
  EXPECT_EQ(image.pixel(Width / 2, 0), Rgb(QColor(255, 255, 0)));

  FGauge.FillStyle = TGaugeGraph::fsSolid;
  FGauge.Direction = TGaugeGraph::gdFromTop;
  FGauge.Value = 50;
  image = Render();
  EXPECT_EQ(image.pixel(Width / 2, 0), green);
  EXPECT_EQ(image.pixel(Width / 2, Height / 2 - 1), green);
  EXPECT_EQ(image.pixel(Width / 2, Height / 2), back);
  EXPECT_EQ(image.pixel(Width / 2, Height - 1), back);
}

TEST_F(GaugeGraph, TransparentRest) {
  FGauge.Value = 10;
  FGauge.TransparentRest = true;
  const QImage image = Render();
  EXPECT_EQ(qAlpha(image.pixel(10, Height / 2)), 255);
  EXPECT_EQ(qAlpha(image.pixel(11, Height / 2)), 0);
  EXPECT_EQ(qAlpha(image.pixel(Width - 1, Height / 2)), 255);  // the border stays
}

TEST_F(GaugeGraph, APatternIsTiledInsteadOfTheColours) {
  QImage pattern(2, 1, QImage::Format_ARGB32);
  pattern.setPixel(0, 0, QColor(1, 1, 1).rgba());
  pattern.setPixel(1, 0, QColor(2, 2, 2).rgba());
  FGauge.Pattern = pattern;
  FGauge.Value = 100;
  const QImage image = Render();
  EXPECT_EQ(image.pixel(2, 5), Rgb(QColor(1, 1, 1)));
  EXPECT_EQ(image.pixel(3, 5), Rgb(QColor(2, 2, 2)));
}

TEST(GaugeText, TheValueOrItsShare) {
  TGaugeGraph gauge;
  gauge.Value = 150;
  gauge.Suffix = "%";
  EXPECT_EQ(gauge.Text(), "150%");
  gauge.Value = 42;
  gauge.Max = 200;
  gauge.PercentText = true;
  gauge.Prefix = "~";
  EXPECT_EQ(gauge.Text(), "~21%");
  gauge.Max = 0;
  EXPECT_EQ(gauge.Text(), "~0%");
}

TEST(GaugeText, AFullGaugeWithItsText) {
  OffscreenApplication application;
  TGaugeGraph gauge;
  gauge.Value = 150;
  gauge.Suffix = "%";
  gauge.ShowText = false;
  const QImage plain = gauge.Render(QSize(100, 18));
  gauge.ShowText = true;
  const QImage text = gauge.Render(QSize(100, 18));
  EXPECT_EQ(gauge.Text(), "150%");
  // Full: the last line inside the border is nearly red.
  EXPECT_EQ(QColor(plain.pixel(98, 9)).red(), 255);
  EXPECT_LT(QColor(plain.pixel(98, 9)).green(), 10);
  // The text is drawn in the middle, and only there.
  int differ = 0;
  int outside = 0;
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 100; ++x)
      if (plain.pixel(x, y) != text.pixel(x, y)) (x > 25 && x < 75 ? differ : outside)++;
  EXPECT_GT(differ, 10);
  EXPECT_EQ(outside, 0);
}

// ---- colours ----

TEST(StoredColours, PlainAndSystemColours) {
  QPalette palette;
  palette.setColor(QPalette::Active, QPalette::WindowText, QColor(1, 2, 3));
  palette.setColor(QPalette::Disabled, QPalette::Text, QColor(4, 5, 6));
  palette.setColor(QPalette::Active, QPalette::Button, QColor(7, 8, 9));
  EXPECT_EQ(StoredColorToQColor(0x000000FF, palette), QColor(255, 0, 0));
  EXPECT_EQ(StoredColorToQColor(0x00FF0000, palette), QColor(0, 0, 255));
  EXPECT_EQ(StoredColorToQColor(0x00E16941, palette), QColor(0x41, 0x69, 0xE1));
  EXPECT_EQ(StoredColorToQColor(0xFF000008, palette), QColor(1, 2, 3));
  EXPECT_EQ(StoredColorToQColor(0xFF000011, palette), QColor(4, 5, 6));
  EXPECT_EQ(StoredColorToQColor(0xFF00000F, palette), QColor(7, 8, 9));
  EXPECT_EQ(StoredColorToQColor(0xFF0000FF, palette), QColor(1, 2, 3));  // no such index: window text
}

}  // namespace
}  // namespace GUI
