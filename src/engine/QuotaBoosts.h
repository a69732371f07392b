#pragma once
// The quota boosts in memory, mirrored in the table QUOTA_BOOST: for each pair of rule and quota
// (the 64-bit boost key), its boosts, newest first. A boost raises the volume the rule's streams
// may use in the quota's period before the quota reduces their rate.
//
// Boost times are whole seconds, as the table stores them, so that a boost in memory and its row
// always carry the same time: a delete removes from memory exactly the boosts whose stored time it
// removes from the table.

#include <cstdint>
#include <memory>

#include "common/Quota.h"
#include "core/DB.h"
#include "core/FastMap.h"

namespace Core {

class TCoreQuotaBoostDict : public TLockableAssocObjectList<uint64_t, Common::TQuotaBoostList> {
public:
  // Deleting a rule's or a quota's boosts.
  enum class TDeleteKind : uint8_t { dkRule, dkQuota };

  explicit TCoreQuotaBoostDict(TCoreDB& db) : FDB(db) {}

  // Stamps the boost with the current time (whole seconds), stores its row, then puts it first in
  // its key's list; the dictionary owns it from the call on. A failed insert leaves memory as it
  // was and raises. Takes the database lock, then the dictionary's, one after the other.
  Common::TQuotaBoostItem* AddBoost(Common::TQuotaBoostKey key, std::unique_ptr<Common::TQuotaBoostItem> boost);
  // Deletes the rows of the key whose time is the boost's (to the second), then the same boosts
  // from memory. Returns how many left memory.
  int32_t DeleteBoost(Common::TQuotaBoostKey key, const Common::TQuotaBoostItem& boost);

  // Replaces the content with the table's rows (the caller holds the lock); Reload takes it.
  void Load();
  void Reload();

  // Every boost of a rule or of a quota, from the table and from memory.
  void DeleteBoostsNoLock(TDeleteKind kind, uint32_t id);
  void DeleteBoosts(TDeleteKind kind, uint32_t id);

  // The key's list, created empty when missing. The caller holds the lock.
  Common::TQuotaBoostList& GetBoostList(Common::TQuotaBoostKey key);
  // The key's list, or nullptr. The caller holds the lock.
  Common::TQuotaBoostList* FindBoostList(Common::TQuotaBoostKey key) const { return GetItem(key); }

  // The time a boost stamped at value carries: whole seconds, as the table stores it.
  static General::TDateTime StampOf(General::TDateTime value);

private:
  TCoreDB& FDB;
};

}  // namespace Core
