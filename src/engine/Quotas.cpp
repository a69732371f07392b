/*
 * Turns the traffic of a rule's streams into the rates its quota allows, and describes and checks
 * the quota rows themselves. RunQuotaStep takes the locks and hands a TCoreQuotaStep to its
 * caller, which runs ApplyRule for one rule or for all. ApplyRule makes one row per stream holding
 * its pending bytes, GetPeriodUsage adds the recorded bytes of the period, and ApplyRates turns
 * the totals and the active boosts into a used fraction and a rate. Rates that differ are written
 * back to the streams and, when announcing, logged and planned as mails. The mails go out after
 * the locks are released, and an error from the step is raised again only after that.
 */
#include "engine/Quotas.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>

#include "common/Settings.h"
#include "common/Types.h"
#include "core/Lock.h"
#include "engine/Context.h"
#include "engine/Notifications.h"
#include "engine/QuotaBoosts.h"
#include "general/IPUtil.h"

namespace Core {

using Common::TNotificationType;
using Common::TQuotaCountMethod;
using Common::TQuotaPeriod;
using Common::TRuleRateValue;
using Common::TVolumeThreshold;
using General::TDate;
using General::TDateTime;

namespace {

const Common::TCommonSettings& DefaultSettings() {
  // Built on first use and kept until the program ends, so the references handed out stay valid.
  static const Common::TCommonSettings defaults;
  return defaults;
}

// Date-time values count in days, so an hour is a 24th.
constexpr double kHour = 1.0 / 24.0;
constexpr double kMiB = 1048576.0;

int HourOf(TDateTime value) {
  int hour, min, sec, msec;
  General::DecodeTime(value, hour, min, sec, msec);
  return hour;
}

}  // namespace

// ---- TCoreQuotaItem ----

const Common::TCommonSettings& TCoreQuotaItem::GetSettings() const {
  return FSettings != nullptr ? *FSettings : DefaultSettings();
}

// 0 counts as 1 and 30 as 24. The lower bound matters to the callers, which subtract 1 from this
// unsigned value: a 0 would wrap to a huge number of hours.
uint32_t TCoreQuotaItem::PeriodHours() const { return std::clamp<uint32_t>(FHours, 1, 24); }

bool TCoreQuotaItem::IsInPeriod(TDateTime T, TDateTime Now) const {
  const TDate today = General::DateOf(Now);
  switch (FPeriod) {
    case TQuotaPeriod::qpPerHour: {
      // The period is made of whole clock hours, the current one included. With 3 hours at 14:20,
      // low is 12:20 and the period runs from 12:00:00 to 14:59:59; at 01:10 it starts at 23:00 of
      // the day before, which is why the date is taken from low and not from Now.
      const TDateTime end = today + General::EncodeTime(HourOf(Now), 59, 59, 0);
      const TDateTime low = Now - (PeriodHours() - 1) * kHour;
      const TDateTime start = General::DateOf(low) + General::EncodeTime(HourOf(low), 0, 0, 0);
      return start <= T && T <= end;
    }
    case TQuotaPeriod::qpPerDay:
      return General::DateOf(T) == today;
    case TQuotaPeriod::qpPerWeek:
    case TQuotaPeriod::qpPerMonth: {
      TDate first, last;
      if (FPeriod == TQuotaPeriod::qpPerWeek)
        GetWeekPeriod(today, first, last);
      else
        GetMonthPeriod(today, first, last);
      // Only the days are compared, so the last day of the period counts up to midnight.
      const TDate day = General::DateOf(T);
      return first <= day && day <= last;
    }
    case TQuotaPeriod::qpIndefinite:
      return true;
    case TQuotaPeriod::qpPerMin:
      // A window that slides with Now and is not aligned to the clock: 15 minutes are 15 * 60 /
      // 86400 of a day. A time later than Now lies outside it.
      return Now - FMinutes * 60.0 / General::SecsPerDay <= T && T <= Now;
  }
  return false;
}

// With 1000 falling to 200, a tenth is worth 80: a fraction of 0.34 rounds to 3 tenths and gives
// 1000 - 3 * 80 = 760. ApplyRates passes fractions from 0 to 1 only, as it handles anything above
// 1 itself.
int32_t TCoreQuotaItem::SmoothRate(int32_t Initial, int32_t Reduced, double Fraction) {
  // Tenths used, halves away from zero; the rate then rounds halves to even.
  const double tenths = std::round(Fraction * 10.0);
  // The subtraction is done in double because the difference of two int32 rates may not fit in an
  // int32. With 5 falling to -2, 7 tenths leave 0.1, which rounds to 0, so the check below returns
  // -2 from there on.
  const double value = std::nearbyint(Initial - tenths * ((static_cast<double>(Initial) - Reduced) / 10.0));
  // A reduced rate that is a special value (blocked, suspended) is reached, not passed through the
  // values between: a step landing at or below 0 takes it.
  if (value <= 0 && Reduced <= 0) return Reduced;
  // Where Reduced is the higher of the two, say 500 against an Initial of 100, this yields 500
  // from the first step on.
  return static_cast<int32_t>(std::max<double>(value, Reduced));
}

// ---- the QUOTA table ----

namespace {
using Q = TCoreQuotaItem;
}

// Each entry ties a column to a getter and a setter. No range is checked here; PeriodHours and
// GetPeriodUsage clamp hours and minutes themselves when they use them.
void TCoreQuotaList::DescribeColumns(TColumns<Q>& c) {
  TCoreManagedObjectList::DescribeColumns(c);
  c.Integer("INITIAL_RATE_IN", [](const Q& q) { return q.InitialRate().In(); },
            [](Q& q, int32_t v) { q.InitialRate().SetIn(v); });
  c.Integer("INITIAL_RATE_OUT", [](const Q& q) { return q.InitialRate().Out(); },
            [](Q& q, int32_t v) { q.InitialRate().SetOut(v); });
  c.Integer("REDUCED_RATE_IN", [](const Q& q) { return q.ReducedRate().In(); },
            [](Q& q, int32_t v) { q.ReducedRate().SetIn(v); });
  c.Integer("REDUCED_RATE_OUT", [](const Q& q) { return q.ReducedRate().Out(); },
            [](Q& q, int32_t v) { q.ReducedRate().SetOut(v); });
  c.Integer("THRESHOLD_IN", [](const Q& q) { return q.Threshold().In(); },
            [](Q& q, int32_t v) { q.Threshold().SetIn(v); });
  c.Integer("THRESHOLD_OUT", [](const Q& q) { return q.Threshold().Out(); },
            [](Q& q, int32_t v) { q.Threshold().SetOut(v); });
  c.Boolean("SMOOTH_DROP", &Q::SmoothDrop, &Q::SetSmoothDrop);
  c.Enum("PERIOD", &Q::Period, &Q::SetPeriod);
  c.Integer("HOURS", &Q::Hours, &Q::SetHours);
  c.Integer("MINUTES", &Q::Minutes, &Q::SetMinutes);
  c.Integer("WEEK_BEGINS", &Q::WeekBeginsOn, &Q::SetWeekBeginsOn);
  c.Integer("MONTH_BEGINS", &Q::MonthBeginsOn, &Q::SetMonthBeginsOn);
  c.Enum("COUNT_METHOD", &Q::CountMethod, &Q::SetCountMethod);
}

// Raises at the first rule broken. It needs only the common base of a quota, so one that is not in
// the list can be checked as well.
void TCoreQuotaList::CheckQuota(const Common::TCommonQuotaItem& quota) {
  if (quota.Threshold().In() <= 0 || quota.Threshold().Out() <= 0)
    Common::RaiseSoftError("The threshold of a quota must be above 0 MiB in both directions");
  // Special rates are negative numbers and Suspended is the lowest one accepted; any value from
  // there up passes.
  const auto validRate = [](const TRuleRateValue& rate) {
    return rate.In() >= TRuleRateValue::Suspended && rate.Out() >= TRuleRateValue::Suspended;
  };
  if (!validRate(quota.InitialRate()) || !validRate(quota.ReducedRate()))
    Common::RaiseSoftError("A rate of a quota is not valid");
  // Only the field that the chosen period uses is checked: a daily quota with 0 hours passes.
  switch (quota.Period()) {
    case TQuotaPeriod::qpPerHour:
      if (quota.Hours() < 1 || quota.Hours() > 24)
        Common::RaiseSoftErrorFmt("An hourly quota counts 1 to 24 hours, not %u", quota.Hours());
      break;
    case TQuotaPeriod::qpPerMin:
      if (quota.Minutes() < 1 || quota.Minutes() > 60)
        Common::RaiseSoftErrorFmt("A per-minute quota counts 1 to 60 minutes, not %u", quota.Minutes());
      break;
    case TQuotaPeriod::qpPerWeek:
      if (quota.WeekBeginsOn() < 1 || quota.WeekBeginsOn() > 7)
        Common::RaiseSoftErrorFmt("A week begins on day 1 to 7, not %u", quota.WeekBeginsOn());
      break;
    case TQuotaPeriod::qpPerMonth:
      if (quota.MonthBeginsOn() < 1 || quota.MonthBeginsOn() > 31)
        Common::RaiseSoftErrorFmt("A month begins on day 1 to 31, not %u", quota.MonthBeginsOn());
      break;
    case TQuotaPeriod::qpPerDay:
    case TQuotaPeriod::qpIndefinite:
      break;
  }
}

void TCoreQuotaList::CheckItem(const Q& item, bool isNew) {
  (void)isNew;
  CheckQuota(item);
}

void TCoreQuotaList::ItemChanged(Q* item, TItemChangeKind kind) {
  // From here on the item formats by the list's settings; with a null pointer GetSettings keeps
  // answering with the defaults.
  if (kind == TItemChangeKind::ckAdded) item->SetSettings(FSettings);
}

// ---- the quota step ----

namespace {

// Adds each stream's bytes of the quota's current period to its row, from one grouped query for
// the rule (per-minute quotas from the streams' minute rings). The caller holds the rule-list lock.
void GetPeriodUsage(TCoreDB& db, const TCoreQuotaItem& quota, uint32_t ruleID, TDateTime now,
                    TCoreQuotaStreamUsageList& list) {
  const TDate today = General::DateOf(now);
  std::string sql;
  std::optional<TDate> dayFrom, dayTo;
  switch (quota.Period()) {
    case TQuotaPeriod::qpPerMin: {
      // The limit of 60 is applied while the value is still unsigned, since a huge count could
      // turn negative in the cast. The clamp to RingSize then keeps the index below within the
      // rings; 0 minutes add nothing.
      const int32_t minutes = std::clamp<int32_t>(static_cast<int32_t>(std::min<uint32_t>(quota.Minutes(), 60)), 0,
                                                  TCoreRuleStreamItem::RingSize);
      for (const auto& row : list) {
        int64_t recv = 0, send = 0;
        const auto& recvRing = row->Stream->RecvRing();
        const auto& sendRing = row->Stream->SendRing();
        for (int32_t i = 0; i < minutes; ++i) {
          recv += recvRing[static_cast<size_t>(i)];
          send += sendRing[static_cast<size_t>(i)];
        }
        // Added to what the row already holds. A negative sum is taken as 0, because the cast to
        // unsigned would turn it into an enormous usage.
        row->SetRecvBytes(row->RecvBytes() + static_cast<uint64_t>(std::max<int64_t>(recv, 0)));
        row->SetSendBytes(row->SendBytes() + static_cast<uint64_t>(std::max<int64_t>(send, 0)));
      }
      return;
    }
    case TQuotaPeriod::qpPerHour: {
      // The same first hour as in IsInPeriod, so that boosts and bytes are judged over one window.
      const TDateTime low = now - (quota.PeriodHours() - 1) * kHour;
      // A window of up to 24 hours touches one or two days. At 14:20 with 3 hours both day terms
      // name today, and AND leaves hours 12 to 14; OR would let the whole day in. At 01:10 the
      // window is yesterday from hour 23 or today up to hour 1; there AND would match nothing, as
      // a row has only one day.
      sql = std::string(
                "SELECT H.STREAM_ID, SUM(H.RECV_BYTES), SUM(H.SEND_BYTES) FROM HOUR_USAGE H "
                "JOIN STREAM S ON S.ID = H.STREAM_ID WHERE S.RULE_ID = :RULE_ID AND "
                "((H.DAY = :DAY_LOW AND H.HOUR >= :HOUR_LOW) ") +
            (General::DateOf(low) == today ? "AND" : "OR") +
            " (H.DAY = :DAY_HIGH AND H.HOUR <= :HOUR_HIGH)) GROUP BY H.STREAM_ID";
      General::TSQLiteDBLock dbLock(db);
      Detail::RunStatement(db, sql, [&] {
        db.SetParamByNameAsInt64("RULE_ID", ruleID);
        db.SetParamByNameAsDate("DAY_LOW", General::DateOf(low));
        db.SetParamByNameAsInt("HOUR_LOW", HourOf(low));
        db.SetParamByNameAsDate("DAY_HIGH", today);
        db.SetParamByNameAsInt("HOUR_HIGH", HourOf(now));
        // The query covers every stream of the rule, while the list may hold only some of them, as
        // when GetStreamPeriodUsage passes a single row. Streams without a row in the list are
        // passed over.
        while (db.Next())
          if (TCoreQuotaStreamUsageItem* row = list.IDIndex().GetItem(static_cast<uint32_t>(db.FieldAsInt64(0)))) {
            row->SetRecvBytes(row->RecvBytes() + static_cast<uint64_t>(std::max<int64_t>(db.FieldAsInt64(1), 0)));
            row->SetSendBytes(row->SendBytes() + static_cast<uint64_t>(std::max<int64_t>(db.FieldAsInt64(2), 0)));
          }
      });
      return;
    }
    case TQuotaPeriod::qpPerDay:
      dayFrom = dayTo = today;
      break;
    case TQuotaPeriod::qpPerWeek:
    case TQuotaPeriod::qpPerMonth: {
      TDate first, last;
      if (quota.Period() == TQuotaPeriod::qpPerWeek)
        quota.GetWeekPeriod(today, first, last);
      else
        quota.GetMonthPeriod(today, first, last);
      dayFrom = first;
      dayTo = last;
      break;
    }
    // Both dates stay empty, so the query below gets no condition on the day and sums all recorded
    // days.
    case TQuotaPeriod::qpIndefinite:
      break;
  }
  sql = std::string(
            "SELECT U.STREAM_ID, SUM(U.RECV_BYTES), SUM(U.SEND_BYTES) FROM DAY_USAGE U "
            "JOIN STREAM S ON S.ID = U.STREAM_ID WHERE S.RULE_ID = :RULE_ID") +
        (dayFrom ? " AND U.DAY BETWEEN :DAY_FROM AND :DAY_TO" : "") + " GROUP BY U.STREAM_ID";
  General::TSQLiteDBLock dbLock(db);
  Detail::RunStatement(db, sql, [&] {
    db.SetParamByNameAsInt64("RULE_ID", ruleID);
    // The day parameters are bound only when the text names them, by the same test that added the
    // condition. BETWEEN includes both ends, so a single day is given as first and last.
    if (dayFrom) {
      db.SetParamByNameAsDate("DAY_FROM", *dayFrom);
      db.SetParamByNameAsDate("DAY_TO", *dayTo);
    }
    while (db.Next())
      if (TCoreQuotaStreamUsageItem* row = list.IDIndex().GetItem(static_cast<uint32_t>(db.FieldAsInt64(0)))) {
        row->SetRecvBytes(row->RecvBytes() + static_cast<uint64_t>(std::max<int64_t>(db.FieldAsInt64(1), 0)));
        row->SetSendBytes(row->SendBytes() + static_cast<uint64_t>(std::max<int64_t>(db.FieldAsInt64(2), 0)));
      }
  });
}


// The used fraction of a threshold of MiB; a threshold of nothing is exceeded by the first byte
// (more than all of it used, and a finite value).
double UsedFraction(uint64_t bytes, int64_t thresholdMiB) {
  if (thresholdMiB <= 0) return bytes > 0 ? 1.0 + static_cast<double>(bytes) : 0.0;
  // For a threshold of 100 MiB, 52428800 bytes give 0.5.
  return static_cast<double>(bytes) / (static_cast<double>(thresholdMiB) * kMiB);
}

// Once the used value passes 1, both directions drop to the reduced rate, even if only one of them
// went over.
void ApplyRates(const TCoreQuotaItem& quota, const TVolumeThreshold& boost, TCoreQuotaStreamUsageList& list) {
  // Added in 64 bits, since threshold and boosts together may exceed an int32.
  const int64_t thresholdIn = static_cast<int64_t>(quota.Threshold().In()) + boost.In();
  const int64_t thresholdOut = static_cast<int64_t>(quota.Threshold().Out()) + boost.Out();
  const bool sum = quota.CountMethod() == TQuotaCountMethod::qcSum;
  for (const auto& row : list) {
    const double in = UsedFraction(row->RecvBytes(), thresholdIn);
    const double out = UsedFraction(row->SendBytes(), thresholdOut);
    // Fractions are combined, not bytes, as the two directions may have different thresholds. With
    // 0.6 in and 0.5 out, the sum method gives 1.1 and the quota is exceeded; the other takes the
    // larger, 0.6, and it is not.
    row->SetUsedValue(sum ? in + out : std::max(in, out));
    TRuleRateValue& rate = row->RateValue();
    // A threshold used up exactly gives 1 and is not exceeded yet; it takes one more byte.
    if (row->UsedValue() > 1) {
      rate.Assign(quota.ReducedRate());
    } else if (!quota.SmoothDrop()) {
      rate.Assign(quota.InitialRate());
    } else {
      // By the sum both directions fall together. Otherwise each follows its own use: at 0.3 in
      // and 0.8 out, the first loses 3 tenths of its difference and the second 8.
      const double inFraction = sum ? in + out : in;
      const double outFraction = sum ? in + out : out;
      rate.SetIn(TCoreQuotaItem::SmoothRate(quota.InitialRate().In(), quota.ReducedRate().In(), inFraction));
      rate.SetOut(TCoreQuotaItem::SmoothRate(quota.InitialRate().Out(), quota.ReducedRate().Out(), outFraction));
    }
  }
}

int64_t RoundPercent(double fraction) {
  // The upper bound of 4.0e9 lets the result fit the uint32 it is cast to in ApplyRule; a tiny or
  // zero threshold can produce far larger percentages.
  return static_cast<int64_t>(std::llround(std::clamp(fraction * 100.0, 0.0, 4.0e9)));
}

bool SameRate(const TRuleRateValue& a, const TRuleRateValue& b) { return a.In() == b.In() && a.Out() == b.Out(); }

}  // namespace

void GetBoostTotal(TCoreQuotaBoostDict& Boosts, const TCoreQuotaItem& Quota, uint32_t RuleID, TDateTime Now,
                   TVolumeThreshold& Total) {
  Total.SetIn(0);
  Total.SetOut(0);
  // Looked up without creating a list, so a rule that has no boosts leaves no empty entry behind
  // and gets a total of 0.
  if (Common::TQuotaBoostList* list = Boosts.FindBoostList(Common::MakeQuotaBoostKey(RuleID, Quota.ID()))) {
    // Whether a boost is active depends on the time, so the flags are set anew on each call; the
    // total below relies on them.
    for (const auto& boost : *list) boost->SetActive(Quota.IsInPeriod(boost->Effective(), Now));
    list->GetActiveTotal(Total);
  }
}

void GetStreamPeriodUsage(TCoreDB& DB, const TCoreQuotaItem& Quota, uint32_t RuleID, TCoreRuleStreamItem& Stream,
                          TDateTime Now, uint64_t& Recv, uint64_t& Send) {
  // A list with one row lets a single stream go through the same sums as the quota step.
  TCoreQuotaStreamUsageList list;
  auto row = std::make_unique<TCoreQuotaStreamUsageItem>();
  row->SetID(Stream.ID());
  row->SetRecvBytes(static_cast<uint64_t>(std::max<int64_t>(Stream.PendingRecv(), 0)));
  row->SetSendBytes(static_cast<uint64_t>(std::max<int64_t>(Stream.PendingSend(), 0)));
  row->Stream = &Stream;
  // Refers to the row itself, which stays in place when its pointer moves into the list, so the
  // totals can be read from it afterwards.
  TCoreQuotaStreamUsageItem& added = *row;
  list.Add(std::move(row));
  GetPeriodUsage(DB, Quota, RuleID, Now, list);
  Recv = added.RecvBytes();
  Send = added.SendBytes();
}

// One run of the quota step over rules; the caller holds the settings, rule-list, quota and boost
// locks. Mails are planned into Notices, to be sent once the locks are released.
class TCoreQuotaStep {
public:
  TCoreQuotaStep(TEngineContext& engine, TDateTime now, bool announce)
      : FEngine(engine),
        FSettings(engine.HasSettings() ? static_cast<const Common::TCommonSettings&>(engine.Settings())
                                       : DefaultSettings()),
        FNow(now),
        FAnnounce(announce) {}

