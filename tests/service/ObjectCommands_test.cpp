/*
 * Runs the console's object commands against a test engine and checks the reply, the objects in
 * memory and the rows in the database together. Many tests call a command table directly; later
 * ones send the same commands through a command server over HTTP, with logins and live traffic.
 * Payload functions write a request's XML, and ReadBack turns a reply's items into records again.
 * The engine's lists are shared state behind locks of their own, so tests also check that none
 * stays held. Rebuild makes the engine load from its database again, which shows whether memory
 * and tables agree.
 */
#include "service/ObjectCommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Group.h"
#include "common/Mapping.h"
#include "common/Remoting.h"
#include "common/Streaming.h"
#include "common/Types.h"
#include "platform/MemoryDriver.h"
#include "service/CommandServer.h"
#include "service/MappingRedirector.h"
#include "support/CommandRunner.h"
#include "support/Eventually.h"
#include "support/FrameBuilder.h"
#include "support/HttpClient.h"
#include "support/RawDB.h"
#include "support/RunningEngine.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::TRuleAddrType;
using Common::TRuleRateType;
using Common::TXMLCommand;
using TestSupport::CommandReply;
using TestSupport::Rows;

namespace {

using TPayload = std::function<void(Common::TCMDWriter&)>;

// <item> holding the record.
template <class R>
TPayload Item(R& record) {
  // The payload keeps a reference to the record, not a copy. The record must live until the
  // command has run, and a change made to it before then is sent too.
  return [&record](Common::TCMDWriter& w) {
    Common::TNodeGuard guard(w);
    w.EnterElement("item");
    record.SaveToXML(w);
  };
}

TPayload Integers(std::vector<std::pair<const char*, int64_t>> values) {
  // The pairs are captured by value, so the payload can wait in a table of cases after the
  // argument is gone. The names stay bare pointers, for which the callers pass literals.
  return [values](Common::TCMDWriter& w) {
    for (const auto& [name, value] : values) w.WriteInt64(name, value);
  };
}
// Takes 64 bits, so that a test can also send -1, which does not fit the engine's unsigned IDs.
TPayload Id(int64_t id) { return Integers({{"id", id}}); }

std::unique_ptr<TCoreRuleItem> Rule(const std::string& name) {
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->SetName(name);
  rule->SetEnabled(true);
  return rule;
}

// A group is named by the type atGroup with its ID as decimal text: ID 5 is stored as "5" and read
// back through GetGroupID.
void NameGroup(Common::TRuleAddr& addr, uint32_t groupID, bool inverted = false) {
  addr.SetAddrType(TRuleAddrType::atGroup);
  addr.SetAsString(std::to_string(groupID));
  addr.SetInverted(inverted);
}

std::unique_ptr<Common::TGroupAddrItem> Entry(TRuleAddrType type, const std::string& value) {
  auto entry = std::make_unique<Common::TGroupAddrItem>();
  entry->SetAddrType(type);
  entry->SetAsString(value);
  return entry;
}

// The <items> of a reply read back into records, as a console reads them.
template <class T>
std::vector<std::unique_ptr<T>> ReadBack(CommandReply& reply) {
  Common::TManagedList<T> list;
  list.LoadFromXML(reply.Reader(), "items");
  // Items are taken from the front one at a time, so the vector owns them in the reply's order and
  // they outlive the local list.
  std::vector<std::unique_ptr<T>> items;
  while (list.Count() > 0) items.push_back(list.ExtractAt(0));
  return items;
}

class ObjectCommandsTest : public testing::Test {
protected:
  ObjectCommandsTest() { AddObjectCommands(Table); }
  // GoogleTest calls this after a body that ended early as well, so a command that leaves a list
  // locked fails its test even where the body does not look.
  void TearDown() override { ExpectNoLockHeld(); }

  // A refused command comes back as a reply with Status false and does not fail the test by
  // itself. With the default payload the command goes out without any content, which the cases of
  // a missing item rely on.
  CommandReply Run(TXMLCommand command, const TPayload& payload = {}) {
    TCommandEnv env{Engine.Engine(), {}};
    return TestSupport::RunCommand(Table, env, command, payload);
  }
  // Runs a command that must succeed.
  CommandReply Ok(TXMLCommand command, const TPayload& payload = {}) {
    CommandReply reply = Run(command, payload);
    // A failed EXPECT lets the test go on, so the reply is returned in either case.
    EXPECT_TRUE(reply.Status) << Common::XMLCommandName(command) << ": " << reply.Message;
    return reply;
  }

  // The mapping and web file lists are not covered here. The tests that change them through the
  // command table check their LockDepth themselves.
  void ExpectNoLockHeld() {
    EXPECT_EQ(Engine->Rules().LockDepth(), 0);
    EXPECT_EQ(Engine->Groups().LockDepth(), 0);
    EXPECT_EQ(Engine->Bridges().LockDepth(), 0);
    EXPECT_EQ(Engine->DB().LockCount(), 0);
  }

  // Puts the rule straight into the engine's list, past the commands, as setup for a test. The
  // list takes ownership and gives the ID that is returned.
  uint32_t AddRule(std::unique_ptr<TCoreRuleItem> rule) { return Engine->Rules().AddObject(std::move(rule))->ID(); }
  uint32_t AddRule(const std::string& name) { return AddRule(Rule(name)); }
  uint32_t AddGroup(const std::string& name, std::vector<std::unique_ptr<Common::TGroupAddrItem>> entries = {}) {
    auto group = std::make_unique<TCoreGroupItem>();
    group->SetName(name);
    for (auto& entry : entries) group->Items().Add(std::move(entry));
    return Engine->Groups().AddObject(std::move(group))->ID();
  }
  // The group takes the entries through the edit command.
  void EditGroup(uint32_t id, const std::string& name,
                 const std::vector<std::pair<TRuleAddrType, std::string>>& entries) {
    TCoreGroupItem edited;
    edited.SetID(id);
    edited.SetName(name);
    for (const auto& [type, value] : entries) edited.Items().Add(Entry(type, value));
    Ok(TXMLCommand::XmlEditGroup, Item(edited));
  }
  // Writes the rule as it stands in memory into one text, so that two states can be compared in
  // every property the record saves. The text is read only after Save.
  std::string RuleXML(uint32_t id) {
    std::string xml;
    Common::TXMLWriter writer(xml);
    RuleByID(id).SaveToXML(writer);
    writer.Save();
    return xml;
  }
  // The result is dereferenced unchecked, so the ID must exist. The reference belongs to the list:
  // after a Rebuild it has to be asked for again.
  TCoreRuleItem& RuleByID(uint32_t id) { return *Engine->Rules().GetByID(id); }
  TCoreGroupItem& GroupByID(uint32_t id) { return *Engine->Groups().GetByID(id); }

  // The rules' names in list order, and as the table orders them.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& rule : Engine->Rules()) names.push_back(rule->Name());
    return names;
  }
  // Sorted by POS, so that comparing it with Names shows whether the stored order is the one in
  // memory.
  Rows StoredNames() { return Raw().Query("SELECT NAME FROM RULE ORDER BY POS"); }
  Rows StoredPositions() { return Raw().Query("SELECT POS FROM RULE ORDER BY POS"); }

  // The replies of the read commands: what a console sees of the rules and groups.
  std::string Seen() { return Ok(TXMLCommand::XmlGetRules).Document + Ok(TXMLCommand::XmlGetGroups).Document; }
  // What the console sees, before and after the engine reads everything again from its database:
  // equal when memory holds what the tables hold.
  void ExpectMemoryAsStored() {
    const std::string before = Seen();
    Engine.Rebuild();
    // Drops the test's own connection, so the next call of Raw opens the database file afresh
    // after the rebuild.
    FRaw.reset();
    EXPECT_EQ(Seen(), before);
  }

  // Opens the database file on first use and keeps the connection. It reads past the engine's
  // lists, and so shows what was really stored. Triggers created through it belong to the database
  // and therefore act on the engine's writes too.
  TestSupport::RawDB& Raw() {
    if (!FRaw) FRaw = std::make_unique<TestSupport::RawDB>(Engine.Data().DatabaseFileName());
    return *FRaw;
  }

  TestSupport::TestEngine Engine{"pw-objcmds"};
  TCommandTable Table;

private:
  // Declared after Engine and so destroyed before it: the test's connection is closed before the
  // engine and its data go.
  std::unique_ptr<TestSupport::RawDB> FRaw;
};

// ---- rules ----

