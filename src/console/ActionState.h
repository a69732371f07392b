#pragma once
// Whether each main-window command is offered and enabled, as one function of what the window
// knows (connection, session rights, selection). The window applies it on its timer, after every
// command and when a menu opens.

#include <string>

#include "common/Settings.h"

namespace GUI {

struct TActionContext {
  bool Connected = false;
  bool LimitedAccess = false;
  // What a limited login may do (ignored for a full one).
  Common::TLimitedEnabledSet LimitedRights = 0;
  // The rule tree's selection: rows of rules only, and how many.
  bool SingleRuleSelected = false;
  bool MultipleRulesSelected = false;
  // The clipboard holds a rule document.
  bool CanPasteRule = false;
};

struct TActionState {
  bool Enabled = false;
  bool Visible = true;
};

// Commands by their action names ("acConnect", "acRefresh", ...).
TActionState ActionState(const std::string& action, const TActionContext& context);

}  // namespace GUI
