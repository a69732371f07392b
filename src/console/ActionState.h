#pragma once
// Whether each main-window command is offered and enabled, as one function of what the window
// knows (connection, session rights, rule list, selection, clipboard, sorting). The window applies
// it to every action on its timer, on selection changes, after every command and when a menu opens.

#include <string>
#include <vector>

#include "common/Settings.h"

namespace GUI {

struct TActionContext {
  bool Connected = false;
  bool LimitedAccess = false;
  // What a limited login may do (ignored for a full one).
  Common::TLimitedEnabledSet LimitedRights = 0;
  // The cached rule list holds at least one rule.
  bool HasRules = false;
  // The rule tree's selection: rows of rules only, and how many.
  bool SingleRuleSelected = false;
  bool MultipleRulesSelected = false;
  // One or more stream rows are selected.
  bool StreamsSelected = false;
  // The first selected rule: on, and whether its schedule decides that.
  bool FirstSelectedEnabled = false;
  bool FirstSelectedScheduled = false;
  // The single selected rule has a rule above (below) it in the tree.
  bool HasPreviousRule = false;
  bool HasNextRule = false;
  // The tree shows the rules sorted by a column instead of the engine's order.
  bool SortedByColumn = false;
  // The clipboard holds a rule document.
  bool CanPasteRule = false;
  // The maker's addresses are known (the commands that open them are hidden otherwise).
  bool HasWebSite = true;
  bool HasSupportAddress = true;
};

struct TActionState {
  bool Enabled = false;
  bool Visible = true;
  // A caption and hint that replace the declared ones; empty keeps them.
  std::string Caption;
  std::string Hint;
};

// Commands by their action names ("acConnect", "acRefresh", ...). A name the table does not know
// is a programming error: std::invalid_argument.
TActionState ActionState(const std::string& action, const TActionContext& context);

// Every name the table knows, in the table's order.
const std::vector<std::string>& ActionNames();

}  // namespace GUI
