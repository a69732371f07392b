#pragma once
// The base of the console's floating windows (the usage report, the live usage monitor): each
// stands on its own beside the main window, takes input while the main window does too, exists at
// most once, and is gone when closed.

#include <QApplication>
#include <QWidget>

#include <utility>

namespace GUI {

class TfmBaseFloating : public QWidget {
  Q_OBJECT
public:
  // The open window of class Window (or of a class derived from it) comes to the front; without
  // one a new one is made from the arguments and shown. Returns the window.
  template <class Window, class... Args>
  static Window* ShowFloating(Args&&... args) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      // A closed window waits for its deletion hidden; it no longer counts.
      if (widget->isHidden()) continue;
      if (auto* open = dynamic_cast<Window*>(widget)) {
        BringToFront(*open);
        return open;
      }
    }
    auto* window = new Window(std::forward<Args>(args)...);
    window->ShowCentred();
    return window;
  }

protected:
  explicit TfmBaseFloating(QWidget* parent = nullptr);

private:
  static void BringToFront(QWidget& window);
  // Shows the window in the middle of the screen of the active window.
  void ShowCentred();
};

}  // namespace GUI