TEST_F(ObjectCommandsTest, AddRuleTakesItsPlaceFromTheIDItCarries) {
  // For XmlAddRule the ID in the item is a position and not the new rule's identity: 0 appends,
  // and a known ID puts the new rule in front of the rule that has it. An unknown ID refuses the
  // whole command instead of appending.
  struct Case {
    const char* What;
    int Before;  // index of the rule the new one goes before; -1 appends, -2 names no rule
    std::vector<std::string> Order;
    const char* Error;
  };
  const Case cases[] = {
      {"ID 0 appends", -1, {"A", "B", "C", "new"}, nullptr},
      {"the first rule's ID puts it first", 0, {"new", "A", "B", "C"}, nullptr},
      {"the last rule's ID puts it before the last", 2, {"A", "B", "new", "C"}, nullptr},
      {"an ID no rule has", -2, {"A", "B", "C"}, "Object for this action was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Each case starts again from A, B and C, whose IDs are read anew because the earlier rules
    // are gone.
    Engine->Rules().DeleteAll();
    const uint32_t ids[] = {AddRule("A"), AddRule("B"), AddRule("C")};
    auto rule = Rule("new");
    // Turns the index into the ID to send: -1 gives 0, and -2 gives an ID 100 above C's, which no
    // rule has. Index 2 gives C's own ID, so the order becomes A, B, new, C.
    rule->SetID(c.Before == -1 ? 0 : c.Before == -2 ? ids[2] + 100 : ids[c.Before]);

    CommandReply reply = Run(TXMLCommand::XmlAddRule, Item(*rule));
    EXPECT_EQ(reply.Status, c.Error == nullptr);
    EXPECT_EQ(reply.Message, c.Error ? c.Error : "");
    EXPECT_EQ(Names(), c.Order);
    EXPECT_EQ(StoredNames(), Rows(c.Order.begin(), c.Order.end()));
    Rows positions;
    // Positions must run from 0 without gaps: 0 to 3 after an insertion, and still 0 to 2 after a
    // refusal.
    for (size_t i = 0; i < c.Order.size(); ++i) positions.push_back(std::to_string(i));
    EXPECT_EQ(StoredPositions(), positions);
    for (uint32_t id : ids) EXPECT_EQ(RuleByID(id).ID(), id);  // the others keep their IDs
    ExpectNoLockHeld();
  }
}

// When the new order cannot be stored, the new rule goes again: it was asked for in that place only.
TEST_F(ObjectCommandsTest, AddRuleWhoseOrderCannotBeStoredLeavesNoNewRule) {
  const uint32_t first = AddRule("A");
  AddRule("B");
  // The trigger fires only on updates of POS. The new row can be inserted, but moving the rules
  // behind it aborts, so the command fails after its first write and has to take the rule out
  // again.
  Raw().Exec("CREATE TRIGGER NO_MOVES BEFORE UPDATE OF POS ON RULE BEGIN SELECT RAISE(ABORT, 'no moves'); END");
  auto rule = Rule("new");
  rule->SetID(first);

  CommandReply reply = Run(TXMLCommand::XmlAddRule, Item(*rule));
  EXPECT_FALSE(reply.Status);
  // The trigger's own text in the message shows that the command failed at the arranged point and
  // not for another reason.
  EXPECT_NE(reply.Message.find("no moves"), std::string::npos) << reply.Message;
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(StoredNames(), Rows({"A", "B"}));
  Raw().Exec("DROP TRIGGER NO_MOVES");
  ExpectMemoryAsStored();
}

TEST_F(ObjectCommandsTest, MoveRuleTakesTheTargetsPlaceAndRenumbersEveryRule) {
  // The moved rule ends at the index its target had. Upwards that is in front of the target: 3
  // onto 0 gives D, A, B, C. Downwards it is behind it: 0 onto 3 gives B, C, D, A.
  struct Case {
    const char* What;
    int Source, Target;  // indexes; -1 names no rule
    std::vector<std::string> Order;
    const char* Error;
  };
  const Case cases[] = {
      {"last onto first", 3, 0, {"D", "A", "B", "C"}, nullptr},
      {"first onto last", 0, 3, {"B", "C", "D", "A"}, nullptr},
      {"onto itself", 1, 1, {"A", "B", "C", "D"}, nullptr},
      {"an unknown source", -1, 0, {"A", "B", "C", "D"}, "Object for this action was not found"},
      {"an unknown target", 0, -1, {"A", "B", "C", "D"}, "Object for this action was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Engine->Rules().DeleteAll();
    const uint32_t ids[] = {AddRule("A"), AddRule("B"), AddRule("C"), AddRule("D")};
    // A negative index becomes 999, which the test takes as an ID no rule has.
    const auto id = [&](int index) -> int64_t { return index < 0 ? 999 : ids[index]; };

    CommandReply reply = Run(TXMLCommand::XmlMoveRule, Integers({{"sid", id(c.Source)}, {"tid", id(c.Target)}}));
    EXPECT_EQ(reply.Status, c.Error == nullptr);
    EXPECT_EQ(reply.Message, c.Error ? c.Error : "");
    EXPECT_EQ(Names(), c.Order);
    EXPECT_EQ(StoredNames(), Rows(c.Order.begin(), c.Order.end()));
    // The rows must still read 0 to 3 when the move was refused or changed nothing.
    EXPECT_EQ(StoredPositions(), Rows({"0", "1", "2", "3"}));
  }
}

TEST_F(ObjectCommandsTest, EditEnableDisableAndDeleteRules) {
  const uint32_t a = AddRule("A");
  const uint32_t b = AddRule("B");

  auto edited = Rule("A2");
  edited->SetID(a);
  edited->SetEnabled(false);
  Ok(TXMLCommand::XmlEditRule, Item(*edited));
  EXPECT_EQ(RuleByID(a).Name(), "A2");
  // One joins the columns of a row with a bar, so this checks the new name and the cleared flag at
  // once.
  EXPECT_EQ(Raw().One("SELECT NAME, ENABLED FROM RULE WHERE ID = " + std::to_string(a)), "A2|0");

  // At this point A2 is disabled and B enabled. False therefore changes B, and true then changes
  // both, so each value is seen to be written.
  for (bool enabled : {false, true}) {
    Ok(TXMLCommand::XmlEnableDisableRules, [&](Common::TCMDWriter& w) { w.WriteBoolean("enabled", enabled); });
    for (uint32_t id : {a, b}) EXPECT_EQ(RuleByID(id).Enabled(), enabled);
    // DISTINCT leaves a single row only when all rules hold the same value.
    EXPECT_EQ(Raw().Query("SELECT DISTINCT ENABLED FROM RULE"), Rows({enabled ? "1" : "0"}));
  }

  Ok(TXMLCommand::XmlDelRule, Id(a));
  EXPECT_EQ(Names(), std::vector<std::string>{"B"});
  EXPECT_EQ(StoredNames(), Rows({"B"}));

  // A second rule beside B, so that deleting all has more than one to remove.
  AddRule("C");
  Ok(TXMLCommand::XmlDelAllRules);
  EXPECT_EQ(Engine->Rules().Count(), 0);
  EXPECT_EQ(Raw().Query("SELECT ID FROM RULE"), Rows{});
  ExpectMemoryAsStored();
}

// The reply is what a console loads; the totals in it include the bytes counted until the request.
TEST_F(ObjectCommandsTest, GetRulesStoresTheCountedBytesAndRepliesEveryRuleInOrder) {
  const uint32_t a = AddRule("A");
  auto blocked = Rule("B");
  // A rate of -1 in both directions is what IsBlocked reports after the round trip below.
  blocked->RateValue().SetIn(-1);
  blocked->RateValue().SetOut(-1);
  const uint32_t b = AddRule(std::move(blocked));
  {
    TestSupport::FrameBuilder builder;
    builder.IPv4("192.168.1.10", "203.0.113.5").Tcp(40000, 443).PayloadSize(10);
    TParsedFrame frame{};
    ParseFrame(frame, TestSupport::ToBuffer(builder.Build()));
    // The traffic is made by hand: the parsed frame only tells GetStream which stream to create or
    // find, and the 1500 bytes are given to CountRecv directly, whatever the frame's size. The
    // list stays locked for as long as the rule and its stream are in use.
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    RuleByID(a).GetStream(Engine.Thread(), frame)->CountRecv(1500);
  }

  CommandReply reply = Ok(TXMLCommand::XmlGetRules);
  EXPECT_EQ(Raw().Query("SELECT RECV_BYTES FROM HOUR_USAGE"), Rows({"1500"}));
  auto rules = ReadBack<TCoreRuleItem>(reply);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]->ID(), a);
  EXPECT_EQ(rules[0]->Name(), "A");
  EXPECT_EQ(rules[0]->Streams().Count(), 1);
  EXPECT_EQ(rules[1]->ID(), b);
  EXPECT_TRUE(rules[1]->RateValue().IsBlocked());
}

// ---- groups ----

