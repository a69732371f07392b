/*
 * Drives the rule list against a real database and compares what it holds in memory with the rows
 * that raw SQL finds there. The fixture first seeds the quota, schedule and notifications that
 * rules may name, reloads the engine's lists so that they know them, and then loads the list under
 * test. Tests change rules through that list, then look at the raw rows or load a second list from
 * the same tables. XML carries the edits and also serves to compare whole rules. Every test must
 * end with no lock held on the database or the list.
 */
#include "engine/Rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/Streaming.h"
#include "common/Types.h"
#include "core/DB.h"
#include "engine/Groups.h"
#include "support/ErrorOf.h"
#include "support/FixedClock.h"
#include "support/RawDB.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::ESoftException;
using Common::TRuleAddrType;
using Common::TRulePortType;
using Common::TRuleRateType;
using Common::TRuleValidityType;
using TestSupport::ErrorOf;
using TestSupport::RawDB;
using TestSupport::Rows;

namespace {

// Sets only the name and the enabled flag and leaves the rest at its defaults, so that a test
// shows just the properties it is about. The rule belongs to the caller until Add hands it to a
// list.
std::unique_ptr<TCoreRuleItem> NewRule(const std::string& name) {
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->SetName(name);
  rule->SetEnabled(true);
  return rule;
}

// The rule as an edit command carries it: its XML inside <item>.
std::string RuleXML(TCoreRuleItem& rule) {
  std::string stream;
  Common::TXMLWriter writer(stream);
  {
    // The inner block ends the guard before Save runs, and Save runs before the text is returned.
    Common::TNodeGuard guard(writer);
    writer.EnterElement("item");
    rule.SaveToXML(writer);
  }
  writer.Save();
  return stream;
}

// The inverse of RuleXML: it enters the same "item" element and loads a new rule from it. The
// result is a free-standing copy in no list, so changing it touches neither a live rule nor the
// table.
std::unique_ptr<TCoreRuleItem> RuleFromXML(const std::string& xml) {
  Common::TXMLReader reader(xml);
  reader.Load();
  Common::TNodeGuard guard(reader);
  reader.EnterElement("item");
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->LoadFromXML(reader);
  return rule;
}

// The rule list, recording the database lock's count and the match cache's size each time it has
// reported itself changed.
class TObservedRuleList : public TCoreRuleList {
public:
  using TCoreRuleList::TCoreRuleList;

  // One entry for each call of Changed, for example "0 locks, 0 cached". Add leaves entries here
  // too, so a test clears it just before the change it wants to watch.
  std::vector<std::string> Seen;

protected:
  // The lock count is read before the base class reacts and the cache size after it. An entry thus
  // tells whether the database was locked when the change was reported, and what the base class
  // left in the cache.
  void Changed() override {
    const int32_t locks = Engine().DB().LockCount();
    TCoreRuleList::Changed();
    Seen.push_back(std::to_string(locks) + " locks, " + std::to_string(MatchCache().Count()) + " cached");
  }
};

// A day of a schedule: 24 hours off.
#define PW_DAY "'000000000000000000000000'"

// List is a rule list of its own, not the one the engine holds, but it works on the engine's
// database and looks up groups, quotas and the rest through the engine.
class RuleListTest : public testing::Test {
protected:
  void SetUp() override {
    // These rows go in by SQL with fixed IDs, so that tests can name quota 3, schedule 4 and
    // notifications 5 and 6 as constants. The engine does not notice such inserts, hence the
    // reloads below.
    Raw.Exec(
        "INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, REDUCED_RATE_OUT, "
        "THRESHOLD_IN, THRESHOLD_OUT, PERIOD, COUNT_METHOD) VALUES (3, 'q', 1, 1, 1, 1, 1, 1, 0, 0);"
        "INSERT INTO SCHEDULE (ID, NAME, MON, TUE, WED, THU, FRI, SAT, SUN) VALUES (4, 's', " PW_DAY ", " PW_DAY
        ", " PW_DAY ", " PW_DAY ", " PW_DAY ", " PW_DAY ", " PW_DAY ");"
        "INSERT INTO NOTIFICATION (ID, NAME, NOTIFICATION_TYPE, SUBJECT, BODY_TEXT) VALUES (5, 'n5', 0, 's', 'b'),"
        " (6, 'n6', 0, 's', 'b')");
    // The engine's own lists know the objects the rules name.
    Engine->Quotas().Reload();
    Engine->Schedules().Reload();
    Engine->Notifications().Reload();
    List.Reload();
  }
  void TearDown() override {
    // An operation that threw must have given its locks back as well, so these two checks cover
    // the refused adds, edits and loads of every test.
    EXPECT_EQ(Engine->DB().LockCount(), 0);
    EXPECT_EQ(List.LockDepth(), 0);
    {
      TLockGuard<TCoreGroupList> guard(Engine->Groups());
      Engine->Groups().Clear();
    }
    // A test may have installed checks that refer to sets on its own stack. Those sets are gone by
    // now, so the checks must not stay in the engine.
    Engine->SetRuleReferenceCheck(TRuleReferenceKind::rkQuota, nullptr);
    Engine->SetRuleReferenceCheck(TRuleReferenceKind::rkSchedule, nullptr);
    Engine->SetRuleReferenceCheck(TRuleReferenceKind::rkNotification, nullptr);
    List.Clear();
  }

