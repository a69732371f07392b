#pragma once
// The settings dialog: every engine setting, the console's own choices, the test mail and the
// page templates.

#include <QWidget>

#include "console/Ctrl.h"

namespace GUI {

// Edits a copy of the engine's settings and the main window's double-click choice. True when the
// user pressed OK and the engine accepted the new settings; only then do the controller's cached
// settings (and ruleDoubleClickAction) hold the new values.
bool ShowSettingsDialog(TCtrl& ctrl, int& ruleDoubleClickAction, QWidget* parent);

}  // namespace GUI
