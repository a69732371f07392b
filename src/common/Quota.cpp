/*
 * Works out the current weekly or monthly period of a quota, builds its display texts and totals
 * the boosts added to its threshold. The period methods clamp the stored start days when they use
 * them, so the default 0 still counts as day 1. GetResetText takes its weekly and monthly end days
 * from those methods, and the texts format thresholds and dates through the settings object that a
 * derived class supplies by GetSettings. The Describe methods pass the fields to a visitor, base
 * class first.
 */
#include "common/Quota.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/Settings.h"

namespace Common {

using General::Format;

void TCommonQuotaItem::Describe(TPropertyVisitor& v) {
  TManagedItem::Describe(v);
  v.Value("InitialRate", FInitialRate);
  v.Value("ReducedRate", FReducedRate);
  v.Value("SmoothDrop", FSmoothDrop);
  v.Value("Threshold", FThreshold);
  v.Enum("Period", FPeriod, LastMember(TQuotaPeriod{}));
  v.Value("Hours", FHours);
  v.Value("Minutes", FMinutes);
  v.Value("WeekBeginsOn", FWeekBeginsOn);
  v.Value("MonthBeginsOn", FMonthBeginsOn);
  v.Enum("CountMethod", FCountMethod, LastMember(TQuotaCountMethod{}));
}

std::string TCommonQuotaItem::GetThresholdText() const { return GetSettings().FormatThreshold(FThreshold); }

std::string TCommonQuotaItem::ToString() const {
  std::string period;
  switch (FPeriod) {
    case TQuotaPeriod::qpPerHour: period = "per " + FormatCount(FHours, "hour"); break;
    case TQuotaPeriod::qpPerDay: period = "per day"; break;
    case TQuotaPeriod::qpPerWeek: period = "per week"; break;
    case TQuotaPeriod::qpPerMonth: period = "per month"; break;
    case TQuotaPeriod::qpIndefinite: period = "indefinitely"; break;
    case TQuotaPeriod::qpPerMin: period = "per " + FormatCount(FMinutes, "minute"); break;
  }
  return GetThresholdText() + " " + period;
}

std::string TCommonQuotaItem::ToStringWithBoost(const TVolumeThreshold& boostTotal) const {
  if (boostTotal.IsZero()) return ToString();
  return ToString() + " +" + GetSettings().FormatThreshold(boostTotal);
}

void TCommonQuotaItem::GetWeekPeriod(TDate& firstDay, TDate& lastDay) const {
  GetWeekPeriod(General::Today(), firstDay, lastDay);
}

void TCommonQuotaItem::GetMonthPeriod(TDate& firstDay, TDate& lastDay) const {
  GetMonthPeriod(General::Today(), firstDay, lastDay);
}

// Steps back to the Monday of today's week, then forward to the start day. If the start day is
// still to come this week, the period began a week earlier. With a Wednesday start (3) and today a
// Tuesday (2), base is the Monday eight days ago, firstDay the Wednesday six days ago and lastDay
// today.
void TCommonQuotaItem::GetWeekPeriod(TDate today, TDate& firstDay, TDate& lastDay) const {
  int beginsOn = std::clamp<int>(FWeekBeginsOn, 1, 7);
  int weekDay = General::DayOfTheWeek(today);
  TDate monday = today - (weekDay - 1);
  TDate base = weekDay < beginsOn ? monday - 7 : monday;
  firstDay = base + (beginsOn - 1);
  lastDay = firstDay + 6;
}

namespace {

// The day beginsOn of the month, or the month's last day when the month is shorter.
TDate MonthAnchor(int year, int month, int beginsOn) {
  // EncodeDate must get a day that the month has: 31 in February 2023 becomes 28.
  return General::EncodeDate(year, month, std::min(beginsOn, General::DaysInAMonth(year, month)));
}

// Counts months from year 0 with January as 0, so that division carries across a year's end.
// January 2024 with delta -1 gives 24288 - 1 = 24287, which is year 2023, remainder 11, so
// December.
void MoveMonth(int& year, int& month, int delta) {
  int index = year * 12 + (month - 1) + delta;
  year = index / 12;
  month = index % 12 + 1;
}

// Whole units of unitMs milliseconds between two date-times, whichever comes first.
int64_t WholeUnitsBetween(TDateTime a, TDateTime b, int64_t unitMs) {
  // Rounds to whole milliseconds before dividing, so floating-point error in the day fraction
  // cannot cost a unit; the division then drops the part unit. From 10:30:00.000 to 10:59:59.999
  // is 1799999 ms, which gives 29 minutes.
  return std::llround(std::fabs(b - a) * General::MSecsPerDay) / unitMs;
}

// The em dash as UTF-8 bytes, independent of the source file's encoding.
const char* const kEmDash = "\xE2\x80\x94";

}  // namespace

// Each period ends the day before the next anchor, so neighbouring periods neither overlap nor
// leave a gap. With a start day of 31, April 29 lies in March 31 to April 29, while April 30 opens
// the period that runs to May 30.
void TCommonQuotaItem::GetMonthPeriod(TDate today, TDate& firstDay, TDate& lastDay) const {
  int beginsOn = std::clamp<int>(FMonthBeginsOn, 1, 31);
  int year, month, day;
  General::DecodeDate(today, year, month, day);
  // Compared with this month's own start day, so that in a month shorter than beginsOn the last
  // day starts the new period instead of falling between two periods.
  if (day < std::min(beginsOn, General::DaysInAMonth(year, month))) {
    int prevYear = year, prevMonth = month;
    MoveMonth(prevYear, prevMonth, -1);
    firstDay = MonthAnchor(prevYear, prevMonth, beginsOn);
    lastDay = MonthAnchor(year, month, beginsOn) - 1;
  } else {
    int nextYear = year, nextMonth = month;
    MoveMonth(nextYear, nextMonth, 1);
    firstDay = MonthAnchor(year, month, beginsOn);
    lastDay = MonthAnchor(nextYear, nextMonth, beginsOn) - 1;
  }
}

std::string TCommonQuotaItem::GetResetText() const {
  const TCommonSettings& settings = GetSettings();
  TDateTime now = General::Now();
  TDate today = General::DateOf(now);
  auto join = [](const std::string& count, const std::string& when) { return count + " " + kEmDash + " " + when; };
  switch (FPeriod) {
    case TQuotaPeriod::qpPerHour: {
      int hour, min, sec, msec;
      General::DecodeTime(now, hour, min, sec, msec);
      TDateTime end = today + General::EncodeTime(hour, 59, 59, 999);
      return join(FormatCount(WholeUnitsBetween(now, end, 60000), "minute"), settings.FormatDateTime(end));
    }
    case TQuotaPeriod::qpPerDay: {
      TDateTime end = today + General::EncodeTime(23, 59, 59, 999);
      return join(FormatCount(WholeUnitsBetween(now, end, 3600000), "hour"), settings.FormatDateTime(end));
    }
    case TQuotaPeriod::qpPerWeek:
    case TQuotaPeriod::qpPerMonth: {
      TDate first, last;
      if (FPeriod == TQuotaPeriod::qpPerWeek)
        GetWeekPeriod(first, last);
      else
        GetMonthPeriod(first, last);
      // Both values are whole days, so the period's last day itself shows 0 days.
      auto days = static_cast<int64_t>(std::fabs(last - today));
      return join(FormatCount(days, "day"), settings.FormatDate(last));
    }
    case TQuotaPeriod::qpIndefinite:
      return "Never";
    case TQuotaPeriod::qpPerMin: {
      // Counted from now, not to a clock boundary. The 60.0 keeps the arithmetic in floating
      // point: 15 minutes are 900 seconds, about 0.0104 of a day.
      TDateTime end = now + FMinutes * 60.0 / General::SecsPerDay;
      return join(FormatCount(FMinutes, "minute"), settings.FormatDateTime(end));
    }
  }
  return std::string();
}

void TCommonQuotaStreamUsageItem::Describe(TPropertyVisitor& v) {
  TIdentifiedItem::Describe(v);
  v.Value("RecvBytes", FRecvBytes);
  v.Value("SendBytes", FSendBytes);
  v.FloatValue("UsedValue", FUsedValue);
  v.Value("RateValue", FRateValue);
}

void TQuotaBoostItem::Describe(TPropertyVisitor& v) {
  TRemotable::Describe(v);
  v.DateTimeValue("Effective", FEffective);
  v.Value("Threshold", FThreshold);
  v.Value("Comment", FComment);
  v.Value("Active", FActive);
}

void TQuotaBoostList::GetActiveTotal(TVolumeThreshold& threshold) const {
  // Summed wide: many large boosts must not wrap around into a small or negative total.
  int64_t in = 0, out = 0;
  for (const auto& boost : *this) {
    if (!boost->Active()) continue;
    in += boost->Threshold().In();
    out += boost->Threshold().Out();
  }
  // Three active boosts of 1000000000 sum to 3000000000 and are stored as 2147483647.
  auto narrow = [](int64_t x) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(x, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  };
  // Replaces the caller's value instead of adding to it, so a list without active boosts yields
  // zero in both directions.
  threshold.SetIn(narrow(in));
  threshold.SetOut(narrow(out));
}

// "12,3" becomes rule 12 and quota 3, key 3 * 2^32 + 12 = 12884901900. Items after the second are
// ignored.
TQuotaBoostKey StrToQuotaBoostKey(const std::string& text) {
  std::vector<std::string> items = TDelimiter::Split(text);
  if (items.size() < 2) throw General::EConvertError(Format("'%s' is not a valid quota boost key", text.c_str()));
  auto ruleID = static_cast<uint32_t>(General::StrToUInt64(items[0]));
  auto quotaID = static_cast<uint32_t>(General::StrToUInt64(items[1]));
  return MakeQuotaBoostKey(ruleID, quotaID);
}

}  // namespace Common
