#pragma once
// Weekly schedules, mirrored in the table SCHEDULE, and the refresh that switches scheduled rules:
// a rule with Scheduled set is in force while its validity holds (always, before or after a date,
// or on one day of every month) and its schedule is active at the current weekday and hour. The
// refresh runs at start, every 30 seconds and after the commands that change a schedule or a rule;
// it reads the local time once, and a rule it switches makes the match cache's older answers
// unusable. A rule whose schedule is missing is left as it is and reported once.

#include <cstdint>
#include <string>

#include "common/Rule.h"
#include "common/Schedule.h"
#include "core/Types.h"
#include "general/SysUtils.h"

namespace Core {

class TCoreScheduleItem : public Common::TCommonScheduleItem {
public:
  // Active := the grid's value at Now's ISO weekday and hour.
  void RefreshActive(General::TDateTime Now);
};

class TCoreScheduleList : public TCoreManagedObjectList<TCoreScheduleItem> {
public:
  explicit TCoreScheduleList(TCoreDB& db) : TCoreManagedObjectList(db) {}

  std::string GetTableName() const override { return "SCHEDULE"; }

  // The schedule with the ID, or nullptr; never raises. The caller holds the lock.
  TCoreScheduleItem* Find(uint32_t id) const { return IDIndex().GetItem(id); }
  // Every schedule's Active at Now; the caller holds the lock.
  void RefreshActive(General::TDateTime Now);

protected:
  void DescribeColumns(TColumns<TCoreScheduleItem>& columns) override;
};

// Whether the rule's validity setting holds at Now (a monthly day past the month's end holds on
// its last day).
bool IsRuleValid(const Common::TCommonRuleItem& rule, General::TDateTime Now);

}  // namespace Core
