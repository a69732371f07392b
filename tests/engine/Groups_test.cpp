/*
 * Runs address groups through an engine and its database, and compares three views of them: the
 * rows in the tables, the entries held in memory and the answers of the rule matcher. Groups go in
 * through the list or as an edit command. The fixture loads the list before a test and checks
 * after it that no lock is still held. Changes that must be refused are tested for their message
 * and for leaving rows and entries as they were. The last tests write bad rows straight into the
 * tables and then reload the list.
 */
#include "engine/Groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/Streaming.h"
#include "common/Types.h"
#include "core/DB.h"
#include "support/EditCommand.h"
#include "support/ErrorOf.h"
#include "support/RawDB.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::TGroupAddrItem;
using Common::TRuleAddrType;
using TestSupport::ErrorOf;
using TestSupport::Rows;

namespace {

// One group entry in plain form, shared by both ways of describing a group: NewGroup turns it into
// an object, GroupXML into command text.
struct TEntryText {
  TEntryText(TRuleAddrType type, std::string text, bool inverted = false, std::string comment = "")
      : Type(type), Text(std::move(text)), Inverted(inverted), Comment(std::move(comment)) {}
  TRuleAddrType Type;
  std::string Text;
  bool Inverted;
  std::string Comment;
};

// Builds a group that belongs to no list and has no ID set here. AddObject takes it over, and the
// object that call returns carries the ID.
std::unique_ptr<TCoreGroupItem> NewGroup(const std::string& name, const std::vector<TEntryText>& entries) {
  auto group = std::make_unique<TCoreGroupItem>();
  group->SetName(name);
  for (const TEntryText& e : entries) {
    auto entry = std::make_unique<TGroupAddrItem>();
    entry->SetAddrType(e.Type);
    // What the text means depends on the kind: under atGroup it is a group ID in decimal, under
    // atRangeIPv4 two addresses with a comma between them, and under atAny it is empty.
    entry->SetAsString(e.Text);
    entry->SetInverted(e.Inverted);
    entry->SetComment(e.Comment);
    group->Items().Add(std::move(entry));
  }
  return group;
}

// The XML of a group as an edit command carries it.
std::string GroupXML(uint32_t id, const std::string& name, const std::vector<TEntryText>& entries) {
  // Names, texts and comments go in without escaping, so they must not contain XML markup
  // characters. Cleanup is fixed at 0, whatever the group had before.
  std::string xml = "<id>" + std::to_string(id) + "</id><name>" + name + "</name><cleanup>0</cleanup><items>";
  for (const TEntryText& e : entries)
    xml += "<item><inverted>" + std::string(e.Inverted ? "1" : "0") + "</inverted><addrtype>" +
           std::to_string(int(e.Type)) + "</addrtype><asstring>" + e.Text + "</asstring><comment>" + e.Comment +
           "</comment></item>";
  return xml + "</items>";
}

TIPAddr IP(const std::string& text) { return TIPAddr::Create(text); }
const THWAddr NoMAC{};

class GroupListTest : public testing::Test {
protected:
  void SetUp() override { List.Reload(); }
  void TearDown() override {
    // Whatever happened, no operation may leave the database or the list locked.
    EXPECT_EQ(Engine->DB().LockCount(), 0);
    EXPECT_EQ(List.LockDepth(), 0);
    List.Clear();
  }

