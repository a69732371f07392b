/*
 * Keeps a week of on/off hours as one 24-bit set per day and exposes it to a property visitor as
 * seven texts. Describe hands the visitor a getter and a setter for each day, which run through
 * GetDay and SetDay. Callers count days from 1, and DayIndex checks and converts each day number
 * before FDays is touched.
 */
#include "common/Schedule.h"

namespace Common {

void TCommonScheduleItem::Describe(TPropertyVisitor& v) {
  TManagedItem::Describe(v);
  v.Value("Active", FActive);
  static const char* const kDayNames[DaysPerWeek] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  // The lambdas capture day by value, so each pair keeps its own day after the loop has moved on.
  for (int day = 1; day <= DaysPerWeek; ++day)
    v.Text(kDayNames[day - 1], {[this, day] { return GetDay(day); },
                                [this, day](const std::string& text) { SetDay(day, text); }});
}

size_t TCommonScheduleItem::DayIndex(int day) {
  if (day < 1 || day > DaysPerWeek)
    throw General::EArgumentOutOfRange(General::Format("Day of week %d is out of range", day));
  return static_cast<size_t>(day - 1);
}

std::string TCommonScheduleItem::GetDay(int day) const {
  const auto& hours = FDays[DayIndex(day)];
  std::string text(HoursPerDay, '0');
  for (size_t h = 0; h < HoursPerDay; ++h)
    if (hours[h]) text[h] = '1';
  return text;
}

void TCommonScheduleItem::SetDay(int day, const std::string& text) {
  size_t index = DayIndex(day);
  if (text.size() != HoursPerDay)
    throw General::EConvertError(
        General::Format("A schedule day must have %d characters, not %zu", HoursPerDay, text.size()));
  // Both checks have passed by now, and the flags are gathered aside, so FDays changes only by a
  // complete day.
  std::bitset<HoursPerDay> hours;
  for (size_t h = 0; h < HoursPerDay; ++h) hours[h] = text[h] != '0';
  FDays[index] = hours;
}

bool TCommonScheduleItem::IsHourActive(int day, int hour) const {
  if (hour < 0 || hour >= HoursPerDay)
    throw General::EArgumentOutOfRange(General::Format("Hour %d is out of range", hour));
  return FDays[DayIndex(day)][static_cast<size_t>(hour)];
}

void TCommonScheduleItem::SetHourActive(int day, int hour, bool value) {
  if (hour < 0 || hour >= HoursPerDay)
    throw General::EArgumentOutOfRange(General::Format("Hour %d is out of range", hour));
  FDays[DayIndex(day)][static_cast<size_t>(hour)] = value;
}

}  // namespace Common
