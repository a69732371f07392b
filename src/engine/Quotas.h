#pragma once
// Volume quotas, mirrored in the table QUOTA, and the quota step. A rule whose rate type is rtQuota
// takes its streams' rates from its quota: each stream runs at the quota's initial rate until its
// bytes in the quota's current period pass the threshold (raised by the rule's active boosts), then
// at the reduced rate; with smooth drop the rate falls in tenths on the way. The step runs every 30
// seconds (announcing: a stream whose rate changes is logged and the rule's templates are mailed),
// after the commands that change a rule, a quota or a boost, and silently at start and after a
// reload or database maintenance.
//
// The step reads the local time once and judges every period by that one value. It sums a rule's
// period usage with one grouped query per rule (not one per stream), in 64 bits. A threshold of 0
// MiB, which the list refuses to store, counts as exceeded once a byte is used. A rule whose quota
// is missing (a row written by hand or by an older version) is skipped and reported once.

#include <cstdint>
#include <string>

#include "common/Quota.h"
#include "core/Types.h"
#include "general/SysUtils.h"

namespace Core {

class TCoreRuleItem;
class TCoreRuleStreamItem;
class TCoreQuotaBoostDict;
class TCoreSettings;
class TEngineContext;

class TCoreQuotaItem : public Common::TCommonQuotaItem {
public:
  // The engine's settings once the list holds the item; the defaults before.
  const Common::TCommonSettings& GetSettings() const override;
  void SetSettings(const Common::TCommonSettings* settings) { FSettings = settings; }

  // Whether T lies in the quota's period as it stands at Now.
  bool IsInPeriod(General::TDateTime T, General::TDateTime Now) const;
  // The hours a per-hour period counts: Hours, within 1..24 (older rows may hold others).
  uint32_t PeriodHours() const;

  // The rate for a used fraction of the quota, smoothly between Initial and Reduced: a tenth of the
  // difference less for every tenth used, never below Reduced.
  static int32_t SmoothRate(int32_t Initial, int32_t Reduced, double Fraction);

private:
  const Common::TCommonSettings* FSettings = nullptr;
};

// The quota usage of one stream in a step.
class TCoreQuotaStreamUsageItem : public Common::TCommonQuotaStreamUsageItem {
public:
  TCoreRuleStreamItem* Stream = nullptr;
};
using TCoreQuotaStreamUsageList = Common::TCommonQuotaStreamUsageList<TCoreQuotaStreamUsageItem>;

class TCoreQuotaList : public TCoreManagedObjectList<TCoreQuotaItem> {
public:
  // The items format their texts by the settings (nullptr: the defaults), which outlive the list.
  TCoreQuotaList(TCoreDB& db, const Common::TCommonSettings* settings)
      : TCoreManagedObjectList(db), FSettings(settings) {}

  std::string GetTableName() const override { return "QUOTA"; }

  // The quota with the ID, or nullptr; never raises. The caller holds the lock.
  TCoreQuotaItem* Find(uint32_t id) const { return IDIndex().GetItem(id); }

  // Raises ESoftException for a quota the step cannot work with: a threshold that is not above 0,
  // a per-hour length outside 1..24 hours, a per-minute length outside 1..60 minutes, a week or
  // month start outside its range, a rate below -2.
  static void CheckQuota(const Common::TCommonQuotaItem& quota);

protected:
  void DescribeColumns(TColumns<TCoreQuotaItem>& columns) override;
  void CheckItem(const TCoreQuotaItem& item, bool isNew) override;
  void ItemChanged(TCoreQuotaItem* item, TItemChangeKind kind) override;

private:
  const Common::TCommonSettings* FSettings;
};

// The bytes of one stream of the rule in its quota's current period at Now: the stored usage plus
// the bytes not flushed yet. The caller holds the rule-list lock.
void GetStreamPeriodUsage(TCoreDB& DB, const TCoreQuotaItem& Quota, uint32_t RuleID, TCoreRuleStreamItem& Stream,
                          General::TDateTime Now, uint64_t& Recv, uint64_t& Send);
// The extra MiB of the rule's boosts of the quota that are active at Now (each boost's Active is
// set on the way). The caller holds the boost table's lock.
void GetBoostTotal(TCoreQuotaBoostDict& Boosts, const TCoreQuotaItem& Quota, uint32_t RuleID, General::TDateTime Now,
                   Common::TVolumeThreshold& Total);

// The quota step of one rule, announcing, into List: one row per stream with its period usage and
// the rate it now has (empty for a rule without quota). Takes the settings, rule-list, quota and
// boost locks in that order; "Object for this action was not found" for an ID no rule has.
void GetQuotaUsage(TEngineContext& Engine, uint32_t RuleID, TCoreQuotaStreamUsageList& List);

}  // namespace Core