TEST_F(ObjectCommandsTest, AddGroupStoresUnderANewIDWhateverIDTheItemCarries) {
  const uint32_t existing = AddGroup("existing", {});
  // One ID is free and one is taken. If the command used the carried ID, the second round would
  // collide with the group "existing" or overwrite it.
  for (int64_t carried : {int64_t{99}, int64_t{existing}}) {
    SCOPED_TRACE(carried);
    TCoreGroupItem group;
    group.SetName("carried " + std::to_string(carried));
    group.SetID(static_cast<uint32_t>(carried));
    group.Items().Add(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.1"));

    Ok(TXMLCommand::XmlAddGroup, Item(group));
    // A new group goes to the end of the list, so the last one is the one just added.
    const TCoreGroupItem& added = *Engine->Groups()[Engine->Groups().Count() - 1];
    EXPECT_EQ(added.Name(), group.Name());
    EXPECT_NE(added.ID(), 99u);
    EXPECT_NE(added.ID(), existing);
    EXPECT_EQ(GroupByID(existing).Name(), "existing");
    EXPECT_EQ(Raw().One("SELECT NAME FROM ADDR_GROUP WHERE ID = " + std::to_string(added.ID())), group.Name());
  }
  // The group made at the start plus one from each round.
  EXPECT_EQ(Raw().One("SELECT COUNT(*) FROM ADDR_GROUP"), "3");

  CommandReply reply = Ok(TXMLCommand::XmlGetGroups);
  auto groups = ReadBack<TCoreGroupItem>(reply);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[1]->Items().Count(), 1);
  EXPECT_EQ(groups[1]->Items()[0]->AsString(), "10.0.0.1");
}

// A group used as one rule's destination, another rule's source (inverted) and an entry of another
// group: every reference goes, in memory and in the tables alike, and whatever names another group
// stays.
TEST_F(ObjectCommandsTest, DeleteGroupClearsEveryReferenceToIt) {
  const uint32_t gone = AddGroup("gone", {});
  const uint32_t kept = AddGroup("kept", {});
  const uint32_t outer = AddGroup("outer", {});
  // Entries held in the order a load gives them (kind, then text), so a reload keeps it.
  EditGroup(outer, "outer",
            {{TRuleAddrType::atSingleIPv4, "10.0.0.1"},
             {TRuleAddrType::atGroup, std::to_string(gone)},
             {TRuleAddrType::atGroup, std::to_string(kept)}});
  auto toGone = Rule("to gone");
  NameGroup(toGone->SrcAddr(), kept);
  NameGroup(toGone->DstAddr(), gone);
  const uint32_t toGoneID = AddRule(std::move(toGone));
  auto fromGone = Rule("from gone");
  NameGroup(fromGone->SrcAddr(), gone, true);
  const uint32_t fromGoneID = AddRule(std::move(fromGone));
  // Names the group on both sides, so clearing must not stop after the first match in a rule.
  auto both = Rule("both");
  NameGroup(both->SrcAddr(), gone);
  NameGroup(both->DstAddr(), gone, true);
  const uint32_t bothID = AddRule(std::move(both));

  Ok(TXMLCommand::XmlDelGroup, Id(gone));

  // A cleared address has to lose its inversion as well: the flag belonged to the group, and left
  // behind it would turn "any" into its opposite.
  const auto any = [](const Common::TRuleAddr& addr) {
    return addr.AddrType() == TRuleAddrType::atAny && !addr.Inverted();
  };
  EXPECT_TRUE(any(RuleByID(toGoneID).DstAddr()));
  EXPECT_EQ(RuleByID(toGoneID).SrcAddr().AddrType(), TRuleAddrType::atGroup);
  EXPECT_EQ(RuleByID(toGoneID).SrcAddr().GetGroupID(), kept);
  EXPECT_TRUE(any(RuleByID(fromGoneID).SrcAddr()));
  EXPECT_TRUE(any(RuleByID(bothID).SrcAddr()));
  EXPECT_TRUE(any(RuleByID(bothID).DstAddr()));
  ASSERT_EQ(GroupByID(outer).Items().Count(), 2);
  EXPECT_EQ(GroupByID(outer).Items()[0]->AsString(), "10.0.0.1");
  EXPECT_EQ(GroupByID(outer).Items()[1]->GetGroupID(), kept);
  EXPECT_EQ(Engine->Groups().FindGroup(gone), nullptr);
  EXPECT_EQ(Raw().Query("SELECT ID FROM ADDR_GROUP WHERE ID = " + std::to_string(gone)), Rows{});
  // Only entries that name groups are selected, by the number of the address type. Of the two that
  // "outer" held, the one for "kept" must be left.
  EXPECT_EQ(Raw().Query("SELECT ADDR_VALUE FROM ADDR_GROUP_ENTRY WHERE ADDR_TYPE = " +
                        std::to_string(static_cast<int>(TRuleAddrType::atGroup))),
            Rows({std::to_string(kept)}));
  ExpectMemoryAsStored();
}