  uint32_t Add(const std::string& name, const std::vector<TEntryText>& entries) {
    // The returned ID names the group in later calls, and entries of other groups carry it as
    // decimal text. A refused group leaves here as an exception.
    return List.AddObject(NewGroup(name, entries))->ID();
  }
  void Edit(uint32_t id, const std::string& name, const std::vector<TEntryText>& entries) {
    // The command supplies the complete new entry list, so entries not repeated in it are gone
    // afterwards.
    TestSupport::EditByCommand(List, "XmlEditGroup", GroupXML(id, name, entries));
  }
  Rows Entries() {
    // Reads past the list, straight from the table. The expected strings in the tests follow this
    // column order, with | between the values.
    return Raw.Query("SELECT ADDR_TYPE, ADDR_VALUE, INVERTED, COMMENT, GROUP_ID FROM ADDR_GROUP_ENTRY");
  }
  std::vector<std::string> Texts(uint32_t id) {
    std::vector<std::string> texts;
    for (const auto& entry : List.GetByID(id)->Items()) texts.push_back(entry->AsString());
    return texts;
  }
  bool Contains(uint32_t id, const std::string& addr) {
    // Keeps the list locked from finding the group until the matcher has answered, since the
    // matcher works on a reference into the list. The guard ends on return, well before TearDown
    // looks at the lock depth.
    TLockGuard<TCoreGroupList> guard(List);
    return Engine->Matcher().GroupContains(*List.GetByID(id), IP(addr), NoMAC);
  }

  // The order of these members matters: Raw takes its file name from Engine and List refers to a
  // part of it, so Engine must be constructed first. Destruction runs in reverse, so Raw goes
  // before the engine.
  TestSupport::TestEngine Engine{"pw-groups"};
  TestSupport::RawDB Raw{Engine.Data().DatabaseFileName()};
  // The rule matcher finds groups in the engine's list.
  TCoreGroupList& List = Engine->Groups();
};

// A group list whose load stops at one row, as at a row that cannot be read.
class TStoppingGroupList : public TCoreGroupList {
public:
  using TCoreGroupList::TCoreGroupList;
  int FailReadAt = -1;  // ReadItem of that row (from 0) raises

protected:
  std::unique_ptr<TCoreGroupItem> ReadItem() override {
    // Counts reads from 0, so the default of -1 matches none of them. The count is not reset
    // between loads: with FailReadAt at 1, the second read since construction raises.
    if (FReads++ == FailReadAt) throw General::EConvertError("unreadable row");
    return TCoreGroupList::ReadItem();
  }

private:
  int FReads = 0;
};

}  // namespace

// ---- storing ----

TEST_F(GroupListTest, AddingAGroupStoresItAndEveryEntry) {
  auto group = NewGroup("Office", {{TRuleAddrType::atSingleIPv4, "10.0.0.1", false, "printer"},
                                   {TRuleAddrType::atAny, "", true, ""},
                                   {TRuleAddrType::atDomainName, "example.org", false, ""}});
  group->SetCleanup(true);
  const uint32_t id = List.AddObject(std::move(group))->ID();

  EXPECT_EQ(Raw.Query("SELECT ID, NAME, CLEANUP_ENABLED FROM ADDR_GROUP"), Rows{std::to_string(id) + "|Office|1"});
  const std::string g = std::to_string(id);
  // An empty text or comment shows as ~, so the inverted atAny entry reads 0|~|1|~ and then the
  // group ID. The extra parentheses keep the commas of the brace list from splitting the macro's
  // arguments.
  EXPECT_EQ(Entries(), (Rows{"2|10.0.0.1|0|printer|" + g, "0|~|1|~|" + g, "8|example.org|0|~|" + g}));
  EXPECT_TRUE(Contains(id, "10.0.0.1"));
}

