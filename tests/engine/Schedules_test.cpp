/*
 * Checks how validity dates and weekly schedules decide whether a rule is enabled. IsRuleValid is
 * tried alone on a table of dates; the other tests add rules to the engine, call ApplySchedules
 * with a chosen time and read the enabled flag of the live rules. The time is passed in, so no
 * test depends on the clock for it. The fixture's schedule must be added first, because rules
 * refer to it by ID.
 */
#include "engine/Schedules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/Context.h"
#include "support/ErrorOf.h"
#include "support/RawDB.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::TRuleValidityType;
using General::EncodeDate;
using General::EncodeDateTime;
using General::TDateTime;

namespace {

// The moment itself is excluded for "before" and included for "after". A monthly day that the
// month lacks falls on its last day: 31 means 30 April, 29 February 2024 and 28 February 2023. A
// day that the month has counts on that day alone, so 15 does not hold on 30 June.
TEST(RuleValidityTest, EachKindHoldsWhereItShould) {
  struct Case {
    const char* Name;
    TRuleValidityType Type;
    // Its meaning depends on Type: a point in time for before and after, a day number for monthly,
    // and unused for always.
    TDateTime Date;
    TDateTime Now;
    bool Valid;
  } cases[] = {
      {"always", TRuleValidityType::vtAlways, 0, EncodeDateTime(2024, 5, 1, 0, 0, 0), true},
      {"before, until the moment", TRuleValidityType::vtBefore, EncodeDate(2024, 5, 1),
       EncodeDateTime(2024, 4, 30, 23, 59, 59), true},
      {"before, at the moment", TRuleValidityType::vtBefore, EncodeDate(2024, 5, 1), EncodeDate(2024, 5, 1), false},
      {"after, before the moment", TRuleValidityType::vtAfter, EncodeDate(2024, 5, 1),
       EncodeDateTime(2024, 4, 30, 23, 59, 59), false},
      {"after, at the moment", TRuleValidityType::vtAfter, EncodeDate(2024, 5, 1), EncodeDate(2024, 5, 1), true},
      {"monthly 31 on the 31st", TRuleValidityType::vtMonthly, 31, EncodeDateTime(2024, 1, 31, 12, 0, 0), true},
      {"monthly 31 on 30 January", TRuleValidityType::vtMonthly, 31, EncodeDateTime(2024, 1, 30, 12, 0, 0), false},
      {"monthly 31 on 30 April", TRuleValidityType::vtMonthly, 31, EncodeDateTime(2024, 4, 30, 12, 0, 0), true},
      {"monthly 31 on the leap day", TRuleValidityType::vtMonthly, 31, EncodeDateTime(2024, 2, 29, 12, 0, 0), true},
      {"monthly 31 on 28 February of a leap year", TRuleValidityType::vtMonthly, 31,
       EncodeDateTime(2024, 2, 28, 12, 0, 0), false},
      {"monthly 31 on 28 February", TRuleValidityType::vtMonthly, 31, EncodeDateTime(2023, 2, 28, 12, 0, 0), true},
      {"monthly 30 on 28 February", TRuleValidityType::vtMonthly, 30, EncodeDateTime(2023, 2, 28, 12, 0, 0), true},
      {"monthly 15 on the 15th", TRuleValidityType::vtMonthly, 15, EncodeDateTime(2024, 6, 15, 0, 0, 0), true},
      {"monthly 15 on the 16th", TRuleValidityType::vtMonthly, 15, EncodeDateTime(2024, 6, 16, 0, 0, 0), false},
      {"monthly 15 on the month's last day", TRuleValidityType::vtMonthly, 15, EncodeDateTime(2024, 6, 30, 0, 0, 0),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Common::TCommonRuleItem rule;
    rule.SetValidityType(c.Type);
    rule.SetValidityDate(c.Date);
    EXPECT_EQ(IsRuleValid(rule, c.Now), c.Valid);
  }
}

// A schedule active on Mondays from 08:00 to 17:59 and rules that use it.
class ScheduleTest : public testing::Test {
protected:
  void SetUp() override {
    auto schedule = std::make_unique<TCoreScheduleItem>();
    schedule->SetName("office");
    // Day 1 is Monday. An hour stands for all its minutes and the bound is included, so ten hours
    // are marked and the last one runs to 17:59.
    for (int hour = 8; hour <= 17; ++hour) schedule->SetHourActive(1, hour, true);
    ScheduleID = Engine->Schedules().AddObject(std::move(schedule))->ID();
  }
  void TearDown() override { EXPECT_EQ(Engine->Rules().LockDepth(), 0); }

  // The list owns the rule and the pointer only borrows it. A test that reloads the list keeps the
  // ID and fetches the rule again.
  TCoreRuleItem* AddRule(const std::string& name, bool scheduled,
                         TRuleValidityType validity = TRuleValidityType::vtAlways, TDateTime date = 0) {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetName(name);
    rule->SetEnabled(true);
    rule->SetScheduled(scheduled);
    // Set even when the rule is not scheduled, so that the Scheduled flag alone decides whether
    // the schedule applies.
    rule->SetScheduleID(ScheduleID);
    rule->SetValidityType(validity);
    rule->SetValidityDate(date);
    return Engine->Rules().AddObject(std::move(rule));
  }
  // 2024-03-04 is a Monday.
  void Refresh(int day, int hour, int min = 0) {
    Engine->Rules().ApplySchedules(EncodeDateTime(2024, 3, day, hour, min, 0));
  }

  TestSupport::TestEngine Engine{"pw-schedules"};
  uint32_t ScheduleID = 0;
};

TEST_F(ScheduleTest, ARuleFollowsItsScheduleHourByHourThroughTheWeek) {
  // P expired in 2000 but is not scheduled, so no refresh may switch it off.
  TCoreRuleItem* scheduled = AddRule("S", true);
  TCoreRuleItem* plain = AddRule("P", false, TRuleValidityType::vtBefore, EncodeDate(2000, 1, 1));
  struct Step {
    // Days of March 2024: the 4th and 11th are Mondays, the 5th a Tuesday and the 10th a Sunday.
    // The steps build on each other, since each refresh starts from the state the last one left.
    int Day, Hour, Min;
    bool Enabled;
  } steps[] = {
      {4, 7, 59, false}, {4, 8, 0, true}, {4, 12, 30, true}, {4, 17, 59, true}, {4, 18, 0, false},
      {5, 9, 0, false},  {10, 23, 59, false}, {11, 8, 0, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.Day) + " " + std::to_string(s.Hour) + ":" + std::to_string(s.Min));
    Refresh(s.Day, s.Hour, s.Min);
    EXPECT_EQ(scheduled->Enabled(), s.Enabled);
    EXPECT_TRUE(plain->Enabled()) << "a rule without Scheduled is never switched, validity or not";
  }
}

TEST_F(ScheduleTest, ValidityWinsOverTheScheduleAndADisabledRuleComesBack) {
  // Both rules are refreshed on a Monday at 9, an active hour, so only validity can keep one off.
  // E ended on 1 March; M holds on the 4th but not a week later.
  TCoreRuleItem* expired = AddRule("E", true, TRuleValidityType::vtBefore, EncodeDate(2024, 3, 1));
  TCoreRuleItem* monthly = AddRule("M", true, TRuleValidityType::vtMonthly, 4);
  Refresh(4, 9);
  EXPECT_FALSE(expired->Enabled());
  EXPECT_TRUE(monthly->Enabled());
  Refresh(11, 9);
  EXPECT_FALSE(monthly->Enabled()) << "the 11th is not the 4th";

  // The operator switches the rule off; the next refresh in an active hour puts it back.
  Refresh(4, 9);
  monthly->SetEnabled(false);
  Refresh(4, 10);
  EXPECT_TRUE(monthly->Enabled());
}

TEST_F(ScheduleTest, ASwitchMakesTheMatchCachesOlderAnswersUnusable) {
  AddRule("S", true);
  // Settles the rule in the enabled state first. From 9 to 10 nothing changes and the generation
  // must stay, so cached answers remain usable; at 18 the rule goes off and the generation must
  // move on.
  Refresh(4, 9);
  const uint32_t before = Engine->Rules().MatchCache().Generation();
  Refresh(4, 10);
  EXPECT_EQ(Engine->Rules().MatchCache().Generation(), before) << "nothing switched";
  Refresh(4, 18);
  EXPECT_NE(Engine->Rules().MatchCache().Generation(), before);
}

TEST_F(ScheduleTest, ARuleNamingAMissingScheduleIsLeftAsItIsAndReportedOnce) {
  // Only the IDs are kept, because the Reload below reads the rules anew.
  const uint32_t orphanID = AddRule("O", true)->ID();
  const uint32_t otherID = AddRule("S", true)->ID();
  {
    TestSupport::RawDB raw(Engine.Data().DatabaseFileName());
    // Written by SQL to get past the list, which checks references when a rule is added or edited.
    raw.Exec("UPDATE RULE SET SCHEDULE_ID = 42 WHERE ID = " + std::to_string(orphanID));
  }
  Engine->Rules().Reload();
  const TCoreRuleItem* orphan = Engine->Rules().GetByID(orphanID);
  const TCoreRuleItem* other = Engine->Rules().GetByID(otherID);
  const bool before = orphan->Enabled();
  // Both hours lie outside the schedule, so S must go off while O keeps its state. Two refreshes
  // are needed to show that the second adds no further report.
  EXPECT_NO_THROW(Refresh(4, 3));
  EXPECT_NO_THROW(Refresh(4, 4));
  EXPECT_EQ(orphan->Enabled(), before);
  EXPECT_FALSE(other->Enabled()) << "the other rules are refreshed";
  int reports = 0;
  for (const std::string& text : Engine.StoredLog())
    if (text == "Rule O names schedule 42, which does not exist: it is left out until that is mended") ++reports;
  EXPECT_EQ(reports, 1);
}

TEST_F(ScheduleTest, TheGridSurvivesTheTable) {
  // Reloading makes the grid come from the table and not from the object that SetUp added. The
  // lock is then held for as long as the schedule pointer is used.
  Engine->Schedules().Reload();
  TLockGuard<TCoreScheduleList> guard(Engine->Schedules());
  const TCoreScheduleItem* schedule = Engine->Schedules().GetByID(ScheduleID);
  // One character per hour, starting at midnight: eight zeros for 0 to 7, ten ones for 8 to 17 and
  // six zeros for 18 to 23. Day 7 was never set and stays all zeros.
  EXPECT_EQ(schedule->GetDay(1), "000000001111111111000000");
  EXPECT_EQ(schedule->GetDay(7), "000000000000000000000000");
}

}  // namespace