// Nothing may leave a rule matching everyone while its row still names the group, nor a group
// without entries its row still holds.
TEST_F(ObjectCommandsTest, DeleteGroupThatCannotClearAReferenceLeavesMemoryAsStored) {
  // Trigger is the middle of a CREATE TRIGGER statement and picks the write that fails.
  // RuleCleared tells how far the delete gets: rules are cleared before the entries of other
  // groups, so in the second case the rule is already stored as cleared and stays so, although the
  // group remains.
  struct Case {
    const char* What;
    const char* Trigger;
    bool RuleCleared;
  };
  const Case cases[] = {
      {"a rule cannot be stored", "BEFORE UPDATE ON RULE", false},
      {"another group cannot be stored", "BEFORE INSERT ON ADDR_GROUP_ENTRY", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Engine->Rules().DeleteAll();
    Engine->Groups().DeleteAll();
    const uint32_t gone = AddGroup("gone", {});
    const uint32_t outer = AddGroup("outer", {});
    EditGroup(outer, "outer",
              {{TRuleAddrType::atSingleIPv4, "10.0.0.1"},
               {TRuleAddrType::atGroup, std::to_string(gone)},
               {TRuleAddrType::atSingleIPv4, "10.0.0.2"}});
    auto rule = Rule("to gone");
    NameGroup(rule->DstAddr(), gone, true);
    const uint32_t ruleID = AddRule(std::move(rule));
    // Created only after the setup, because AddRule and EditGroup need the writes that it refuses.
    Raw().Exec(std::string("CREATE TRIGGER REFUSE ") + c.Trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");

    CommandReply reply = Run(TXMLCommand::XmlDelGroup, Id(gone));
    // Dropped before the checks, since the next round creates a trigger of the same name and its
    // setup writes these tables.
    Raw().Exec("DROP TRIGGER REFUSE");
    EXPECT_FALSE(reply.Status);
    EXPECT_NE(reply.Message.find("refused"), std::string::npos) << reply.Message;
    EXPECT_NE(Engine->Groups().FindGroup(gone), nullptr);
    const Common::TRuleAddr& dst = RuleByID(ruleID).DstAddr();
    EXPECT_EQ(dst.AddrType(), c.RuleCleared ? TRuleAddrType::atAny : TRuleAddrType::atGroup);
    // The rule was made with an inverted destination: the flag survives where the rule could not
    // be stored and is gone where it was cleared.
    EXPECT_EQ(dst.Inverted(), !c.RuleCleared);
    ASSERT_EQ(GroupByID(outer).Items().Count(), 3);  // in their places
    EXPECT_EQ(GroupByID(outer).Items()[1]->GetGroupID(), gone);
    EXPECT_EQ(GroupByID(outer).Items()[2]->AsString(), "10.0.0.2");
    ExpectNoLockHeld();

    // What the tables hold, the engine holds; entries come back sorted, as a load sorts them.
    const std::string rules = Ok(TXMLCommand::XmlGetRules).Document;
    Engine.Rebuild();
    // Only the rules are compared as text. The group's entries return in another order, both
    // addresses before the group, so they are just counted.
    EXPECT_EQ(Ok(TXMLCommand::XmlGetRules).Document, rules);
    EXPECT_EQ(GroupByID(outer).Items().Count(), 3);
  }
}

// ---- bridges and adapters ----

TEST_F(ObjectCommandsTest, BridgesAreAddedEditedAndDeletedButNeverJoinAnAdapterToItself) {
  const auto bridge = [](uint32_t id, const std::string& name, uint32_t src, uint32_t dst) {
    auto item = std::make_unique<TCoreBridgeItem>();
    item->SetID(id);
    item->SetName(name);
    item->SetSrcAdapterID(src);
    item->SetDstAdapterID(dst);
    return item;
  };
  auto first = bridge(0, "first", 1, 2);
  Ok(TXMLCommand::XmlAddBridge, Item(*first));
  ASSERT_EQ(Engine->Bridges().Count(), 1);
  const uint32_t id = Engine->Bridges()[0]->ID();
  // The whole row is kept as text, so that a refused command that touched any column would be
  // noticed.
  const std::string stored = Raw().One("SELECT * FROM BRIDGE");

  struct Case {
    const char* What;
    TXMLCommand Command;
    std::unique_ptr<TCoreBridgeItem> Item;
  };
  // The first would add a bridge from 3 to 3; the second carries the ID of the stored bridge and
  // would turn its 1 and 2 into 2 and 2.
  Case refused[] = {
      {"a new bridge", TXMLCommand::XmlAddBridge, bridge(0, "loop", 3, 3)},
      {"an edited bridge", TXMLCommand::XmlEditBridge, bridge(id, "first", 2, 2)},
  };
  for (Case& c : refused) {
    SCOPED_TRACE(c.What);
    CommandReply reply = Run(c.Command, Item(*c.Item));
    EXPECT_FALSE(reply.Status);
    EXPECT_EQ(reply.Message, "Bridge \"" + c.Item->Name() + "\" joins adapter " +
                                 std::to_string(c.Item->SrcAdapterID()) +
                                 " to itself: a bridge needs two different adapters");
    EXPECT_EQ(Engine->Bridges().Count(), 1);
    EXPECT_EQ(Engine->Bridges()[0]->SrcAdapterID(), 1u);
    EXPECT_EQ(Raw().One("SELECT * FROM BRIDGE"), stored);
  }

  // Swapping the two ends is a valid edit, because the adapters still differ.
  auto edited = bridge(id, "first", 2, 1);
  Ok(TXMLCommand::XmlEditBridge, Item(*edited));
  CommandReply reply = Ok(TXMLCommand::XmlGetBridges);
  auto bridges = ReadBack<TCoreBridgeItem>(reply);
  ASSERT_EQ(bridges.size(), 1u);
  EXPECT_EQ(bridges[0]->ID(), id);
  EXPECT_EQ(bridges[0]->SrcAdapterID(), 2u);
  EXPECT_EQ(bridges[0]->DstAdapterID(), 1u);

  Ok(TXMLCommand::XmlDelBridge, Id(id));
  EXPECT_EQ(Engine->Bridges().Count(), 0);
  EXPECT_EQ(Raw().Query("SELECT * FROM BRIDGE"), Rows{});
}

TEST_F(ObjectCommandsTest, WebFilesTravelWithTheirExactBytes) {
  Common::TBytes bytes;
  // Every byte value once, beginning with zero. A step that treats the content as text, or an
  // encoding that drops or changes a byte, cannot return it equal.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(i));
  TCoreWebFileItem file;
  file.SetID(42);  // ignored: the row's ID is the file's
  file.SetName("logo.png");
  file.SetBytes(bytes);
  Ok(TXMLCommand::XmlAddWebFile, Item(file));
  ASSERT_EQ(Engine->WebFiles().Count(), 1);
  const uint32_t id = Engine->WebFiles()[0]->ID();
  // SQLite's length counts bytes for a blob but stops at the first zero character of a text. The
  // content begins with a zero byte, so 256 also shows that it was stored as a blob.
  EXPECT_EQ(Raw().Query("SELECT ID, NAME, length(BYTES) FROM WEBFILE"),
            Rows{std::to_string(id) + "|logo.png|256"});

  CommandReply reply = Ok(TXMLCommand::XmlGetWebFiles);
  auto files = ReadBack<TCoreWebFileItem>(reply);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->Name(), "logo.png");
  EXPECT_EQ(files[0]->Bytes(), bytes);

  // No bytes are set here, so the edit replaces the content with an empty one as well as changing
  // the name.
  TCoreWebFileItem edited;
  edited.SetID(id);
  edited.SetName("empty.css");
  Ok(TXMLCommand::XmlEditWebFile, Item(edited));
  std::string name;
  // Starts with one byte, so that an empty result proves CopyFile has replaced what was there.
  Common::TBytes served{1};
  // The file is asked for by its path on the server, with a leading slash, and is found although
  // the case of the letters differs from the stored name.
  ASSERT_TRUE(Engine->WebFiles().CopyFile("/EMPTY.css", name, served));
  EXPECT_EQ(served, Common::TBytes{});
  // typeof tells an empty blob from NULL: an empty file must stay a value in its row.
  EXPECT_EQ(Raw().Query("SELECT NAME, typeof(BYTES), length(BYTES) FROM WEBFILE"), Rows{"empty.css|blob|0"});

  Ok(TXMLCommand::XmlDelWebFile, Id(id));
  EXPECT_EQ(Engine->WebFiles().Count(), 0);
  EXPECT_EQ(Raw().Query("SELECT * FROM WEBFILE"), Rows{});
  // The same delete again must be refused, since the ID is gone by now.
  EXPECT_FALSE(Run(TXMLCommand::XmlDelWebFile, Id(id)).Status);
  EXPECT_EQ(Engine->WebFiles().LockDepth(), 0);
}

TEST_F(ObjectCommandsTest, AdaptersNeedTheEnginesPacketDriver) {
  // This fixture's engine was made without a driver. The command has to report that rather than
  // reply with an empty list, which would read as a machine without adapters.
  CommandReply reply = Run(TXMLCommand::XmlGetAdapters);
  EXPECT_FALSE(reply.Status);
  EXPECT_EQ(reply.Message, "The engine has no packet driver");
}

TEST(ObjectCommandsAdapters, GetAdaptersRepliesTheDriversAdapters) {
  // Declared before the engine, which is given its address, so that the driver is destroyed after
  // it.
  Platform::MemoryDriver driver;
  driver.OpenFilterDriver();
  Platform::TMemoryAdapter adapter;
  // The two names differ so that the check of the reply can tell which one becomes the item's
  // Name: it is the friendly one.
  adapter.Name = "eth-wire0";
  adapter.FriendlyName = "Wired LAN";
  const uint8_t mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x07};
  std::memcpy(adapter.MAC, mac, sizeof mac);
  adapter.MTU = 1400;
  driver.AddAdapter(adapter);
  TestSupport::TestEngine engine{"pw-objcmds-adapters", {.Driver = &driver}};
  {
    // The list takes the driver's adapters in when it is refreshed, here under its own lock.
    TLockGuard<TCoreAdapterList> guard(engine->Adapters());
    engine->Adapters().Refresh();
  }
  TCommandTable table;
  AddObjectCommands(table);
  TCommandEnv env{engine.Engine(), {}};

  CommandReply reply = TestSupport::RunCommand(table, env, TXMLCommand::XmlGetAdapters);
  ASSERT_TRUE(reply.Status) << reply.Message;
  auto adapters = ReadBack<TCoreAdapterItem>(reply);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0]->ID(), engine->Adapters()[0]->ID());
  EXPECT_EQ(adapters[0]->Name(), "Wired LAN");
  // The six address bytes appear as upper-case hex digits without separators: 0x5E becomes 5E.
  EXPECT_EQ(adapters[0]->HWString(), "02005E102007");
  EXPECT_EQ(adapters[0]->MTU(), 1400);
}

// ---- what every command refuses ----

TEST_F(ObjectCommandsTest, UnknownIDsAndMissingItemsAreRefusedWithoutChange) {
  const uint32_t rule = AddRule("A");
  const uint32_t group = AddGroup("G", {});
  const std::string before = Seen();
  const std::string notFound = "Object for this action was not found";
  const std::string noItem = "Node \"item\" is not found";

  // The records have names of their own because Item keeps only references, and the cases are run
  // later, in the loop.
  auto unknownRule = Rule("unknown");
  unknownRule->SetID(rule + 50);
  TCoreGroupItem unknownGroup;
  unknownGroup.SetID(group + 50);
  unknownGroup.SetName("unknown");
  TCoreBridgeItem unknownBridge;
  unknownBridge.SetID(77);
  unknownBridge.SetName("unknown");
  unknownBridge.SetSrcAdapterID(1);
  unknownBridge.SetDstAdapterID(2);
  auto missingGroup = Rule("names a missing group");
  NameGroup(missingGroup->SrcAddr(), group + 50);

  // An ID that is unknown, negative or absent gives the same "not found" message, and so does a
  // move whose target is not named. Commands that read a record complain about the missing item
  // instead.
  struct Case {
    TXMLCommand Command;
    TPayload Payload;
    std::string Error;
  };
  const Case cases[] = {
      {TXMLCommand::XmlEditRule, Item(*unknownRule), notFound},
      {TXMLCommand::XmlDelRule, Id(rule + 50), notFound},
      {TXMLCommand::XmlDelRule, Id(-1), notFound},
      {TXMLCommand::XmlDelRule, {}, notFound},
      {TXMLCommand::XmlEditGroup, Item(unknownGroup), notFound},
      {TXMLCommand::XmlDelGroup, Id(group + 50), notFound},
      {TXMLCommand::XmlEditBridge, Item(unknownBridge), notFound},
      {TXMLCommand::XmlDelBridge, Id(77), notFound},
      {TXMLCommand::XmlAddRule, {}, noItem},
      {TXMLCommand::XmlEditRule, {}, noItem},
      {TXMLCommand::XmlAddGroup, {}, noItem},
      {TXMLCommand::XmlEditGroup, {}, noItem},
      {TXMLCommand::XmlAddBridge, {}, noItem},
      {TXMLCommand::XmlEditBridge, {}, noItem},
      {TXMLCommand::XmlAddRule, Item(*missingGroup), "Address group " + std::to_string(group + 50) + " does not exist"},
      {TXMLCommand::XmlMoveRule, Integers({{"sid", rule}}), notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Common::XMLCommandName(c.Command));
    CommandReply reply = Run(c.Command, c.Payload);
    EXPECT_FALSE(reply.Status);
    EXPECT_EQ(reply.Message, c.Error);
    // Even a refusal names the command that it answers.
    EXPECT_EQ(reply.Reader().Command(), c.Command);
    ExpectNoLockHeld();
  }
  // Compared once after the loop, so it covers all cases together. Bridges are not part of Seen
  // and are counted separately.
  EXPECT_EQ(Seen(), before);
  EXPECT_EQ(Engine->Bridges().Count(), 0);
}