TEST_F(GroupListTest, AfterAReloadEntriesAreSortedByKindThenAsText) {
  const uint32_t id = Add("Lab", {{TRuleAddrType::atSingleHW, "001122334455"},
                                  {TRuleAddrType::atSingleIPv4, "10.0.0.2"},
                                  {TRuleAddrType::atRangeIPv4, "10.1.0.0,10.1.0.255"},
                                  {TRuleAddrType::atSingleIPv4, "10.0.0.10"},
                                  {TRuleAddrType::atSingleIPv4, "10.0.0.1"}});
  // Outer holds nothing but Lab's ID, so its answers below depend on the nested group being found
  // and searched.
  const uint32_t outer = Add("Outer", {{TRuleAddrType::atGroup, std::to_string(id)}});
  // Until the next load a group keeps the order its entries came in.
  EXPECT_EQ(Texts(id), (std::vector<std::string>{"001122334455", "10.0.0.2", "10.1.0.0,10.1.0.255", "10.0.0.10",
                                                 "10.0.0.1"}));
  List.Reload();
  EXPECT_EQ(Texts(id), (std::vector<std::string>{"10.0.0.1", "10.0.0.10", "10.0.0.2", "10.1.0.0,10.1.0.255",
                                                 "001122334455"}));
  // The loaded groups answer through their new indexes, nested ones included.
  EXPECT_TRUE(Contains(outer, "10.1.0.77"));
  // One past the upper end of the range, 10.1.0.255.
  EXPECT_FALSE(Contains(outer, "10.1.1.0"));
}

// The entries are read in address order, not by group: the first one read belongs to a group the
// load did not get to.
TEST_F(GroupListTest, AGroupLoadThatStopsAtARowLoadsTheEntriesOfTheGroupsRead) {
  const uint32_t first = Add("First", {{TRuleAddrType::atSingleIPv4, "10.0.0.9"},
                                       {TRuleAddrType::atRangeIPv4, "10.1.0.0,10.1.0.255"}});
  const uint32_t second = Add("Second", {{TRuleAddrType::atSingleIPv4, "10.0.0.1"}});
  const uint32_t third = Add("Third", {{TRuleAddrType::atSingleIPv4, "10.0.0.2"}, {TRuleAddrType::atAny, ""}});
  TStoppingGroupList loaded(Engine->DB(), Engine->Logger());
  // Row 0, First, is read and row 1, Second, raises, so Second and Third stay out. They own 1 + 2
  // = 3 entries, the count in the log line below.
  loaded.FailReadAt = 1;
  TLockGuard<TCoreGroupList> guard(loaded);

  // The error still reaches the caller, yet the group read before it stays in the list, with its
  // entries and a working index.
  EXPECT_EQ(ErrorOf<General::EConvertError>([&] { loaded.Load(); }), "unreadable row");
  ASSERT_EQ(loaded.Count(), 1);
  std::vector<std::string> texts;
  for (const auto& entry : loaded.GetByID(first)->Items()) texts.push_back(entry->AsString());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.9", "10.1.0.0,10.1.0.255"}));
  // First holds plain addresses, so the matcher has no nested group to look up. It would search
  // the engine's own list for one, not this list.
  EXPECT_TRUE(Engine->Matcher().GroupContains(*loaded.GetByID(first), IP("10.1.0.7"), NoMAC));
  const std::vector<std::string> log = Engine.StoredLog();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "The stored entries of address groups that were not loaded (IDs " + std::to_string(second) +
                           "," + std::to_string(third) + ") are left out until those groups load again (entries: 3)"),
            1);
}

// Named is the one group with a domain name, so editing that entry away or deleting the group must
// turn the flag off again.
TEST_F(GroupListTest, ADomainNameInAnyGroupTurnsNameLearningOn) {
  EXPECT_FALSE(List.HasDomainNameEntries());
  Add("Plain", {{TRuleAddrType::atSingleIPv4, "10.0.0.1"}});
  EXPECT_FALSE(List.HasDomainNameEntries());
  const uint32_t id = Add("Named", {{TRuleAddrType::atDomainName, "example.org"}});
  EXPECT_TRUE(List.HasDomainNameEntries());
  List.Reload();
  EXPECT_TRUE(List.HasDomainNameEntries());
  Edit(id, "Named", {{TRuleAddrType::atSingleIPv4, "10.0.0.2"}});
  EXPECT_FALSE(List.HasDomainNameEntries());
  // Turns the flag back on before the delete; otherwise the last check would hold even if deleting
  // did nothing to it.
  Edit(id, "Named", {{TRuleAddrType::atDomainName, "example.net"}});
  List.DeleteObject(id);
  EXPECT_FALSE(List.HasDomainNameEntries());
}

