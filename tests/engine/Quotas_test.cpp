/*
 * Tests quotas at two levels: the arithmetic and checks of a single quota record, and the step
 * that applies quotas to the streams of rules. The step adds flushed bytes from the usage tables
 * to the pending bytes of each stream, divides by the threshold plus active boosts, and sets the
 * stream's rate; a change may be logged and mailed. The step tests drive this by counting bytes,
 * moving a fixed clock, flushing where needed and calling ApplyQuotas(), then read rates, usage in
 * percent, log lines and collected mails. Flushing before the clock moves matters, since it files
 * the bytes under the old day.
 */
#include "engine/Quotas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Types.h"
#include "engine/Context.h"
#include "support/DailyQuota.h"
#include "support/ErrorOf.h"
#include "support/FixedClock.h"
#include "support/HostFrame.h"
#include "support/RawDB.h"
#include "support/NoticeTemplates.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::TQuotaCountMethod;
using Common::TQuotaPeriod;
using Common::TRuleRateType;
using Common::TRuleRateValue;
using Common::TRuleTracking;
using General::EncodeDateTime;
using General::TDateTime;
using TestSupport::ErrorOf;
using TestSupport::HostFrame;

namespace {

constexpr uint32_t MiB = 1048576;

// ---- the record's arithmetic ----

TEST(QuotaRecordTest, SmoothRateStepsDownATenthOfTheDifferenceForEveryTenthUsed) {
  // The used fraction is rounded to the nearest tenth and capped at 1. From 100,000 to 20,000 a
  // tenth is 8,000: 0.34 gives 3 tenths and 76,000, 0.36 gives 4 and 68,000, 0.05 rounds up to 1
  // and 92,000. From 9 to blocked at 0.9, less than 1 B/s would remain, so the result is blocked
  // rather than 0.
  struct Case {
    int32_t Initial, Reduced;
    double Fraction;
    int32_t Expected;
  } cases[] = {
      {100000, 20000, 0.0, 100000}, {100000, 20000, 0.34, 76000}, {100000, 20000, 0.36, 68000},
      {100000, 20000, 1.0, 20000},  {100000, 20000, 3.0, 20000},  {100000, 20000, 0.05, 92000},
      // A blocked or suspended reduced rate is reached, never a rate of 0 (unlimited) on the way.
      {9, TRuleRateValue::Blocked, 0.9, TRuleRateValue::Blocked},
      {100000, TRuleRateValue::Suspended, 1.0, TRuleRateValue::Suspended},
      {100000, TRuleRateValue::Blocked, 0.5, 50000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fraction);
    EXPECT_EQ(TCoreQuotaItem::SmoothRate(c.Initial, c.Reduced, c.Fraction), c.Expected);
  }
}

TEST(QuotaRecordTest, ThePeriodOfABoostFollowsTheQuotasPeriodAtTheStepsTime) {
  const TDateTime now = EncodeDateTime(2024, 3, 6, 1, 30, 0);  // a Wednesday
  // An hourly period is made of whole clock hours including the current one: 3 hours at 01:30 are
  // hours 23, 0 and 1, so it begins at 23:00 the day before and lasts to 01:59:59. Five minutes at
  // 01:30:00 reach back to 01:25:00 inclusive.
  struct Case {
    const char* Name;
    TQuotaPeriod Period;
    uint32_t Length;
    TDateTime Effective;
    bool In;
  } cases[] = {
      {"3 hours from 23:00 yesterday", TQuotaPeriod::qpPerHour, 3, EncodeDateTime(2024, 3, 5, 23, 40, 0), true},
      {"3 hours, before 23:00", TQuotaPeriod::qpPerHour, 3, EncodeDateTime(2024, 3, 5, 22, 59, 59), false},
      {"3 hours, to the hour's last second", TQuotaPeriod::qpPerHour, 3, EncodeDateTime(2024, 3, 6, 1, 59, 59), true},
      {"1 hour", TQuotaPeriod::qpPerHour, 1, EncodeDateTime(2024, 3, 6, 0, 59, 59), false},
      {"today", TQuotaPeriod::qpPerDay, 0, EncodeDateTime(2024, 3, 6, 0, 0, 0), true},
      {"yesterday", TQuotaPeriod::qpPerDay, 0, EncodeDateTime(2024, 3, 5, 23, 59, 59), false},
      {"this week", TQuotaPeriod::qpPerWeek, 0, EncodeDateTime(2024, 3, 4, 0, 0, 0), true},
      {"last week", TQuotaPeriod::qpPerWeek, 0, EncodeDateTime(2024, 3, 3, 23, 0, 0), false},
      {"this month", TQuotaPeriod::qpPerMonth, 0, EncodeDateTime(2024, 3, 1, 0, 0, 0), true},
      {"last month", TQuotaPeriod::qpPerMonth, 0, EncodeDateTime(2024, 2, 29, 23, 0, 0), false},
      {"indefinitely", TQuotaPeriod::qpIndefinite, 0, EncodeDateTime(2001, 1, 1, 0, 0, 0), true},
      {"5 minutes", TQuotaPeriod::qpPerMin, 5, EncodeDateTime(2024, 3, 6, 1, 25, 0), true},
      {"5 minutes and one second", TQuotaPeriod::qpPerMin, 5, EncodeDateTime(2024, 3, 6, 1, 24, 59), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TCoreQuotaItem quota;
    quota.SetPeriod(c.Period);
    // One length fills both fields, as the period decides which of them is read. The day, week,
    // month and indefinite cases pass 0 because they use neither.
    quota.SetHours(c.Length);
    quota.SetMinutes(c.Length);
    // Day 1 is Monday: the week holding Wednesday 6 March begins on 4 March.
    quota.SetWeekBeginsOn(1);
    quota.SetMonthBeginsOn(1);
    EXPECT_EQ(quota.IsInPeriod(c.Effective, now), c.In);
  }
}

TEST(QuotaRecordTest, AQuotaTheStepCannotWorkWithIsRefused) {
  // Each case changes a sound hourly quota in one respect. Limits are tested on both sides, such
  // as 24 and 25 hours, and the error text has to match exactly.
  struct Case {
    const char* Name;
    std::function<void(TCoreQuotaItem&)> Change;
    std::string Error;
  } cases[] = {
      {"sound", [](TCoreQuotaItem&) {}, "(no error)"},
      {"threshold 0 in", [](TCoreQuotaItem& q) { q.Threshold().SetIn(0); },
       "The threshold of a quota must be above 0 MiB in both directions"},
      {"threshold 0 out", [](TCoreQuotaItem& q) { q.Threshold().SetOut(0); },
       "The threshold of a quota must be above 0 MiB in both directions"},
      {"negative threshold", [](TCoreQuotaItem& q) { q.Threshold().SetIn(-5); },
       "The threshold of a quota must be above 0 MiB in both directions"},
      {"0 hours", [](TCoreQuotaItem& q) { q.SetHours(0); }, "An hourly quota counts 1 to 24 hours, not 0"},
      {"25 hours", [](TCoreQuotaItem& q) { q.SetHours(25); }, "An hourly quota counts 1 to 24 hours, not 25"},
      {"24 hours", [](TCoreQuotaItem& q) { q.SetHours(24); }, "(no error)"},
      {"0 minutes",
       [](TCoreQuotaItem& q) {
         // The period is switched first because a length is checked only for the kind of period
         // that uses it; an hourly quota would ignore the minutes.
         q.SetPeriod(TQuotaPeriod::qpPerMin);
         q.SetMinutes(0);
       },
       "A per-minute quota counts 1 to 60 minutes, not 0"},
      {"61 minutes",
       [](TCoreQuotaItem& q) {
         q.SetPeriod(TQuotaPeriod::qpPerMin);
         q.SetMinutes(61);
       },
       "A per-minute quota counts 1 to 60 minutes, not 61"},
      {"week from day 8",
       [](TCoreQuotaItem& q) {
         q.SetPeriod(TQuotaPeriod::qpPerWeek);
         q.SetWeekBeginsOn(8);
       },
       "A week begins on day 1 to 7, not 8"},
      {"month from day 0",
       [](TCoreQuotaItem& q) {
         q.SetPeriod(TQuotaPeriod::qpPerMonth);
         q.SetMonthBeginsOn(0);
       },
       "A month begins on day 1 to 31, not 0"},
      {"a daily quota ignores the hours", [](TCoreQuotaItem& q) {
         // The same 0 hours that an hourly quota is refused for.
         q.SetPeriod(TQuotaPeriod::qpPerDay);
         q.SetHours(0);
       }, "(no error)"},
      {"rate below suspended", [](TCoreQuotaItem& q) { q.ReducedRate().SetOut(-3); }, "A rate of a quota is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TCoreQuotaItem quota;
    // The sound starting point: without thresholds set, the threshold error could hide the one a
    // case is after.
    quota.Threshold().SetIn(100);
    quota.Threshold().SetOut(100);
    quota.SetHours(1);
    c.Change(quota);
    EXPECT_EQ(ErrorOf([&] { TCoreQuotaList::CheckQuota(quota); }), c.Error);
  }
}

// ---- the step ----

struct Mail {
  std::string Recipients, Subject, Body;
};

// An engine standing at Wednesday 2024-03-06 01:30 with one quota (ID in QuotaID: 100,000 B/s down
// to 20,000 B/s after 100 MiB a day, either direction) and one quota rule R (ID RuleID) that tracks
// source addresses. Mail is enabled and collected in Mails.
class QuotaStepTest : public testing::Test {
protected:
  // The quota is added before the rule, which refers to it by ID. The mail sink captures this
  // fixture, so TearDown() takes it out again before Mails is destroyed.
  void SetUp() override {
    Raw = std::make_unique<TestSupport::RawDB>(Engine.Data().DatabaseFileName());
    {
      TLockGuard<TCoreSettings> guard(Engine->Settings());
      Engine->Settings().Email().SetEnabled(true);
    }
    Engine->SetMailSink([this](const std::string& r, const std::string& s, const std::string& b) {
      Mails.push_back({r, s, b});
    });
    QuotaID = Engine->Quotas().AddObject(TestSupport::DailyQuota())->ID();
    RuleID = AddRule("R", QuotaID)->ID();
  }
  // No step may leave a lock held, whether it changed rates, skipped a rule or sent mail.
  void TearDown() override {
    EXPECT_EQ(Engine->DB().LockCount(), 0);
    EXPECT_EQ(Engine->Rules().LockDepth(), 0);
    EXPECT_EQ(Engine->Quotas().LockDepth(), 0);
    EXPECT_EQ(Engine->QuotaBoosts().LockDepth(), 0);
    Engine->SetMailSink(nullptr);
  }

  // The password holds an ampersand and a space so that the link in a notice shows whether it is
  // percent-encoded. The returned pointer is borrowed from the rule list.
  TCoreRuleItem* AddRule(const std::string& name, uint32_t quotaID, std::vector<uint32_t> notifications = {}) {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetName(name);
    rule->SetEnabled(true);
    rule->SetTracking(TRuleTracking::rtSrcIPAddr);
    rule->SetRateType(TRuleRateType::rtQuota);
    rule->SetQuotaID(quotaID);
    rule->SetUserEmail("user@example.org");
    rule->SetUserPassword("p&ss word");
    for (uint32_t id : notifications) rule->Notifications().Add(id);
    return Engine->Rules().AddObject(std::move(rule));
  }
  // Looked up by ID on each call, so tests can go on using it after a Reload().
  TCoreRuleItem& Rule() { return *Engine->Rules().GetByID(RuleID); }
  TCoreQuotaItem& Quota() { return *Engine->Quotas().GetByID(QuotaID); }

  // Finds the stream by handing the rule a received frame of that host; the first frame makes the
  // stream and later ones get the same one back. Without a rule given, R is used.
  TCoreRuleStreamItem* Stream(const std::string& host = "192.168.1.10", TCoreRuleItem* rule = nullptr) {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    return (rule != nullptr ? rule : &Rule())->GetStream(Engine.Thread(), HostFrame(Platform::DirectionReceived, host));
  }
  // Counts the bytes on the host's stream (not flushed yet).
  TCoreRuleStreamItem* Count(double recvMiB, double sendMiB, const std::string& host = "192.168.1.10",
                             TCoreRuleItem* rule = nullptr) {
    TCoreRuleStreamItem* stream = Stream(host, rule);
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    // The MiB are turned into bytes and cut to a whole number, so a count has to stay below 4,096
    // MiB, the range of uint32_t. 1.0 / MiB gives a single byte.
    stream->CountRecv(static_cast<uint32_t>(recvMiB * MiB));
    stream->CountSend(static_cast<uint32_t>(sendMiB * MiB));
    return stream;
  }
  // The step takes its time as an argument, here from the fixed clock. With announce false, rates
  // are still set but neither logged nor mailed.
  void Step(bool announce = true) { Engine->Rules().ApplyQuotas(announce, Clock.Value); }
  void At(int month, int day, int hour, int min) { Clock.Value = EncodeDateTime(2024, month, day, hour, min, 0); }

  // Keeps the log texts that begin with the prefix; rfind() from position 0 can match nowhere
  // else.
  std::vector<std::string> RateLines() {
    std::vector<std::string> lines;
    for (const std::string& text : Engine.StoredLog())
      if (text.rfind("Rate limit changed", 0) == 0) lines.push_back(text);
    return lines;
  }
  // Formats through the engine's own settings, so expected log lines and mails do not depend on
  // the unit in which rates are shown.
  std::string Rate(int32_t value) {
    TRuleRateValue rate;
    rate.SetIn(value);
    rate.SetOut(value);
    return Engine->Settings().FormatRate(rate);
  }
  uint32_t AddTemplate(Common::TNotificationType type, const std::string& subject, const std::string& body) {
    return TestSupport::AddNoticeTemplate(*Engine, type, subject, body);
  }
  std::vector<std::string> Subjects() {
    std::vector<std::string> subjects;
    for (const Mail& mail : Mails) subjects.push_back(mail.Subject);
    return subjects;
  }

  // Has to be declared before the engine, so that the engine starts at this time and never
  // outlives the clock.
  TestSupport::FixedClock Clock{EncodeDateTime(2024, 3, 6, 1, 30, 0)};
  TestSupport::TestEngine Engine{"pw-quotas"};
  std::unique_ptr<TestSupport::RawDB> Raw;
  std::vector<Mail> Mails;
  uint32_t QuotaID = 0;
  uint32_t RuleID = 0;
};

TEST_F(QuotaStepTest, ADayOfUsageLowersTheRateAtTheThresholdAndTheNextDayRestoresIt) {
  // 40 of 100 MiB is 40 percent, the unit of QuotaUsage().
  TCoreRuleStreamItem* stream = Count(40, 0);
  Step(false);
  EXPECT_EQ(stream->RateValue().In(), 100000);
  EXPECT_EQ(stream->QuotaUsage(), 40u);
  EXPECT_EQ(Rule().RateValue().In(), 100000) << "the rule runs at the quota's initial rate";

  // Flushed bytes count from the usage tables, unflushed ones from the stream.
  Engine->Rules().FlushUsage();
  // 40 MiB now come from the tables and 61 from the stream, 101 percent together. Counting either
  // part alone would leave the rate at 100,000.
  Count(61, 0);
  Step();
  EXPECT_EQ(stream->RateValue().In(), 20000);
  EXPECT_EQ(stream->QuotaUsage(), 101u);
  Step();  // no change: no second line
  // The flush runs while it is still 6 March, so the 61 MiB are filed under that day and drop out
  // at midnight.
  At(3, 6, 23, 59);
  Engine->Rules().FlushUsage();
  Step();
  EXPECT_EQ(stream->RateValue().In(), 20000);

  At(3, 7, 0, 0);
  Step();
  EXPECT_EQ(stream->RateValue().In(), 100000);
  EXPECT_EQ(stream->QuotaUsage(), 0u);
  EXPECT_EQ(RateLines(), (std::vector<std::string>{
                             "Rate limit changed for R [192.168.1.10] from " + Rate(100000) + " to " + Rate(20000),
                             "Rate limit changed for R [192.168.1.10] from " + Rate(20000) + " to " + Rate(100000),
                         }));
}

TEST_F(QuotaStepTest, TheFirstStepChangesRatesSilently) {
  // 150 of 100 MiB is over the threshold and a template is attached, so an announcing step would
  // write both a line and a mail.
  TCoreRuleStreamItem* stream = Count(150, 0);
  const uint32_t notice = AddTemplate(Common::TNotificationType::ntRateChanged, "changed", "body");
  Rule().Notifications().Add(notice);
  Step(false);
  EXPECT_EQ(stream->RateValue().In(), 20000);
  EXPECT_TRUE(RateLines().empty());
  EXPECT_TRUE(Mails.empty());
}

TEST_F(QuotaStepTest, EitherCountsTheLargerDirectionAndSumBoth) {
  // The larger of 60 and 30 gives 60 percent and their sum 90. The further 11 MiB sent bring the
  // sum to 101.
  TCoreRuleStreamItem* stream = Count(60, 30);
  Step();
  EXPECT_EQ(stream->QuotaUsage(), 60u);
  Quota().SetCountMethod(TQuotaCountMethod::qcSum);
  Step();
  EXPECT_EQ(stream->QuotaUsage(), 90u);
  EXPECT_EQ(stream->RateValue().In(), 100000);
  Count(0, 11);
  Step();
  EXPECT_EQ(stream->RateValue().In(), 20000) << "101 MiB in both directions together";
}

TEST_F(QuotaStepTest, SmoothDropLowersTheRateInTenthsPerDirection) {
  Quota().SetSmoothDrop(true);
  // Received 0.34 rounds to 3 tenths, 100,000 - 24,000 = 76,000; sent 0.66 rounds to 7 tenths,
  // 100,000 - 56,000 = 44,000. Summed, both directions share 34 + 66 = 100 MiB, a fraction of 1.0.
  TCoreRuleStreamItem* stream = Count(34, 66);
  Step();
  EXPECT_EQ(stream->RateValue().In(), 76000);
  EXPECT_EQ(stream->RateValue().Out(), 44000);
  Quota().SetCountMethod(TQuotaCountMethod::qcSum);
  Step();
  EXPECT_EQ(stream->RateValue().In(), 20000) << "1.0 of the quota used, summed: the reduced rate";
  EXPECT_EQ(stream->RateValue().Out(), 20000);
}

TEST_F(QuotaStepTest, EachStreamOfTheRuleIsJudgedOnItsOwn) {
  Step(false);  // as at start: the rule takes the quota's initial rate, and so do its new streams
  TCoreRuleStreamItem* light = Count(10, 0, "192.168.1.10");
  TCoreRuleStreamItem* heavy = Count(120, 0, "192.168.1.11");
  Step();
  EXPECT_EQ(light->RateValue().In(), 100000);
  EXPECT_EQ(heavy->RateValue().In(), 20000);
  // The light stream is at 10 percent and keeps its rate, so one line is logged, for the heavy
  // one.
  EXPECT_EQ(RateLines(), (std::vector<std::string>{"Rate limit changed for R [192.168.1.11] from " + Rate(100000) +
                                                   " to " + Rate(20000)}));
}

TEST_F(QuotaStepTest, ARuleThatIsNoLongerAQuotaRuleShowsNoUsage) {
  TCoreRuleStreamItem* stream = Count(50, 0);
  Step();
  EXPECT_EQ(stream->QuotaUsage(), 50u);
  // The 50 MiB are still counted on the stream, but the step has to clear the percentage that the
  // earlier one left behind.
  Rule().SetRateType(TRuleRateType::rtValue);
  Step();
  EXPECT_EQ(stream->QuotaUsage(), 0u);
}

// The period sums, per period kind, from one grouped query per rule: usage rows of two streams
// (the second carrying twice the first's bytes) on hours and days in and around each period.
TEST_F(QuotaStepTest, EachPeriodCountsTheHoursAndDaysItCovers) {
  Raw->Exec("INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (50, " + std::to_string(RuleID) +
            ", 0, '192.168.1.10'), (51, " + std::to_string(RuleID) + ", 0, '192.168.1.11')");
  // Each slot is a day and an hour split by a bar at position 10. The hours lie close to the edges
  // of the periods below, so a start that is off by one hour or day changes the count.
  const char* hours[] = {"2024-01-31|12", "2024-02-14|12", "2024-02-20|12", "2024-02-28|12", "2024-02-29|12",
                         "2024-03-03|12", "2024-03-04|12", "2024-03-05|01", "2024-03-05|02", "2024-03-05|22",
                         "2024-03-05|23", "2024-03-06|00", "2024-03-06|01"};
  for (const char* slot : hours) {
    const std::string text = slot;
    const std::string day = text.substr(0, 10), hour = text.substr(11);
    // Stream 50 gets 1 MiB per slot and stream 51 gets 2, so rows credited to the wrong stream
    // would show in the percentages.
    for (int stream : {50, 51})
      Raw->Exec("INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) VALUES (" +
                std::to_string(stream) + ", '" + day + "', " + hour + ", " + std::to_string((stream - 49) * MiB) +
                ", 0)");
  }
  // The days as the usage flush keeps them: the sums of their hours.
  Raw->Exec("INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) SELECT STREAM_ID, DAY, SUM(RECV_BYTES), "
            "SUM(SEND_BYTES) FROM HOUR_USAGE GROUP BY STREAM_ID, DAY");
  Engine->Rules().Reload();

  // At 01:30 on 6 March, 24 hours begin at 02:00 on the 5th and just miss that day's 01 row,
  // leaving 5. A month from the 31st begins on 29 February when that is the month's last day. It
  // then runs on into March, so rows later than Now count as well: 9 from the leap day on. On 28
  // February the period is still the one from 31 January, with 4 rows.
  struct Case {
    const char* Name;
    TDateTime Now;
    TQuotaPeriod Period;
    uint32_t Hours;
    uint8_t WeekBegins, MonthBegins;
    uint32_t Rows;  // of the first stream; each is 1 % of the quota
  } cases[] = {
      {"1 hour", EncodeDateTime(2024, 3, 6, 1, 30, 0), TQuotaPeriod::qpPerHour, 1, 1, 1, 1},
      {"3 hours over midnight", EncodeDateTime(2024, 3, 6, 1, 30, 0), TQuotaPeriod::qpPerHour, 3, 1, 1, 3},
      {"24 hours", EncodeDateTime(2024, 3, 6, 1, 30, 0), TQuotaPeriod::qpPerHour, 24, 1, 1, 5},
      {"today", EncodeDateTime(2024, 3, 6, 1, 30, 0), TQuotaPeriod::qpPerDay, 1, 1, 1, 2},
      {"week from Monday", EncodeDateTime(2024, 3, 6, 1, 30, 0), TQuotaPeriod::qpPerWeek, 1, 1, 1, 7},
      {"week from Wednesday, on a Wednesday", EncodeDateTime(2024, 3, 6, 1, 30, 0), TQuotaPeriod::qpPerWeek, 1, 3, 1,
       2},
      {"week from Thursday, over the leap day", EncodeDateTime(2024, 3, 6, 1, 30, 0), TQuotaPeriod::qpPerWeek, 1, 4, 1,
       9},
      {"calendar month", EncodeDateTime(2024, 3, 6, 1, 30, 0), TQuotaPeriod::qpPerMonth, 1, 1, 1, 8},
      {"month from the 15th", EncodeDateTime(2024, 3, 6, 1, 30, 0), TQuotaPeriod::qpPerMonth, 1, 1, 15, 11},
      {"month from the 31st, on 28 February", EncodeDateTime(2024, 2, 28, 12, 0, 0), TQuotaPeriod::qpPerMonth, 1, 1,
       31, 4},
      {"month from the 31st, on the leap day", EncodeDateTime(2024, 2, 29, 12, 0, 0), TQuotaPeriod::qpPerMonth, 1, 1,
       31, 9},
      {"indefinitely", EncodeDateTime(2024, 3, 6, 1, 30, 0), TQuotaPeriod::qpIndefinite, 1, 1, 1, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Quota().SetPeriod(c.Period);
    Quota().SetHours(c.Hours);
    Quota().SetWeekBeginsOn(c.WeekBegins);
    Quota().SetMonthBeginsOn(c.MonthBegins);
    // Now is passed directly, as two cases stand in February while the fixture's clock stays in
    // March.
    Engine->Rules().ApplyQuotas(false, c.Now);
    ASSERT_EQ(Rule().Streams().Count(), 2);
    for (int32_t i = 0; i < Rule().Streams().Count(); ++i) {
      const TCoreRuleStreamItem* stream = Rule().Streams().ValueAt(i);
      // Stream IDs 50 and 51 give the factors 1 and 2: the week from Monday is 7 percent for one
      // and 14 for the other.
      EXPECT_EQ(stream->QuotaUsage(), c.Rows * (stream->ID() - 49)) << stream->ID();
    }
  }
}

TEST_F(QuotaStepTest, APerHourWindowCountsWallClockHoursAcrossAClockChange) {
  // 31 March 2024 had no 02:00 in much of Europe; the window is three wall-clock hours whatever the
  // zone, and the rows are filed by wall-clock hour.
  Raw->Exec("INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (50, " + std::to_string(RuleID) +
            ", 0, '192.168.1.10')");
  // Three clock hours at 03:30 are 1, 2 and 3, so two rows count. Going back by elapsed time where
  // hour 2 was skipped would reach hour 0 and count three.
  for (const char* hour : {"0", "1", "3"})  // no row of hour 2
    Raw->Exec(std::string("INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) VALUES (50, "
                          "'2024-03-31', ") + hour + ", " + std::to_string(MiB) + ", 0)");
  Engine->Rules().Reload();
  Quota().SetPeriod(TQuotaPeriod::qpPerHour);
  Quota().SetHours(3);
  Engine->Rules().ApplyQuotas(false, EncodeDateTime(2024, 3, 31, 3, 30, 0));
  EXPECT_EQ(Rule().Streams().ValueAt(0)->QuotaUsage(), 2u) << "hours 1 and 3";
}

TEST_F(QuotaStepTest, APerMinuteQuotaCountsTheNewestMinutesOfTheStream) {
  Quota().SetPeriod(TQuotaPeriod::qpPerMin);
  Quota().SetMinutes(2);
  TCoreRuleStreamItem* stream = Count(30, 0);
  // The flushes at 01:31, 01:32 and 01:33 each file 30 MiB under a minute of their own. Nothing is
  // counted after the last, so just the 5 MiB below are pending at the step.
  for (int minute = 31; minute <= 33; ++minute) {
    At(3, 6, 1, minute);
    Engine->Rules().FlushUsage();
    if (minute < 33) Count(30, 0);
  }
  Count(5, 0);
  Step();
  // The two newest flushed minutes (30 + 30) and the 5 not flushed yet; the oldest minute's 30 lie
  // outside.
  EXPECT_EQ(stream->QuotaUsage(), 65u);
}

TEST_F(QuotaStepTest, ABoostRaisesTheThresholdWhileItLiesInThePeriod) {
  TCoreRuleStreamItem* stream = Count(120, 0);
  auto boost = std::make_unique<Common::TQuotaBoostItem>();
  boost->Threshold().SetIn(50);
  boost->Threshold().SetOut(50);
  // The boost is stamped with the clock's 01:30 on 6 March, inside the daily period, and raises
  // the threshold from 100 to 150 MiB: 120 of 150 is 80 percent.
  Engine->QuotaBoosts().AddBoost(Common::MakeQuotaBoostKey(RuleID, QuotaID), std::move(boost));
  Step();
  EXPECT_EQ(stream->RateValue().In(), 100000) << "120 of 150 MiB";
  EXPECT_EQ(stream->QuotaUsage(), 80u);

  // The next day the boost of yesterday no longer counts, nor does yesterday's usage.
  Engine->Rules().FlushUsage();
  At(3, 7, 9, 0);
  Count(120, 0);
  Step();
  // 120 MiB are measured against the plain 100 again; with the old boost they would still fit.
  EXPECT_EQ(stream->RateValue().In(), 20000);
  {
    TLockGuard<TCoreQuotaBoostDict> guard(Engine->QuotaBoosts());
    // An expired boost stays in its list and is merely no longer active.
    EXPECT_FALSE(Engine->QuotaBoosts().FindBoostList(Common::MakeQuotaBoostKey(RuleID, QuotaID))->Items(0)->Active());
  }
}

TEST_F(QuotaStepTest, AThresholdOfNothingStoredByHandIsExceededByTheFirstByte) {
  // Written straight to the table, which goes round the check that refuses a threshold of 0.
  Raw->Exec("UPDATE QUOTA SET THRESHOLD_IN = 0, THRESHOLD_OUT = 0");
  Engine->Quotas().Reload();
  TCoreRuleStreamItem* idle = Stream("192.168.1.20");
  // Counts exactly one byte sent. The idle stream covers 0 used of 0 allowed, which has to come
  // out as no usage rather than as exceeded.
  TCoreRuleStreamItem* busy = Count(0, 1.0 / MiB);
  Step();
  EXPECT_EQ(idle->RateValue().In(), 100000);
  EXPECT_EQ(idle->QuotaUsage(), 0u);
  EXPECT_EQ(busy->RateValue().In(), 20000);
  EXPECT_GT(busy->QuotaUsage(), 100u);
}

TEST_F(QuotaStepTest, ARuleNamingAMissingQuotaIsSkippedAndReportedOnce) {
  // A rule row naming a quota that is gone, as an older version or a hand-made edit leaves it.
  const uint32_t otherID = AddRule("S", QuotaID)->ID();
  Count(150, 0, "192.168.1.10", Engine->Rules().GetByID(otherID));
  Count(150, 0);
  // Foreign keys are switched off for this connection so that the row can name a quota that does
  // not exist.
  Raw->Exec("PRAGMA foreign_keys = OFF; UPDATE RULE SET QUOTA_ID = 99 WHERE ID = " + std::to_string(RuleID));
  // The flush comes before the reload so that the streams and their 150 MiB are in the database to
  // be read back.
  Engine->Rules().FlushUsage();
  Engine->Rules().Reload();
  const TCoreRuleStreamItem* stream = Rule().Streams().ValueAt(0);
  const int32_t rateBefore = stream->RateValue().In();
  const TCoreRuleStreamItem* otherStream = Engine->Rules().GetByID(otherID)->Streams().ValueAt(0);

  EXPECT_NO_THROW(Step());
  // The second step meets the same missing quota, which is what shows that the report is not
  // repeated.
  EXPECT_NO_THROW(Step());
  EXPECT_EQ(otherStream->RateValue().In(), 20000) << "the other rule's step ran";
  EXPECT_EQ(stream->RateValue().In(), rateBefore) << "the rule without its quota is left as it was";
  int reports = 0;
  for (const std::string& text : Engine.StoredLog())
    if (text == "Rule R names quota 99, which does not exist: it is left out until that is mended") ++reports;
  EXPECT_EQ(reports, 1);
}

TEST_F(QuotaStepTest, AChangedRateMakesTheMatchCachesOlderAnswersUnusable) {
  Count(10, 0);
  // The first step settles the rates, so the number read next is a baseline that an unchanged step
  // has to keep.
  Step();
  const uint32_t before = Engine->Rules().MatchCache().Generation();
  Step();
  EXPECT_EQ(Engine->Rules().MatchCache().Generation(), before) << "nothing changed";
  // Brings the stream to 110 of 100 MiB and so changes its rate. The test asks for a different
  // generation, not for a certain next one.
  Count(100, 0);
  Step();
  EXPECT_NE(Engine->Rules().MatchCache().Generation(), before);
}

TEST_F(QuotaStepTest, NoticesAreChosenByTheirKindAndFilledIn) {
  const uint32_t changed = AddTemplate(Common::TNotificationType::ntRateChanged, "changed",
                                       "{RULE_NAME} {STREAM_ADDR}: {OLD_RATE} -> {NEW_RATE}, {QUOTA_USED} of "
                                       "{QUOTA_TOTAL} used, {QUOTA_LEFT} left; {WEBINFO_PATH}");
  const uint32_t exceeded = AddTemplate(Common::TNotificationType::ntQuotaExceeded, "exceeded", "x");
  const uint32_t reset = AddTemplate(Common::TNotificationType::ntQuotaReset, "reset", "x");
  const uint32_t boost = AddTemplate(Common::TNotificationType::ntBoostAdded, "boost", "x");
  // All four kinds are attached to the rule, so the subjects collected below show which of them
  // the step itself picked.
  for (uint32_t id : {changed, exceeded, reset, boost}) Rule().Notifications().Add(id);

  Count(150, 0);
  Step();
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"changed", "exceeded"}));
  ASSERT_FALSE(Mails.empty());
  EXPECT_EQ(Mails[0].Recipients, "user@example.org");
  // Use may go past 100 percent, but what is left stops at 0. In the link the ampersand becomes
  // %26 and the space %20, so the password cannot break up the query.
  EXPECT_EQ(Mails[0].Body, "R 192.168.1.10: " + Rate(100000) + " -> " + Rate(20000) + ", 150% of " +
                               Quota().GetThresholdText() + " used, 0% left; ?user=R&pass=p%26ss%20word");

  Mails.clear();
  Engine->Rules().FlushUsage();
  At(3, 7, 0, 1);
  Step();
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"changed", "reset"}));

  // Without mail enabled nothing is sent, but the rate still changes and is logged.
  Mails.clear();
  {
    TLockGuard<TCoreSettings> guard(Engine->Settings());
    Engine->Settings().Email().SetEnabled(false);
  }
  Count(150, 0);
  Step();
  EXPECT_TRUE(Mails.empty());
  // Down, back up on the new day, and down again now: three changes logged, the last without a
  // mail.
  EXPECT_EQ(RateLines().size(), 3u);
}