  // The list takes ownership of the rule, and the ID is read from the object it returns. If the
  // list refuses the rule, the exception passes through to the caller, which is what the ErrorOf
  // tests rely on.
  uint32_t Add(std::unique_ptr<TCoreRuleItem> rule) { return List.AddObject(std::move(rule))->ID(); }
  uint32_t Add(const std::string& name) { return Add(NewRule(name)); }

  // Edits through the list as the given type sees it: the rule list, or the table-backed list it is.
  template <class L>
  void Edit(const std::string& xml, L& list) {
    // EditObject receives nothing but the reader, so the XML itself has to say which rule is
    // meant. EditedXML provides that by starting from the live rule.
    Common::TXMLReader reader(xml);
    reader.Load();
    Common::TNodeGuard guard(reader);
    reader.EnterElement("item");
    list.EditObject(reader);
  }
  void Edit(const std::string& xml) { Edit(xml, List); }
  // The live rule's XML, changed by `change`.
  std::string EditedXML(uint32_t id, const std::function<void(TCoreRuleItem&)>& change) {
    // The change is made on a copy that went through XML, so the live rule stays as it was until
    // Edit is called. After a refused edit the live rule can therefore still be checked for its
    // old values.
    auto copy = RuleFromXML(RuleXML(*List.GetByID(id)));
    change(*copy);
    return RuleXML(*copy);
  }

  std::vector<std::string> Names(TCoreRuleList& list) {
    std::vector<std::string> names;
    for (const auto& rule : list) names.push_back(rule->Name());
    return names;
  }
  // Joins the link rows into one text, sorted by rule and then by notification: rule 1 with
  // notifications 5 and 6 gives "(1|5)(1|6)". No links give an empty text.
  std::string Links() {
    std::string text;
    for (const std::string& row : Raw.Query("SELECT RULE_ID, NOTIFICATION_ID FROM RULE_NOTIFICATION ORDER BY 1, 2"))
      text += "(" + row + ")";
    return text;
  }

  // Members are built in this order and destroyed in reverse. The clock is fixed before the engine
  // starts, Raw can ask the engine for its database file, and List goes away before the engine it
  // refers to.
  TestSupport::FixedClock Clock;
  TestSupport::TestEngine Engine{"pw-rules"};
  RawDB Raw{Engine.Data().DatabaseFileName()};
  TObservedRuleList List{*Engine};
};

}  // namespace

// ---- the row mapping ----

