#include "gui/LogView.h"

namespace GUI {

void ShowLogView(TCtrl&, bool&, bool&, QWidget*) {}

}  // namespace GUI
