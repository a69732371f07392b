// The quota, quota boost, schedule and notification template commands: what they change in memory
// and in the tables, and what they make the quota step and the schedule refresh do at once; and the
// boost notice through the running daemon to a real mail server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Notification.h"
#include "common/Quota.h"
#include "common/Remoting.h"
#include "common/Settings.h"
#include "common/Streaming.h"
#include "common/Types.h"
#include "engine/Notifications.h"
#include "engine/QuotaBoosts.h"
#include "engine/Quotas.h"
#include "engine/Schedules.h"
#include "service/CommandServer.h"
#include "service/ObjectCommands.h"
#include "support/CommandRunner.h"
#include "support/DailyQuota.h"
#include "support/HostFrame.h"
#include "support/HttpClient.h"
#include "support/LocalSmtpd.h"
#include "support/RawDB.h"
#include "support/NoticeTemplates.h"
#include "support/RunningEngine.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::TQuotaBoostKey;
using Common::TRuleRateType;
using Common::TXMLCommand;
using TestSupport::CommandReply;
using TestSupport::Rows;

namespace {

// Thresholds and boosts are given in MiB while streams count bytes; this converts between them.
constexpr uint32_t MiB = 1048576;

using TPayload = std::function<void(Common::TCMDWriter&)>;

// Nests the record's own XML in an "item" element, the same nesting SetMail enters when it reads
// the settings back.
template <class R>
void WriteItem(Common::TCMDWriter& w, R& record) {
  Common::TNodeGuard guard(w);
  w.EnterElement("item");
  record.SaveToXML(w);
}
// Captures the record by reference and writes it only when the command is built. The record has to
// outlive the payload, and a payload used again sends the record as it is by then.
template <class R>
TPayload Item(R& record) {
  return [&record](Common::TCMDWriter& w) { WriteItem(w, record); };
}
TPayload Id(int64_t id) {
  return [id](Common::TCMDWriter& w) { w.WriteInt64("id", id); };
}
// The rule comes first: rule 3 on quota 7 gives "3,7". The order matters, as both are plain
// numbers and a swapped key would still parse.
std::string KeyText(uint32_t ruleID, uint32_t quotaID) {
  return std::to_string(ruleID) + "," + std::to_string(quotaID);
}
// A boost key as the console sends it, with the boost when one is given.
TPayload Key(const std::string& text, Common::TQuotaBoostItem* boost = nullptr) {
  // The text is copied but the boost is only pointed to, so the caller keeps it alive until the
  // command has run. Without a boost no item is written, which is what reading needs and what the
  // test of a missing item relies on.
  return [text, boost](Common::TCMDWriter& w) {
    w.WriteString("id", text);
    if (boost != nullptr) WriteItem(w, *boost);
  };
}

// Gives both directions the same threshold and sets no time: the engine stamps that when the boost
// is added.
std::unique_ptr<Common::TQuotaBoostItem> Boost(int32_t mib, const std::string& comment) {
  auto boost = std::make_unique<Common::TQuotaBoostItem>();
  boost->Threshold().SetIn(mib);
  boost->Threshold().SetOut(mib);
  boost->SetComment(comment);
  return boost;
}

// An engine with the daily quota Q (100,000 B/s, 20,000 B/s after 100 MiB) and mail collected.
class QuotaCommandsTest : public testing::Test {
protected:
  // Mail has to be enabled before any notice can reach the sink. The settings lock has a scope of
  // its own, so it is released before the sink is set and the quota added.
  QuotaCommandsTest() {
    AddObjectCommands(Table);
    {
      TCoreSettingsLock lock(Engine->Settings());
      Engine->Settings().Email().SetEnabled(true);
    }
    Engine->SetMailSink([this](const std::string&, const std::string& subject, const std::string& body) {
      Mails.push_back(subject + ": " + body);
    });
    // The quota belongs to the engine from here on. The tests keep only the ID it was given and
    // find the quota through that.
    QuotaID = Engine->Quotas().AddObject(TestSupport::DailyQuota())->ID();
  }
  // The sink captures the fixture and writes to Mails, which is destroyed before the engine is. It
  // is taken out here, while both still exist.
  ~QuotaCommandsTest() override { Engine->SetMailSink(nullptr); }
  // Runs after each test, so a command that returns early, on a refusal or a database error, and
  // leaves a list or the database locked fails the test that ran it.
  void TearDown() override {
    EXPECT_EQ(Engine->Rules().LockDepth(), 0);
    EXPECT_EQ(Engine->Quotas().LockDepth(), 0);
    EXPECT_EQ(Engine->QuotaBoosts().LockDepth(), 0);
    EXPECT_EQ(Engine->Schedules().LockDepth(), 0);
    EXPECT_EQ(Engine->Notifications().LockDepth(), 0);
    EXPECT_EQ(Engine->DB().LockCount(), 0);
  }

  // Returns the reply whatever its status, so it serves the tests of refused commands; Ok is for
  // those that have to succeed.
  CommandReply Run(TXMLCommand command, const TPayload& payload = {}) {
    TCommandEnv env{Engine.Engine(), {}};
    return TestSupport::RunCommand(Table, env, command, payload);
  }
  // Records a failure but still returns the reply, so a test goes on after it. The command's name
  // and message in the output tell which call it was.
  CommandReply Ok(TXMLCommand command, const TPayload& payload = {}) {
    CommandReply reply = Run(command, payload);
    EXPECT_TRUE(reply.Status) << Common::XMLCommandName(command) << ": " << reply.Message;
    return reply;
  }

