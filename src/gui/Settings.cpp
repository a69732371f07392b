#include "gui/Settings.h"

namespace GUI {

bool ShowSettingsDialog(TCtrl&, int&, QWidget*) { return false; }

}  // namespace GUI
