/*
 * Answers, for one command name and one snapshot of the window, whether the command shows and
 * whether it can run. Each table row pairs a name with two separate conditions: an access rule
 * that settles visibility and an update rule that settles enabling. ActionState finds the row,
 * asks Permitted for the first and a switch for the second, then joins them. The answer depends on
 * nothing but the arguments and the constant table, so it can be asked again whenever the window
 * changes.
 */
#include "console/ActionState.h"

#include <stdexcept>

namespace GUI {
namespace {

using Common::TLimitedEnabled;

// When a command may run, apart from the session's rights.
enum class TUpdate {
  Always,
  Connected,
  NonEmpty,
  SingleRule,
  AnyRules,
  AnyStreams,
  PasteAppend,
  PasteInsert,
  // Also chooses the caption and hint, unlike the other rules here.
  EnableDisable,
  MoveUp,
  MoveDown,
  WebSite,
  Support,
};

// Who may run a command: everyone, a full login only, or a limited one with its right.
enum class TAccess { Anyone, FullOnly, Right };

// Right is read only when Access is TAccess::Right; in the other rows it is just a filler.
struct TActionRow {
  const char* Name;
  TUpdate Update;
  TAccess Access;
  TLimitedEnabled Right;
};

// The filler has the value of a real right, leRuleAdd, so comparing a row's Right with NoRight
// does not tell whether the row needs one. Look at Access for that.
constexpr TLimitedEnabled NoRight = TLimitedEnabled::leRuleAdd;

// A new command needs a row here, or ActionState throws for its name. Keep names unique: the
// lookup would use the last of two equal rows, while ActionNames would list both.
constexpr TActionRow Table[] = {
    {"acConnect", TUpdate::Always, TAccess::Anyone, NoRight},
    {"acRefresh", TUpdate::Connected, TAccess::Anyone, NoRight},
    {"acAutoRefreshOff", TUpdate::Connected, TAccess::Anyone, NoRight},
    {"acAutoRefresh10Sec", TUpdate::Connected, TAccess::Anyone, NoRight},
    {"acAutoRefresh30Sec", TUpdate::Connected, TAccess::Anyone, NoRight},
    {"acAutoRefresh60Sec", TUpdate::Connected, TAccess::Anyone, NoRight},
    {"acImportRules", TUpdate::Connected, TAccess::FullOnly, NoRight},
    // The engine refuses a backup to a limited login, so a limited login is not offered one.
    {"acExportRules", TUpdate::NonEmpty, TAccess::FullOnly, NoRight},
    {"acAppendRule", TUpdate::Connected, TAccess::Right, TLimitedEnabled::leRuleAdd},
    {"acInsertRule", TUpdate::SingleRule, TAccess::Right, TLimitedEnabled::leRuleAdd},
    {"acPasteAppendRule", TUpdate::PasteAppend, TAccess::Right, TLimitedEnabled::leRuleAdd},
    {"acPasteInsertRule", TUpdate::PasteInsert, TAccess::Right, TLimitedEnabled::leRuleAdd},
    {"acAddBatch", TUpdate::Connected, TAccess::Right, TLimitedEnabled::leRuleAdd},
    {"acEditRule", TUpdate::AnyRules, TAccess::Right, TLimitedEnabled::leRuleEdit},
    {"acEnableDisableRule", TUpdate::EnableDisable, TAccess::Right, TLimitedEnabled::leRuleEdit},
    {"acEnableAllRules", TUpdate::NonEmpty, TAccess::Right, TLimitedEnabled::leRuleEdit},
    {"acDisableAllRules", TUpdate::NonEmpty, TAccess::Right, TLimitedEnabled::leRuleEdit},
    {"acRemoveRule", TUpdate::AnyRules, TAccess::Right, TLimitedEnabled::leRuleRemove},
    {"acRemoveAllRules", TUpdate::NonEmpty, TAccess::Right, TLimitedEnabled::leRuleRemove},
    {"acResetRule", TUpdate::AnyRules, TAccess::Right, TLimitedEnabled::leRuleReset},
    {"acResetAllRules", TUpdate::NonEmpty, TAccess::Right, TLimitedEnabled::leRuleReset},
    {"acResetStream", TUpdate::AnyStreams, TAccess::Right, TLimitedEnabled::leRuleReset},
    {"acMoveRuleUp", TUpdate::MoveUp, TAccess::Right, TLimitedEnabled::leRuleMove},
    {"acMoveRuleDown", TUpdate::MoveDown, TAccess::Right, TLimitedEnabled::leRuleMove},
    {"acRuleUsage", TUpdate::SingleRule, TAccess::Anyone, NoRight},
    {"acCopyRule", TUpdate::SingleRule, TAccess::Anyone, NoRight},
    {"acFind", TUpdate::NonEmpty, TAccess::Anyone, NoRight},
    {"acFindNext", TUpdate::NonEmpty, TAccess::Anyone, NoRight},
    {"acSettings", TUpdate::Connected, TAccess::FullOnly, NoRight},
    {"acGroups", TUpdate::Connected, TAccess::FullOnly, NoRight},
    {"acQuotas", TUpdate::Connected, TAccess::Right, TLimitedEnabled::leViewQuotaManager},
    {"acSchedules", TUpdate::Connected, TAccess::FullOnly, NoRight},
    {"acBridging", TUpdate::Connected, TAccess::FullOnly, NoRight},
    {"acMappings", TUpdate::Connected, TAccess::FullOnly, NoRight},
    {"acNotifications", TUpdate::Connected, TAccess::FullOnly, NoRight},
    {"acUsageReport", TUpdate::Connected, TAccess::Right, TLimitedEnabled::leViewReportGlobal},
    {"acLiveUsageMonitor", TUpdate::NonEmpty, TAccess::Right, TLimitedEnabled::leViewReportLive},
    {"acLogView", TUpdate::Connected, TAccess::Right, TLimitedEnabled::leViewEventLog},
    {"acAbout", TUpdate::Always, TAccess::FullOnly, NoRight},
    {"acHelpTopics", TUpdate::Always, TAccess::FullOnly, NoRight},
    {"acWebSite", TUpdate::WebSite, TAccess::FullOnly, NoRight},
    {"acContact", TUpdate::Support, TAccess::FullOnly, NoRight},
    {"acExit", TUpdate::Always, TAccess::Anyone, NoRight},
};

// LimitedRights matters only when LimitedAccess is set, since a full login passes before the row
// is looked at. A limited login holding only leRuleEdit is offered acEditRule, but neither
// acRemoveRule, which needs another right, nor acSettings, which is FullOnly.
bool Permitted(const TActionRow& row, const TActionContext& context) {
  if (!context.LimitedAccess) return true;
  switch (row.Access) {
    case TAccess::Anyone: return true;
    case TAccess::FullOnly: return false;
    case TAccess::Right: return (context.LimitedRights & Common::LimitedEnabledBit(row.Right)) != 0;
  }
  // Reached only by a value outside TAccess, which is refused.
  return false;
}

}  // namespace

TActionState ActionState(const std::string& action, const TActionContext& context) {
  const TActionRow* row = nullptr;
  for (const TActionRow& candidate : Table)
    if (action == candidate.Name) row = &candidate;
  if (row == nullptr) throw std::invalid_argument("No update rule for the action " + action);

  TActionState state;
  // Rights alone decide visibility here, and the cases below can only narrow it. A lost connection
  // therefore leaves a command visible but disabled.
  state.Visible = Permitted(*row, context);
  const bool connected = context.Connected;
  const bool anyRules = context.SingleRuleSelected || context.MultipleRulesSelected;
  bool enabled = false;
  // A TUpdate value without a case of its own leaves the command disabled, because enabled starts
  // as false.
  switch (row->Update) {
    case TUpdate::Always: enabled = true; break;
    case TUpdate::Connected: enabled = connected; break;
    case TUpdate::NonEmpty: enabled = connected && context.HasRules; break;
    case TUpdate::SingleRule: enabled = connected && context.SingleRuleSelected; break;
    case TUpdate::AnyRules: enabled = connected && anyRules; break;
    case TUpdate::AnyStreams: enabled = connected && context.StreamsSelected; break;
    case TUpdate::PasteAppend: enabled = connected && context.CanPasteRule; break;
    case TUpdate::PasteInsert: enabled = connected && context.SingleRuleSelected && context.CanPasteRule; break;
    // With several rules selected, the first one decides the wording: first on and second off
    // gives "Disable Rule". The texts are set before the schedule is looked at, so a scheduled
    // rule still gets the fitting caption on a disabled command. Without a connection or a
    // selected rule both texts stay empty and the declared ones remain.
    case TUpdate::EnableDisable:
      enabled = connected && anyRules;
      if (enabled) {
        state.Caption = context.FirstSelectedEnabled ? "Disable Rule" : "Enable Rule";
        state.Hint = context.FirstSelectedEnabled ? "Disable rule" : "Enable rule";
        // A scheduled rule is switched by its schedule.
        enabled = !context.FirstSelectedScheduled;
      }
      break;
    // Moving works on the engine's order. While a column sorts the tree, the row above need not be
    // the rule before it in that order, so both moves are off.
    case TUpdate::MoveUp:
      enabled = connected && context.SingleRuleSelected && context.HasPreviousRule && !context.SortedByColumn;
      break;
    case TUpdate::MoveDown:
      enabled = connected && context.SingleRuleSelected && context.HasNextRule && !context.SortedByColumn;
      break;
    // Needs no connection. A missing address hides the command, and the last step then disables it
    // as well.
    case TUpdate::WebSite:
      enabled = true;
      state.Visible = state.Visible && context.HasWebSite;
      break;
    case TUpdate::Support:
      enabled = true;
      state.Visible = state.Visible && context.HasSupportAddress;
      break;
  }
  // A hidden action is also disabled: its shortcut must not run it either.
  state.Enabled = enabled && state.Visible;
  return state;
}

// The list is built from the table on the first call and lives until the program ends, so callers
// may keep the reference.
const std::vector<std::string>& ActionNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const TActionRow& row : Table) list.emplace_back(row.Name);
    return list;
  }();
  return names;
}

}  // namespace GUI