// ---- objects of the lists built later: how their deletes plug in ----

// A list over one of the tables whose objects rules name, as those lists will be: ID and NAME.
class TNamedRows : public TCoreManagedObjectList<Common::TManagedItem> {
public:
  // The list adds just the table's name; loading, deleting and locking come from the base class.
  TNamedRows(TCoreDB& db, std::string table) : TCoreManagedObjectList(db), FTable(std::move(table)) {}
  std::string GetTableName() const override { return FTable; }

private:
  std::string FTable;
};

TEST_F(ObjectCommandsTest, DeletingAnObjectRulesNameClearsThemAsTheirReloadedRowsRead) {
  // Name sets the reference together with the switch that puts it in force, where the kind has
  // one. Cleared demands that both are gone: a rule still marked as scheduled, but with schedule
  // 0, would not pass.
  struct Case {
    const char* Table;
    TReferencedObject Kind;
    std::function<void(TCoreRuleItem&, uint32_t)> Name;
    std::function<bool(const TCoreRuleItem&)> Cleared;
  };
  const Case cases[] = {
      {"QUOTA", TReferencedObject::roQuota,
       [](TCoreRuleItem& r, uint32_t id) {
         r.SetRateType(TRuleRateType::rtQuota);
         r.SetQuotaID(id);
       },
       [](const TCoreRuleItem& r) { return r.RateType() == TRuleRateType::rtValue && r.QuotaID() == 0; }},
      {"SCHEDULE", TReferencedObject::roSchedule,
       [](TCoreRuleItem& r, uint32_t id) {
         r.SetScheduled(true);
         r.SetScheduleID(id);
       },
       [](const TCoreRuleItem& r) { return !r.Scheduled() && r.ScheduleID() == 0; }},
      {"MAPPING", TReferencedObject::roMapping,
       [](TCoreRuleItem& r, uint32_t id) {
         r.SetMapped(true);
         r.SetMappingID(id);
       },
       [](const TCoreRuleItem& r) { return !r.Mapped() && r.MappingID() == 0; }},
      {"NOTIFICATION", TReferencedObject::roNotification,
       [](TCoreRuleItem& r, uint32_t id) { r.Notifications().Add(id); },
       [](const TCoreRuleItem& r) { return r.Notifications().Count() == 1; }},  // the other one stays
  };
  // Each table gets objects 3 and 4: the first is deleted below, the second shows that its
  // neighbour and the rules that name it stay.
  Raw().Exec(
      "INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, REDUCED_RATE_OUT, "
      "THRESHOLD_IN, THRESHOLD_OUT, PERIOD, COUNT_METHOD) VALUES (3, 'q3', 1, 1, 1, 1, 1, 1, 0, 0), "
      "(4, 'q4', 1, 1, 1, 1, 1, 1, 0, 0);"
      "INSERT INTO SCHEDULE SELECT ID, NAME, D, D, D, D, D, D, D FROM (SELECT 3 AS ID, 's3' AS NAME, "
      "'000000000000000000000000' AS D UNION ALL SELECT 4, 's4', '000000000000000000000000');"
      "INSERT INTO MAPPING (ID, NAME, MAPPING_TYPE) VALUES (3, 'm3', 0), (4, 'm4', 0);"
      "INSERT INTO NOTIFICATION VALUES (3, 'n3', 0, '', ''), (4, 'n4', 0, '', '')");
  // The engine's own lists read the objects, so that rules may name them.
  Engine.Rebuild();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Table);
    Engine->Rules().DeleteAll();
    auto named = Rule("names 3");
    c.Name(*named, 3);
    // A rule can name several notifications, so this one names 4 as well. Only 3 may leave its
    // list, which is why Cleared expects a count of one.
    if (c.Kind == TReferencedObject::roNotification) named->Notifications().Add(4);
    const uint32_t namesThree = AddRule(std::move(named));
    auto other = Rule("names 4");
    c.Name(*other, 4);
    const uint32_t namesFour = AddRule(std::move(other));
    // A list of the test's own over the same table, beside the engine's. The delete works on this
    // one, so its count falls from two to one.
    TNamedRows list(Engine->DB(), c.Table);
    list.Reload();

    TCommandEnv env{Engine.Engine(), {}};
    // Called without a command around it, as a delete command would call it: the function has to
    // clear the rules and remove the object's row.
    DeleteReferencedObject(env, list, c.Kind, 3);
    EXPECT_TRUE(c.Cleared(RuleByID(namesThree)));
    EXPECT_FALSE(RuleNames(RuleByID(namesThree), c.Kind, 3));
    EXPECT_TRUE(RuleNames(RuleByID(namesFour), c.Kind, 4));
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(Raw().Query(std::string("SELECT ID FROM ") + c.Table + " WHERE ID = 3"), Rows{});
    EXPECT_EQ(list.LockDepth(), 0);
    ExpectNoLockHeld();

    // The cleared rule as its row reads back (the other one's rate in force is its quota's, which
    // the quota step sets again after a load).
    const std::string cleared = RuleXML(namesThree);
    Engine.Rebuild();
    EXPECT_EQ(RuleXML(namesThree), cleared);
  }
}

// The numbers 5 and 6 are shared between the kinds on purpose. Group, quota, mapping and
// notification 5 are different objects, so clearing one must leave the others.
TEST(ClearRuleReference, ClearsOnlyWhatNamesTheObject) {
  TCoreRuleItem rule;
  NameGroup(rule.SrcAddr(), 5, true);
  NameGroup(rule.DstAddr(), 6);
  rule.SetRateType(TRuleRateType::rtQuota);
  rule.SetQuotaID(5);
  rule.SetScheduled(true);
  rule.SetScheduleID(6);
  rule.SetMapped(true);
  rule.SetMappingID(5);
  rule.Notifications().Add(5);
  rule.Notifications().Add(6);

  // The rule's schedule is 6. That it names 5 in other roles must not count, and false reports
  // that nothing was changed.
  EXPECT_FALSE(ClearRuleReference(rule, TReferencedObject::roSchedule, 5));
  EXPECT_TRUE(rule.Scheduled());
  EXPECT_TRUE(ClearRuleReference(rule, TReferencedObject::roGroup, 5));
  EXPECT_EQ(rule.SrcAddr().AddrType(), TRuleAddrType::atAny);
  EXPECT_FALSE(rule.SrcAddr().Inverted());
  EXPECT_EQ(rule.DstAddr().GetGroupID(), 6u);
  // The same call again finds nothing left to clear, so the result tells whether the rule has to
  // be stored.
  EXPECT_FALSE(ClearRuleReference(rule, TReferencedObject::roGroup, 5));
  EXPECT_TRUE(ClearRuleReference(rule, TReferencedObject::roNotification, 5));
  EXPECT_EQ(rule.Notifications().GetAsString(), "6");
  EXPECT_TRUE(rule.Mapped());
  EXPECT_EQ(rule.RateType(), TRuleRateType::rtQuota);
}

// ---- port mappings ----

class MappingCommandsTest : public ObjectCommandsTest {
protected:
  // As the controller does: every mapping runs its own redirector.
  MappingCommandsTest() { Engine->Mappings().SetRedirectorFactory(MappingRedirectorFactory({})); }