TEST_F(RuleListTest, EveryPropertySurvivesTheTable) {
  // Gives the properties values that differ from one another, so that two swapped columns would
  // show. The adapter ID and the inspection mask have their top bit set: 0xF0000001 must be stored
  // as 4026531841 and 0x80000003 as 2147483651, not as negative numbers.
  auto rule = NewRule("Everything");
  rule->SetCombined(true);
  rule->SetDirection(Common::TRuleDirection::rdOut);
  rule->SetProtocol(Common::TRuleProtocol::rpIPv6TCPUDP);
  rule->SetRateType(TRuleRateType::rtQuota);
  rule->SetQuotaID(3);
  rule->SetScheduled(true);
  rule->SetScheduleID(4);
  rule->SetAdapterID(0xF0000001);
  rule->SrcAddr().SetAddrType(TRuleAddrType::atRangeIPv4);
  rule->SrcAddr().SetAsString("10.0.0.1,10.0.0.99");
  rule->DstAddr().SetAddrType(TRuleAddrType::atDomainName);
  rule->DstAddr().SetAsString("example.org");
  rule->DstAddr().SetInverted(true);
  rule->SrcPort().SetPortType(TRulePortType::ptSpecific);
  rule->SrcPort().SetAsString("80-82,443");
  rule->DstPort().SetPortType(TRulePortType::ptSpecific);
  rule->DstPort().SetAsString("53");
  rule->DstPort().SetInverted(true);
  rule->MappingPort().SetPortType(TRulePortType::ptSpecific);
  rule->MappingPort().SetAsString("8080");
  rule->RateValue().SetAsString("1000:500");
  rule->SetTracking(Common::TRuleTracking::rtDstHWAddr);
  rule->HWAddrMatch().SetKind(Common::TRuleHWAddrMatchKind::mkEnabled);
  rule->HWAddrMatch().SetValue(General::THWAddr::Create("001122AABBCC"));
  rule->IPHeadMatch().SetKind(Common::TRuleIPHeadMatchKind::mkHopLimit);
  rule->IPHeadMatch().SetValue(64);
  rule->SetDPIMask(0x80000003);
  rule->TimePenalty().SetEnabled(true);
  rule->TimePenalty().SetThreshold(60);
  rule->TimePenalty().SetReduction(50);
  rule->SizePenalty().SetThreshold(10);
  rule->SizePenalty().SetReduction(25);
  rule->ConnPenalty().SetEnabled(true);
  rule->ConnPenalty().SetThreshold(8);
  rule->ConnPenalty().SetReduction(150);
  rule->SetFloodPenalty(true);
  rule->SetUserPassword("secret");
  rule->SetUserEmail("a@example.org,b@example.org");
  rule->Notifications().Add(5);
  rule->Notifications().Add(6);
  rule->SetValidityType(TRuleValidityType::vtBefore);
  rule->SetValidityDate(General::EncodeDateTime(2025, 12, 31, 23, 59, 58));
  rule->WideThrottle().SetDPIMask(6);
  rule->WideThrottle().SetReduction(30);
  rule->WideThrottle().SetDuration(90);
  const uint32_t id = Add(std::move(rule));

  // The rate "1000:500" is split into RATE_IN 1000 and RATE_OUT 500 and is kept beside the quota
  // ID. FLAGS gathers the inversions in one number: the inverted destination address and
  // destination port give 20, which is 16 + 4.
  EXPECT_EQ(Raw.Query("SELECT POS, RATE_TYPE, RATE_IN, RATE_OUT, QUOTA_ID, SCHEDULE_ID, ADAPTER_ID, "
                       "SRC_ADDR_VALUE, DST_ADDR_VALUE, SRC_PORT, MAPPING_PORT, MATCH_HWADDR_VALUE, "
                       "MATCH_IPHEAD_VALUE, DPI_MASK, FLAGS, VALIDITY_DATE, THROTTLE_MASK FROM RULE"),
            Rows{"0|1|1000|500|3|4|4026531841|10.0.0.1,10.0.0.99|example.org|80-82,443|8080|001122AABBCC|64|"
                 "2147483651|20|2025-12-31 23:59:58|6"});
  EXPECT_EQ(Links(), "(" + std::to_string(id) + "|5)(" + std::to_string(id) + "|6)");

  // A second list has only the tables to go by. Comparing the XML of both rules covers the
  // properties that the SELECT above leaves out, such as the penalties, the password and the
  // throttle's duration.
  TCoreRuleList loaded(*Engine);
  loaded.Reload();
  ASSERT_EQ(loaded.Count(), 1);
  EXPECT_EQ(RuleXML(*loaded[0]), RuleXML(*List.GetByID(id)));
}

// One case: Setup changes a fresh rule, Columns is put into a SELECT, Stored is the row expected
// from it, and CheckLoaded looks at the rule after loading. In Stored a bar separates the columns
// and a tilde marks one without a value.
struct TColumnCase {
  const char* Title;
  std::function<void(TCoreRuleItem&)> Setup;
  const char* Columns;
  const char* Stored;
  std::function<void(const TCoreRuleItem&)> CheckLoaded;
};

