// The loop check of the group editor: which paths are loops, how the path reads, and that the
// edited group's own (unsaved) entries are the ones followed.

#include "console/GroupEdit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console/Extensions.h"

namespace {

using Common::TRuleAddrType;

std::unique_ptr<GUI::TGUIGroupItem> Group(uint32_t id, const std::string& name, const std::vector<uint32_t>& members) {
  auto group = std::make_unique<GUI::TGUIGroupItem>();
  group->SetID(id);
  group->SetName(name);
  auto ip = std::make_unique<Common::TGroupAddrItem>();
  ip->SetAddrType(TRuleAddrType::atLocalHost);
  group->Items().Add(std::move(ip));
  for (uint32_t member : members) {
    auto entry = std::make_unique<Common::TGroupAddrItem>();
    entry->SetAddrType(TRuleAddrType::atGroup);
    GUI::SetGroupID(*entry, member);
    group->Items().Add(std::move(entry));
  }
  return group;
}

TEST(GroupLoop, PathsAreFollowedFromTheEditedGroup) {
  struct Case {
    const char* Name;
    std::vector<uint32_t> EditedMembers;  // the edited group is A (ID 1) with these members
    const char* Path;
  };
  // In the cache: A (1) naming nothing, B (2) naming C, C (3) naming A, D (4) naming C twice,
  // E (5) naming B, F (6) naming itself, G (7) naming H twice and H (8) naming nothing.
  const Case cases[] = {
      {"no members", {}, ""},
      {"a chain back to A", {2}, "A > B > C > A"},
      {"through a group that names C twice", {4}, "A > D > C > A"},
      {"a group reached twice is no loop", {7, 8}, ""},
      {"a loop below A that does not reach it", {6}, "A > F > F"},
      {"A naming itself", {1}, "A > A"},
  };
  GUI::TGUIGroupList cache;
  cache.Add(Group(1, "A", {}));
  cache.Add(Group(2, "B", {3}));
  cache.Add(Group(3, "C", {1}));
  cache.Add(Group(4, "D", {3, 3}));
  cache.Add(Group(5, "E", {2}));
  cache.Add(Group(6, "F", {6}));
  cache.Add(Group(7, "G", {8, 8}));
  cache.Add(Group(8, "H", {}));
  for (const Case& c : cases) {
    auto edited = Group(1, "A", c.EditedMembers);
    EXPECT_EQ(GUI::FindGroupLoop(*edited, cache), c.Path) << c.Name;
  }
}

TEST(GroupLoop, AnUnknownGroupRaisesTheLookupError) {
  GUI::TGUIGroupList cache;
  auto edited = Group(1, "A", {9});
  EXPECT_THROW(GUI::FindGroupLoop(*edited, cache), Common::ESoftException);
}

std::unique_ptr<Common::TGroupAddrItem> Address(const char* text) {
  auto entry = std::make_unique<Common::TGroupAddrItem>();
  entry->SetAddrType(TRuleAddrType::atSingleIPv4);
  entry->SetAsString(text);
  return entry;
}

std::vector<std::string> Texts(const Common::TGroupAddrList& list) {
  std::vector<std::string> texts;
  for (const auto& entry : list) texts.push_back(entry->ToString());
  return texts;
}

TEST(GroupMove, TheMovedEntriesEndTheTargetLastRowFirstAndNothingGivenChanges) {
  GUI::TGUIGroupList cache;
  cache.Add(Group(1, "Source", {}));
  cache.Add(Group(2, "Target", {}));
  cache.Add(Group(3, "Outer", {2}));
  Common::TGroupAddrList entries;
  for (const char* text : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) entries.Add(Address(text));
  const auto move = GUI::PlanGroupMove(*cache[0], entries, {1, 3}, *cache[1], cache);
  EXPECT_EQ(move.Source->ID(), 1u);
  EXPECT_EQ(Texts(move.Source->Items()), (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
  EXPECT_EQ(move.Target->Name(), "Target");
  EXPECT_EQ(Texts(move.Target->Items()), (std::vector<std::string>{"local host", "10.0.0.4", "10.0.0.2"}));
  EXPECT_EQ(entries.Count(), 4);
  EXPECT_EQ(cache[1]->Items().Count(), 1);

  // An unsaved source is refused; so is a move that makes the target contain itself.
  auto unsaved = Group(0, "New", {});
  EXPECT_THROW(GUI::PlanGroupMove(*unsaved, entries, {0}, *cache[1], cache), Common::ESoftException);
  Common::TGroupAddrList looping;
  auto outer = std::make_unique<Common::TGroupAddrItem>();
  outer->SetAddrType(TRuleAddrType::atGroup);
  GUI::SetGroupID(*outer, 3);
  looping.Add(std::move(outer));
  try {
    GUI::PlanGroupMove(*cache[0], looping, {0}, *cache[1], cache);
    ADD_FAILURE() << "a loop was not refused";
  } catch (const Common::ESoftException& e) {
    EXPECT_STREQ(e.what(), "Group is looped: Target > Outer > Target");
  }
}

}  // namespace
