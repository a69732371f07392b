#pragma once
// The console's own pictures: SVG files compiled into the program (src/gui/icons), drawn at the
// size a window asks for, sharp on screens of any pixel density.

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace GUI {

// The picture named (without ".svg") at size x size logical pixels, for a screen of that pixel
// ratio; a null pixmap for a name that is not compiled in.
QPixmap IconPixmap(const QString& name, int size, qreal devicePixelRatio = 1.0);
// The picture as an icon with the common sizes drawn.
QIcon LoadIcon(const QString& name);

}  // namespace GUI
