/*
 * Finds groups that contain themselves through other groups and prepares the two records of a move
 * of entries between groups. The loop search walks depth first from the edited group and keeps the
 * current path on a stack, which becomes the text shown to the user. PlanGroupMove builds fresh
 * copies, runs that search on the new target and hands the copies out only when no loop is found.
 */
#include "console/GroupEdit.h"

#include <algorithm>
#include <vector>

#include "common/Types.h"

namespace GUI {
namespace {

using Common::TCommonGroupItem;

// The stack holds only the path from the start to this group. A group is popped once its entries
// lead to no loop, so one reached through two separate branches is no loop. On success nothing is
// popped, which leaves the full path for the caller. Groups are compared by ID because the edited
// record and its cached twin are different objects.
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

namespace {

std::unique_ptr<TGUIGroupItem> CopyHeader(const TCommonGroupItem& group) {
  auto copy = std::make_unique<TGUIGroupItem>();
  copy->SetID(group.ID());
  copy->SetName(group.Name());
  copy->SetCleanup(group.Cleanup());
  return copy;
}

void Append(Common::TGroupAddrList& list, const Common::TGroupAddrItem& entry) {
  auto copy = std::make_unique<Common::TGroupAddrItem>();
  copy->Assign(entry);
  copy->SetOnGroupName(entry.OnGroupName());
  list.Add(std::move(copy));
}

}  // namespace

TGroupMove PlanGroupMove(const TCommonGroupItem& source, const Common::TGroupAddrList& entries,
                         const std::vector<int>& rows, const TCommonGroupItem& target, const TGUIGroupList& groups) {
  if (source.ID() == 0)
    Common::RaiseSoftError("Save the group first: entries move only between groups the engine holds");
  TGroupMove move{CopyHeader(source), CopyHeader(target)};
  for (const auto& entry : target.Items()) Append(move.Target->Items(), *entry);
  // Going down the list gives the target the last row first, whatever the order of rows: rows 0
  // and 2 of A, B, C append C, then A, and the source keeps B. A row listed twice moves once.
  for (int i = entries.Count() - 1; i >= 0; --i)
    if (std::find(rows.begin(), rows.end(), i) != rows.end()) Append(move.Target->Items(), *entries[i]);
  for (int i = 0; i < entries.Count(); ++i)
    if (std::find(rows.begin(), rows.end(), i) == rows.end()) Append(move.Source->Items(), *entries[i]);
  const std::string loop = FindGroupLoop(*move.Target, groups);
  if (!loop.empty()) Common::RaiseSoftError("Group is looped: " + loop);
  return move;
}

}  // namespace GUI
