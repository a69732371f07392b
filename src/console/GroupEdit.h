#pragma once
// What the group editor decides without its widgets: whether a group would contain itself
// through the groups it names.

#include <string>

#include "common/Group.h"
#include "console/Types.h"

namespace GUI {

// The path of group names (joined by " > ", the repeated group last) by which the edited group
// reaches a group already on the way; empty when there is no loop. The edited group's entries are
// taken as given (unsaved changes included), the deeper groups from the cached list; a referenced
// group the list does not know raises the list's lookup error.
std::string FindGroupLoop(const Common::TCommonGroupItem& edited, const TGUIGroupList& groups);

}  // namespace GUI