  // A rule running at 5,000 B/s of its own, or on the quota when one is given.
  static std::unique_ptr<TCoreRuleItem> MakeRule(const std::string& name, uint32_t quotaID = 0) {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetName(name);
    rule->SetEnabled(true);
    rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    // Set on quota rules as well. It differs from both rates of Q, 100,000 and 20,000, so the rate
    // of a stream tells which of the three is in force.
    rule->RateValue().SetIn(5000);
    rule->RateValue().SetOut(5000);
    if (quotaID != 0) {
      rule->SetRateType(TRuleRateType::rtQuota);
      rule->SetQuotaID(quotaID);
    }
    return rule;
  }
  uint32_t AddRule(const std::string& name, uint32_t quotaID = 0) {
    return Engine->Rules().AddObject(MakeRule(name, quotaID))->ID();
  }
  TCoreRuleItem& RuleByID(uint32_t id) { return *Engine->Rules().GetByID(id); }
  // The same limits as Q under another name, for tests that need a second quota as a control.
  uint32_t AddQuota(const std::string& name) {
    auto quota = TestSupport::DailyQuota();
    quota->SetName(name);
    return Engine->Quotas().AddObject(std::move(quota))->ID();
  }
  // Puts the boost straight into the engine's lists without a command. It sets up a starting
  // state; tests of the command itself send XmlAddQuotaBoost.
  void AddBoost(uint32_t ruleID, uint32_t quotaID, int32_t mib, const std::string& comment) {
    Engine->QuotaBoosts().AddBoost(Common::MakeQuotaBoostKey(ruleID, quotaID), Boost(mib, comment));
  }
  uint32_t AddTemplate(Common::TNotificationType type, const std::string& subject, const std::string& body) {
    return TestSupport::AddNoticeTemplate(*Engine, type, subject, body);
  }

  // A stream of the rule with bytes counted (not flushed), after a silent step as at start.
  TCoreRuleStreamItem* Counted(uint32_t ruleID, double recvMiB) {
    // The count below does not change the rate by itself. A test that wants the rate for the new
    // amount has to run another quota step, as the callers do before they check 20,000.
    Engine->Rules().ApplyQuotas(false);
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    TCoreRuleStreamItem* stream =
        RuleByID(ruleID).GetStream(Engine.Thread(), TestSupport::HostFrame(Platform::DirectionReceived, "192.168.1.10"));
    // 150 becomes 157,286,400 bytes. The amount is cast to 32 bits, so recvMiB has to stay below
    // 4096.
    stream->CountRecv(static_cast<uint32_t>(recvMiB * MiB));
    return stream;
  }
  int32_t RateIn(TCoreRuleStreamItem* stream) {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    return stream->RateInForce().In();
  }

  // The comments of a key's boosts, newest first, as the console reads them; and as memory has them.
  std::vector<std::string> BoostsSeen(const std::string& key) {
    // Goes through the read command and its XML, where BoostsInMemory looks at the engine's lists
    // and StoredBoosts at the table. A change that reaches only one of the three shows up as a
    // difference between them.
    CommandReply reply = Ok(TXMLCommand::XmlGetQuotaBoosts, Key(key));
    Common::TQuotaBoostList list;
    list.LoadFromXML(reply.Reader(), "items");
    std::vector<std::string> comments;
    for (const auto& boost : list) comments.push_back(boost->Comment());
    return comments;
  }
  // Adds up the boosts of all keys. Count() of the dictionary itself gives the number of keys with
  // a list, which is something else: two boosts under one key count as 1 there and as 2 here.
  int32_t BoostsInMemory() {
    TLockGuard<TCoreQuotaBoostDict> guard(Engine->QuotaBoosts());
    int32_t count = 0;
    for (int32_t i = 0; i < Engine->QuotaBoosts().Count(); ++i) count += Engine->QuotaBoosts().ValueAt(i)->Count();
    return count;
  }
  // One text per row, such as "3/7/a" for rule 3, quota 7 and comment a. The order is that of
  // text, so "10/..." comes before "2/...".
  Rows StoredBoosts() { return Raw().Query("SELECT RULE_ID || '/' || QUOTA_ID || '/' || COMMENT FROM QUOTA_BOOST ORDER BY 1"); }

  // Opened at first use and kept for the rest of the test. It reads the engine's database file on
  // its own, so it shows what was really stored and not what the engine remembers.
  TestSupport::RawDB& Raw() {
    if (!FRaw) FRaw = std::make_unique<TestSupport::RawDB>(Engine.Data().DatabaseFileName());
    return *FRaw;
  }

