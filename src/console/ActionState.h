#pragma once
// Whether each main-window command is offered and enabled, as one function of what the window
// knows (connection, session rights, selection). The window applies it on its timer, after every
// command and when a menu opens.

#include <string>

namespace GUI {

struct TActionContext {
  bool Connected = false;
  bool LimitedAccess = false;
};

struct TActionState {
  bool Enabled = false;
  bool Visible = true;
};

// Commands by their action names ("acConnect", "acRefresh", ...).
TActionState ActionState(const std::string& action, const TActionContext& context);

}  // namespace GUI
