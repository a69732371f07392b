#pragma once
// The quota cell's picture: a gauge filled from one side in proportion to a value, by default in a
// green to yellow to red gradient inside a one-pixel border, with the value as text in its middle.
// Values above the maximum fill it whole; the text still tells the value.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>

namespace GUI {

class TGaugeGraph {
public:
  enum TDirection { gdFromLeft, gdFromRight, gdFromBottom, gdFromTop };
  enum TFillStyle {
    fsSolid,         // Color1
    fsGradient,      // Color1 to Color2 over the whole length
    fsTwoGradients,  // Color1 to Color2, then Color2 to Color3, each over half the length
  };

  // Button face for the background and border, the widget font for the text: the desktop's, as
  // far as there is an application to ask.
  TGaugeGraph();

  QColor BackColor;
  uint64_t Value = 0;
  uint64_t Min = 0;
  uint64_t Max = 100;
  TDirection Direction = gdFromLeft;
  TFillStyle FillStyle = fsTwoGradients;
  QColor Color1{0, 128, 0};
  QColor Color2{255, 255, 0};
  QColor Color3{255, 0, 0};
  // When it holds a picture, it is tiled instead of the colours.
  QImage Pattern;
  // The part not filled is left transparent instead of BackColor.
  bool TransparentRest = false;
  bool ShowBorder = true;
  QColor BorderColor1;  // top and left
  QColor BorderColor2;  // bottom and right
  bool ShowText = true;
  // The text tells the value as a percentage of Max instead of the value itself.
  bool PercentText = false;
  QString Prefix;
  QString Suffix;
  QColor TextColor{Qt::black};
  QFont Font;

  // Prefix, the number and Suffix: "42%".
  QString Text() const;
  // How many pixels of the length are filled.
  int FilledLength(int length) const;

  QImage Render(const QSize& size) const;
  void Paint(QPainter& painter, const QRect& rect) const;

private:
  void PaintFill(QPainter& painter, const QRect& rect) const;
};

// a * b / c rounded to the nearest integer, halves away from zero; -1 when c is 0.
int MulDiv(int a, int b, int c);

}  // namespace GUI