// Some values count only while another property makes use of them. A quota ID without the quota
// rate type is stored as no value and comes back as 0, although the rule had it set when it was
// added.
TEST_F(RuleListTest, ColumnsThatDependOnOtherColumns) {
  const TColumnCase cases[] = {
      {"a quota ID without the quota rate type",
       [](TCoreRuleItem& r) { r.SetQuotaID(3); }, "RATE_TYPE, QUOTA_ID", "0|~",
       [](const TCoreRuleItem& r) { EXPECT_EQ(r.QuotaID(), 0u); }},
      {"a schedule ID of an unscheduled rule",
       [](TCoreRuleItem& r) { r.SetScheduleID(4); }, "SCHEDULED, SCHEDULE_ID", "0|~",
       [](const TCoreRuleItem& r) { EXPECT_EQ(r.ScheduleID(), 0u); }},
      {"a monthly rule on day 31",
       [](TCoreRuleItem& r) {
         // For a monthly rule the date is a plain day number. It is stored as the integer 31, not
         // as date text like the "2025-12-31 23:59:58" of a rule with vtBefore; typeof makes that
         // difference visible.
         r.SetValidityType(TRuleValidityType::vtMonthly);
         r.SetValidityDate(31);
       },
       "VALIDITY_TYPE, VALIDITY_DATE, typeof(VALIDITY_DATE)", "3|31|integer",
       [](const TCoreRuleItem& r) { EXPECT_EQ(r.ValidityDate(), 31.0); }},
      {"a rule valid always keeps today as its date",
       [](TCoreRuleItem& r) { r.SetValidityDate(1000); }, "VALIDITY_TYPE, VALIDITY_DATE", "0|~",
       [](const TCoreRuleItem& r) { EXPECT_EQ(r.ValidityDate(), General::EncodeDate(2024, 3, 1)); }},
      {"inverted source address and mapping port",
       [](TCoreRuleItem& r) {
         // The two inversions not set in the test above, again in one number: 32 + 2 = 34. The
         // three that stay off are checked too, so a bit read for the wrong side is caught.
         r.SrcAddr().SetInverted(true);
         r.MappingPort().SetInverted(true);
       },
       "FLAGS", "34",
       [](const TCoreRuleItem& r) {
         EXPECT_TRUE(r.SrcAddr().Inverted());
         EXPECT_FALSE(r.DstAddr().Inverted());
         EXPECT_FALSE(r.SrcPort().Inverted());
         EXPECT_FALSE(r.DstPort().Inverted());
         EXPECT_TRUE(r.MappingPort().Inverted());
       }},
      {"empty texts and unused matches",
       [](TCoreRuleItem& r) { r.HWAddrMatch().SetValue(General::THWAddr::Create("001122334455")); },
       "SRC_ADDR_VALUE, SRC_PORT, MAPPING_PORT, MATCH_HWADDR_VALUE, MATCH_IPHEAD_VALUE, USER_PASSWORD", "~|~|~|~|~|~",
       [](const TCoreRuleItem& r) { EXPECT_EQ(r.HWAddrMatch().Value().ToString(), "000000000000"); }},
      {"the local host and an IPv6 address",
       [](TCoreRuleItem& r) {
         r.SrcAddr().SetAddrType(TRuleAddrType::atLocalHost);
         r.DstAddr().SetAddrType(TRuleAddrType::atSingleIPv6);
         r.DstAddr().SetAsString("fe80::1");
       },
       "SRC_ADDR_TYPE, SRC_ADDR_VALUE, DST_ADDR_TYPE, DST_ADDR_VALUE", "1|~|3|fe80::1",
       [](const TCoreRuleItem& r) { EXPECT_EQ(r.DstAddr().ToString(), "fe80::1"); }},
  };
  for (const TColumnCase& c : cases) {
    SCOPED_TRACE(c.Title);
    // Leaves the table empty for each case, since the query expects exactly one row and the loaded
    // list exactly one rule.
    List.DeleteAll();
    auto rule = NewRule(c.Title);
    c.Setup(*rule);
    Add(std::move(rule));
    EXPECT_EQ(Raw.Query(std::string("SELECT ") + c.Columns + " FROM RULE"), Rows{c.Stored});
    // The check needs a rule read back from the table. The one in List was never reloaded and
    // proves nothing about the columns.
    TCoreRuleList loaded(*Engine);
    loaded.Reload();
    ASSERT_EQ(loaded.Count(), 1);
    c.CheckLoaded(*loaded[0]);
  }
}