  // With the timer off, quota steps come from the test's own calls and from the commands, so a
  // changed rate can be put down to one of them.
  TestSupport::TestEngine Engine{"pw-quotacmds", {.Timer = false}};
  TCommandTable Table;
  std::vector<std::string> Mails;
  uint32_t QuotaID = 0;

private:
  std::unique_ptr<TestSupport::RawDB> FRaw;
};

// ---- quotas ----

TEST_F(QuotaCommandsTest, DeletingAQuotaPutsEveryRuleOnItBackOnItsOwnRateAndDropsItsBoostsOnly) {
  const uint32_t other = AddQuota("other");
  const uint32_t a = AddRule("A", QuotaID);
  const uint32_t b = AddRule("B", QuotaID);
  const uint32_t c = AddRule("C", other);
  // 150 MiB is past the threshold of 100, so the next quota step has to slow the stream to 20,000
  // B/s. The delete below then has a visible effect to undo.
  TCoreRuleStreamItem* stream = Counted(a, 150);
  Engine->Rules().ApplyQuotas(false);
  ASSERT_EQ(RateIn(stream), 20000);
  AddBoost(a, QuotaID, 10, "a");
  AddBoost(b, QuotaID, 10, "b");
  AddBoost(c, other, 10, "c");

  Ok(TXMLCommand::XmlDelQuota, Id(QuotaID));
  for (uint32_t id : {a, b}) {
    EXPECT_EQ(RuleByID(id).RateType(), TRuleRateType::rtValue);
    // The columns come back joined by a bar. IFNULL turns a cleared quota ID into 0, so the check
    // holds whether the column is null or 0.
    EXPECT_EQ(Raw().One("SELECT RATE_TYPE, IFNULL(QUOTA_ID, 0) FROM RULE WHERE ID = " + std::to_string(id)),
              std::to_string(static_cast<int>(TRuleRateType::rtValue)) + "|0");
  }
  // The stream runs at its rule's own rate, the one its row now holds (the last the quota gave it).
  EXPECT_EQ(std::to_string(RateIn(stream)), Raw().One("SELECT RATE_IN FROM RULE WHERE ID = " + std::to_string(a)));
  // With the line above, this ties three values together: the stream's rate, the row's and the
  // rule's in memory. If one were left behind, the rate would change at the next restart.
  EXPECT_EQ(RateIn(stream), RuleByID(a).RateValue().In());
  EXPECT_FALSE(stream->RateProfile().Quota);
  EXPECT_EQ(RuleByID(c).RateType(), TRuleRateType::rtQuota);
  // C is on the other quota, so its boost is the one row that may remain; a delete that went by
  // anything but the quota would take it too.
  EXPECT_EQ(StoredBoosts(), Rows({std::to_string(c) + "/" + std::to_string(other) + "/c"}));
  EXPECT_EQ(BoostsInMemory(), 1);
  EXPECT_TRUE(BoostsSeen(KeyText(a, QuotaID)).empty());
  EXPECT_EQ(BoostsSeen(KeyText(c, other)), std::vector<std::string>{"c"});
  EXPECT_EQ(Raw().One("SELECT COUNT(*) FROM QUOTA"), "1");
  EXPECT_EQ(Engine->Quotas().Count(), 1);
}

// A quota edit, a boost added and the boost deleted each change the stream's rate in the same call.
TEST_F(QuotaCommandsTest, QuotaAndBoostChangesReachTheStreamRatesAtOnce) {
  const uint32_t rule = AddRule("R", QuotaID);
  // The body is a plus sign and the placeholder, so the mail can be compared whole with the
  // engine's own format of the threshold.
  const uint32_t notice = AddTemplate(Common::TNotificationType::ntBoostAdded, "boost", "+{QUOTA_BOOST}");
  RuleByID(rule).Notifications().Add(notice);
  // The list was changed in memory only; this writes the rule's row so that the table agrees with
  // it.
  Engine->Rules().UpdateRows({&RuleByID(rule)});
  TCoreRuleStreamItem* stream = Counted(rule, 150);
  Engine->Rules().ApplyQuotas(false);
  ASSERT_EQ(RateIn(stream), 20000);

  // A fresh quota with the ID of the stored one: the edit command finds the quota to change by the
  // ID in the item.
  auto edited = TestSupport::DailyQuota();
  edited->SetID(QuotaID);
  edited->Threshold().SetIn(200);
  edited->Threshold().SetOut(200);
  Ok(TXMLCommand::XmlEditQuota, Item(*edited));
  EXPECT_EQ(RateIn(stream), 100000) << "150 MiB of 200";
  EXPECT_EQ(Raw().One("SELECT THRESHOLD_IN FROM QUOTA WHERE ID = " + std::to_string(QuotaID)), "200");

  // Back to 100, below the 150 MiB counted, so the stream is slow again and the boost that follows
  // has something to lift.
  edited->Threshold().SetIn(100);
  edited->Threshold().SetOut(100);
  Ok(TXMLCommand::XmlEditQuota, Item(*edited));
  ASSERT_EQ(RateIn(stream), 20000);

  auto boost = Boost(100, "more");
  Ok(TXMLCommand::XmlAddQuotaBoost, Key(KeyText(rule, QuotaID), boost.get()));
  EXPECT_EQ(RateIn(stream), 100000) << "150 MiB of 100 + 100";
  // Exactly one, so the two quota edits before have mailed nothing. It is an ASSERT because the
  // next line reads the first element.
  ASSERT_EQ(Mails.size(), 1u);
  EXPECT_EQ(Mails[0], "boost: +" + Engine->Settings().FormatThreshold(boost->Threshold()));

  // The console deletes the boost it read back, which carries the stamped time.
  CommandReply reply = Ok(TXMLCommand::XmlGetQuotaBoosts, Key(KeyText(rule, QuotaID)));
  Common::TQuotaBoostList seen;
  seen.LoadFromXML(reply.Reader(), "items");
  ASSERT_EQ(seen.Count(), 1);
  Ok(TXMLCommand::XmlDelQuotaBoost, Key(KeyText(rule, QuotaID), seen[0]));
  // Without the boost the limit is 100 MiB again, and the 150 counted are over it. The rate falls
  // in the call that deletes the boost, with no quota step run by the test.
  EXPECT_EQ(RateIn(stream), 20000);
  EXPECT_EQ(BoostsInMemory(), 0);
  EXPECT_TRUE(StoredBoosts().empty());
}

TEST_F(QuotaCommandsTest, BoostsAreReadAddedAndDeletedByTheirKey) {
  const uint32_t a = AddRule("A", QuotaID);
  const uint32_t b = AddRule("B", QuotaID);

  EXPECT_TRUE(BoostsSeen(KeyText(a, QuotaID)).empty()) << "a key that never had a boost";
  EXPECT_EQ(Engine->QuotaBoosts().Count(), 0) << "reading a key leaves no list behind";

  const uint32_t other = AddQuota("other");
  // The same rule on a second quota. If boosts were looked up by the rule alone, this one would
  // appear among those of Q.
  AddBoost(a, other, 10, "other quota");
  auto boost = Boost(10, "A");
  Ok(TXMLCommand::XmlAddQuotaBoost, Key(KeyText(a, QuotaID), boost.get()));
  // The object can be used again because the first command took its XML and not the object: the
  // boost stored for A keeps its comment.
  boost->SetComment("B");
  Ok(TXMLCommand::XmlAddQuotaBoost, Key(KeyText(b, QuotaID), boost.get()));
  EXPECT_EQ(BoostsSeen(KeyText(a, QuotaID)), std::vector<std::string>{"A"});
  EXPECT_EQ(BoostsSeen(KeyText(b, QuotaID)), std::vector<std::string>{"B"});
  EXPECT_EQ(BoostsSeen(KeyText(a, other)), std::vector<std::string>{"other quota"});
  EXPECT_EQ(StoredBoosts().size(), 3u);

  struct Case {
    const char* What;
    TXMLCommand Command;
    std::string Key;
  };
  const Case refused[] = {
      {"read, one number", TXMLCommand::XmlGetQuotaBoosts, std::to_string(a)},
      {"read, not numbers", TXMLCommand::XmlGetQuotaBoosts, "a,b"},
      {"add, empty key", TXMLCommand::XmlAddQuotaBoost, ""},
      {"delete, not numbers", TXMLCommand::XmlDelQuotaBoost, "x,1"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.What);
    // The boost goes along in every case, reading included, so a refusal is due to the key and not
    // to a missing item.
    auto boost = Boost(10, "refused");
    CommandReply reply = Run(c.Command, Key(c.Key, boost.get()));
    EXPECT_FALSE(reply.Status);
    EXPECT_FALSE(reply.Message.empty());
  }
  // The reverse case: a good key with no item behind it is refused as well.
  auto noItem = Run(TXMLCommand::XmlAddQuotaBoost, Key(KeyText(a, QuotaID)));
  EXPECT_FALSE(noItem.Status);
  // The three boosts added above are still there, in the table and in memory, and none of the
  // refused calls has added a fourth.
  EXPECT_EQ(StoredBoosts().size(), 3u);
  EXPECT_EQ(BoostsInMemory(), 3);
}

TEST_F(QuotaCommandsTest, DeletingARuleDropsItsBoostsEvenWhenTheRuleStays) {
  const uint32_t a = AddRule("A", QuotaID);
  const uint32_t b = AddRule("B", QuotaID);
  AddBoost(a, QuotaID, 10, "a");
  AddBoost(b, QuotaID, 10, "b");
  // Makes the database itself refuse to delete a rule. The text "kept" travels from the trigger
  // into the reply, which shows that the command failed for this reason and no other.
  Raw().Exec("CREATE TRIGGER KEEP_RULES BEFORE DELETE ON RULE BEGIN SELECT RAISE(ABORT, 'kept'); END");

  CommandReply reply = Run(TXMLCommand::XmlDelRule, Id(a));
  EXPECT_FALSE(reply.Status);
  EXPECT_NE(reply.Message.find("kept"), std::string::npos) << reply.Message;
  EXPECT_EQ(Engine->Rules().Count(), 2);
  // The rule is still there but its boosts are not: they are dropped even though the rule's own
  // row could not be deleted. B's boost has to survive this.
  EXPECT_TRUE(BoostsSeen(KeyText(a, QuotaID)).empty());
  EXPECT_EQ(StoredBoosts(), Rows({std::to_string(b) + "/" + std::to_string(QuotaID) + "/b"}));

  Raw().Exec("DROP TRIGGER KEEP_RULES");
  Ok(TXMLCommand::XmlDelRule, Id(b));
  EXPECT_EQ(BoostsInMemory(), 0);
  EXPECT_TRUE(StoredBoosts().empty());
}

TEST_F(QuotaCommandsTest, DeletingEveryRuleLeavesNoBoostInMemoryOrTable) {
  const uint32_t a = AddRule("A", QuotaID);
  AddBoost(a, QuotaID, 10, "a");
  AddBoost(AddRule("B", QuotaID), QuotaID, 10, "b");

  Ok(TXMLCommand::XmlDelAllRules);
  EXPECT_EQ(BoostsInMemory(), 0);
  EXPECT_TRUE(StoredBoosts().empty());
  EXPECT_TRUE(BoostsSeen(KeyText(a, QuotaID)).empty());

  // Whatever ID the next rule gets, it starts without boosts: memory and table agree after a reload.
  const uint32_t next = AddRule("next", QuotaID);
  // Replaces the lists in memory with what the table holds. A row left behind by the deleted rules
  // would come back here, and would belong to the new rule if it was given an old ID.
  Engine->QuotaBoosts().Reload();
  EXPECT_TRUE(BoostsSeen(KeyText(next, QuotaID)).empty());
}

// ---- schedules and notification templates ----

// A rule on a schedule that is off all week, and the schedule turned on: each command that can
// switch the rule does it in the same call.
TEST_F(QuotaCommandsTest, ScheduleAndRuleChangesSwitchTheScheduledRuleAtOnce) {
  TCoreScheduleItem schedule;
  schedule.SetName("S");
  Ok(TXMLCommand::XmlAddSchedule, Item(schedule));
  ASSERT_EQ(Engine->Schedules().Count(), 1);
  // The ID is given to the engine's own object and not to the local one, so it is fetched from the
  // list, which holds just this schedule.
  const uint32_t scheduleID = Engine->Schedules()[0]->ID();
  const uint32_t rule = AddRule("R");

  // An edit sends the whole rule, so it is built afresh and given the ID of the stored one.
  // MakeRule enables it: that it is found disabled afterwards is the work of the schedule, not of
  // the edit.
  auto edited = MakeRule("R");
  edited->SetID(rule);
  edited->SetScheduled(true);
  edited->SetScheduleID(scheduleID);
  Ok(TXMLCommand::XmlEditRule, Item(*edited));
  EXPECT_FALSE(RuleByID(rule).Enabled()) << "the schedule is off at every hour";

  schedule.SetID(scheduleID);
  // Days count from 1. Each takes a text of 24 characters, one for each hour, and '1' means on, so
  // the result does not depend on when the test runs.
  for (int day = 1; day <= Common::TCommonScheduleItem::DaysPerWeek; ++day) schedule.SetDay(day, std::string(24, '1'));
  Ok(TXMLCommand::XmlEditSchedule, Item(schedule));
  EXPECT_TRUE(RuleByID(rule).Enabled());

  Ok(TXMLCommand::XmlDelSchedule, Id(scheduleID));
  // The rule does not keep pointing at a schedule that is gone: it is taken off it in memory and
  // in its row.
  EXPECT_FALSE(RuleByID(rule).Scheduled());
  EXPECT_EQ(Raw().One("SELECT SCHEDULED FROM RULE WHERE ID = " + std::to_string(rule)), "0");
  EXPECT_EQ(Raw().One("SELECT COUNT(*) FROM SCHEDULE"), "0");
}

TEST_F(QuotaCommandsTest, DeletingATemplateTakesItOutOfEveryRulesList) {
  TCoreNotificationItem item;
  item.SetName("N");
  item.SetNotificationType(Common::TNotificationType::ntQuotaExceeded);
  item.SetSubject("over");
  item.SetBodyText("over quota");
  Ok(TXMLCommand::XmlAddNotification, Item(item));
  // The second template stays throughout, to show that the delete takes one entry out of the
  // rule's list and does not empty it.
  const uint32_t kept = AddTemplate(Common::TNotificationType::ntQuotaReset, "reset", "reset");
  ASSERT_EQ(Engine->Notifications().Count(), 2);
  // Read before the delete and kept, as the row, the edits and the rule's list are all found by
  // this ID.
  const uint32_t gone = Engine->Notifications()[0]->ID();
  const uint32_t rule = AddRule("R", QuotaID);
  RuleByID(rule).Notifications().Add(gone);
  RuleByID(rule).Notifications().Add(kept);
  Engine->Rules().UpdateRows({&RuleByID(rule)});

  item.SetID(gone);
  // The subject goes from "over" to empty, which is refused, and then to "over again", which is
  // stored. The same item serves for both, so the empty subject is the only reason for the
  // refusal.
  item.SetSubject("");
  EXPECT_FALSE(Run(TXMLCommand::XmlEditNotification, Item(item)).Status) << "an empty subject";
  item.SetSubject("over again");
  Ok(TXMLCommand::XmlEditNotification, Item(item));
  EXPECT_EQ(Raw().One("SELECT SUBJECT FROM NOTIFICATION WHERE ID = " + std::to_string(gone)), "over again");

  Ok(TXMLCommand::XmlDelNotification, Id(gone));
  EXPECT_EQ(std::vector<uint32_t>(RuleByID(rule).Notifications().begin(), RuleByID(rule).Notifications().end()),
            std::vector<uint32_t>{kept});
  EXPECT_EQ(Engine->Notifications().Count(), 1);
  CommandReply reply = Ok(TXMLCommand::XmlGetNotifications);
  // The reply is searched as text: the subject of the deleted template may not occur anywhere in
  // it, while that of the other one does.
  EXPECT_EQ(reply.Document.find("over again"), std::string::npos);
  EXPECT_NE(reply.Document.find("reset"), std::string::npos);
}

// ---- rights, through the command server ----

class QuotaCommandsServerTest : public testing::Test {
protected:
  // Both passwords go with the user sysop; which of them is given decides whether the session is a
  // full or a limited one.
  QuotaCommandsServerTest() {
    Server.SetPort(0);
    Server.Start();
    TCoreSettingsLock lock(Engine->Settings());
    Engine->Settings().SetUserPassword("full");
    Engine->Settings().SetLimitedPassword("limited");
  }

