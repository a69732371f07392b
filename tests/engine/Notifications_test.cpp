/*
 * Checks how the text of a notice is filled in and mailed, on a test engine with its own database
 * file. The body tests pass a template through ExpandNoticeBody and compare the resulting text;
 * where a query might have changed something, they read the tables back through a RawDB opened on
 * the same file. The boost tests store templates and a rule that links to them, send a boost and
 * look at the mails a sink has collected. The last test covers the list that stores the templates.
 */
#include "engine/Notifications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/Context.h"
#include "support/ErrorOf.h"
#include "support/FixedClock.h"
#include "support/RawDB.h"
#include "support/NoticeTemplates.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::TNotificationType;
using TestSupport::ErrorOf;

namespace {

using TValues = std::array<std::string, NoticeFieldCount>;

// Values of a notice whose rule name is Name.
TValues ValuesFor(const std::string& name) {
  // Fields not assigned below stay empty strings.
  TValues values;
  values[static_cast<size_t>(TNoticeField::nfOldRate)] = "old";
  values[static_cast<size_t>(TNoticeField::nfNewRate)] = "new";
  values[static_cast<size_t>(TNoticeField::nfRuleName)] = name;
  values[static_cast<size_t>(TNoticeField::nfStreamAddr)] = "---";
  return values;
}

// A database with two rules, A and B, and the notices' bodies filled in on it.
class NoticeBodyTest : public testing::Test {
protected:
  // The order matters: A gets ID 1 and B gets ID 2, which the expected query results rely on.
  void SetUp() override {
    for (const char* name : {"A", "B"}) {
      auto rule = std::make_unique<TCoreRuleItem>();
      rule->SetName(name);
      Engine->Rules().AddObject(std::move(rule));
    }
  }
  // Catches a database lock that an expansion took and did not give back, on the refusal paths
  // too.
  void TearDown() override { EXPECT_EQ(Engine->DB().LockCount(), 0); }

  std::string Expand(const std::string& body, const std::string& name = "A") {
    return ExpandNoticeBody(Engine->DB(), body, ValuesFor(name));
  }
  std::vector<std::string> RuleNames() {
    TestSupport::RawDB raw(Engine.Data().DatabaseFileName());
    return raw.Query("SELECT NAME FROM RULE ORDER BY ID");
  }

