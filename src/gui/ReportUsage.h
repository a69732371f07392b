#pragma once
// The usage report and the live usage monitor: floating windows beside the main window.

#include <QWidget>

#include "console/Ctrl.h"

namespace GUI {

// Each opens its window, or brings the open one to the front. The controller outlives the windows.
void ShowUsageReport(TCtrl& ctrl);
void ShowLiveUsageMonitor(TCtrl& ctrl);

}  // namespace GUI
