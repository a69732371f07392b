#pragma once
// The engine's event log, newest or oldest first, all entries or errors only.

#include <QWidget>

#include "console/Ctrl.h"

namespace GUI {

// Shows the log modally; the two choices are read and written back for the saved state.
void ShowLogView(TCtrl& ctrl, bool& oldestFirst, bool& errorsOnly, QWidget* parent);

}  // namespace GUI