// The cache and the index both follow an edit at once, within the same second.
TEST_F(GroupListTest, AnEditIsSeenByTheVeryNextTest) {
  std::vector<TEntryText> before;
  for (int i = 1; i <= 6; ++i) before.push_back({TRuleAddrType::atSingleIPv4, "10.0.0." + std::to_string(i)});
  const uint32_t id = Add("Six", before);
  EXPECT_TRUE(Contains(id, "10.0.0.1"));
  EXPECT_FALSE(Contains(id, "10.0.0.9"));
  // The hit and the miss are both remembered. The edit below reverses both answers, so a cache
  // that survived it would give wrong results.
  EXPECT_EQ(List.GetByID(id)->MatchCache().Count(), 2);

  std::vector<TEntryText> after;
  // Addresses 4 to 6 stay, 1 to 3 go and 7 to 9 are new.
  for (int i = 4; i <= 9; ++i) after.push_back({TRuleAddrType::atSingleIPv4, "10.0.0." + std::to_string(i)});
  Edit(id, "Six", after);
  EXPECT_EQ(List.GetByID(id)->MatchCache().Count(), 0);
  EXPECT_FALSE(Contains(id, "10.0.0.1"));
  EXPECT_TRUE(Contains(id, "10.0.0.9"));
  // Six rows, not nine: the rows of the three dropped addresses must be gone as well.
  EXPECT_EQ(Entries().size(), 6u);
  EXPECT_EQ(Entries().front(), "2|10.0.0.4|0|~|" + std::to_string(id));
}

// ---- groups inside groups ----

