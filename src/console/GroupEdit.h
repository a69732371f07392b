#pragma once
// What the group editor decides without its widgets: whether a group would contain itself
// through the groups it names.

#include <memory>
#include <string>
#include <vector>

#include "common/Group.h"
#include "console/Types.h"

namespace GUI {

// The path of group names (joined by " > ", the repeated group last) by which the edited group
// reaches a group already on the way; empty when there is no loop. The edited group's entries are
// taken as given (unsaved changes included), the deeper groups from the cached list; a referenced
// group the list does not know raises the list's lookup error.
std::string FindGroupLoop(const Common::TCommonGroupItem& edited, const TGUIGroupList& groups);

// Both groups of a move of entries, as they are to be sent: the source as stored (name and clean-up)
// with the editor's entries but the moved ones, the target with copies of the moved entries
// appended, the last selected row first. Nothing given is changed. Raises ESoftException for a
// source the engine has not stored yet, and for a target that the moved entries would loop.
struct TGroupMove {
  std::unique_ptr<TGUIGroupItem> Source;
  std::unique_ptr<TGUIGroupItem> Target;
};
TGroupMove PlanGroupMove(const Common::TCommonGroupItem& source, const Common::TGroupAddrList& entries,
                         const std::vector<int>& rows, const Common::TCommonGroupItem& target,
                         const TGUIGroupList& groups);

}  // namespace GUI
