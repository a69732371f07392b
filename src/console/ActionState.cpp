#include "console/ActionState.h"

namespace GUI {
namespace {

// The rule commands: the right a limited login needs, and what must be true to run them.
struct TRuleAction {
  const char* Name;
  Common::TLimitedEnabled Right;
  bool NeedsSingle;
  bool NeedsAnySelected;
  bool NeedsPaste;
};
constexpr TRuleAction RuleActions[] = {
    {"acAppendRule", Common::TLimitedEnabled::leRuleAdd, false, false, false},
    {"acInsertRule", Common::TLimitedEnabled::leRuleAdd, true, false, false},
    {"acPasteAppendRule", Common::TLimitedEnabled::leRuleAdd, false, false, true},
    {"acPasteInsertRule", Common::TLimitedEnabled::leRuleAdd, true, false, true},
    {"acEditRule", Common::TLimitedEnabled::leRuleEdit, true, false, false},
};

// The managers: a limited login sees the quota manager only with its right, the others never.
struct TManagerAction {
  const char* Name;
  bool LimitedMayView;
  Common::TLimitedEnabled Right;
};
constexpr TManagerAction ManagerActions[] = {
    {"acGroups", false, Common::TLimitedEnabled::leViewQuotaManager},
    {"acQuotas", true, Common::TLimitedEnabled::leViewQuotaManager},
    {"acSchedules", false, Common::TLimitedEnabled::leViewQuotaManager},
    {"acBridging", false, Common::TLimitedEnabled::leViewQuotaManager},
    {"acMappings", false, Common::TLimitedEnabled::leViewQuotaManager},
    {"acNotifications", false, Common::TLimitedEnabled::leViewQuotaManager},
};

}  // namespace

TActionState ActionState(const std::string& action, const TActionContext& context) {
  if (action == "acConnect" || action == "acExit") return {true, true};
  if (action == "acCopyRule") return {context.Connected && context.SingleRuleSelected, true};
  for (const TRuleAction& rule : RuleActions) {
    if (action != rule.Name) continue;
    const bool permitted =
        !context.LimitedAccess || (context.LimitedRights & Common::LimitedEnabledBit(rule.Right)) != 0;
    bool enabled = context.Connected && permitted;
    if (rule.NeedsSingle) enabled = enabled && context.SingleRuleSelected;
    if (rule.NeedsAnySelected) enabled = enabled && (context.SingleRuleSelected || context.MultipleRulesSelected);
    if (rule.NeedsPaste) enabled = enabled && context.CanPasteRule;
    return {enabled, permitted};
  }
  for (const TManagerAction& manager : ManagerActions) {
    if (action != manager.Name) continue;
    const bool permitted = !context.LimitedAccess ||
                           (manager.LimitedMayView && (context.LimitedRights & Common::LimitedEnabledBit(manager.Right)) != 0);
    // A hidden action is also disabled.
    return {context.Connected && permitted, permitted};
  }
  // Everything else needs a session; the finer rules come with the commands that use them.
  return {context.Connected, true};
}

}  // namespace GUI
