#include "gui/ReportUsage.h"

namespace GUI {

void ShowUsageReport(TCtrl&) {}
void ShowLiveUsageMonitor(TCtrl&) {}

}  // namespace GUI