  TestSupport::TestEngine Engine{"pw-quotacmds-server", {.Timer = false}};
  // Uses the engine, so it is declared after it and destroyed first.
  TCoreHttpCommandServer Server{TCommandEnv{Engine.Engine(), {}}};
};

TEST_F(QuotaCommandsServerTest, ALimitedLoginChangesQuotasAndBoostsOnlyWithItsRights) {
  using E = Common::TLimitedEnabled;
  const uint32_t quotaID = Engine->Quotas().AddObject(TestSupport::DailyQuota())->ID();
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->SetName("R");
  const uint32_t ruleID = Engine->Rules().AddObject(std::move(rule))->ID();
  // One sum over all kinds of object the cases may add, so an allowed command raises it by 1
  // whichever kind it adds, and a refused one leaves it alone. Boosts are counted in the table, by
  // a connection opened anew for each call.
  const auto count = [&] {
    return Engine->Quotas().Count() + Engine->Schedules().Count() + Engine->Notifications().Count() +
           static_cast<int32_t>(TestSupport::RawDB(Engine.Data().DatabaseFileName()).Query("SELECT 1 FROM QUOTA_BOOST").size());
  };

  auto quota = TestSupport::DailyQuota();
  auto boost = Boost(10, "b");
  TCoreScheduleItem schedule;
  schedule.SetName("S");
  // These payloads refer to the quota and the boost above, which have to live until the loop is
  // done.
  const TPayload addQuota = Item(*quota);
  const TPayload addBoost = Key(KeyText(ruleID, quotaID), boost.get());
  struct Case {
    TXMLCommand Command;
    Common::TLimitedEnabledSet Rights;
    bool Allowed;
  };
  // Each of the two rights is tried with both commands, so neither may stand in for the other.
  // Adding a schedule is refused in a limited session even with a wide set of rights.
  const Case cases[] = {
      {TXMLCommand::XmlAddQuota, Common::LimitedEnabledBit(E::leQuotaAdd), true},
      {TXMLCommand::XmlAddQuota, Common::LimitedEnabledBit(E::leQuotaBoost), false},
      {TXMLCommand::XmlAddQuotaBoost, Common::LimitedEnabledBit(E::leQuotaBoost), true},
      {TXMLCommand::XmlAddQuotaBoost, Common::LimitedEnabledBit(E::leQuotaAdd), false},
      {TXMLCommand::XmlAddSchedule, 0x1FFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Common::XMLCommandName(c.Command));
    {
      // The rights are changed while the server runs, and the lock is released before the client
      // sends its command.
      TCoreSettingsLock lock(Engine->Settings());
      Engine->Settings().SetLimitedEnabledSet(c.Rights);
    }
    // Taken anew for each case, since what the earlier cases added stays.
    const int32_t before = count();
    TestSupport::HttpClient client(Server.GetBoundPorts().at(0));
    client.SetLogin("sysop", "limited");
    const TPayload payload = c.Command == TXMLCommand::XmlAddQuota        ? addQuota
                             : c.Command == TXMLCommand::XmlAddQuotaBoost ? addBoost
                                                                          : Item(schedule);
    auto reply = client.Command(c.Command, payload);
    EXPECT_EQ(reply.Status, c.Allowed) << reply.Message;
    EXPECT_EQ(reply.Message, c.Allowed ? "" : "Forbidden command in limited session");
    EXPECT_EQ(count(), before + (c.Allowed ? 1 : 0));
    // Reading needs no right.
    EXPECT_TRUE(client.Command(TXMLCommand::XmlGetQuotaBoosts, Key(KeyText(ruleID, quotaID))).Status);
  }
}

// ---- the boost notice, end to end ----

// The daemon's parts as they run (the controller, with its command server on loopback and its mail
// thread) and a real SMTP server on this machine. A console, logged in as sysop over HTTP, sets up
// the mail settings, templates, a quota and rules, and adds boosts; the server receives what the
// rules' people would.
class BoostNoticeDeliveryTest : public testing::Test {
protected:
  // The body a console offers for a new boost template.
  static constexpr const char* DefaultBoostBody =
      "Dear User,\r\n\r\nThis is to inform you that {QUOTA_BOOST} has been added to your quota.\r\n\r\n"
      "--\r\nBest regards,\r\nYour Company Name";