TEST_F(QuotaStepTest, AMissingTemplateIsSkippedAndTheOthersAreSent) {
  const uint32_t changed = AddTemplate(Common::TNotificationType::ntRateChanged, "changed", "x");
  // No template has ID 77. It is attached first, so the step has to get past it to reach the valid
  // one.
  Rule().Notifications().Add(77);
  Rule().Notifications().Add(changed);
  Count(150, 0);
  EXPECT_NO_THROW(Step());
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"changed"}));
}

TEST_F(QuotaStepTest, XmlQuotaUsageRunsTheStepOfOneRule) {
  Count(150, 0, "192.168.1.10");
  Count(10, 0, "192.168.1.11");
  TCoreQuotaStreamUsageList usage;
  GetQuotaUsage(*Engine, RuleID, usage);
  ASSERT_EQ(usage.Count(), 2);
  // In the order of the rule's streams.
  for (int32_t i = 0; i < usage.Count(); ++i) {
    EXPECT_EQ(usage[i]->ID(), Rule().Streams().ValueAt(i)->ID());
    // The streams are told apart by their bytes, so the test does not depend on which comes first.
    // UsedValue() is a fraction, 1.5 for 150 of 100 MiB, unlike the percentage of QuotaUsage().
    const bool heavy = usage[i]->RecvBytes() == 150ull * MiB;
    EXPECT_EQ(usage[i]->RecvBytes(), (heavy ? 150ull : 10ull) * MiB);
    EXPECT_DOUBLE_EQ(usage[i]->UsedValue(), heavy ? 1.5 : 0.1);
    EXPECT_EQ(usage[i]->RateValue().In(), heavy ? 20000 : 100000);
  }
  // The one line belongs to the heavy stream; the light one stays at its initial rate.
  EXPECT_EQ(RateLines().size(), 1u) << "announcing, as the timer's step does";
  EXPECT_EQ(ErrorOf([&] { GetQuotaUsage(*Engine, 999, usage); }), "Object for this action was not found");
}

}  // namespace
