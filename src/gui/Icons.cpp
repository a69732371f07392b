/*
 * Turns a picture's name into a resource path and draws the SVG found there, either as one pixmap
 * or at five sizes for an icon.
 */
#include "gui/Icons.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

// The resources of a static library must be registered by hand, outside any namespace.
static void RegisterIconResources() { Q_INIT_RESOURCE(icons); }

namespace GUI {
namespace {

// The static's initializer runs on the first call, so the resources are registered before a path
// is looked up.
QString IconPath(const QString& name) {
  static const bool registered = [] {
    RegisterIconResources();
    return true;
  }();
  (void)registered;
  return QStringLiteral(":/icons/") + name + QStringLiteral(".svg");
}

}  // namespace

QPixmap IconPixmap(const QString& name, int size, qreal devicePixelRatio) {
  const QString path = IconPath(name);
  if (!QFile::exists(path)) return {};
  QSvgRenderer renderer(path);
  if (!renderer.isValid()) return {};
  // Size 16 at ratio 1.5 gives a bitmap of 24 x 24 device pixels.
  const int pixels = qRound(size * devicePixelRatio);
  QPixmap pixmap(pixels, pixels);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  painter.end();
  // Set after painting, so that the drawing above fills the bitmap in device pixels.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon LoadIcon(const QString& name) {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) {
    const QPixmap pixmap = IconPixmap(name, size);
    if (!pixmap.isNull()) icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace GUI