  void ApplyRule(TCoreRuleItem& rule, TCoreQuotaStreamUsageList& list);

  TCoreNotices Notices;
  // Some rule's or stream's rate changed: the match cache's older answers may rest on the old one.
  bool Switched = false;

private:
  void LogRateChange(const TCoreRuleItem& rule, const TCoreQuotaItem& quota, const TCoreQuotaStreamUsageItem& row);
  void PlanNotices(const TCoreRuleItem& rule, const TCoreQuotaItem& quota, const TCoreQuotaStreamUsageItem& row);

  TEngineContext& FEngine;
  const Common::TCommonSettings& FSettings;
  const TDateTime FNow;
  const bool FAnnounce;
  // Looked up when the first mail of the step needs it, then reused for the rest of the step.
  std::optional<std::string> FHostName;
};

// Brings the rule and its streams in line with the quota at FNow. The list is only working space
// for ApplyQuotas, but the result for GetQuotaUsage.
void TCoreQuotaStep::ApplyRule(TCoreRuleItem& rule, TCoreQuotaStreamUsageList& list) {
  TCoreRuleStreamList& streams = rule.Streams();
  // ApplyQuotas passes the same list for every rule, so the previous rule's rows must go first,
  // also on the early returns.
  list.Clear();
  if (rule.RateType() != Common::TRuleRateType::rtQuota) {
    for (int32_t i = 0; i < streams.Count(); ++i) streams.ValueAt(i)->SetQuotaUsage(0);
    return;
  }
  const TCoreQuotaItem* quota = FEngine.Quotas().Find(rule.QuotaID());
  if (quota == nullptr) {
    FEngine.Rules().ReportMissingReference(rule, TRuleReferenceKind::rkQuota, rule.QuotaID());
    // The streams keep the rates and usage they had.
    return;
  }
  // The rule itself carries the quota's initial rate; a difference means that the quota or the
  // rule's choice of it has changed.
  if (!SameRate(rule.RateValue(), quota->InitialRate())) {
    rule.SetRateValue(quota->InitialRate());
    Switched = true;
  }

  for (int32_t i = 0; i < streams.Count(); ++i) {
    TCoreRuleStreamItem* stream = streams.ValueAt(i);
    auto row = std::make_unique<TCoreQuotaStreamUsageItem>();
    row->SetID(stream->ID());
    // Bytes not yet written to the database are counted from the start; GetPeriodUsage adds to
    // them.
    row->SetRecvBytes(static_cast<uint64_t>(std::max<int64_t>(stream->PendingRecv(), 0)));
    row->SetSendBytes(static_cast<uint64_t>(std::max<int64_t>(stream->PendingSend(), 0)));
    row->Stream = stream;
    list.Add(std::move(row));
  }
  TVolumeThreshold boost;
  // Boosts and usage must both be known before ApplyRates can work out a fraction.
  GetBoostTotal(FEngine.QuotaBoosts(), *quota, rule.ID(), FNow, boost);
  GetPeriodUsage(FEngine.DB(), *quota, rule.ID(), FNow, list);
  ApplyRates(*quota, boost, list);

  for (const auto& row : list) {
    TCoreRuleStreamItem& stream = *row->Stream;
    if (!SameRate(stream.RateValue(), row->RateValue())) {
      // Must come before SetRateValue: the log line and the mails read the old rate from the
      // stream.
      if (FAnnounce) LogRateChange(rule, *quota, *row);
      stream.SetRateValue(row->RateValue());
      stream.RateChanged();
      Switched = true;
    }
    // Set whether or not the rate changed, as the usage moves on at every step: 0.756 is stored as
    // 76.
    stream.SetQuotaUsage(static_cast<uint32_t>(RoundPercent(row->UsedValue())));
  }
}

void TCoreQuotaStep::LogRateChange(const TCoreRuleItem& rule, const TCoreQuotaItem& quota,
                                   const TCoreQuotaStreamUsageItem& row) {
  const TCoreRuleStreamItem& stream = *row.Stream;
  const std::string oldRate = FSettings.FormatRate(stream.RateValue());
  const std::string newRate = FSettings.FormatRate(row.RateValue());
  const std::string text =
      stream.IsNullAddr()
          ? General::Format("Rate limit changed for %s from %s to %s", rule.Name().c_str(), oldRate.c_str(),
                            newRate.c_str())
          : General::Format("Rate limit changed for %s [%s] from %s to %s", rule.Name().c_str(),
                            stream.ToString().c_str(), oldRate.c_str(), newRate.c_str());
  FEngine.Log(text, Common::TLogItemSeverity::isInfo);
  PlanNotices(rule, quota, row);
}

void TCoreQuotaStep::PlanNotices(const TCoreRuleItem& rule, const TCoreQuotaItem& quota,
                                 const TCoreQuotaStreamUsageItem& row) {
  // The log line has already been written by now; only the mails depend on templates and on mail
  // being enabled.
  if (rule.Notifications().Count() == 0 || !FSettings.Email().Enabled()) return;
  TCoreNotificationList& templates = FEngine.Notifications();
  // Taken while the locks of the step are held, so it comes last in their order. Code that holds
  // the templates' lock must not wait for one of those.
  TLockGuard<TCoreNotificationList> guard(templates);
  const TRuleRateValue& newRate = row.RateValue();
  std::optional<std::array<std::string, NoticeFieldCount>> values;
  for (uint32_t id : rule.Notifications()) {
    const TCoreNotificationItem* item = templates.Find(id);
    if (item == nullptr) {
      // One missing template does not stop the others of the rule.
      FEngine.Rules().ReportMissingReference(rule, TRuleReferenceKind::rkNotification, id);
      continue;
    }
    bool send = false;
    switch (item->NotificationType()) {
      case TNotificationType::ntRateChanged: send = true; break;
      // Judged by the new rate, not by the used fraction. With smooth drop, 0.96 used in both
      // directions already rounds to ten tenths, so the reduced rate, and with it this mail, can
      // come before the threshold is passed.
      case TNotificationType::ntQuotaExceeded: send = SameRate(newRate, quota.ReducedRate()); break;
      case TNotificationType::ntQuotaReset: send = SameRate(newRate, quota.InitialRate()); break;
      case TNotificationType::ntBoostAdded: break;
    }
    if (!send) continue;
    // The texts depend on the stream and not on the template, so they are built once, for the
    // first template that is due.
    if (!values) {
      if (!FHostName) FHostName = General::GetLocalComputerName();
      const double used = row.UsedValue();
      values.emplace();
      auto& v = *values;
      v[static_cast<size_t>(TNoticeField::nfOldRate)] = FSettings.FormatRate(row.Stream->RateValue());
      v[static_cast<size_t>(TNoticeField::nfNewRate)] = FSettings.FormatRate(newRate);
      v[static_cast<size_t>(TNoticeField::nfQuotaTotal)] = quota.GetThresholdText();
      v[static_cast<size_t>(TNoticeField::nfQuotaUsed)] = std::to_string(RoundPercent(used)) + "%";
      // Past the threshold nothing is left. Below it, 0.756 used gives 76% used and 24% left.
      v[static_cast<size_t>(TNoticeField::nfQuotaLeft)] =
          std::to_string(used > 1 ? 0 : RoundPercent(1 - used)) + "%";
      v[static_cast<size_t>(TNoticeField::nfWebInfoHost)] = *FHostName;
      v[static_cast<size_t>(TNoticeField::nfWebInfoPath)] = WebInfoPath(rule);
      v[static_cast<size_t>(TNoticeField::nfRuleName)] = rule.Name();
      v[static_cast<size_t>(TNoticeField::nfStreamAddr)] = row.Stream->ToString();
    }
    // The values are copied, not moved, because the next template may need them too.
    Notices.push_back({rule.UserEmail(), item->Subject(), item->BodyText(), true, *values});
  }
}

// ---- the rule list's quota step ----

namespace {

// The locks of the quota step, taken in the engine's order and released in reverse.
class TQuotaStepLocks {
public:
  explicit TQuotaStepLocks(TEngineContext& engine)
      : FSettings(engine.HasSettings() ? &engine.Settings() : nullptr),
        FRules(engine.Rules()),
        FQuotas(engine.Quotas()),
        FBoosts(engine.QuotaBoosts()) {}

private:
  // Does nothing when the engine has no settings. Copying is ruled out because a second object
  // would unlock a second time.
  struct TSettingsLock {
    explicit TSettingsLock(TCoreSettings* s) : Settings(s) {
      if (Settings != nullptr) Settings->Lock();
    }
    ~TSettingsLock() {
      if (Settings != nullptr) Settings->Unlock();
    }
    TSettingsLock(const TSettingsLock&) = delete;
    TSettingsLock& operator=(const TSettingsLock&) = delete;
    TCoreSettings* Settings;
  };
  // Members are constructed in the order they are declared and destroyed in reverse, so the order
  // of these four lines is the lock order. Moving one changes it, whatever the initializer list
  // says.
  TSettingsLock FSettings;
  TLockGuard<TCoreRuleList> FRules;
  TLockGuard<TCoreQuotaList> FQuotas;
  TLockGuard<TCoreQuotaBoostDict> FBoosts;
};

// Runs body on a step under the step's locks, then sends what it planned, also when body raised.
template <class F>
void RunQuotaStep(TEngineContext& engine, TDateTime now, bool announce, F&& body) {
  // Declared outside the block that holds the locks, so the planned notices are still there once
  // they are released.
  TCoreQuotaStep step(engine, now, announce);
  std::exception_ptr failure;
  {
    TQuotaStepLocks locks(engine);
    try {
      body(step);
    } catch (...) {
      // Kept for later, because streams handled before the failure already run at their new rates.
      // The next step would see no change for them, so their mails and the word to the match cache
      // have to go out now.
      failure = std::current_exception();
    }
    // Still under the rule-list lock, and also after a failure.
    if (step.Switched) engine.Rules().MatchCache().RulesSwitched();
  }
  SendNotices(engine, step.Notices);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void TCoreRuleList::ApplyQuotas(bool Announce) { ApplyQuotas(Announce, General::Now()); }

void TCoreRuleList::ApplyQuotas(bool Announce, TDateTime Now) {
  RunQuotaStep(FEngine, Now, Announce, [this](TCoreQuotaStep& step) {
    // Shared by all rules to spare a new list for each; ApplyRule empties it.
    TCoreQuotaStreamUsageList list;
    for (const auto& rule : *this) step.ApplyRule(*rule, list);
  });
}

void TCoreRuleList::OnQuotaTimer() {
  // A std::exception ends here as a log line instead of leaving the timer call, and the next tick
  // runs the step anew.
  try {
    ApplyQuotas(true);
  } catch (const std::exception& e) {
    FEngine.Log(std::string("Quota step failed: ") + e.what(), Common::TLogItemSeverity::isError);
  }
}

// Not a mere query: it runs the full step for the rule, so it can change rates, write log lines
// and send mails. If the ID is unknown, GetByID raises before ApplyRule clears List, which then
// keeps what it held. The rows point at streams owned by the rule list, so those pointers may be
// followed only under its lock.
void GetQuotaUsage(TEngineContext& Engine, uint32_t RuleID, TCoreQuotaStreamUsageList& List) {
  RunQuotaStep(Engine, General::Now(), true, [&](TCoreQuotaStep& step) {
    step.ApplyRule(*Engine.Rules().GetByID(RuleID), List);
  });
}

}  // namespace Core
