#pragma once
// Weekly schedule: 7 days x 24 hours of on/off flags, Monday first. Each day travels as a text of
// 24 characters, character h+1 standing for hour h.

#include <array>
#include <bitset>
#include <string>

#include "common/Remoting.h"

namespace Common {

class TCommonScheduleItem : public TManagedItem {
public:
  static constexpr int DaysPerWeek = 7;
  static constexpr int HoursPerDay = 24;

  void Describe(TPropertyVisitor& v) override;

  bool Active() const { return FActive; }
  void SetActive(bool value) { FActive = value; }

  // day: 1 = Monday .. 7 = Sunday. Gives "1" for an active hour and "0" for an inactive one.
  std::string GetDay(int day) const;
  // Any character other than "0" marks an active hour. A text of any other length than 24 raises
  // General::EConvertError and leaves the day as it was.
  void SetDay(int day, const std::string& text);

  bool IsHourActive(int day, int hour) const;
  void SetHourActive(int day, int hour, bool value);

protected:
  bool FActive = false;
  // FDays[d][h]: day d (0 = Monday), hour h.
  std::array<std::bitset<HoursPerDay>, DaysPerWeek> FDays{};

private:
  static size_t DayIndex(int day);
};

}  // namespace Common