  // A mapping as a console sends it.
  static std::unique_ptr<Common::TCommonMappingItem> Mapping(const std::string& name, Common::TMappingType type,
                                                              uint16_t localPort, const std::string& url) {
    auto mapping = std::make_unique<Common::TCommonMappingItem>();
    mapping->SetName(name);
    mapping->SetMappingType(type);
    mapping->SetLocalPort(localPort);
    mapping->SetRedirectURL(url);
    return mapping;
  }
  // The ID the list gave the mapping added last.
  uint32_t LastMappingID() {
    // The mapping list has its own lock, held here until the ID has been copied out.
    TLockGuard<TCoreMappingList> guard(Engine->Mappings());
    return Engine->Mappings()[Engine->Mappings().Count() - 1]->ID();
  }
  uint16_t RedirectPort(uint32_t id) {
    TLockGuard<TCoreMappingList> guard(Engine->Mappings());
    return Engine->Mappings().GetByID(id)->RedirectPort();
  }
  // One GET to the redirector, whose answer shows the URL that is in force now.
  std::string Location(uint16_t port) { return TestSupport::HttpClient(port).Get("/").Header("Location"); }
  uint32_t AddMappedRule(const std::string& name, uint32_t mappingID) {
    auto rule = Rule(name);
    rule->SetMapped(true);
    rule->SetMappingID(mappingID);
    return AddRule(std::move(rule));
  }
};

TEST_F(MappingCommandsTest, AMappingIsAddedReadEditedAndDeletedWithItsRedirector) {
  using Common::TMappingType;
  auto info = Mapping("info", TMappingType::mtRedirectURL, 0, "http://info.example/quota");
  info->SetID(99);  // not the new mapping's ID
  Ok(TXMLCommand::XmlAddMapping, Item(*info));
  const uint32_t id = LastMappingID();
  EXPECT_NE(id, 99u);
  auto proxy = Mapping("proxy", TMappingType::mtLocalPort, 3128, "");
  Ok(TXMLCommand::XmlAddMapping, Item(*proxy));
  const uint32_t proxyID = LastMappingID();

  // What a console reads back: the published properties of each, in the list's order.
  CommandReply got = Ok(TXMLCommand::XmlGetMappings);
  auto read = ReadBack<Common::TCommonMappingItem>(got);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]->ID(), id);
  EXPECT_EQ(read[0]->Name(), "info");
  EXPECT_EQ(read[0]->MappingType(), TMappingType::mtRedirectURL);
  EXPECT_EQ(read[0]->GetRedirectURL(), "http://info.example/quota");
  EXPECT_EQ(read[1]->MappingType(), TMappingType::mtLocalPort);
  EXPECT_EQ(read[1]->LocalPort(), 3128);
  // The type is stored as a number: 1 for the mapping that redirects and 0 for the one to a local
  // port.
  EXPECT_EQ(Raw().Query("SELECT ID, NAME, MAPPING_TYPE, LOCAL_PORT, REDIRECT_URL FROM MAPPING ORDER BY ID"),
            Rows({std::to_string(id) + "|info|1|0|http://info.example/quota",
                  std::to_string(proxyID) + "|proxy|0|3128|~"}));

  // The new mapping answers at once; an edit's URL reaches the same redirector.
  const uint16_t port = RedirectPort(id);
  ASSERT_NE(port, 0);
  EXPECT_EQ(Location(port), "http://info.example/quota");
  // The same record is sent again, now with the ID the list gave it, so that the edit finds the
  // mapping.
  info->SetID(id);
  info->SetRedirectURL("http://info.example/moved");
  Ok(TXMLCommand::XmlEditMapping, Item(*info));
  EXPECT_EQ(RedirectPort(id), port);
  EXPECT_EQ(Location(port), "http://info.example/moved");
  EXPECT_EQ(Raw().One("SELECT REDIRECT_URL FROM MAPPING WHERE ID = " + std::to_string(id)), "http://info.example/moved");

  // A delete stops the redirector and turns Mapped off on the rules that name the mapping, in memory
  // and in their rows; a rule mapped elsewhere keeps its mapping.
  const uint32_t mapped = AddMappedRule("mapped", id);
  const uint32_t elsewhere = AddMappedRule("elsewhere", proxyID);
  Ok(TXMLCommand::XmlDelMapping, Id(id));
  // Tried once the reply is there, without waiting: the redirector must have stopped before the
  // command is answered.
  EXPECT_FALSE(TestSupport::Listening(port));
  EXPECT_FALSE(RuleByID(mapped).Mapped());
  // IFNULL turns an absent value into the word null, so that the row shows an empty reference and
  // not the number 0.
  EXPECT_EQ(Raw().One("SELECT MAPPED, IFNULL(MAPPING_ID, 'null') FROM RULE WHERE ID = " + std::to_string(mapped)),
            "0|null");
  EXPECT_TRUE(RuleByID(elsewhere).Mapped());
  EXPECT_EQ(RuleByID(elsewhere).MappingID(), proxyID);
  EXPECT_EQ(Raw().Query("SELECT ID FROM MAPPING"), Rows({std::to_string(proxyID)}));
  EXPECT_EQ(Engine->Mappings().LockDepth(), 0);
  ExpectMemoryAsStored();
}

TEST_F(MappingCommandsTest, BadInputIsRefusedAndChangesNothing) {
  using Common::TMappingType;
  // The temporary mapping lives until the end of this statement, so the reference inside Item
  // holds while the command runs.
  Ok(TXMLCommand::XmlAddMapping, Item(*Mapping("info", TMappingType::mtRedirectURL, 0, "http://info.example/")));
  const uint32_t id = LastMappingID();
  // A rule that names the mapping, to show at the end that the refused deletes have cleared no
  // reference.
  const uint32_t mapped = AddMappedRule("mapped", id);
  const uint16_t port = RedirectPort(id);
  const std::string before = Ok(TXMLCommand::XmlGetMappings).Document;
  const Rows rows = Raw().Query("SELECT * FROM MAPPING");

  auto unknown = Mapping("unknown", TMappingType::mtLocalPort, 80, "");
  unknown->SetID(id + 50);
  // Each malformed item carries the mapping's ID and a new URL, which must not reach the mapping.
  auto malformed = [id](const char* field, const char* value) -> TPayload {
    // The bad field is written last, after a valid ID, name and URL. An edit that changed the
    // mapping while still reading the item would leave the new name and URL behind when it fails.
    return [id, field, value](Common::TCMDWriter& w) {
      Common::TNodeGuard guard(w);
      w.EnterElement("item");
      w.WriteInt64("id", id);
      w.WriteString("name", "changed");
      w.WriteString("redirecturl", "http://changed.example/");
      w.WriteString(field, value);
    };
  };
  // An empty Error means that the wording is left open and that some message is enough.
  struct Case {
    TXMLCommand Command;
    TPayload Payload;
    std::string Error;
  };
  const Case cases[] = {
      {TXMLCommand::XmlEditMapping, Item(*unknown), "Object for this action was not found"},
      {TXMLCommand::XmlDelMapping, Id(id + 50), "Object for this action was not found"},
      {TXMLCommand::XmlDelMapping, Id(-1), "Object for this action was not found"},
      {TXMLCommand::XmlAddMapping, {}, "Node \"item\" is not found"},
      {TXMLCommand::XmlEditMapping, {}, "Node \"item\" is not found"},
      {TXMLCommand::XmlEditMapping, malformed("mappingtype", "7"), "7 is not a valid value of MappingType"},
      {TXMLCommand::XmlAddMapping, malformed("mappingtype", "-1"), "-1 is not a valid value of MappingType"},
      {TXMLCommand::XmlEditMapping, malformed("localport", "http"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Common::XMLCommandName(c.Command) + (" " + c.Error));
    CommandReply reply = Run(c.Command, c.Payload);
    EXPECT_FALSE(reply.Status);
    if (!c.Error.empty()) {
      EXPECT_EQ(reply.Message, c.Error);
    }
    EXPECT_FALSE(reply.Message.empty());
    EXPECT_EQ(Engine->Mappings().LockDepth(), 0);
    ExpectNoLockHeld();
  }
  EXPECT_EQ(Ok(TXMLCommand::XmlGetMappings).Document, before);
  EXPECT_EQ(Raw().Query("SELECT * FROM MAPPING"), rows);
  // The same port and the old URL show that the mapping still runs the redirector it had before
  // the refused commands.
  EXPECT_EQ(RedirectPort(id), port);
  EXPECT_EQ(Location(port), "http://info.example/");
  EXPECT_TRUE(RuleByID(mapped).Mapped());
}

// ---- through the command server ----

class ObjectCommandsServerTest : public testing::Test {
protected:
  // Port 0 lets the system choose a free port, which Login reads back from the server. The server
  // already runs when the passwords are set, hence the lock on the settings.
  ObjectCommandsServerTest() {
    Server.SetPort(0);
    Server.Start();
    Core::TCoreSettings& settings = Engine->Settings();
    Core::TCoreSettingsLock lock(settings);
    settings.SetUserPassword("full");
    settings.SetLimitedPassword("limited");
  }
  void Grant(Common::TLimitedEnabledSet rights) {
    Core::TCoreSettingsLock lock(Engine->Settings());
    Engine->Settings().SetLimitedEnabledSet(rights);
  }
  // Both kinds of session use the same login name: the password alone decides whether the session
  // is full or limited.
  TestSupport::HttpClient Login(const std::string& pass, bool gzip = false) {
    TestSupport::HttpClient client(Server.GetBoundPorts().at(0));
    client.SetLogin("sysop", pass);
    client.SetGzip(gzip);
    return client;
  }

  TestSupport::TestEngine Engine{"pw-objcmds-server", {.Timer = false}};
  // Declared after Engine, which it uses, and so destroyed before it.
  Core::TCoreHttpCommandServer Server{Core::TCommandEnv{Engine.Engine(), {}}};
};

TEST_F(ObjectCommandsServerTest, RulesAddedAndReadBackOverOneConnection) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    Engine->Rules().DeleteAll();
    TestSupport::HttpClient client = Login("full", gzip);
    auto last = Rule("last");
    ASSERT_TRUE(client.Command(TXMLCommand::XmlAddRule, Item(*last)).Status);
    auto first = Rule("first");
    // Carrying the ID of the rule already there asks for the place in front of it.
    first->SetID(Engine->Rules()[0]->ID());
    auto added = client.Command(TXMLCommand::XmlAddRule, Item(*first));
    ASSERT_TRUE(added.Status) << added.Message;

    auto reply = client.Command(TXMLCommand::XmlGetRules);
    ASSERT_TRUE(reply.Status) << reply.Message;
    auto rules = ReadBack<TCoreRuleItem>(reply);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0]->Name(), "first");
    EXPECT_EQ(rules[1]->Name(), "last");
    // After three commands the connection is still open, with plain and with compressed bodies
    // alike.
    EXPECT_TRUE(client.Connected());
  }
}