// The value is changed by SQL because the list's own setters would not be the usual way to get a 9
// there. The error must name both value and column, and the failed load must release the list's
// lock.
TEST_F(RuleListTest, ADamagedRowEndsTheLoadWithAClearError) {
  Add("A");
  Raw.Exec("UPDATE RULE SET TRACKING = 9");
  TCoreRuleList loaded(*Engine);
  EXPECT_EQ(ErrorOf([&] { loaded.Reload(); }), "9 is not a valid value of TRACKING");
  EXPECT_EQ(loaded.LockDepth(), 0);
}

// ---- order and links ----

TEST_F(RuleListTest, RulesLoadInPositionOrderWithTheirNotificationLinks) {
  // C is moved onto A, so the position order C, A, B differs from the order in which the rules
  // were added. Links must then be matched by rule ID: A has none, and notification 6 belongs to
  // both B and C.
  const uint32_t a = Add("A");
  auto b = NewRule("B");
  b->Notifications().Add(5);
  b->Notifications().Add(6);
  const uint32_t bID = Add(std::move(b));
  auto c = NewRule("C");
  c->Notifications().Add(6);
  const uint32_t cID = Add(std::move(c));
  List.MoveRule(cID, a);

  TCoreRuleList loaded(*Engine);
  loaded.Reload();
  EXPECT_EQ(Names(loaded), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_EQ(loaded.GetByID(a)->Notifications().GetAsString(), "");
  EXPECT_EQ(loaded.GetByID(bID)->Notifications().GetAsString(), "5,6");
  EXPECT_EQ(loaded.GetByID(cID)->Notifications().GetAsString(), "6");
}

TEST_F(RuleListTest, MovingTheLastRuleOntoTheFirstRenumbersEveryPosition) {
  // The moved rule takes the index of its target. D at index 3 moved onto A at 0 gives D, A, B, C.
  // D at 0 moved onto C at 3 gives A, B, C, D, so a rule moved down ends up behind its target.
  std::vector<uint32_t> ids;
  for (const char* name : {"A", "B", "C", "D"}) ids.push_back(Add(name));
  Raw.Exec("UPDATE RULE SET POS = 7");  // whatever they were, every one is written

  List.MoveRule(ids[3], ids[0]);

  EXPECT_EQ(Names(List), (std::vector<std::string>{"D", "A", "B", "C"}));
  EXPECT_EQ(Raw.Query("SELECT NAME, POS FROM RULE ORDER BY POS"), (Rows{"D|0", "A|1", "B|2", "C|3"}));
  List.MoveRule(ids[3], ids[2]);  // and back down: the rules between shift up
  EXPECT_EQ(Raw.Query("SELECT NAME FROM RULE ORDER BY POS"), (Rows{"A", "B", "C", "D"}));
}

TEST_F(RuleListTest, MovingAnUnknownRuleChangesNothing) {
  // First the target is unknown, then the rule to be moved. Both must be found before anything is
  // shifted, or the list and the table would be left half renumbered.
  const uint32_t a = Add("A");
  const uint32_t b = Add("B");
  EXPECT_EQ(ErrorOf([&] { List.MoveRule(a, 999); }), "Object for this action was not found");
  EXPECT_EQ(ErrorOf([&] { List.MoveRule(999, b); }), "Object for this action was not found");
  EXPECT_EQ(Names(List), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Raw.Query("SELECT NAME FROM RULE ORDER BY POS"), (Rows{"A", "B"}));
}

TEST_F(RuleListTest, EditingARuleRewritesItsLinks) {
  // B is moved above A so that the edited rule sits at position 1. At position 0 an edit that
  // reset POS would go unnoticed.
  auto rule = NewRule("A");
  rule->Notifications().Add(5);
  const uint32_t id = Add(std::move(rule));
  const uint32_t other = Add("B");
  List.MoveRule(other, id);

  Edit(EditedXML(id, [](TCoreRuleItem& r) {
    r.SetName("A2");
    r.Notifications().SetAsString("6");
  }));

  // The old link to notification 5 must be gone and not merely joined by the new one.
  const std::string i = std::to_string(id);
  EXPECT_EQ(Links(), "(" + i + "|6)");
  // The edited row keeps the rule's place.
  EXPECT_EQ(Raw.Query("SELECT NAME, POS FROM RULE ORDER BY POS"), (Rows{"B|0", "A2|1"}));
  EXPECT_EQ(List.GetByID(id)->Notifications().GetAsString(), "6");
}

TEST_F(RuleListTest, AFailingInsertStoresNeitherRuleNorLinks) {
  // The rule's row and its links are stored together or not at all. ErrorOf gives "(no error)"
  // when nothing was thrown; the database's own wording is left open here.
  auto rule = NewRule("A");
  rule->Notifications().Add(77);  // no such notification: the link's foreign key fails
  EXPECT_NE(ErrorOf([&] { Add(std::move(rule)); }), "(no error)");
  EXPECT_EQ(List.Count(), 0);
  EXPECT_EQ(Raw.Query("SELECT COUNT(*) FROM RULE"), Rows{"0"});
  EXPECT_EQ(Links(), "");
}

TEST_F(RuleListTest, DisablingAllRulesWritesEveryRowInOneUpdate) {
  const uint32_t a = Add("A");
  Add("B");
  Add("C");
  // The trigger is part of the database file, so it also acts on the engine's connection. It
  // refuses the update of C alone, which shows whether A and B were written separately.
  Raw.Exec("CREATE TRIGGER REFUSE BEFORE UPDATE ON RULE WHEN NEW.NAME = 'C' BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_NE(ErrorOf([&] { List.SetAllEnabled(false); }), "(no error)");
  EXPECT_EQ(Raw.Query("SELECT DISTINCT ENABLED FROM RULE"), Rows{"1"});  // A and B rolled back with C

  Raw.Exec("DROP TRIGGER REFUSE");
  // The same call succeeds once the trigger is gone, and both the rows and the live rule must
  // follow.
  List.SetAllEnabled(false);
  EXPECT_EQ(Raw.Query("SELECT DISTINCT ENABLED FROM RULE"), Rows{"0"});
  EXPECT_FALSE(List.GetByID(a)->Enabled());
}

// ---- references to other objects ----

struct TReferenceCase {
  const char* Title;
  std::function<void(TCoreRuleItem&)> Setup;
  // A format that is given the missing group's ID. The texts without %u have their number written
  // out and do not use that argument.
  const char* Error;
};

TEST_F(RuleListTest, ARuleNamingAMissingObjectIsRefusedOnAddAndEdit) {
  // Groups are looked up in the engine's own list, so a real group is added there. The other three
  // kinds are answered by the checks installed below, which know just the seeded IDs.
  auto group = std::make_unique<TCoreGroupItem>();
  group->SetName("G");
  const uint32_t groupID = Engine->Groups().AddObject(std::move(group))->ID();
  const std::set<uint32_t> quotas{3}, schedules{4}, notifications{5, 6};
  Engine->SetRuleReferenceCheck(TRuleReferenceKind::rkQuota, [&](uint32_t id) { return quotas.count(id) > 0; });
  Engine->SetRuleReferenceCheck(TRuleReferenceKind::rkSchedule, [&](uint32_t id) { return schedules.count(id) > 0; });
  Engine->SetRuleReferenceCheck(TRuleReferenceKind::rkNotification, [&](uint32_t id) { return notifications.count(id) > 0; });

  // The table holds a single group, so the next number names none.
  const uint32_t missingGroup = groupID + 1;
  const TReferenceCase cases[] = {
      {"source group",
       [&](TCoreRuleItem& r) {
         r.SrcAddr().SetAddrType(TRuleAddrType::atGroup);
         r.SrcAddr().SetAsString(std::to_string(missingGroup));
       },
       "Address group %u does not exist"},
      {"destination group",
       [&](TCoreRuleItem& r) {
         r.DstAddr().SetAddrType(TRuleAddrType::atGroup);
         r.DstAddr().SetAsString(std::to_string(missingGroup));
       },
       "Address group %u does not exist"},
      {"quota",
       [](TCoreRuleItem& r) {
         r.SetRateType(TRuleRateType::rtQuota);
         r.SetQuotaID(8);
       },
       "Quota 8 does not exist"},
      {"schedule",
       [](TCoreRuleItem& r) {
         r.SetScheduled(true);
         r.SetScheduleID(9);
       },
       "Schedule 9 does not exist"},
      {"notification", [](TCoreRuleItem& r) { r.Notifications().SetAsString("5,10"); },
       "Notification 10 does not exist"},
  };

  // Names an existing object of every kind. It shows that valid references pass, and it is the
  // rule that each refused edit must leave untouched.
  auto valid = NewRule("Valid");
  valid->SrcAddr().SetAddrType(TRuleAddrType::atGroup);
  valid->SrcAddr().SetAsString(std::to_string(groupID));
  valid->SetRateType(TRuleRateType::rtQuota);
  valid->SetQuotaID(3);
  valid->SetScheduled(true);
  valid->SetScheduleID(4);
  valid->Notifications().SetAsString("5,6");
  const uint32_t id = Add(std::move(valid));
  const Rows stored = Raw.Query("SELECT * FROM RULE");

  for (const TReferenceCase& c : cases) {
    SCOPED_TRACE(c.Title);
    const std::string error = General::Format(c.Error, missingGroup);
    // The same Setup is used twice: on this new rule for the add, and on a copy of the stored rule
    // for the edit. CheckReferences comes before Add because Add takes the rule away.
    auto rule = NewRule("New");
    c.Setup(*rule);
    List.CheckReferences(*List.GetByID(id));  // what a command handler asks first
    EXPECT_EQ(ErrorOf([&] { List.CheckReferences(*rule); }), error);
    EXPECT_EQ(ErrorOf([&] { Add(std::move(rule)); }), error);
    EXPECT_EQ(List.Count(), 1);

    EXPECT_EQ(ErrorOf([&] { Edit(EditedXML(id, c.Setup)); }), error);
    // Row, links and live rule are all compared. In the notification case 5 exists and 10 does
    // not, so an edit that stopped halfway would show in the links.
    EXPECT_EQ(Raw.Query("SELECT * FROM RULE"), stored);
    EXPECT_EQ(List.GetByID(id)->Notifications().GetAsString(), "5,6");
    EXPECT_EQ(List.GetByID(id)->SrcAddr().GetGroupID(), groupID);
  }
  EXPECT_EQ(Links(), "(" + std::to_string(id) + "|5)(" + std::to_string(id) + "|6)");
}

TEST_F(RuleListTest, AnEditThroughTheTableBackedListIsCheckedAsWell) {
  auto group = std::make_unique<TCoreGroupItem>();
  group->SetName("G");
  const uint32_t groupID = Engine->Groups().AddObject(std::move(group))->ID();
  auto rule = NewRule("A");
  rule->DstAddr().SetAddrType(TRuleAddrType::atGroup);
  rule->DstAddr().SetAsString(std::to_string(groupID));
  const uint32_t id = Add(std::move(rule));
  const Rows stored = Raw.Query("SELECT * FROM RULE");

  // Code that knows the list only as a table-backed list of rules.
  TCoreManagedObjectList<TCoreRuleItem>& base = List;
  // The name is changed along with the group. If the name is still "A" afterwards, no part of the
  // refused edit was applied.
  const std::string missing = EditedXML(id, [&](TCoreRuleItem& r) {
    r.SetName("A2");
    r.DstAddr().SetAsString(std::to_string(groupID + 1));
  });
  EXPECT_EQ(ErrorOf([&] { Edit(missing, base); }), General::Format("Address group %u does not exist", groupID + 1));
  EXPECT_EQ(Raw.Query("SELECT * FROM RULE"), stored);
  EXPECT_EQ(List.GetByID(id)->Name(), "A");
  EXPECT_EQ(List.GetByID(id)->DstAddr().GetGroupID(), groupID);

  // An edit with valid references must still go through by the same route, so the refusal above
  // was due to the group.
  Edit(EditedXML(id, [](TCoreRuleItem& r) { r.SetName("A2"); }), base);
  EXPECT_EQ(List.GetByID(id)->Name(), "A2");
}

TEST_F(RuleListTest, WithoutAnInstalledCheckEveryIDOfThatKindIsAccepted) {
  Engine->SetRuleReferenceCheck(TRuleReferenceKind::rkQuota, nullptr);
  {
    // With the engine's quota list emptied, the rule cannot be accepted because a lookup there
    // happened to find quota 3.
    TLockGuard<TCoreQuotaList> guard(Engine->Quotas());
    Engine->Quotas().Clear();
  }
  auto rule = NewRule("A");
  rule->SetRateType(TRuleRateType::rtQuota);
  rule->SetQuotaID(3);
  EXPECT_NO_THROW(List.CheckReferences(*rule));
  Add(std::move(rule));
  EXPECT_EQ(List.Count(), 1);
}

TEST_F(RuleListTest, ARuleReadFromTheTableIsTakenAsItIs) {
  // A group removed behind the rule's back must not stop the engine from loading its rules.
  auto group = std::make_unique<TCoreGroupItem>();
  group->SetName("G");
  const uint32_t groupID = Engine->Groups().AddObject(std::move(group))->ID();
  auto rule = NewRule("A");
  rule->SrcAddr().SetAddrType(TRuleAddrType::atGroup);
  rule->SrcAddr().SetAsString(std::to_string(groupID));
  Add(std::move(rule));
  Engine->Groups().DeleteAll();

  TCoreRuleList loaded(*Engine);
  loaded.Reload();
  EXPECT_EQ(loaded.Count(), 1);
}

// ---- derived state ----

TEST_F(RuleListTest, DomainNameFlagAndInspectionMaskFollowTheRules) {
  // Three rules that each add something different: a domain name with mask 1, a disabled rule with
  // mask 8, and a rule whose mask 4 is set only on its throttle.
  auto named = NewRule("Named");
  named->DstAddr().SetAddrType(TRuleAddrType::atDomainName);
  named->DstAddr().SetAsString("example.org");
  named->SetDPIMask(1);
  auto off = NewRule("Off");
  off->SetEnabled(false);
  off->SetDPIMask(8);
  auto throttled = NewRule("Throttled");
  throttled->WideThrottle().SetDPIMask(4);

  EXPECT_FALSE(List.HasDomainNameRules());
  const uint32_t id = Add(std::move(named));
  Add(std::move(off));
  Add(std::move(throttled));
  EXPECT_TRUE(List.HasDomainNameRules());
  {
    TLockGuard<TCoreRuleList> guard(List);
    // Enabled rules are combined bit by bit, the throttle's mask included: 1 | 4 = 5. The 8 of the
    // disabled rule is left out; with it the result would be 13.
    EXPECT_EQ(List.GetDPIMask(), 5u);
  }
  // Only this rule had a domain name, so the flag must be worked out again on deletion and not
  // just stay set.
  List.DeleteObject(id);
  EXPECT_FALSE(List.HasDomainNameRules());
}

// A packet thread stores a new stream while it holds the match cache's lock (cache, then database),
// so a change empties the cache only once the database lock is released.
TEST_F(RuleListTest, EveryChangeEmptiesTheMatchCacheOutsideTheDatabaseLock) {
  const uint32_t a = Add("A");
  // The changes run in this order on the same list, each on what the one before left. The deletion
  // of A comes last because the edit needs A.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"add", [&] { Add("B"); }},
      {"edit", [&] { Edit(EditedXML(a, [](TCoreRuleItem& r) { r.SetName("A2"); })); }},
      {"all disabled", [&] { List.SetAllEnabled(false); }},
      {"reload", [&] { List.Reload(); }},
      {"delete", [&] { List.DeleteObject(a); }},
  };
  for (const auto& [title, change] : changes) {
    SCOPED_TRACE(title);
    {
      TLockGuard<TCoreRuleCache> guard(List.MatchCache());
      // Puts one entry into the cache, so that a count of 0 afterwards means it was emptied. The
      // cache's lock is released at the end of this block, before the change runs.
      List.MatchCache().Store(TFrameKey{}, 42)->RuleIndex = 0;
    }
    List.Seen.clear();
    change();
    EXPECT_EQ(List.MatchCache().Count(), 0);
    // Exactly one entry: each change reports itself once, with the database lock already released
    // and the cache empty afterwards.
    EXPECT_EQ(List.Seen, (std::vector<std::string>{"0 locks, 0 cached"}));
  }
}