  // Engine-> reaches the engine under test, Engine. the test harness around it.
  TestSupport::TestEngine Engine{"pw-notices"};
};

TEST_F(NoticeBodyTest, PlaceholdersAreFilledInOnceAndCaseSensitively) {
  // {rule_name} differs in case and {UNKNOWN} names no field, so both stay as written.
  EXPECT_EQ(Expand("{RULE_NAME}: {OLD_RATE} to {NEW_RATE}, {rule_name} {UNKNOWN} {STREAM_ADDR}"),
            "A: old to new, {rule_name} {UNKNOWN} ---");
  // A value holding a placeholder's text stays as it is.
  EXPECT_EQ(Expand("{RULE_NAME}", "{STREAM_ADDR}"), "{STREAM_ADDR}");
}

TEST_F(NoticeBodyTest, AQueryIsReplacedByItsRows) {
  // Each column gives a line of its name, a space and the value, and an empty line closes each
  // row. The text after the closing backquote follows directly, hence "end" right after B's empty
  // line.
  EXPECT_EQ(Expand("Rules:\r\n`SELECT NAME FROM RULE ORDER BY ID`end"),
            "Rules:\r\nNAME A\r\n\r\nNAME B\r\n\r\nend");
  EXPECT_EQ(Expand("`SELECT ID, NAME FROM RULE WHERE NAME = 'B'`"), "ID 2\r\nNAME B\r\n\r\n");
  // A last backquote without a partner opens nothing.
  EXPECT_EQ(Expand("a ` {RULE_NAME}"), "a ` A");
}

TEST_F(NoticeBodyTest, APlaceholderInsideAQueryIsABoundValue) {
  // The value is the same with or without quotes around the placeholder: the quotes do not become
  // part of it.
  EXPECT_EQ(Expand("`SELECT NAME FROM RULE WHERE NAME = '{RULE_NAME}'`", "B"), "NAME B\r\n\r\n");
  EXPECT_EQ(Expand("`SELECT NAME FROM RULE WHERE NAME = {RULE_NAME}`", "B"), "NAME B\r\n\r\n");
  // Inside a longer literal the surrounding text is joined to the value: x, B and y give xBy.
  EXPECT_EQ(Expand("`SELECT 'x{RULE_NAME}y' AS V`", "B"), "V xBy\r\n\r\n");
  // Quotes in the value cannot end the text they stand in, nor add a statement.
  const std::string hostile = "B' OR '1'='1";
  // The whole value is compared with NAME. No rule is called that, and a query without rows leaves
  // nothing in its place.
  EXPECT_EQ(Expand("`SELECT NAME FROM RULE WHERE NAME = '{RULE_NAME}'`", hostile), "");
  EXPECT_EQ(Expand("`SELECT '{RULE_NAME}' AS V`", "x'); DELETE FROM RULE; --"), "V x'); DELETE FROM RULE; --\r\n\r\n");
  EXPECT_EQ(RuleNames(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(NoticeBodyTest, AQueryThatWouldChangeAnythingIsRefusedAndSaysWhy) {
  TestSupport::RawDB raw(Engine.Data().DatabaseFileName());
  // A path where no file may exist at the end, which shows that ATTACH created none.
  const std::string attached = Engine.Data().DatabaseFileName() + "-other";
  struct Case {
    const char* Name;
    std::string Query;
  } cases[] = {
      {"delete", "DELETE FROM RULE"},
      {"update", "UPDATE RULE SET NAME = 'x'"},
      {"insert", "INSERT INTO RULE_NOTIFICATION VALUES (1, 1)"},
      {"drop", "DROP TABLE RULE"},
      {"create", "CREATE TABLE X (A)"},
      {"attach", "ATTACH DATABASE '" + attached + "' AS other"},
      {"detach", "DETACH DATABASE main"},
      {"pragma write", "PRAGMA user_version = 77"},
      {"pragma setting", "PRAGMA foreign_keys = OFF"},
      {"pragma read", "PRAGMA user_version"},
      {"transaction", "BEGIN"},
      {"vacuum", "VACUUM"},
      {"a second statement", "SELECT 1; DELETE FROM RULE"},
      {"a write inside a common table expression",
       "WITH X AS (SELECT 1) DELETE FROM RULE WHERE ID IN (SELECT * FROM X)"},
      {"not SQL", "SELEKT everything"},
  };
  // The lock lasts only for this call, so it is not held while the cases expand their queries.
  const auto version = [&] {
    General::TSQLiteDBLock lock(Engine->DB());
    return Engine->DB().Version();
  };
  const int32_t versionBefore = version();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Text on both sides shows that a refusal replaces the query alone and the rest of the body
    // survives.
    const std::string result = Expand("before `" + c.Query + "` after");
    EXPECT_EQ(result.rfind("before ", 0), 0u);
    EXPECT_NE(result.find(" after"), std::string::npos);
    EXPECT_EQ(result.find("NAME A"), std::string::npos);
    EXPECT_GT(result.size(), std::string("before  after").size()) << "a reason in the query's place";
  }
  EXPECT_EQ(RuleNames(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(version(), versionBefore);
  EXPECT_FALSE(std::filesystem::exists(attached));
  EXPECT_EQ(raw.Query("SELECT COUNT(*) FROM sqlite_master WHERE NAME = 'X'"), (std::vector<std::string>{"0"}));
  // The engine's own statements still run after a refusal.
  EXPECT_NO_THROW(Engine->Rules().Reload());
}

TEST_F(NoticeBodyTest, AQueryGivesAtMostItsRowsAndItsWork) {
  // The recursion has no end of its own, so only the row limit can finish this query.
  const std::string rows = Expand("`WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N) SELECT I FROM N`");
  // Each row has two line ends, its value's and the empty line's, and the closing remark adds one:
  // a limit of 10 would give 21.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2 * NoticeQueryMaxRows + 1);
  EXPECT_NE(rows.find("(further rows left out)"), std::string::npos);
  // A query that would run without end is stopped.
  const std::string endless =
      Expand("`WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N) SELECT COUNT(*) FROM N`");
  // COUNT(*) never reaches its first row here, so the row limit cannot help and the work limit
  // must act. A finished query would have printed the column name.
  EXPECT_EQ(endless.find("COUNT"), std::string::npos);
  EXPECT_FALSE(endless.empty());
  EXPECT_NO_THROW(Engine->Rules().Reload());
}

// ---- the quota-boost notice ----

struct Mail {
  // Filled by position from the sink's arguments, so the order of these fields matters.
  std::string Recipients, Subject, Body;
};

class BoostNoticeTest : public testing::Test {
protected:
  void SetUp() override {
    {
      TLockGuard<TCoreSettings> guard(Engine->Settings());
      Engine->Settings().Email().SetEnabled(true);
    }
    Engine->SetMailSink([this](const std::string& r, const std::string& s, const std::string& b) {
      Mails.push_back({r, s, b});
    });
  }
  // The sink writes to Mails, which is destroyed before Engine because it is declared after it.
  void TearDown() override { Engine->SetMailSink(nullptr); }

  uint32_t AddTemplate(TNotificationType type, const std::string& subject, const std::string& body) {
    return TestSupport::AddNoticeTemplate(*Engine, type, subject, body);
  }
  uint32_t AddRule(const std::vector<uint32_t>& notifications) {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetName("R");
    rule->SetUserEmail("user@example.org");
    for (uint32_t id : notifications) rule->Notifications().Add(id);
    return Engine->Rules().AddObject(std::move(rule))->ID();
  }
  void Send(uint32_t ruleID, int32_t in, int32_t out) {
    Common::TQuotaBoostItem boost;
    boost.Threshold().SetIn(in);
    boost.Threshold().SetOut(out);
    SendQuotaBoostNotice(*Engine, Common::MakeQuotaBoostKey(ruleID, 1), boost);
  }

  TestSupport::TestEngine Engine{"pw-boost-notice"};
  std::vector<Mail> Mails;
};

TEST_F(BoostNoticeTest, EveryBoostTemplateOfTheRuleIsMailedWithTheBoostFilledIn) {
  const uint32_t first = AddTemplate(TNotificationType::ntBoostAdded, "one", "{QUOTA_BOOST} and {QUOTA_BOOST}, {quota_boost}");
  // Stands between the two boost templates to show that another type is passed over without ending
  // the walk.
  const uint32_t changed = AddTemplate(TNotificationType::ntRateChanged, "changed", "x");
  const uint32_t second = AddTemplate(TNotificationType::ntBoostAdded, "two", "`SELECT 1` {RULE_NAME}");
  const uint32_t rule = AddRule({first, changed, second});
  Send(rule, 100, 50);
  ASSERT_EQ(Mails.size(), 2u);
  Common::TVolumeThreshold threshold;
  threshold.SetIn(100);
  threshold.SetOut(50);
  // The expected text comes from the engine's own formatter. Different sizes for in and out, 100
  // and 50, are joined by " : ".
  const std::string both = Engine->Settings().FormatThreshold(threshold);
  EXPECT_NE(both.find(" : "), std::string::npos);
  EXPECT_EQ(Mails[0].Recipients, "user@example.org");
  EXPECT_EQ(Mails[0].Subject, "one");
  EXPECT_EQ(Mails[0].Body, both + " and " + both + ", {quota_boost}");
  EXPECT_EQ(Mails[1].Body, "`SELECT 1` {RULE_NAME}") << "no other placeholder and no query";

  Mails.clear();
  Send(rule, 100, 100);
  ASSERT_EQ(Mails.size(), 2u);
  EXPECT_EQ(Mails[0].Body.find(" : "), std::string::npos) << "one size for both directions";
}

TEST_F(BoostNoticeTest, NoRuleRaisesAndNoMailGoesWhenMailIsOff) {
  const uint32_t rule = AddRule({AddTemplate(TNotificationType::ntBoostAdded, "one", "x")});
  {
    // A link to a template that is gone, as a row written by hand leaves it.
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    // Added straight to the rule in memory, under the list's lock, after the rule was stored.
    Engine->Rules().GetByID(rule)->Notifications().Add(99);
  }
  // Only one rule exists, so the next ID belongs to none.
  EXPECT_EQ(ErrorOf([&] { Send(rule + 1, 1, 1); }), "Object for this action was not found");
  Send(rule, 1, 1);
  EXPECT_EQ(Mails.size(), 1u) << "the missing template is skipped";
  {
    TLockGuard<TCoreSettings> guard(Engine->Settings());
    Engine->Settings().Email().SetEnabled(false);
  }
  Send(rule, 1, 1);
  EXPECT_EQ(Mails.size(), 1u);

  // The missing template is reported once, not at every boost.
  {
    TLockGuard<TCoreSettings> guard(Engine->Settings());
    Engine->Settings().Email().SetEnabled(true);
  }
  // The second send with mail on that meets the missing template: one more mail goes out, but the
  // log must still hold a single entry.
  Send(rule, 1, 1);
  EXPECT_EQ(Mails.size(), 2u);
  const std::vector<std::string> log = Engine.StoredLog();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "Rule R names notification 99, which does not exist: it is left out until that is mended"),
            1);
}

TEST(NotificationListTest, AnEmptySubjectOrBodyIsRefusedAndTheTypeSurvivesTheTable) {
  TestSupport::TestEngine engine{"pw-notification-list"};
  auto item = std::make_unique<TCoreNotificationItem>();
  item->SetName("n");
  item->SetSubject("s");
  EXPECT_EQ(ErrorOf([&] { engine->Notifications().AddObject(std::move(item)); }), "A notification needs a body text");
  // The refused item was moved from, so a new one is needed.
  item = std::make_unique<TCoreNotificationItem>();
  item->SetName("n");
  item->SetSubject("s");
  item->SetBodyText("b");
  item->SetNotificationType(TNotificationType::ntQuotaReset);
  const uint32_t id = engine->Notifications().AddObject(std::move(item))->ID();
  // Reads the list back from the database, so the checks see stored values. The item is then
  // looked up by ID, not through the pointer AddObject returned.
  engine->Notifications().Reload();
  EXPECT_EQ(engine->Notifications().GetByID(id)->NotificationType(), TNotificationType::ntQuotaReset);
  EXPECT_EQ(engine->Notifications().GetByID(id)->BodyText(), "b");
}

}  // namespace
