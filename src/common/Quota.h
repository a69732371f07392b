#pragma once
// Volume quotas, the per-stream quota usage row and quota boosts (a temporary raise of a quota's
// threshold for one rule), with the current weekly and monthly period and the texts shown for a
// quota.

#include <cstdint>
#include <string>

#include "common/Remoting.h"
#include "common/Rule.h"
#include "common/Types.h"

namespace Common {

class TCommonSettings;

enum class TQuotaPeriod : uint8_t { qpPerHour, qpPerDay, qpPerWeek, qpPerMonth, qpIndefinite, qpPerMin };
enum class TQuotaCountMethod : uint8_t { qcEither, qcSum };
// The bounds of checked conversions from stored ordinals.
constexpr TQuotaPeriod LastMember(TQuotaPeriod) { return TQuotaPeriod::qpPerMin; }
constexpr TQuotaCountMethod LastMember(TQuotaCountMethod) { return TQuotaCountMethod::qcSum; }

class TCommonQuotaItem : public TManagedItem {
public:
  void Describe(TPropertyVisitor& v) override;

  TRuleRateValue& InitialRate() { return FInitialRate; }
  const TRuleRateValue& InitialRate() const { return FInitialRate; }
  TRuleRateValue& ReducedRate() { return FReducedRate; }
  const TRuleRateValue& ReducedRate() const { return FReducedRate; }
  bool SmoothDrop() const { return FSmoothDrop; }
  void SetSmoothDrop(bool value) { FSmoothDrop = value; }
  // MiB per direction and period.
  TVolumeThreshold& Threshold() { return FThreshold; }
  const TVolumeThreshold& Threshold() const { return FThreshold; }
  TQuotaPeriod Period() const { return FPeriod; }
  void SetPeriod(TQuotaPeriod value) { FPeriod = value; }
  uint32_t Hours() const { return FHours; }
  void SetHours(uint32_t value) { FHours = value; }
  uint32_t Minutes() const { return FMinutes; }
  void SetMinutes(uint32_t value) { FMinutes = value; }
  // 1 = Monday .. 7 = Sunday.
  uint8_t WeekBeginsOn() const { return FWeekBeginsOn; }
  void SetWeekBeginsOn(uint8_t value) { FWeekBeginsOn = value; }
  // 1..31.
  uint8_t MonthBeginsOn() const { return FMonthBeginsOn; }
  void SetMonthBeginsOn(uint8_t value) { FMonthBeginsOn = value; }
  TQuotaCountMethod CountMethod() const { return FCountMethod; }
  void SetCountMethod(TQuotaCountMethod value) { FCountMethod = value; }

  // The program's settings, whose display preferences the texts follow.
  virtual const TCommonSettings& GetSettings() const = 0;

  std::string GetThresholdText() const;
  // "100 MB per day", "1 GB per 6 hours".
  std::string ToString() const;
  // ToString followed by " +" and the boost total unless the total is zero.
  std::string ToStringWithBoost(const TVolumeThreshold& boostTotal) const;
  // The days of the current period, both included. A start day outside its range counts as the
  // nearest valid one.
  void GetWeekPeriod(TDate& firstDay, TDate& lastDay) const;
  void GetMonthPeriod(TDate& firstDay, TDate& lastDay) const;
  // The same for the period that holds the day today (a step reads the clock once for all quotas).
  void GetWeekPeriod(TDate today, TDate& firstDay, TDate& lastDay) const;
  void GetMonthPeriod(TDate today, TDate& firstDay, TDate& lastDay) const;
  // The time left in the current period and its end ("29 minutes — Today 10:59").
  std::string GetResetText() const;

protected:
  TRuleRateValue FInitialRate;
  TRuleRateValue FReducedRate;
  bool FSmoothDrop = false;
  TVolumeThreshold FThreshold;
  TQuotaPeriod FPeriod = TQuotaPeriod::qpPerHour;
  uint32_t FHours = 0;
  uint32_t FMinutes = 0;
  uint8_t FWeekBeginsOn = 0;
  uint8_t FMonthBeginsOn = 0;
  TQuotaCountMethod FCountMethod = TQuotaCountMethod::qcEither;
};

// Quota usage of one stream (ID is the stream's).
class TCommonQuotaStreamUsageItem : public TIdentifiedItem {
public:
  void Describe(TPropertyVisitor& v) override;

  uint64_t RecvBytes() const { return FRecvBytes; }
  void SetRecvBytes(uint64_t value) { FRecvBytes = value; }
  uint64_t SendBytes() const { return FSendBytes; }
  void SetSendBytes(uint64_t value) { FSendBytes = value; }
  // The fraction of the quota used.
  double UsedValue() const { return FUsedValue; }
  void SetUsedValue(double value) { FUsedValue = value; }
  // The rate now in force.
  TRuleRateValue& RateValue() { return FRateValue; }
  const TRuleRateValue& RateValue() const { return FRateValue; }
  uint64_t GetTotalBytes() const { return FRecvBytes + FSendBytes; }

protected:
  uint64_t FRecvBytes = 0;
  uint64_t FSendBytes = 0;
  double FUsedValue = 0;
  TRuleRateValue FRateValue;
};

template <class T>
using TCommonQuotaStreamUsageList = TIdentifiedList<T>;

class TQuotaBoostItem : public TRemotable {
public:
  void Describe(TPropertyVisitor& v) override;

  // When the boost was added.
  TDateTime Effective() const { return FEffective; }
  void SetEffective(TDateTime value) { FEffective = value; }
  // Extra MiB per direction.
  TVolumeThreshold& Threshold() { return FThreshold; }
  const TVolumeThreshold& Threshold() const { return FThreshold; }
  const std::string& Comment() const { return FComment; }
  void SetComment(const std::string& value) { FComment = value; }
  // The boost counts in the quota's current period.
  bool Active() const { return FActive; }
  void SetActive(bool value) { FActive = value; }

protected:
  TDateTime FEffective = 0;
  TVolumeThreshold FThreshold;
  std::string FComment;
  bool FActive = false;
};

class TQuotaBoostList : public TRemotableList<TQuotaBoostItem> {
public:
  // The sum of the active boosts per direction (saturating at the largest pair value).
  void GetActiveTotal(TVolumeThreshold& threshold) const;
};

// Rule ID in the low 32 bits, quota ID in the high 32 bits; as text "rule,quota" (12,3).
using TQuotaBoostKey = uint64_t;

constexpr TQuotaBoostKey MakeQuotaBoostKey(uint32_t ruleID, uint32_t quotaID) {
  return (static_cast<uint64_t>(quotaID) << 32) | ruleID;
}
// Raises General::EConvertError for a text without two numeric items.
TQuotaBoostKey StrToQuotaBoostKey(const std::string& text);

}  // namespace Common
