/*
 * Paints a gauge by filling the whole rectangle first and then covering the part the value does
 * not reach. Paint runs the steps in a fixed order: PaintFill lays the pattern or colours,
 * FilledLength says how many pixels stay visible, the rest is covered or cleared, and border and
 * text go on top. Because the gradient spans the full length, a place in the gauge has the same
 * colour whatever the value is. Painting changes no member, so one gauge can be drawn repeatedly
 * and at several sizes.
 */
#include "console/Gauge.h"

#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "console/Colors.h"

namespace GUI {

namespace {

constexpr uint32_t ButtonFace = 0xFF00000F;

// Line k (from 1) of a run of n lines from colour a to colour b.
QColor Blend(const QColor& a, const QColor& b, int k, int n) {
  // A run of one line has no distance to divide: n - 1 would be 0 and MulDiv would answer -1.
  if (n <= 1) return a;
  auto part = [k, n](int from, int to) { return std::clamp(from + MulDiv(k - 1, to - from, n - 1), 0, 255); };
  return QColor(part(a.red(), b.red()), part(a.green(), b.green()), part(a.blue(), b.blue()));
}

}  // namespace

int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  // The product is taken in 64 bits, where two ints cannot overflow. Rounding works on magnitudes
  // and the sign is put back last: -5 / 2 becomes (5 + 1) / 2 = 3, then -3.
  const int64_t product = int64_t{a} * b;
  const int64_t magnitude = (std::llabs(product) + std::llabs(c) / 2) / std::llabs(c);
  return static_cast<int>((product < 0) != (c < 0) ? -magnitude : magnitude);
}

TGaugeGraph::TGaugeGraph()
    : BackColor(StoredColorToQColor(ButtonFace)),
      BorderColor1(BackColor),
      BorderColor2(BackColor),
      // A font without an application would have no font database behind it.
      Font(qGuiApp ? QGuiApplication::font() : QFont()) {}

QString TGaugeGraph::Text() const {
  uint64_t number = Value;
  // The percentage counts from 0 and ignores Min. It may exceed 100, and a Max of 0 gives 0
  // instead of a division by zero.
  if (PercentText)
    number = Max == 0 ? 0
                      : static_cast<uint64_t>(std::nearbyint(static_cast<double>(Value) / static_cast<double>(Max) * 100));
  return Prefix + QString::number(number) + Suffix;
}

int TGaugeGraph::FilledLength(int length) const {
  // Past this test Value is above Min, so the unsigned Value - Min cannot wrap around, and the
  // range is not 0.
  if (!(Min < Value) || Min == Max) return 0;
  const double range = Max > Min ? static_cast<double>(Max - Min) : static_cast<double>(Min - Max);
  const double filled = std::nearbyint(static_cast<double>(Value - Min) / range * length);
  // Compared as a double before the cast, since a value far above Max could give a number no int
  // holds.
  return filled >= length ? length : static_cast<int>(filled);
}

QImage TGaugeGraph::Render(const QSize& size) const {
  return PaintedImage(size, [this](QPainter& painter, const QRect& rect) { Paint(painter, rect); });
}

void TGaugeGraph::PaintFill(QPainter& painter, const QRect& rect) const {
  if (!Pattern.isNull()) {
    painter.save();
    // Tiling starts at the rectangle's own corner, so the picture does not shift with the gauge's
    // position.
    painter.setBrushOrigin(rect.topLeft());
    painter.fillRect(rect, QBrush(Pattern));
    painter.restore();
    return;
  }
  if (FillStyle == fsSolid) {
    painter.fillRect(rect, Color1);
    return;
  }
  const bool across = Direction == gdFromLeft || Direction == gdFromRight;
  const int length = across ? rect.width() : rect.height();
  // Counted from the left or top; the end the fill starts from is always Color1.
  const bool reversed = Direction == gdFromRight || Direction == gdFromBottom;
  auto line = [&](int i, const QColor& color) {
    if (across)
      painter.fillRect(QRect(rect.left() + i, rect.top(), 1, rect.height()), color);
    else
      painter.fillRect(QRect(rect.left(), rect.top() + i, rect.width(), 1), color);
  };
  auto run = [&](int first, int n, const QColor& a, const QColor& b) {
    for (int k = 1; k <= n; ++k) line(first + k - 1, Blend(a, b, k, n));
  };
  if (FillStyle == fsGradient) {
    if (reversed)
      run(0, length, Color2, Color1);
    else
      run(0, length, Color1, Color2);
    return;
  }
  // An odd length gives the extra line to the second run: of 5 lines, 2 go from the first colour
  // and 3 to the last.
  const int half = length / 2;
  if (reversed) {
    run(0, half, Color3, Color2);
    run(half, length - half, Color2, Color1);
  } else {
    run(0, half, Color1, Color2);
    run(half, length - half, Color2, Color3);
  }
}

void TGaugeGraph::Paint(QPainter& painter, const QRect& rect) const {
  const int w = rect.width();
  const int h = rect.height();
  if (w <= 0 || h <= 0) return;
  PaintFill(painter, rect);

  const int margin = ShowBorder ? 1 : 0;
  const bool across = Direction == gdFromLeft || Direction == gdFromRight;
  const int length = std::max((across ? w : h) - 2 * margin, 0);
  const int filled = FilledLength(length);
  const int rest = length - filled;
  if (rest > 0) {
    const int x = rect.left() + margin;
    const int y = rect.top() + margin;
    const int thickness = (across ? h : w) - 2 * margin;
    QRect part;
    // The rest lies at the end away from the fill's start. From the left, with 100 pixels inside
    // the border and 42 filled, it starts at x + 42 and is 58 wide.
    switch (Direction) {
      case gdFromLeft:
        part = QRect(x + filled, y, rest, thickness);
        break;
      case gdFromRight:
        part = QRect(x, y, rest, thickness);
        break;
      case gdFromBottom:
        part = QRect(x, y, thickness, rest);
        break;
      case gdFromTop:
        part = QRect(x, y + filled, thickness, rest);
        break;
    }
    if (TransparentRest) {
      painter.save();
      // Source mode replaces the pixels. Drawn in the usual mode, a transparent colour would leave
      // the fill beneath visible.
      painter.setCompositionMode(QPainter::CompositionMode_Source);
      painter.fillRect(part, Qt::transparent);
      painter.restore();
    } else {
      painter.fillRect(part, BackColor);
    }
  }

  if (ShowBorder) {
    const int l = rect.left();
    const int t = rect.top();
    painter.fillRect(QRect(l, t, w, 1), BorderColor1);          // top, from the top-right corner
    painter.fillRect(QRect(l, t, 1, h - 1), BorderColor1);      // left, down to the last row
    painter.fillRect(QRect(l, t + h - 1, w - 1, 1), BorderColor2);  // bottom
    painter.fillRect(QRect(l + w - 1, t + 1, 1, h - 1), BorderColor2);  // right, up to the top row
  }

  if (ShowText && qGuiApp) {
    painter.save();
    painter.setFont(Font);
    painter.setPen(TextColor);
    painter.drawText(rect, Qt::AlignCenter, Text());
    painter.restore();
  }
}

}  // namespace GUI
