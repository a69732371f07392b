#include "console/ActionState.h"

namespace GUI {

TActionState ActionState(const std::string& action, const TActionContext& context) {
  if (action == "acConnect" || action == "acExit") return {true, true};
  // Everything else needs a session; the finer rules come with the commands that use them.
  return {context.Connected, true};
}

}  // namespace GUI