TEST_F(ObjectCommandsServerTest, ALimitedLoginChangesOnlyWhatItsRightsAllow) {
  using E = Common::TLimitedEnabled;
  // The right to edit rules does not include adding one. Adding groups and bridges is refused even
  // with 0x1FFF, in which the thirteen lowest bits are all set.
  struct Case {
    TXMLCommand Command;
    Common::TLimitedEnabledSet Rights;
    bool Allowed;
  };
  const Case cases[] = {
      {TXMLCommand::XmlAddRule, Common::LimitedEnabledBit(E::leRuleAdd), true},
      {TXMLCommand::XmlAddRule, Common::LimitedEnabledBit(E::leRuleEdit), false},
      {TXMLCommand::XmlAddGroup, 0x1FFF, false},
      {TXMLCommand::XmlAddBridge, 0x1FFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Common::XMLCommandName(c.Command));
    Grant(c.Rights);
    // One sum over the three lists serves all cases: it grows by one when the command was allowed
    // and stays the same otherwise.
    const int32_t before = Engine->Rules().Count() + Engine->Groups().Count() + Engine->Bridges().Count();
    TCoreRuleItem rule;
    rule.SetName("R");
    TCoreGroupItem group;
    group.SetName("G");
    TCoreBridgeItem bridge;
    bridge.SetName("B");
    bridge.SetDstAdapterID(1);
    // Item keeps a reference, so the payload must point at one of the records declared in this
    // round. All three exist, whichever the command needs.
    const TPayload item = c.Command == TXMLCommand::XmlAddRule    ? Item(rule)
                          : c.Command == TXMLCommand::XmlAddGroup ? Item(group)
                                                                  : Item(bridge);

    auto reply = Login("limited").Command(c.Command, item);
    EXPECT_EQ(reply.Status, c.Allowed) << reply.Message;
    EXPECT_EQ(reply.Message, c.Allowed ? "" : "Forbidden command in limited session");
    EXPECT_EQ(Engine->Rules().Count() + Engine->Groups().Count() + Engine->Bridges().Count(),
              before + (c.Allowed ? 1 : 0));
  }
}

TEST_F(ObjectCommandsServerTest, MappingsAreChangedByFullLoginsAndOnlyReadByLimitedOnes) {
  // Set before the first mapping is added, so that the mapping gets a redirector to listen for it.
  Engine->Mappings().SetRedirectorFactory(MappingRedirectorFactory({}));
  Grant(0x1FFF);  // every right a limited login can have
  Common::TCommonMappingItem mapping;
  mapping.SetName("info");
  mapping.SetMappingType(Common::TMappingType::mtRedirectURL);
  mapping.SetRedirectURL("http://info.example/");
  TestSupport::HttpClient full = Login("full");
  ASSERT_TRUE(full.Command(TXMLCommand::XmlAddMapping, Item(mapping)).Status);
  uint16_t port = 0;
  {
    TLockGuard<TCoreMappingList> guard(Engine->Mappings());
    ASSERT_EQ(Engine->Mappings().Count(), 1);
    // The record takes the stored ID, so that the edits and deletes below aim at the real mapping
    // and are refused for the login alone.
    mapping.SetID(Engine->Mappings()[0]->ID());
    port = Engine->Mappings()[0]->RedirectPort();
  }
  EXPECT_EQ(TestSupport::HttpClient(port).Get("/").Header("Location"), "http://info.example/");

  TestSupport::HttpClient limited = Login("limited");
  auto read = limited.Command(TXMLCommand::XmlGetMappings);
  ASSERT_TRUE(read.Status) << read.Message;
  EXPECT_EQ(ReadBack<Common::TCommonMappingItem>(read).size(), 1u);
  // The new URL would show in the last redirect if a refused edit had still gone through.
  mapping.SetRedirectURL("http://limited.example/");
  const std::pair<TXMLCommand, TPayload> changes[] = {{TXMLCommand::XmlAddMapping, Item(mapping)},
                                                      {TXMLCommand::XmlEditMapping, Item(mapping)},
                                                      {TXMLCommand::XmlDelMapping, Id(mapping.ID())}};
  for (const auto& [command, payload] : changes) {
    SCOPED_TRACE(Common::XMLCommandName(command));
    auto reply = limited.Command(command, payload);
    EXPECT_FALSE(reply.Status);
    EXPECT_EQ(reply.Message, "Forbidden command in limited session");
  }
  EXPECT_EQ(Engine->Mappings().Count(), 1);
  EXPECT_EQ(TestSupport::HttpClient(port).Get("/").Header("Location"), "http://info.example/");

  // The same delete works for the full login, so the refusal before came from the session and not
  // from the request.
  ASSERT_TRUE(full.Command(TXMLCommand::XmlDelMapping, Id(mapping.ID())).Status);
  EXPECT_EQ(Engine->Mappings().Count(), 0);
  EXPECT_FALSE(TestSupport::Listening(port));
}

// ---- streams are the engine's own ----

// A running engine on the in-memory driver with one adapter, reached through its command server as a
// console reaches it, with rules that count UDP to port 5001 per sender.
class RuleStreamsTest : public testing::Test {
protected:
  RuleStreamsTest()
      : Engine("pw-rule-streams", {WireAdapter()}), Client(Engine.Main().CommandServer()->GetBoundPorts().at(0)) {
    Client.SetLogin("sysop", "");  // a fresh install: this machine only
  }

  static Platform::TMemoryAdapter WireAdapter() {
    Platform::TMemoryAdapter adapter;
    adapter.Name = adapter.FriendlyName = "eth-wire0";
    adapter.MAC[0] = 0x02;
    adapter.MAC[5] = 0x01;
    return adapter;
  }
  // The settings of the rules here: source-tracking, UDP to port 5001.
  static void Counting(Common::TCommonRuleItem& rule, const std::string& name) {
    rule.SetName(name);
    rule.SetEnabled(true);
    rule.SetProtocol(Common::TRuleProtocol::rpIPv4UDP);
    rule.DstPort().SetPortType(Common::TRulePortType::ptSpecific);
    rule.DstPort().SetAsString("5001");
    rule.SetTracking(Common::TRuleTracking::rtSrcIPAddr);
  }

  TestSupport::HttpCommandReply Ok(TXMLCommand command, const TPayload& payload = {}) {
    TestSupport::HttpCommandReply reply = Client.Command(command, payload);
    EXPECT_TRUE(reply.Status) << Common::XMLCommandName(command) << ": " << reply.Message;
    return reply;
  }
  // The rules as a console fetches and caches them.
  std::vector<std::unique_ptr<TCoreRuleItem>> Fetch() {
    // Fetching has a side effect the tests use: the command stores the counted bytes first, so the
    // streams have their rows afterwards.
    TestSupport::HttpCommandReply reply = Ok(TXMLCommand::XmlGetRules);
    return ReadBack<TCoreRuleItem>(reply);
  }

