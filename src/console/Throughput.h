#pragma once
// The throughput cell's picture: the last 30 samples of both directions as bars, the newest on
// the right, each bar a stack of two-pixel segments scaled to the highest sample of either
// direction. Sent segments are drawn over received ones from the bottom, so the larger of the two
// shows above in its own colour.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QSize>

#include "console/Extensions.h"

namespace GUI {

class TThroughputGraph {
public:
  // The samples are copied: index 29 is the newest.
  TThroughputGraph(const TSampleSums& recvSamples, const TSampleSums& sendSamples);

  QColor RecvColor{0, 0, 255};
  QColor SendColor{0, 128, 0};
  // The frame (button face) and the inside.
  QColor FrameColor;
  QColor BackColor{Qt::white};

  // A picture of that size.
  QImage Render(const QSize& size) const;
  // The same into the rectangle of a painter (a cell less its one-pixel margin).
  void Paint(QPainter& painter, const QRect& rect) const;

private:
  TSampleSums FRecvSamples;
  TSampleSums FSendSamples;
};

}  // namespace GUI
