#include "gui/RuleUsage.h"

namespace GUI {

void ShowRuleUsage(TCtrl&, uint32_t, QWidget*) {}

}  // namespace GUI