  // Frames of the host to port 5001 from the wire; back once the engine has passed them all on.
  void Send(const std::string& host, int frames) {
    const Platform::TAdapterHandle adapter = Engine.Adapters().at(0);
    // The engine may need a moment to put the adapter into tunnel mode, so no frame is sent before
    // that. A failing ASSERT in this helper leaves only Send; the test that called it goes on with
    // the failure recorded.
    ASSERT_TRUE(TestSupport::Eventually(
        [&] { return Engine.Driver().AdapterMode(adapter) == Platform::AdapterModeTunnel; }));
    const std::vector<uint8_t> frame = Frame(host);
    for (int i = 0; i < frames; ++i) ASSERT_TRUE(Engine.Driver().InjectReceived(adapter, frame.data(), frame.size()));
    // A frame is counted before it is passed on.
    ASSERT_TRUE(Engine.Driver().WaitDelivered(adapter, Platform::TDelivery::ToStack, static_cast<size_t>(frames), 30000));
    // Takes the delivered frames away, so that the next Send waits for its own number of frames
    // and is not satisfied by these.
    Engine.Driver().TakeDelivered(adapter, Platform::TDelivery::ToStack);
  }
  static std::vector<uint8_t> Frame(const std::string& host) {
    return TestSupport::FrameBuilder().IPv4(host, "192.0.2.1").Udp(5000, 5001).PayloadSize(400).Build();
  }
  // Counters take the whole frame, headers included. The sender's address does not change the
  // length, so any host will do for measuring it.
  static uint64_t Bytes(int frames) { return static_cast<uint64_t>(frames) * Frame("192.0.2.2").size(); }

  // The live streams of a rule: "address ID received sent", by address.
  std::vector<std::string> Streams(uint32_t ruleID) {
    // The values are copied into text under the lock, so the result can be compared later while
    // the engine goes on counting.
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    std::vector<std::string> streams;
    const TCoreRuleStreamList& list = Engine->Rules().GetByID(ruleID)->Streams();
    for (int32_t i = 0; i < list.Count(); ++i) {
      const TCoreRuleStreamItem& s = *list.ValueAt(i);
      streams.push_back(s.AddrData() + " " + std::to_string(s.ID()) + " " + std::to_string(s.RecvBytes()) + " " +
                        std::to_string(s.SendBytes()));
    }
    std::sort(streams.begin(), streams.end());
    return streams;
  }
  // The expected text of one entry of Streams. The last number, the bytes sent, is 0 because Send
  // only brings in received frames.
  std::string Stream(const std::string& addr, uint32_t id, int frames) {
    return addr + " " + std::to_string(id) + " " + std::to_string(Bytes(frames)) + " 0";
  }
  // Gives 0 when the rule has no stream for the address, which a test can tell from a real ID.
  uint32_t StreamID(uint32_t ruleID, const std::string& addr) {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    const TCoreRuleStreamList& list = Engine->Rules().GetByID(ruleID)->Streams();
    for (int32_t i = 0; i < list.Count(); ++i)
      if (list.ValueAt(i)->AddrData() == addr) return list.ValueAt(i)->ID();
    return 0;
  }
  // What the flushes stored: "rule address stream received" per stream.
  Rows Stored() {
    TestSupport::RawDB raw(Engine.Data().DatabaseFileName());
    // The left join keeps a stream that has no usage yet, with 0 bytes. The sum joins several
    // usage rows of a stream into one, so a test that runs across a full hour gets the same total.
    return raw.Query(
        "SELECT S.RULE_ID || ' ' || S.ADDR_VALUE || ' ' || S.ID || ' ' || IFNULL(SUM(H.RECV_BYTES), 0) FROM STREAM S "
        "LEFT JOIN HOUR_USAGE H ON H.STREAM_ID = S.ID GROUP BY S.ID ORDER BY S.RULE_ID, S.ADDR_VALUE");
  }
  std::string StoredRow(uint32_t ruleID, const std::string& addr, uint32_t streamID, int frames) {
    return std::to_string(ruleID) + " " + addr + " " + std::to_string(streamID) + " " + std::to_string(Bytes(frames));
  }

  // The rule is sent without an ID and is therefore appended, so the last one in the list is the
  // new one.
  uint32_t AddRule(const std::string& name) {
    TCoreRuleItem rule;
    Counting(rule, name);
    Ok(TXMLCommand::XmlAddRule, Item(rule));
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    return Engine->Rules()[Engine->Rules().Count() - 1]->ID();
  }

  // Must stand before Client, whose constructor asks the running engine for the port of its
  // command server.
  TestSupport::RunningEngine Engine;
  TestSupport::HttpClient Client;
};

// A console edits the rule it fetched a while ago: what its document says of the streams is stale,
// or missing altogether. The live streams, their counters and what the flushes store go on as if
// the edit had not been.
TEST_F(RuleStreamsTest, AnEditKeepsTheLiveStreamsWhateverTheDocumentCarriesOfThem) {
  const uint32_t id = AddRule("R");
  Send("192.0.2.2", 2);
  std::unique_ptr<TCoreRuleItem> fetched = std::move(Fetch().at(0));  // stores the stream's row
  ASSERT_EQ(fetched->Streams().Count(), 1);
  const uint32_t first = StreamID(id, "192.0.2.2");
  Send("192.0.2.2", 3);
  Send("192.0.2.3", 1);  // a stream the console has not seen
  const uint32_t second = StreamID(id, "192.0.2.3");
  const std::vector<std::string> live = Streams(id);
  ASSERT_EQ(live, (std::vector<std::string>{Stream("192.0.2.2", first, 5), Stream("192.0.2.3", second, 1)}));

  Common::TCommonRuleItem bare;  // the rule's settings alone: no <streams> at all
  Counting(bare, "R bare");
  bare.SetID(id);
  fetched->SetName("R stale");
  // Each case sends a name of its own. Finding that name afterwards proves that the edit was
  // applied, and so that unchanged streams do not come from an ignored command.
  struct Case {
    const char* What;
    TPayload Edit;
    const char* Name;
  };
  const Case cases[] = {
      {"the streams as the console fetched them", Item(*fetched), "R stale"},
      {"no streams element", Item(bare), "R bare"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Ok(TXMLCommand::XmlEditRule, c.Edit);
    {
      TLockGuard<TCoreRuleList> guard(Engine->Rules());
      EXPECT_EQ(Engine->Rules().GetByID(id)->Name(), c.Name);
    }
    EXPECT_EQ(Streams(id), live);
  }

  // Every counted byte is stored, on the streams' own rows; the totals a console reads go on.
  std::unique_ptr<TCoreRuleItem> after = std::move(Fetch().at(0));
  EXPECT_EQ(Stored(), (Rows{StoredRow(id, "192.0.2.2", first, 5), StoredRow(id, "192.0.2.3", second, 1)}));
  ASSERT_EQ(after->Streams().Count(), 2);
  // The two totals are added, because the order of the streams in the list is not relied on: five
  // frames and one make six.
  EXPECT_EQ(after->Streams().ValueAt(0)->RecvBytes() + after->Streams().ValueAt(1)->RecvBytes(), Bytes(6));
}

// A rule copied in a console carries its source's streams; pasted as a new rule, it starts with
// none and its traffic makes streams of its own.
TEST_F(RuleStreamsTest, ARuleAddedFromACopyOfAnotherStartsWithoutStreams) {
  const uint32_t source = AddRule("source");
  Send("192.0.2.2", 2);
  std::unique_ptr<TCoreRuleItem> copy = std::move(Fetch().at(0));
  ASSERT_EQ(copy->Streams().Count(), 1);
  const uint32_t sourceStream = StreamID(source, "192.0.2.2");
  const std::vector<std::string> sourceStreams = Streams(source);

  // Pasted in front of its source, so that the same traffic now goes to the copy.
  copy->SetName("copy");
  // The copy still carries its source's ID, which this command reads as the place in front of the
  // source. That is how the new rule gets index 0.
  Ok(TXMLCommand::XmlAddRule, Item(*copy));
  uint32_t added = 0;
  {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    ASSERT_EQ(Engine->Rules().Count(), 2);
    added = Engine->Rules()[0]->ID();
  }
  ASSERT_NE(added, source);
  EXPECT_EQ(Streams(added), std::vector<std::string>{});

  Send("192.0.2.2", 3);
  const uint32_t own = StreamID(added, "192.0.2.2");
  EXPECT_NE(own, 0u);
  EXPECT_NE(own, sourceStream);
  EXPECT_EQ(Streams(added), std::vector<std::string>{Stream("192.0.2.2", own, 3)});
  // The copy stands first and matches the same traffic, so its three frames must not be counted
  // for the source as well.
  EXPECT_EQ(Streams(source), sourceStreams);
  // The reply is not needed: the fetch is made so that the counters are stored before the tables
  // are read.
  Fetch();
  EXPECT_EQ(Stored(), (Rows{StoredRow(source, "192.0.2.2", sourceStream, 2), StoredRow(added, "192.0.2.2", own, 3)}));

  // Resetting the copy's stream leaves its source's alone.
  Ok(TXMLCommand::XmlResetStream, Id(own));
  // The whole stream leaves the rule, not just its counters.
  EXPECT_EQ(Streams(added), std::vector<std::string>{});
  EXPECT_EQ(Streams(source), sourceStreams);
}

}  // namespace
