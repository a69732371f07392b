#pragma once
// The engine's address groups, mirrored in the tables ADDR_GROUP and ADDR_GROUP_ENTRY. Each group
// carries the index its membership test searches and a small cache of recent verdicts; the list
// tells the packet threads whether any group names a domain, and refuses groups inside groups that
// would loop, name a group that does not exist, or nest deeper than the test follows.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Group.h"
#include "engine/AddrMatch.h"
#include "core/Logger.h"
#include "core/Types.h"

namespace Core {

// A remembered verdict of a group for one endpoint: the position of an entry that held, or -1 for
// not contained. The endpoint itself is kept too, so that two endpoints whose keys collide never
// share a verdict.
class TCoreGroupItemCacheItem : public TCoreGenericCacheItem {
public:
  uint32_t GetTimeOut() const override { return 30; }

  int32_t Index = -1;
  TIPAddr Addr{};
  THWAddr MAC{};
};

class TCoreGroupItemCache : public TCoreGenericAssocCache<uint32_t, TCoreGroupItemCacheItem> {};

class TCoreGroupItem : public Common::TCommonGroupItem {
public:
  // The cache is consulted and filled only for groups of more than this many entries; below that
  // a plain test is cheaper.
  static constexpr int32_t CacheThreshold = 5;

  TCoreGroupItemCache& MatchCache() { return FMatchCache; }
  const TCoreAddrIndex& AddrIndex() const { return FAddrIndex; }

  // Rebuilds the index from the entries and empties the match cache. Whoever changes the entries
  // calls it (the list does for every change it makes); the membership test also rebuilds an index
  // whose entry count no longer fits.
  void EntriesChanged();
  // Empties the match cache under its lock.
  void ClearMatchCache();

  // Whether some entry is a domain name.
  bool HasDomainNameEntry() const;

private:
  friend class TCoreGroupList;

  TCoreGroupItemCache FMatchCache;
  TCoreAddrIndex FAddrIndex;
  // Set when a stored edit has given the group entries its index does not know yet.
  bool FIndexPending = false;
};

class TCoreGroupList : public TCoreManagedObjectList<TCoreGroupItem> {
public:
  // Called whenever the groups or their entries changed (added, edited, deleted, loaded), after the
  // list's own caches were refreshed, under the list's lock (outside the database's): it may take no
  // lock a packet thread holds while it waits for the group list.
  using TChangedHook = std::function<void()>;

  // What the list has to report goes to logger (to standard error without one).
  explicit TCoreGroupList(TCoreDB& db, TCoreLogger* logger = nullptr) : TCoreManagedObjectList(db), FLogger(logger) {}

  std::string GetTableName() const override { return "ADDR_GROUP"; }

  // Set by the engine context when it wires its parts, before the list is used.
  void SetChangedHook(TChangedHook hook) { FChangedHook = std::move(hook); }

  // True when some entry of some group is a domain name: the packet threads then learn host names.
  // Read without the list's lock.
  bool HasDomainNameEntries() const { return FHasDomainNameEntries.load(std::memory_order_relaxed); }

  // The group with the ID, or nullptr; never raises. The caller holds the lock.
  TCoreGroupItem* FindGroup(uint32_t id) const;

  // Raises ESoftException when the group, stored as given (ID 0 for a group not stored yet), would
  // refer to a group that does not exist, would take part in a loop of groups inside groups, or
  // would make a chain of nested groups deeper than MaxGroupDepth. Takes the lock itself. Command
  // handlers call it before adding or editing a group; the list's own add and edit run it again
  // (CheckItem) and change nothing when it raises.
  void CheckNesting(const Common::TCommonGroupItem& group);
  // The same for a caller that holds the lock.
  void CheckNestingNoLock(const Common::TCommonGroupItem& group) const;

  // Appends the entries of every group from ADDR_GROUP_ENTRY, sorted by kind and address text. The
  // caller holds the lock; a row naming a group that is not in the list raises and ends the load,
  // except while LoadStopped: the group may then be one the load did not get to, and its entries
  // are left out (logged once).
  void LoadEntries();
  // Replaces the stored entries of the groups by their current ones. Runs inside the insert's or
  // update's transaction, under the database lock.
  void SaveEntries(const TItemArray& groups);
  void UpdateDomainNameFlag();
  // Timer job: drops the verdicts of every group left unused for their time-out.
  void PurgeMatchCaches(uint32_t now);

protected:
  // The columns of ADDR_GROUP after NAME.
  void DescribeColumns(TColumns<TCoreGroupItem>& columns) override;
  // Refuses a new or edited group whose nesting CheckNesting would refuse.
  void CheckItem(const TCoreGroupItem& item, bool isNew) override;
  void ItemChanged(TCoreGroupItem* item, TItemChangeKind kind) override;
  void AfterInsert(const TItemArray& items) override;
  void AfterUpdate(const TItemArray& items) override;
  void AfterLoad() override;
  void Changed() override;

private:
  // CheckNestingNoLock with the group taken as the one with ID self (0: not stored yet).
  void CheckNestingAs(const Common::TCommonGroupItem& group, uint32_t self) const;

  std::atomic<bool> FHasDomainNameEntries{false};
  TChangedHook FChangedHook;
  TCoreLogger* FLogger;
};

}  // namespace Core
