/*
 * Adds, deletes and reloads quota boosts through the engine's dictionary and compares two views
 * after each change: the lists in memory and the rows of the QUOTA_BOOST table, read through a
 * separate raw connection. Boosts are keyed by rule and quota and take their time from a clock
 * that the tests set by hand. That time, cut to whole seconds, is what identifies a boost within
 * its key, so most cases turn on which second a boost falls in.
 */
#include "engine/QuotaBoosts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/Context.h"
#include "support/FixedClock.h"
#include "support/RawDB.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::MakeQuotaBoostKey;
using Common::TQuotaBoostItem;
using General::EncodeDateTime;

namespace {

// One rule (RuleID) and two quotas (QuotaA, QuotaB) to hang boosts on, at a clock the test moves.
class QuotaBoostTest : public testing::Test {
protected:
  void SetUp() override {
    Raw = std::make_unique<TestSupport::RawDB>(Engine.Data().DatabaseFileName());
    // A threshold above 0 and a length of 1 hour keep both quotas within the limits a quota is
    // checked against. Their IDs are stored because the boost keys are built from them.
    for (uint32_t* id : {&QuotaA, &QuotaB}) {
      auto quota = std::make_unique<TCoreQuotaItem>();
      quota->SetName("Q");
      quota->Threshold().SetIn(1);
      quota->Threshold().SetOut(1);
      quota->SetHours(1);
      *id = Engine->Quotas().AddObject(std::move(quota))->ID();
    }
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetName("R");
    RuleID = Engine->Rules().AddObject(std::move(rule))->ID();
  }
  // Runs after the failed insert too, so a lock or database lock that an exception leaves held
  // shows up here.
  void TearDown() override {
    EXPECT_EQ(Engine->DB().LockCount(), 0);
    EXPECT_EQ(Boosts().LockDepth(), 0);
  }

  TCoreQuotaBoostDict& Boosts() { return Engine->QuotaBoosts(); }
  // Ownership passes to the dictionary and the returned pointer is borrowed. The effective time is
  // not set here: AddBoost() stamps it from the clock.
  TQuotaBoostItem* Add(uint32_t quota, int32_t mib, const std::string& comment) {
    auto boost = std::make_unique<TQuotaBoostItem>();
    boost->Threshold().SetIn(mib);
    boost->Threshold().SetOut(mib);
    boost->SetComment(comment);
    return Boosts().AddBoost(MakeQuotaBoostKey(RuleID, quota), std::move(boost));
  }
  // The comments of a key's boosts in memory, in list order.
  std::vector<std::string> Comments(uint32_t quota) {
    TLockGuard<TCoreQuotaBoostDict> guard(Boosts());
    std::vector<std::string> comments;
    if (Common::TQuotaBoostList* list = Boosts().FindBoostList(MakeQuotaBoostKey(RuleID, quota)))
      for (const auto& boost : *list) comments.push_back(boost->Comment());
    return comments;
  }
  // Newest first, then by comment, so rows of the same second have a fixed order.
  std::vector<std::string> Rows() { return Raw->Query("SELECT QUOTA_ID, COMMENT, EFFECTIVE FROM QUOTA_BOOST ORDER BY 3 DESC, 2"); }

  // Declared ahead of the engine, so the fixed time is in place when the engine starts and
  // outlasts it. The 250 ms are there to be cut off.
  TestSupport::FixedClock Clock{EncodeDateTime(2024, 3, 6, 10, 0, 0, 250)};
  TestSupport::TestEngine Engine{"pw-boosts"};
  std::unique_ptr<TestSupport::RawDB> Raw;
  uint32_t QuotaA = 0, QuotaB = 0, RuleID = 0;
};

TEST_F(QuotaBoostTest, ABoostIsStampedToTheSecondItsRowCarries) {
  TQuotaBoostItem* boost = Add(QuotaA, 5, "a");
  EXPECT_EQ(boost->Effective(), EncodeDateTime(2024, 3, 6, 10, 0, 0));
  EXPECT_EQ(Rows(), (std::vector<std::string>{std::to_string(QuotaA) + "|a|2024-03-06 10:00:00"}));
}

TEST_F(QuotaBoostTest, DeletingRemovesFromMemoryExactlyTheBoostsItRemovesFromTheTable) {
  Add(QuotaA, 5, "a");
  // 850 ms after "a". A match within one second's tolerance would delete "c" along with "a"; a
  // match on the whole second takes "a" alone.
  Clock.Value = EncodeDateTime(2024, 3, 6, 10, 0, 1, 100);
  Add(QuotaA, 7, "c");  // less than a second after a, in the next second
  Add(QuotaB, 8, "d");  // the same second as c, another quota

  // The console sends back the time it was given: whole seconds.
  TQuotaBoostItem doomed;
  doomed.SetEffective(EncodeDateTime(2024, 3, 6, 10, 0, 0));
  EXPECT_EQ(Boosts().DeleteBoost(MakeQuotaBoostKey(RuleID, QuotaA), doomed), 1);
  EXPECT_EQ(Comments(QuotaA), (std::vector<std::string>{"c"}));
  EXPECT_EQ(Comments(QuotaB), (std::vector<std::string>{"d"}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{std::to_string(QuotaA) + "|c|2024-03-06 10:00:01",
                                              std::to_string(QuotaB) + "|d|2024-03-06 10:00:01"}));
  // Reading the lists anew from the table shows that memory and rows had agreed.
  Boosts().Reload();
  EXPECT_EQ(Comments(QuotaA), (std::vector<std::string>{"c"}));
}

TEST_F(QuotaBoostTest, BoostsComeBackNewestFirstAndGoWithTheirRuleOrQuota) {
  Add(QuotaA, 1, "old");
  Clock.Value = EncodeDateTime(2024, 3, 6, 11, 0, 0);
  Add(QuotaA, 2, "new");
  Add(QuotaB, 3, "other");
  // The order is the same straight after adding and after the engine is rebuilt from its database.
  EXPECT_EQ(Comments(QuotaA), (std::vector<std::string>{"new", "old"}));
  Engine.Rebuild();
  EXPECT_EQ(Comments(QuotaA), (std::vector<std::string>{"new", "old"}));

  Boosts().DeleteBoosts(TCoreQuotaBoostDict::TDeleteKind::dkQuota, QuotaA);
  EXPECT_TRUE(Comments(QuotaA).empty());
  EXPECT_EQ(Comments(QuotaB), (std::vector<std::string>{"other"}));
  Boosts().DeleteBoosts(TCoreQuotaBoostDict::TDeleteKind::dkRule, RuleID);
  EXPECT_TRUE(Comments(QuotaB).empty());
  EXPECT_TRUE(Rows().empty());
}

TEST_F(QuotaBoostTest, AFailedInsertLeavesMemoryAsItWas) {
  Add(QuotaA, 1, "a");
  // The same rule, quota and second again: the table's unique index refuses it.
  EXPECT_ANY_THROW(Add(QuotaA, 2, "b"));
  // Had the boost entered the list before its row was written, "b" would be found here.
  EXPECT_EQ(Comments(QuotaA), (std::vector<std::string>{"a"}));
}

}  // namespace
