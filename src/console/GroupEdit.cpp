#include "console/GroupEdit.h"

#include <vector>

namespace GUI {
namespace {

using Common::TCommonGroupItem;

bool Visit(const TCommonGroupItem& group, const TGUIGroupList& groups, std::vector<const TCommonGroupItem*>& stack) {
  for (const TCommonGroupItem* seen : stack)
    if (seen->ID() == group.ID()) {
      stack.push_back(&group);
      return true;
    }
  stack.push_back(&group);
  for (const auto& entry : group.Items())
    if (entry->AddrType() == Common::TRuleAddrType::atGroup && Visit(*groups.GetByID(entry->GetGroupID()), groups, stack))
      return true;
  stack.pop_back();
  return false;
}

}  // namespace

std::string FindGroupLoop(const TCommonGroupItem& edited, const TGUIGroupList& groups) {
  std::vector<const TCommonGroupItem*> stack;
  if (!Visit(edited, groups, stack)) return {};
  std::string path;
  for (const TCommonGroupItem* group : stack) {
    if (!path.empty()) path += " > ";
    path += group->Name();
  }
  return path;
}

}  // namespace GUI
