#pragma once
// The batch rule wizard: many similar rules at once, one per address or range.

#include <QWidget>

#include "console/Ctrl.h"

namespace GUI {

// Runs the wizard modally; true when rules were added (the caller then reloads the rules).
bool ShowBatchWizard(TCtrl& ctrl, QWidget* parent);

}  // namespace GUI
