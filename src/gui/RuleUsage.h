#pragma once
// One rule's usage: its streams, days, quota and boosts.

#include <QWidget>

#include <cstdint>

#include "console/Ctrl.h"

namespace GUI {

// Shows the usage of the rule with this ID modally.
void ShowRuleUsage(TCtrl& ctrl, uint32_t ruleID, QWidget* parent);

}  // namespace GUI