TEST_F(GroupListTest, AGroupNamingAMissingGroupOrItselfIsRefused) {
  const uint32_t inner = Add("Inner", {{TRuleAddrType::atSingleIPv4, "10.0.0.1"}});

  EXPECT_EQ(ErrorOf<Common::ESoftException>([&] { Add("New", {{TRuleAddrType::atGroup, "99"}}); }),
            "Address group \"New\" refers to address group 99, which does not exist");
  // The counts are those of Inner alone, so the refused group has left no trace in the list or in
  // the tables.
  EXPECT_EQ(List.Count(), 1);
  EXPECT_EQ(Raw.Query("SELECT COUNT(*) FROM ADDR_GROUP"), Rows{"1"});
  EXPECT_EQ(Entries().size(), 1u);

  // The ID of a group is known only once it has been added, so naming itself is tried through an
  // edit.
  const std::string self = std::to_string(inner);
  EXPECT_EQ(ErrorOf<Common::ESoftException>([&] { Edit(inner, "Inner", {{TRuleAddrType::atGroup, self}}); }),
            "Address group \"Inner\" cannot contain itself");
  EXPECT_EQ(Texts(inner), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(Entries(), Rows{"2|10.0.0.1|0|~|" + self});
}

TEST_F(GroupListTest, AGroupThatWouldCloseALoopIsRefusedAndNothingChanges) {
  const uint32_t a = Add("A", {{TRuleAddrType::atSingleIPv4, "10.0.0.1"}});
  const uint32_t b = Add("B", {{TRuleAddrType::atGroup, std::to_string(a)}});
  // C now contains B and B contains A. Putting C into A would close the loop A, C, B, A.
  const uint32_t c = Add("C", {{TRuleAddrType::atGroup, std::to_string(b)}});
  const Rows stored = Entries();

  EXPECT_EQ(ErrorOf<Common::ESoftException>([&] {
              Edit(a, "A", {{TRuleAddrType::atSingleIPv4, "10.0.0.1"}, {TRuleAddrType::atGroup, std::to_string(c)}});
            }),
            "Address group \"A\" cannot contain address group \"C\", which already contains it: groups inside groups "
            "must not form a loop");
  EXPECT_EQ(Entries(), stored);
  EXPECT_EQ(Texts(a), std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(Contains(c, "10.0.0.1"));
  // The command handlers' own check says the same before anything is touched.
  auto proposed = NewGroup("A", {{TRuleAddrType::atGroup, std::to_string(b)}});
  // Gives the loose object A's ID, so that it stands for the stored group. Without it, a group
  // naming B would close no loop.
  proposed->SetID(a);
  EXPECT_THROW(List.CheckNesting(*proposed), Common::ESoftException);
  // Containing a group twice over two ways is no loop.
  EXPECT_NO_THROW(Add("D", {{TRuleAddrType::atGroup, std::to_string(b)}, {TRuleAddrType::atGroup, std::to_string(c)}}));
}

TEST_F(GroupListTest, ChainsDeeperThanTheTestFollowsAreRefused) {
  uint32_t last = Add("G1", {{TRuleAddrType::atSingleIPv4, "10.0.0.1"}});
  const uint32_t first = last;
  // Each new group holds the one before it, so the last one tops a chain of 16, the greatest depth
  // allowed.
  for (int n = 2; n <= MaxGroupDepth; ++n)
    last = Add("G" + std::to_string(n), {{TRuleAddrType::atGroup, std::to_string(last)}});
  // An answer from the top group has to come through the full depth, down to the address in G1.
  EXPECT_TRUE(Contains(last, "10.0.0.1"));

  EXPECT_EQ(ErrorOf<Common::ESoftException>([&] { Add("Top", {{TRuleAddrType::atGroup, std::to_string(last)}}); }),
            "Address groups can be nested at most 16 deep; address group \"Top\" would be part of a chain of 17");
  // Lengthening the chain at its bottom is a deeper chain as well.
  const uint32_t spare = Add("Spare", {{TRuleAddrType::atSingleIPv4, "10.0.0.2"}});
  // G1 gains just one level below it, but 15 groups stand above it: 15 + G1 + Spare = 17. Looking
  // only downwards from the edited group would miss this.
  EXPECT_THROW(Edit(first, "G1", {{TRuleAddrType::atGroup, std::to_string(spare)}}), Common::ESoftException);
  EXPECT_EQ(Texts(first), std::vector<std::string>{"10.0.0.1"});
}

// ---- damaged tables ----

TEST_F(GroupListTest, AnEntryOfAMissingGroupEndsTheLoad) {
  // Keeps SQLite from enforcing foreign keys on this connection, so that an entry can name group
  // 7, which does not exist.
  Raw.Exec("PRAGMA foreign_keys = OFF");
  Raw.Exec("INSERT INTO ADDR_GROUP (ID, NAME) VALUES (1, 'One')");
  Raw.Exec("INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, INVERTED, GROUP_ID) VALUES (2, '10.0.0.1', 0, 7)");
  // The group rows were all readable here, so an entry without its group is an error. After a
  // group load that stopped early, such entries are left out and logged instead.
  EXPECT_EQ(ErrorOf<Common::ESoftException>([&] { List.Reload(); }), "Object for this action was not found");
}

TEST_F(GroupListTest, AnEntryOfAnUnknownKindEndsTheLoadWithAClearError) {
  Raw.Exec("INSERT INTO ADDR_GROUP (ID, NAME) VALUES (1, 'One')");
  Raw.Exec("INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, INVERTED, GROUP_ID) VALUES (42, 'x', 0, 1)");
  EXPECT_THROW(List.Reload(), General::EConvertError);
  // The kind is now a known one, so this time it is the text that fails to convert. The reload
  // also starts from the state the failed one left behind.
  Raw.Exec("UPDATE ADDR_GROUP_ENTRY SET ADDR_TYPE = 7, ADDR_VALUE = 'seven'");  // a group ID that is no number
  EXPECT_THROW(List.Reload(), General::EConvertError);
}