  // A skip or a fatal failure in here keeps the test's body from running, so the tests may use
  // Smtpd and Console without checking them.
  void SetUp() override {
    if (!TestSupport::LocalSmtpd::Available()) GTEST_SKIP() << "aiosmtpd is not installed";
    Smtpd = std::make_unique<TestSupport::LocalSmtpd>();
    ASSERT_TRUE(Smtpd->Running());
    Console = std::make_unique<TestSupport::HttpClient>(Engine.Main().CommandServer()->GetBoundPorts().at(0));
    // A fresh install: the empty access password, from this machine.
    Console->SetLogin("sysop", "");
  }

  // Checks the HTTP status only. A command the engine refuses is still answered with 200 and
  // carries the refusal in its own status, which is left to the caller.
  TestSupport::HttpCommandReply Send(TXMLCommand command, const TPayload& payload = {}) {
    TestSupport::HttpCommandReply reply = Console->Command(command, payload);
    EXPECT_EQ(reply.Http.Status, 200) << Common::XMLCommandName(command);
    return reply;
  }
  TestSupport::HttpCommandReply Ok(TXMLCommand command, const TPayload& payload = {}) {
    TestSupport::HttpCommandReply reply = Send(command, payload);
    EXPECT_TRUE(reply.Status) << Common::XMLCommandName(command) << ": " << reply.Message;
    return reply;
  }

