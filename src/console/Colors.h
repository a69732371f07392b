#pragma once
// The console's stored colours as Qt colours. A stored colour is 0x00BBGGRR, or 0xFF000000 plus the
// index of a system colour (8 window text, 15 button face, 17 grey text, ...), which follows the
// palette of the desktop the console runs on.

#include <QColor>
#include <QPalette>

#include "console/SavedState.h"

namespace GUI {

QColor StoredColorToQColor(TStoredColor color, const QPalette& palette = QPalette());

}  // namespace GUI
