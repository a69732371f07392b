/*
 * Switches scheduled rules on and off for one reading of the clock. Each schedule first turns its
 * weekly grid into a single active flag for the current weekday and hour; the rule pass then
 * combines that flag with the rule's own validity and sets Enabled. The flags must be refreshed
 * before the rules are walked, and both steps run under the same two locks.
 */
#include "engine/Schedules.h"

#include <cmath>
#include <exception>

#include "core/Lock.h"
#include "engine/Context.h"

namespace Core {

using Common::TRuleValidityType;
using General::TDateTime;

void TCoreScheduleItem::RefreshActive(TDateTime Now) {
  int hour, min, sec, msec;
  General::DecodeTime(Now, hour, min, sec, msec);
  SetActive(IsHourActive(General::DayOfTheWeek(Now), hour));
}

void TCoreScheduleList::RefreshActive(TDateTime Now) {
  for (const auto& schedule : *this) schedule->RefreshActive(Now);
}

namespace {

using S = TCoreScheduleItem;

// The text column of one day (1 = Monday).
template <int Day>
void DayColumn(TColumns<S>& c, const char* name) {
  c.Text(name, [](const S& s) { return s.GetDay(Day); }, [](S& s, const std::string& v) { s.SetDay(Day, v); });
}

}  // namespace

void TCoreScheduleList::DescribeColumns(TColumns<S>& c) {
  TCoreManagedObjectList::DescribeColumns(c);
  DayColumn<1>(c, "MON");
  DayColumn<2>(c, "TUE");
  DayColumn<3>(c, "WED");
  DayColumn<4>(c, "THU");
  DayColumn<5>(c, "FRI");
  DayColumn<6>(c, "SAT");
  DayColumn<7>(c, "SUN");
}

bool IsRuleValid(const Common::TCommonRuleItem& rule, TDateTime Now) {
  switch (rule.ValidityType()) {
    case TRuleValidityType::vtAlways:
      return true;
    case TRuleValidityType::vtBefore:
      // The boundary instant belongs to vtAfter: when Now equals ValidityDate, this test is false
      // and the vtAfter one is true.
      return rule.ValidityDate() > Now;
    case TRuleValidityType::vtAfter:
      return Now >= rule.ValidityDate();
    case TRuleValidityType::vtMonthly: {
      int year, month, day;
      General::DecodeDate(Now, year, month, day);
      // For monthly validity the date field holds a plain day number. With 31, April 30 matches
      // because 31 > 30 and day is the last; May 30 does not, as May has 31 days.
      const double wanted = std::trunc(rule.ValidityDate());
      const int lastDay = General::DaysInAMonth(year, month);
      return wanted == day || (wanted > lastDay && day == lastDay);
    }
  }
  return false;
}

// ---- the rule list's refresh ----

void TCoreRuleList::ApplySchedules() { ApplySchedules(General::Now()); }

void TCoreRuleList::ApplySchedules(TDateTime Now) {
  TLockGuard<TCoreRuleList> rulesLock(*this);
  TCoreScheduleList& schedules = FEngine.Schedules();
  TLockGuard<TCoreScheduleList> schedulesLock(schedules);
  schedules.RefreshActive(Now);
  bool switched = false;
  for (const auto& rule : *this) {
    if (!rule->Scheduled()) continue;
    // A rule outside its validity is switched off without looking up its schedule, so a missing
    // schedule matters only while the rule is valid.
    bool enabled = false;
    if (IsRuleValid(*rule, Now)) {
      const TCoreScheduleItem* schedule = schedules.Find(rule->ScheduleID());
      if (schedule == nullptr) {
        ReportMissingReference(*rule, TRuleReferenceKind::rkSchedule, rule->ScheduleID());
        continue;
      }
      enabled = schedule->Active();
    }
    // Writing only real differences lets a run that changes nothing leave the match cache usable.
    if (rule->Enabled() != enabled) {
      rule->SetEnabled(enabled);
      switched = true;
    }
  }
  if (switched) FMatchCache.RulesSwitched();
}

void TCoreRuleList::ApplySchedulesJob() {
  try {
    ApplySchedules();
  } catch (const std::exception& e) {
    FEngine.Log(std::string("Schedule refresh failed: ") + e.what(), Common::TLogItemSeverity::isError);
  }
}

}  // namespace Core