  // The settings as the engine has them, with mail to the local server on or off and sizes in kB
  // (so the notice shows the engine's own size format).
  void SetMail(bool enabled) {
    // The settings are sent back as a whole, so the current ones are read first; starting from a
    // blank object would overwrite the others with defaults.
    TestSupport::HttpCommandReply current = Ok(TXMLCommand::XmlGetSettings);
    Common::TCommonSettings settings;
    {
      Common::TCMDReader& doc = current.Reader();
      Common::TNodeGuard node(doc);
      doc.EnterElement("item");
      settings.LoadFromXML(doc);
    }
    settings.SetSizeFormat(Common::TValueFormat::vfKilo);
    settings.Email().SetEnabled(enabled);
    settings.Email().SetServName("127.0.0.1:" + std::to_string(Smtpd->Port()));
    settings.Email().SetFromAddr("pacewell@example.org");
    settings.Email().SetFromName("Pacewell");
    Ok(TXMLCommand::XmlSetSettings, Item(settings));
  }

  // Adds the item and finds its ID as a console does: in the list read back, by its name.
  template <class T>
  uint32_t Add(TXMLCommand add, TXMLCommand get, T& item) {
    // The reply to the add is not used for the ID. The first item of that name is taken, so names
    // have to be unique within a list. If none matches, the failure is recorded and 0 returned, as
    // a fatal assertion cannot be used in a function that returns a value.
    Ok(add, Item(item));
    TestSupport::HttpCommandReply reply = Ok(get);
    Common::TManagedList<T> list;
    list.LoadFromXML(reply.Reader(), "items");
    for (const auto& read : list)
      if (read->Name() == item.Name()) return read->ID();
    ADD_FAILURE() << item.Name() << " is not in the list";
    return 0;
  }
  uint32_t AddQuota() {
    auto quota = TestSupport::DailyQuota();
    return Add(TXMLCommand::XmlAddQuota, TXMLCommand::XmlGetQuotas, *quota);
  }
  uint32_t AddTemplate(Common::TNotificationType type, const std::string& subject, const std::string& body) {
    TCoreNotificationItem item;
    // The subject doubles as the name by which Add finds the template again, so two templates of
    // one test need different subjects.
    item.SetName(subject);
    item.SetNotificationType(type);
    item.SetSubject(subject);
    item.SetBodyText(body);
    return Add(TXMLCommand::XmlAddNotification, TXMLCommand::XmlGetNotifications, item);
  }
  uint32_t AddRule(const std::string& name, uint32_t quotaID, const std::string& email,
                   const std::vector<uint32_t>& notifications) {
    TCoreRuleItem rule;
    rule.SetName(name);
    rule.SetEnabled(true);
    rule.SetRateType(TRuleRateType::rtQuota);
    rule.SetQuotaID(quotaID);
    // May hold several addresses separated by commas; they share one message.
    rule.SetUserEmail(email);
    for (uint32_t id : notifications) rule.Notifications().Add(id);
    return Add(TXMLCommand::XmlAddRule, TXMLCommand::XmlGetRules, rule);
  }
  TestSupport::HttpCommandReply AddBoost(uint32_t ruleID, uint32_t quotaID, int32_t inMiB, int32_t outMiB,
                                         const std::string& comment) {
    Common::TQuotaBoostItem boost;
    boost.Threshold().SetIn(inMiB);
    boost.Threshold().SetOut(outMiB);
    boost.SetComment(comment);
    // Send and not Ok, as one caller expects the refusal of a boost for a rule that does not
    // exist. The boost is a local object, which is enough because the payload is written during
    // this call.
    return Send(TXMLCommand::XmlAddQuotaBoost, Key(KeyText(ruleID, quotaID), &boost));
  }
  std::vector<std::string> BoostComments(uint32_t ruleID, uint32_t quotaID) {
    TestSupport::HttpCommandReply reply = Ok(TXMLCommand::XmlGetQuotaBoosts, Key(KeyText(ruleID, quotaID)));
    Common::TQuotaBoostList list;
    list.LoadFromXML(reply.Reader(), "items");
    std::vector<std::string> comments;
    for (const auto& boost : list) comments.push_back(boost->Comment());
    return comments;
  }

