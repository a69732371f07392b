// pwconsole: the administrator's console of one Pacewell engine.

#include <QApplication>
#include <QSettings>
#include <QTimer>

#include "console/Ctrl.h"
#include "console/Install.h"
#include "gui/Main.h"
#include "gui/Types.h"

int main(int argc, char** argv) {
  // Presence markers for installers and updaters; a second console still starts.
  GUI::TInstallMutex markers;
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Tervane Pacewell"));
  GUI::TMessageBoxSink sink;
  GUI::TDialogMessage::SetSink(&sink);

  QSettings settings(QStringLiteral("Tervane"), QStringLiteral("Pacewell"));
  GUI::TCtrl ctrl;
  // The wait cursor while a remote engine answers.
  ctrl.Client().OnBusy = [](bool busy) {
    if (busy)
      QApplication::setOverrideCursor(Qt::WaitCursor);
    else
      QApplication::restoreOverrideCursor();
  };
  int result = 0;
  {
    GUI::TfmGUIMain window(ctrl, settings);
    window.show();
    // Once the loop runs and the window is on screen.
    QTimer::singleShot(0, &window, [&window] { window.StartUpConnection(); });
    result = QApplication::exec();
  }
  GUI::TDialogMessage::SetSink(nullptr);
  return result;
}
