#pragma once
// The columns of the main window's rule tree as declared: caption, width (at 120 dots per inch)
// and whether a first start shows them. Their captions key the saved column state.

#include <vector>

#include "console/SavedState.h"

namespace GUI {

enum TRuleColumn : int {
  rcRuleName,
  rcDirection,
  rcRateLimit,
  rcProtocol,
  rcSource,
  rcDestination,
  rcInterface,
  rcReceived,  // caption replaced by the engine's receive label
  rcSent,      // caption replaced by the engine's send label
  rcTotal,
  rcThroughput,
  rcQuotaUsage,
  rcExtraConditions,
  rcDPIMatching,
  rcPenalties,
  rcLastActive,
  rcUserInfo,
  rcColumnCount
};

const std::vector<TDeclaredColumn>& RuleTreeColumns();

}  // namespace GUI
