#pragma once
// The console's stored colours as Qt colours. A stored colour is 0x00BBGGRR, or 0xFF000000 plus the
// index of a system colour (8 window text, 15 button face, 17 grey text, ...), which follows the
// palette of the desktop the console runs on.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QPalette>

#include <functional>

#include "console/SavedState.h"

namespace GUI {

QColor StoredColorToQColor(TStoredColor color, const QPalette& palette = QPalette());

// A transparent picture of that size with what paint draws into its whole rectangle (the cell
// pictures render themselves this way for tests and exports).
QImage PaintedImage(const QSize& size, const std::function<void(QPainter&, const QRect&)>& paint);

}  // namespace GUI
