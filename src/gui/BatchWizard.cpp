#include "gui/BatchWizard.h"

namespace GUI {

bool ShowBatchWizard(TCtrl&, QWidget*) { return false; }

}  // namespace GUI
