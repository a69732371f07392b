/*
 * Draws two sample series as segmented bars, working from the newest sample back. Render makes an
 * image and hands its painter to Paint, which does all the drawing and can equally be given a
 * rectangle of a larger surface. Both series are scaled to one shared peak, so their bars can be
 * compared. Background and frame come first because the bars are laid over them.
 */
#include "console/Throughput.h"

#include <algorithm>
#include <cmath>

#include "console/Colors.h"

namespace GUI {

namespace {

constexpr int BarWidth = 9;   // and one pixel between bars
constexpr int SegmentPitch = 3;  // two pixels of segment, one of gap

}  // namespace

TThroughputGraph::TThroughputGraph(const TSampleSums& recvSamples, const TSampleSums& sendSamples)
    : FrameColor(StoredColorToQColor(0xFF00000F)), FRecvSamples(recvSamples), FSendSamples(sendSamples) {}

QImage TThroughputGraph::Render(const QSize& size) const {
  return PaintedImage(size, [this](QPainter& painter, const QRect& rect) { Paint(painter, rect); });
}

void TThroughputGraph::Paint(QPainter& painter, const QRect& rect) const {
  const int w = rect.width();
  const int h = rect.height();
  if (w <= 0 || h <= 0) return;
  const int x0 = rect.left();
  const int y0 = rect.top();
  painter.fillRect(QRect(x0, y0, w, h), BackColor);
  painter.fillRect(QRect(x0, y0, w, 1), FrameColor);
  painter.fillRect(QRect(x0, y0 + h - 1, w, 1), FrameColor);
  painter.fillRect(QRect(x0, y0, 1, h), FrameColor);
  painter.fillRect(QRect(x0 + w - 1, y0, 1, h), FrameColor);

  const uint64_t peak = std::max(ArrayMax(FRecvSamples), ArrayMax(FSendSamples));
  // Without traffic only the empty frame is shown, and the scaling below never divides by zero.
  if (peak == 0) return;
  // Inside the frame: columns 1 .. w-2, rows 1 .. h-2; the lowest row stays clear.
  const int areaLeft = 1;
  const int areaRight = w - 1;  // one past the last column
  // A height of 32 gives (32 - 2) / 3 = 10 slots: the lowest segment fills rows 28 and 29, the
  // tenth rows 1 and 2, just under the frame.
  const int segmentSlots = (h - 2) / SegmentPitch;
  const int bottom = h - 2;
  auto segments = [peak, segmentSlots](uint64_t sample) {
    // Rounded half to even, as the scale has always been.
    return static_cast<int>(std::nearbyint(static_cast<double>(sample) / static_cast<double>(peak) * segmentSlots));
  };
  auto drawSegments = [&](int left, int right, int count, const QColor& color) {
    for (int r = 0; r < count; ++r)
      painter.fillRect(QRect(x0 + left, y0 + bottom - SegmentPitch * r - 2, right - left, 2), color);
  };
  const int count = static_cast<int>(FRecvSamples.size());
  // At a width of 100 the first bar takes columns 90 to 98 and the tenth is clipped to columns 1
  // to 8, which ends the loop; older samples are not drawn.
  for (int i = 0; i < count; ++i) {
    const int right = areaRight - (BarWidth + 1) * i;
    const int left = std::max(right - BarWidth, areaLeft);
    if (right <= left) break;
    const size_t sample = static_cast<size_t>(count - 1 - i);
    drawSegments(left, right, segments(FRecvSamples[sample]), RecvColor);
    drawSegments(left, right, segments(FSendSamples[sample]), SendColor);
    if (left == areaLeft) break;
  }
}

}  // namespace GUI
