/*
 * Sets up windows that delete themselves on close, and raises or centres them for ShowFloating.
 */
#include "gui/BaseFloating.h"

#include <QScreen>

namespace GUI {

TfmBaseFloating::TfmBaseFloating(QWidget* parent) : QWidget(parent, Qt::Window) {
  // ShowFloating makes the window with new and keeps no owner for it, so closing is what frees it.
  setAttribute(Qt::WA_DeleteOnClose);
  // The console ends when its main window closes, floating windows or not.
  setAttribute(Qt::WA_QuitOnClose, false);
  setContentsMargins(10, 10, 10, 10);
}

void TfmBaseFloating::BringToFront(QWidget& window) {
  if (window.isMinimized()) window.showNormal();
  window.raise();
  window.activateWindow();
}

void TfmBaseFloating::ShowCentred() {
  const QWidget* active = QApplication::activeWindow();
  QScreen* screen = active != nullptr ? active->screen() : QGuiApplication::primaryScreen();
  // Without any screen primaryScreen is null; the window is then shown without being placed.
  if (screen != nullptr) {
    QRect frame(QPoint(), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  show();
  raise();
  activateWindow();
}

}  // namespace GUI
