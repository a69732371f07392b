#include "engine/Groups.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/Types.h"

namespace Core {

using Common::TGroupAddrItem;
using Common::TRuleAddrType;

namespace {

using TBase = TCoreManagedObjectList<TCoreGroupItem>;
// The groups each group contains directly, by ID.
using TEdges = std::unordered_map<uint32_t, std::vector<uint32_t>>;

std::vector<uint32_t> NestedIDs(const Common::TGroupAddrList& entries) {
  std::vector<uint32_t> ids;
  for (const auto& entry : entries)
    if (entry->AddrType() == TRuleAddrType::atGroup) ids.push_back(entry->GetGroupID());
  return ids;
}

// Whether `target` is reached from `from` along the edges.
bool Reaches(uint32_t from, uint32_t target, const TEdges& edges) {
  std::vector<uint32_t> pending{from};
  std::unordered_set<uint32_t> seen{from};
  while (!pending.empty()) {
    const uint32_t id = pending.back();
    pending.pop_back();
    if (id == target) return true;
    const auto it = edges.find(id);
    if (it == edges.end()) continue;
    for (uint32_t next : it->second)
      if (seen.insert(next).second) pending.push_back(next);
  }
  return false;
}

// The longest chain of groups from `from` along the edges, counted in groups. Walked without
// recursion, since a database may hold any number of groups in a row. Groups that do not exist and
// loops that an older database may hold are not followed.
int32_t LongestChain(uint32_t from, const TEdges& edges, const std::unordered_set<uint32_t>& groups) {
  struct TStep {
    uint32_t ID;
    size_t Next;
    int32_t Longest;  // of the nested chains walked so far
  };
  std::unordered_map<uint32_t, int32_t> lengths;
  std::unordered_set<uint32_t> onWay{from};
  std::vector<TStep> way{{from, 0, 0}};
  while (!way.empty()) {
    const auto it = edges.find(way.back().ID);
    if (it != edges.end() && way.back().Next < it->second.size()) {
      const uint32_t next = it->second[way.back().Next++];
      if (const auto known = lengths.find(next); known != lengths.end()) {
        way.back().Longest = std::max(way.back().Longest, known->second);
      } else if (groups.contains(next) && onWay.insert(next).second) {
        way.push_back({next, 0, 0});
      }
      continue;
    }
    const TStep done = way.back();
    way.pop_back();
    onWay.erase(done.ID);
    lengths[done.ID] = done.Longest + 1;
    if (!way.empty()) way.back().Longest = std::max(way.back().Longest, done.Longest + 1);
  }
  return lengths[from];
}

}  // namespace

// ---- TCoreGroupItem ----

void TCoreGroupItem::EntriesChanged() {
  FAddrIndex.Build(Items());
  FIndexPending = false;
  ClearMatchCache();
}

void TCoreGroupItem::ClearMatchCache() {
  TLockGuard<TCoreGroupItemCache> guard(FMatchCache);
  FMatchCache.Clear();
}

bool TCoreGroupItem::HasDomainNameEntry() const {
  return std::any_of(Items().begin(), Items().end(),
                     [](const auto& entry) { return entry->AddrType() == TRuleAddrType::atDomainName; });
}

// ---- TCoreGroupList ----

TCoreGroupItem* TCoreGroupList::FindGroup(uint32_t id) const {
  if (id == 0) return nullptr;
  if (TCoreGroupItem* group = IDIndex().GetItem(id)) return group;
  // An item whose ID was set after it was indexed.
  for (const auto& group : *this)
    if (group->ID() == id) return group.get();
  return nullptr;
}

void TCoreGroupList::CheckNesting(const Common::TCommonGroupItem& group) {
  TLockGuard<TCoreGroupList> guard(*this);
  CheckNestingNoLock(group);
}

void TCoreGroupList::CheckNestingNoLock(const Common::TCommonGroupItem& group) const {
  CheckNestingAs(group, group.ID());
}

void TCoreGroupList::CheckNestingAs(const Common::TCommonGroupItem& group, uint32_t self) const {
  const char* name = group.Name().c_str();

  // The groups as they would be: the stored ones, with this one's entries in place of its old ones.
  TEdges edges;
  std::unordered_set<uint32_t> groups{self};
  for (const auto& stored : *this) {
    if (stored->ID() == 0 || stored->ID() == self) continue;
    groups.insert(stored->ID());
    edges[stored->ID()] = NestedIDs(stored->Items());
  }
  const std::vector<uint32_t> nested = NestedIDs(group.Items());
  edges[self] = nested;

  for (uint32_t id : nested) {
    if (self != 0 && id == self) Common::RaiseSoftErrorFmt("Address group \"%s\" cannot contain itself", name);
    if (id == 0 || !groups.contains(id))
      Common::RaiseSoftErrorFmt("Address group \"%s\" refers to address group %u, which does not exist", name, id);
  }
  for (uint32_t id : nested)
    if (self != 0 && Reaches(id, self, edges))
      Common::RaiseSoftErrorFmt(
          "Address group \"%s\" cannot contain address group \"%s\", which already contains it: groups inside "
          "groups must not form a loop",
          name, FindGroup(id)->Name().c_str());

  TEdges parents;
  for (const auto& [id, children] : edges)
    for (uint32_t child : children) parents[child].push_back(id);
  const int32_t chain = LongestChain(self, parents, groups) + LongestChain(self, edges, groups) - 1;
  if (chain > MaxGroupDepth)
    Common::RaiseSoftErrorFmt(
        "Address groups can be nested at most %d deep; address group \"%s\" would be part of a chain of %d",
        MaxGroupDepth, name, chain);
}

namespace {

// The columns of ADDR_GROUP_ENTRY besides GROUP_ID, the group the entry belongs to.
const TColumns<TGroupAddrItem>& EntryColumns() {
  static const TColumns<TGroupAddrItem> columns = [] {
    using E = TGroupAddrItem;
    TColumns<E> c;
    // The kind first: the address text is parsed by it.
    c.Enum("ADDR_TYPE", &E::AddrType, &E::SetAddrType);
    c.Text("ADDR_VALUE", &E::AsString, &E::SetAsString);
    c.Boolean("INVERTED", &E::Inverted, &E::SetInverted);
    c.Text("COMMENT", &E::Comment, &E::SetComment);
    return c;
  }();
  return columns;
}

}  // namespace

void TCoreGroupList::LoadEntries() {
  const TColumns<TGroupAddrItem>& columns = EntryColumns();
  TCoreDB& db = Database();
  std::set<uint32_t> leftOutGroups;
  size_t leftOut = 0;
  {
    General::TSQLiteDBLock dbLock(db);
    Detail::RunStatement(db, ColumnsSelectSQL("ADDR_GROUP_ENTRY", "ADDR_TYPE, ADDR_VALUE"), [&] {
      while (db.Next()) {
        const uint32_t groupID = static_cast<uint32_t>(db.FieldByNameAsInt64("GROUP_ID"));
        TCoreGroupItem* group = RowOwner(groupID);
        if (group == nullptr) {
          leftOutGroups.insert(groupID);
          ++leftOut;
          continue;
        }
        auto entry = std::make_unique<TGroupAddrItem>();
        columns.Read(db, *entry);
        group->Items().Add(std::move(entry));
      }
    });
  }
  if (leftOut == 0) return;
  std::string ids;
  for (uint32_t id : leftOutGroups) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  LogEvent(FLogger,
           General::Format("The stored entries of address groups that were not loaded (IDs %s) are left out until "
                           "those groups load again (entries: %zu)",
                           ids.c_str(), leftOut),
           Common::TLogItemSeverity::isWarning);
}

void TCoreGroupList::SaveEntries(const TItemArray& groups) {
  const TColumns<TGroupAddrItem>& columns = EntryColumns();
  std::vector<std::string> names = columns.Names();
  names.push_back("GROUP_ID");
  TCoreDB& db = Database();
  General::TSQLiteDBLock dbLock(db);
  Detail::RunStatement(db, "DELETE FROM ADDR_GROUP_ENTRY WHERE GROUP_ID = :GROUP_ID", [&] {
    for (const TCoreGroupItem* group : groups) {
      db.SetParamByNameAsInt64("GROUP_ID", group->ID());
      db.Exec();
    }
  });
  Detail::RunStatement(db, ColumnsInsertSQL("ADDR_GROUP_ENTRY", names), [&] {
    for (const TCoreGroupItem* group : groups)
      for (const auto& entry : group->Items()) {
        columns.Bind(db, *entry);
        db.SetParamByNameAsInt64("GROUP_ID", group->ID());
        db.Exec();
      }
  });
}

void TCoreGroupList::UpdateDomainNameFlag() {
  const bool found = std::any_of(begin(), end(), [](const auto& group) { return group->HasDomainNameEntry(); });
  FHasDomainNameEntries.store(found, std::memory_order_relaxed);
}

void TCoreGroupList::PurgeMatchCaches(uint32_t now) {
  TLockGuard<TCoreGroupList> guard(*this);
  for (const auto& group : *this) group->MatchCache().Purge(now);
}

void TCoreGroupList::DescribeColumns(TColumns<TCoreGroupItem>& columns) {
  TBase::DescribeColumns(columns);
  columns.Boolean("CLEANUP_ENABLED", &TCoreGroupItem::Cleanup, &TCoreGroupItem::SetCleanup);
}

void TCoreGroupList::CheckItem(const TCoreGroupItem& item, bool isNew) {
  // A new group's ID is not its row's yet: whatever it carries, no stored group refers to it.
  CheckNestingAs(item, isNew ? 0 : item.ID());
}

void TCoreGroupList::ItemChanged(TCoreGroupItem* item, TItemChangeKind kind) {
  // A group arrives with its entries (an added one) or gets them later (a loaded one, whose index
  // AfterLoad builds again).
  if (kind == TItemChangeKind::ckAdded) item->EntriesChanged();
}

void TCoreGroupList::AfterInsert(const TItemArray& items) {
  SaveEntries(items);
  TBase::AfterInsert(items);
}

void TCoreGroupList::AfterUpdate(const TItemArray& items) {
  SaveEntries(items);
  // An edit hands over a stand-in whose entries the list's own group takes only after the write;
  // Changed builds the index once it has them.
  for (const TCoreGroupItem* item : items) Items(PositionOf(*item))->FIndexPending = true;
  TBase::AfterUpdate(items);
}

void TCoreGroupList::AfterLoad() {
  LoadEntries();
  for (const auto& group : *this) group->EntriesChanged();
  TBase::AfterLoad();
}

void TCoreGroupList::Changed() {
  TBase::Changed();
  // A verdict may rest on a nested group that just changed, so every group forgets its verdicts.
  for (const auto& group : *this) {
    if (group->FIndexPending)
      group->EntriesChanged();
    else
      group->ClearMatchCache();
  }
  UpdateDomainNameFlag();
  if (FChangedHook) FChangedHook();
}

}  // namespace Core