  // What the server has stored once a message holding the text is among it. The limit guards
  // against a hang; it is no speed goal.
  std::vector<std::string> MessagesOnceOneHolds(const std::string& text) {
    // A steady clock, so setting the machine's time during the test neither cuts the wait short
    // nor prolongs it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::vector<std::string> messages = Smtpd->Messages();
      const bool arrived = std::any_of(messages.begin(), messages.end(),
                                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
      // Checked after the messages were read, so they are looked at once at least. When the time
      // is up, whatever has arrived is returned, and the caller's check of the number of messages
      // reports the failure.
      if (arrived || std::chrono::steady_clock::now() > deadline) return messages;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Declared first and so destroyed last: the console and the mail server are gone before the
  // daemon's parts stop.
  TestSupport::RunningEngine Engine{"pw-boost-mail"};
  std::unique_ptr<TestSupport::LocalSmtpd> Smtpd;
  std::unique_ptr<TestSupport::HttpClient> Console;
};

TEST_F(BoostNoticeDeliveryTest, AddingABoostMailsTheRulesBoostTemplateWithTheBoostFilledIn) {
  SetMail(true);
  const uint32_t quota = AddQuota();
  // First in the rule's list: were it mailed, it would arrive before the notice.
  const uint32_t exceeded = AddTemplate(Common::TNotificationType::ntQuotaExceeded, "Over quota", "{QUOTA_USED} used");
  const uint32_t raised = AddTemplate(Common::TNotificationType::ntBoostAdded, "Your quota was raised", DefaultBoostBody);
  const uint32_t rule = AddRule("alice", quota, "alice@example.org, bob@example.org", {exceeded, raised});

  // The directions differ so that the notice has to show both: 100 MiB is 100 * 1024 = 102400 kB
  // and 50 MiB is 51200 kB, received before sent.
  const TestSupport::HttpCommandReply reply = AddBoost(rule, quota, 100, 50, "exam week");
  EXPECT_TRUE(reply.Status) << reply.Message;
  EXPECT_EQ(BoostComments(rule, quota), std::vector<std::string>{"exam week"});

  const std::vector<std::string> messages = MessagesOnceOneHolds("has been added");
  // The rule lists the quota exceeded template too, so a second message would mean that adding a
  // boost also mails templates of other types.
  ASSERT_EQ(messages.size(), 1u) << "one message for both recipients, and only the boost template's";
  const std::string& mail = messages[0];
  // The maildir keeps the lines with LF; the envelope's recipients are in X-RcptTo.
  for (const char* expected :
       {"X-RcptTo: alice@example.org, bob@example.org", "X-MailFrom: pacewell@example.org",
        "\nTo: alice@example.org, bob@example.org\n", "\nFrom: Pacewell <pacewell@example.org>\n",
        "\nSubject: Your quota was raised\n",
        "\n\nDear User,\n\nThis is to inform you that 102400 kB : 51200 kB has been added to your quota.\n\n"
        "--\nBest regards,\nYour Company Name"})
    EXPECT_NE(mail.find(expected), std::string::npos) << expected << "\n" << mail;
  EXPECT_EQ(mail.find("{QUOTA_BOOST}"), std::string::npos) << mail;
}

// A boost is stored and answered as done whether or not a notice goes: none while mail is off, none
// for a rule without a boost template. A key that names no rule stores nothing and says so.
TEST_F(BoostNoticeDeliveryTest, ABoostWithoutANoticeIsStoredAndMailsNothing) {
  const uint32_t quota = AddQuota();
  const uint32_t raised = AddTemplate(Common::TNotificationType::ntBoostAdded, "raised", "Raised by {QUOTA_BOOST}.");
  const uint32_t exceeded = AddTemplate(Common::TNotificationType::ntQuotaExceeded, "over", "Over.");
  // This rule has a boost template and an address, so the mail setting alone holds its notice
  // back. The next one has the address but only a template of another type, so there the missing
  // template does.
  const uint32_t mailOff = AddRule("mail off", quota, "off@example.org", {raised});
  const uint32_t noTemplate = AddRule("no template", quota, "none@example.org", {exceeded});
  const uint32_t mailOn = AddRule("mail on", quota, "on@example.org", {raised});

  // Off only for the first boost and on again for the second, so each of the two has a single
  // reason to mail nothing.
  SetMail(false);
  TestSupport::HttpCommandReply reply = AddBoost(mailOff, quota, 10, 10, "while off");
  EXPECT_TRUE(reply.Status) << reply.Message;
  SetMail(true);
  reply = AddBoost(noTemplate, quota, 20, 20, "no template");
  EXPECT_TRUE(reply.Status) << reply.Message;
  // IDs up to mailOn may be in use; 100 beyond the last one added names no rule.
  const uint32_t noRule = mailOn + 100;
  reply = AddBoost(noRule, quota, 40, 40, "no rule");
  EXPECT_FALSE(reply.Status);
  EXPECT_FALSE(reply.Message.empty());
  EXPECT_EQ(BoostComments(mailOff, quota), std::vector<std::string>{"while off"});
  EXPECT_EQ(BoostComments(noTemplate, quota), std::vector<std::string>{"no template"});
  // Reading such a key is no error: it succeeds with an empty list, and so shows that the refused
  // boost was not stored.
  EXPECT_TRUE(BoostComments(noRule, quota).empty());

  // The mail thread sends in the order mail was queued: once this notice is in, any earlier one is.
  reply = AddBoost(mailOn, quota, 30, 30, "while on");
  EXPECT_TRUE(reply.Status) << reply.Message;
  // 30 MiB is 30720 kB. As both directions are equal, the notice gives the size once and not as a
  // pair.
  const std::vector<std::string> messages = MessagesOnceOneHolds("Raised by 30720 kB.");
  // The 10 and 20 MiB boosts would have been queued before this one, so a single message means
  // that neither was mailed.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("X-RcptTo: on@example.org\n"), std::string::npos) << messages[0];
}

}  // namespace
