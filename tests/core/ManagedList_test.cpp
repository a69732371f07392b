#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Streaming.h"
#include "common/Types.h"
#include "core/DB.h"
#include "core/Types.h"
#include "support/EditCommand.h"
#include "support/ErrorOf.h"
#include "support/RawDB.h"
#include "support/TempDataDir.h"

using namespace Core;
using Common::ESoftException;
using General::ESQLiteException;
using TestSupport::ErrorOf;
using TestSupport::RawDB;
using TestSupport::Rows;

namespace {

// A notification row: NAME, NOTIFICATION_TYPE, SUBJECT and BODY_TEXT, the last two NOT NULL.
class TNote : public Common::TManagedItem {
public:
  void Describe(Common::TPropertyVisitor& v) override {
    TManagedItem::Describe(v);
    v.Value("Kind", Kind);
    v.Value("Subject", Subject);
    v.Value("Body", Body);
  }

  int32_t Kind = 0;
  std::string Subject = "subject";
  std::string Body = "body";
};

std::unique_ptr<TNote> Note(const std::string& name, int32_t kind = 0, const std::string& subject = "subject") {
  auto note = std::make_unique<TNote>();
  note->SetName(name);
  note->Kind = kind;
  note->Subject = subject;
  return note;
}

// Writes every hook it sees into Log, in order, as the hook would see the list at that moment.
class TNoteList : public TCoreManagedObjectList<TNote> {
public:
  using TCoreManagedObjectList::TCoreManagedObjectList;
  std::string GetTableName() const override { return "NOTIFICATION"; }
  std::string GetOrderBy() const override { return OrderBy; }

  using TCoreManagedObjectList::InsertRows;
  using TCoreManagedObjectList::PositionOf;

  std::string OrderBy = "ID";
  std::vector<std::string> Log;
  std::vector<int32_t> BoundPositions;
  std::vector<int32_t> ChangedLockDepths;
  std::vector<std::string> HooksUnderDBLock;  // every hook that ran while the database lock was held
  int FailReadAt = -1;  // ReadItem of that row (from 0) raises
  bool FailAfterInsert = false;
  bool LogChecks = false;      // CheckItem writes into Log too
  std::string RefusedName;     // CheckItem refuses items of this name

protected:
  void DescribeColumns(TColumns<TNote>& columns) override {
    TCoreManagedObjectList::DescribeColumns(columns);
    columns.Integer("NOTIFICATION_TYPE", &TNote::Kind, [](TNote& n, int32_t v) { n.Kind = v; });
    columns.Text("SUBJECT", &TNote::Subject, [](TNote& n, const std::string& v) { n.Subject = v; });
    columns.Text("BODY_TEXT", &TNote::Body, [](TNote& n, const std::string& v) { n.Body = v; });
  }
  std::unique_ptr<TNote> ReadItem() override {
    if (FReads++ == FailReadAt) throw std::runtime_error("unreadable row");
    return TCoreManagedObjectList::ReadItem();
  }
  void BindParams(const TNote& item) override {
    TCoreManagedObjectList::BindParams(item);
    BoundPositions.push_back(PositionOf(item));
  }
  void CheckItem(const TNote& item, bool isNew) override {
    if (LogChecks)
      Log.push_back(std::string(isNew ? "check new " : "check edit ") + std::to_string(item.ID()) + " " + item.Name());
    if (!RefusedName.empty() && item.Name() == RefusedName) throw ESoftException("refused " + item.Name());
  }
  void ItemChanged(TNote* item, TItemChangeKind kind) override {
    static const char* const kKinds[] = {"added", "removed", "extracted", "edited", "moved"};
    NoteDBLock(kKinds[static_cast<int>(kind)]);
    Log.push_back(std::string(kKinds[static_cast<int>(kind)]) + " " + std::to_string(item->ID()) + " " +
                  item->Name());
  }
  void AfterInsert(const TItemArray& items) override {
    Log.push_back("AfterInsert " + std::to_string(items.size()));
    NoteDBLock("AfterInsert");
    if (FailAfterInsert) throw ESoftException("refused");
    TCoreManagedObjectList::AfterInsert(items);
  }
  void AfterUpdate(const TItemArray& items) override {
    Log.push_back("AfterUpdate " + std::to_string(items.size()));
    NoteDBLock("AfterUpdate");
    TCoreManagedObjectList::AfterUpdate(items);
  }
  void AfterLoad() override {
    Log.push_back("AfterLoad");
    NoteDBLock("AfterLoad");
    TCoreManagedObjectList::AfterLoad();
  }
  void AfterDelete() override {
    Log.push_back("AfterDelete");
    NoteDBLock("AfterDelete");
    TCoreManagedObjectList::AfterDelete();
  }
  // Shows the names the live items hold when the list reports itself changed.
  void Changed() override {
    std::string names;
    for (const auto& item : *this) names += (names.empty() ? "" : ",") + item->Name();
    Log.push_back("Changed [" + names + "]");
    NoteDBLock("Changed");
    ChangedLockDepths.push_back(LockDepth());
  }

private:
  void NoteDBLock(const std::string& hook) {
    if (Database().LockCount() > 0) HooksUnderDBLock.push_back(hook);
  }

  int FReads = 0;
};

class ManagedListTest : public ::testing::Test {
protected:
  void TearDown() override {
    // Whatever happened, no operation may leave the database or the list locked.
    EXPECT_EQ(Data.DB().LockCount(), 0);
    EXPECT_EQ(List.LockDepth(), 0);
  }

  // Adds notes through the list and starts the log afresh.
  void Seed(const std::vector<std::string>& names) {
    for (const auto& name : names) List.AddObject(Note(name));
    List.Log.clear();
    List.BoundPositions.clear();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& item : List) names.push_back(item->Name());
    return names;
  }
  void Edit(const std::string& itemBody) { TestSupport::EditByCommand(List, "XmlEditNotification", itemBody); }

  // Every stored row as "ID NAME KIND SUBJECT", by ID.
  Rows Notes() {
    return Raw.Query(
        "SELECT ID || ' ' || NAME || ' ' || NOTIFICATION_TYPE || ' ' || SUBJECT FROM NOTIFICATION ORDER BY ID");
  }

  TestSupport::TempDataDir Data{"pw-mlist"};
  TestSupport::RawDB Raw{Data.DatabaseFileName()};
  TNoteList List{Data.DB()};
};

// ---- load ----

TEST_F(ManagedListTest, LoadReadsEveryRowInTheListsOrderAndReportsEachAddition) {
  Raw.Exec(
      "INSERT INTO NOTIFICATION (ID, NAME, NOTIFICATION_TYPE, SUBJECT, BODY_TEXT) VALUES "
      "(5, 'e', 1, 'b', 'x'), (2, 'b', 2, 'c', 'y'), (9, 'i', 3, 'a', 'z')");

  List.Lock();
  List.Load();
  List.Unlock();
  ASSERT_EQ(List.Count(), 3);
  EXPECT_EQ(List[0]->ID(), 2u);
  EXPECT_EQ(List[0]->Name(), "b");
  EXPECT_EQ(List[0]->Kind, 2);
  EXPECT_EQ(List[0]->Subject, "c");
  EXPECT_EQ(List[0]->Body, "y");
  EXPECT_EQ(List.GetByID(9)->Name(), "i");
  EXPECT_EQ(List.Log, (Rows{"added 2 b", "added 5 e", "added 9 i", "AfterLoad", "Changed [b,e,i]"}));

  // Another order column gives another order; the old items are reported removed first.
  List.OrderBy = "SUBJECT";
  List.Log.clear();
  List.Reload();
  EXPECT_EQ(Names(), (Rows{"i", "e", "b"}));
  EXPECT_EQ(List.Log, (Rows{"removed 2 b", "removed 5 e", "removed 9 i", "added 9 i", "added 5 e", "added 2 b",
                            "AfterLoad", "Changed [i,e,b]"}));
}

TEST_F(ManagedListTest, LoadOfAnEmptyTableEmptiesTheListAndStillCallsAfterLoad) {
  Seed({"a"});
  Raw.Exec("DELETE FROM NOTIFICATION");
  List.Reload();
  EXPECT_EQ(List.Count(), 0);
  EXPECT_EQ(List.Log, (Rows{"removed 1 a", "AfterLoad", "Changed []"}));
}

// The items read before the row stay, and what belongs to them is loaded as after any load; the
// row's error comes last.
TEST_F(ManagedListTest, AnUnreadableRowEndsTheLoadAfterTheWorkForTheItemsRead) {
  Seed({"a", "b", "c"});
  List.FailReadAt = 2;
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { List.Reload(); }), "unreadable row");
  EXPECT_EQ(Names(), (Rows{"a", "b"}));
  EXPECT_EQ(List.Log, (Rows{"removed 1 a", "removed 2 b", "removed 3 c", "added 1 a", "added 2 b", "AfterLoad",
                            "Changed [a,b]"}));
  EXPECT_TRUE(List.LoadStopped());

  // The query was freed: the connection serves the next load.
  List.Reload();
  EXPECT_EQ(Names(), (Rows{"a", "b", "c"}));
  EXPECT_FALSE(List.LoadStopped());
}

// ---- add ----

TEST_F(ManagedListTest, AddObjectStoresTheRowAndTheItemTakesItsID) {
  TNote* added = List.AddObject(Note("first", 1, "hello"));
  EXPECT_EQ(List.Log, (Rows{"added 0 first", "AfterInsert 1", "Changed [first]"}));
  EXPECT_EQ(Notes(), (Rows{"1 first 1 hello"}));
  EXPECT_EQ(added->ID(), 1u);
  EXPECT_EQ(List.BoundPositions, (std::vector<int32_t>{0}));

  // Beyond five items GetByID answers from the ID index, which must hold every new ID.
  for (int i = 0; i < 7; ++i) List.AddObject(Note("n" + std::to_string(i)));
  ASSERT_EQ(List.Count(), 8);
  for (const auto& item : List) EXPECT_EQ(List.GetByID(item->ID()), item.get()) << item->Name();
  EXPECT_EQ(Notes().size(), 8u);
}

TEST_F(ManagedListTest, AnItemTheTableRefusesLeavesListAndTableAsTheyWere) {
  Seed({"a"});
  // An empty name is stored as NULL, which NAME NOT NULL refuses.
  EXPECT_THROW(List.AddObject(Note("")), ESQLiteException);
  EXPECT_EQ(List.Log, (Rows{"added 0 ", "removed 0 "}));
  EXPECT_EQ(Names(), (Rows{"a"}));
  EXPECT_EQ(Notes(), (Rows{"1 a 0 subject"}));
  EXPECT_EQ(List.IDIndex().Count(), 1);
}

TEST_F(ManagedListTest, AFailedInsertRollsBackAndTheItemsKeepTheirIDs) {
  Seed({"a"});
  List.FailAfterInsert = true;
  EXPECT_THROW(List.AddObject(Note("b")), ESoftException);
  EXPECT_EQ(Names(), (Rows{"a"}));
  EXPECT_EQ(Notes(), (Rows{"1 a 0 subject"}));

  // Items already in the list: the IDs of rows that were rolled back must not stay with them (SQLite
  // hands the same IDs out again), nor in the index.
  TNote* b = List[List.Add(Note("b"))];
  TNote* c = List[List.Add(Note("c"))];
  EXPECT_THROW(List.InsertRows({b, c}), ESoftException);
  EXPECT_EQ(b->ID(), 0u);
  EXPECT_EQ(c->ID(), 0u);
  EXPECT_EQ(List.IDIndex().Count(), 1);
  EXPECT_EQ(Notes(), (Rows{"1 a 0 subject"}));

  List.FailAfterInsert = false;
  List.InsertRows({b, c});
  EXPECT_EQ(List.GetByID(2), b);
  EXPECT_EQ(List.GetByID(3), c);
  EXPECT_EQ(Notes(), (Rows{"1 a 0 subject", "2 b 0 subject", "3 c 0 subject"}));
}

// ---- edit ----

TEST_F(ManagedListTest, EditWritesTheRowThenUpdatesTheLiveItem) {
  Seed({"a", "b", "c"});
  TNote* b = List.GetByID(2);
  Edit("<id>2</id><name>bee</name><kind>4</kind><subject>new</subject><body>text</body>");

  // The edit is announced with the old values; Changed sees the new ones, once.
  EXPECT_EQ(List.Log, (Rows{"edited 2 b", "AfterUpdate 1", "Changed [a,bee,c]"}));
  EXPECT_EQ(List.GetByID(2), b);
  EXPECT_EQ(b->Name(), "bee");
  EXPECT_EQ(b->Kind, 4);
  EXPECT_EQ(b->Body, "text");
  EXPECT_EQ(Notes(), (Rows{"1 a 0 subject", "2 bee 4 new", "3 c 0 subject"}));
  // The row is written from a stand-in that knows the place of the item it stands for.
  EXPECT_EQ(List.BoundPositions, (std::vector<int32_t>{1}));
}

TEST_F(ManagedListTest, AFailedEditChangesNeitherTheItemNorItsRow) {
  struct Case {
    const char* What;
    std::function<void(RawDB&)> Before;
    std::string Item;
    std::string Error;   // the exception's message, or empty to check the class only
    bool Announced;      // the edit got as far as writing the row
  };
  const Case cases[] = {
      {"unknown ID", nullptr, "<id>7</id><name>x</name><subject>s</subject>", "Object for this action was not found",
       false},
      {"missing ID", nullptr, "<name>x</name><subject>s</subject>", "Object for this action was not found", false},
      {"malformed value after a good one", nullptr, "<id>2</id><name>x</name><kind>many</kind>", "", false},
      {"row refused by the table", nullptr, "<id>2</id><name>x</name><subject></subject><body>t</body>", "", true},
      {"row deleted behind the list's back", [](RawDB& raw) { raw.Exec("DELETE FROM NOTIFICATION WHERE ID = 2"); },
       "<id>2</id><name>x</name><subject>s</subject><body>t</body>", "Object for this action was not found", true},
  };
  Seed({"a", "b"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.Before) c.Before(Raw);
    const Rows rowsBefore = Notes();
    List.Log.clear();
    const std::string error = ErrorOf<General::Exception>([&] { Edit(c.Item); });
    EXPECT_NE(error, "(no error)") << "the edit succeeded";
    if (!c.Error.empty()) {
      EXPECT_EQ(error, c.Error);
    }
    EXPECT_EQ(Names(), (Rows{"a", "b"}));
    EXPECT_EQ(List.GetByID(2)->Subject, "subject");
    EXPECT_EQ(List.GetByID(2)->Kind, 0);
    EXPECT_EQ(Notes(), rowsBefore);
    const Rows expected = c.Announced ? Rows{"edited 2 b"} : Rows{};
    EXPECT_EQ(List.Log, expected);
  }
}

// ---- checks ----

TEST_F(ManagedListTest, CheckItemSeesTheNewValuesBeforeAnythingChanges) {
  Seed({"a", "b"});
  List.LogChecks = true;
  List.AddObject(Note("c"));
  Edit("<id>2</id><name>bee</name><subject>s</subject><body>t</body>");
  EXPECT_EQ(List.Log, (Rows{"check new 0 c", "added 0 c", "AfterInsert 1", "Changed [a,b,c]",  //
                            "check edit 2 bee", "edited 2 b", "AfterUpdate 1", "Changed [a,bee,c]"}));

  // A refusal leaves list, index and table as they were, and nothing is announced.
  List.RefusedName = "x";
  List.Log.clear();
  const Rows rowsBefore = Notes();
  EXPECT_EQ(ErrorOf<ESoftException>([&] { List.AddObject(Note("x")); }), "refused x");
  EXPECT_EQ(ErrorOf<ESoftException>([&] { Edit("<id>1</id><name>x</name><subject>s</subject><body>t</body>"); }),
            "refused x");
  EXPECT_EQ(List.Log, (Rows{"check new 0 x", "check edit 1 x"}));
  EXPECT_EQ(Names(), (Rows{"a", "bee", "c"}));
  EXPECT_EQ(List.GetByID(1)->Subject, "subject");
  EXPECT_EQ(List.IDIndex().Count(), 3);
  EXPECT_EQ(Notes(), rowsBefore);
}

// ---- delete ----

TEST_F(ManagedListTest, DeleteObjectRemovesRowAndItem) {
  Seed({"a", "b", "c"});
  List.DeleteObject(2);
  EXPECT_EQ(List.Log, (Rows{"removed 2 b", "AfterDelete", "Changed [a,c]"}));
  EXPECT_EQ(Names(), (Rows{"a", "c"}));
  EXPECT_EQ(Notes(), (Rows{"1 a 0 subject", "3 c 0 subject"}));
  EXPECT_THROW(List.GetByID(2), ESoftException);

  List.Log.clear();
  EXPECT_EQ(ErrorOf<ESoftException>([&] { List.DeleteObject(2); }), "Object for this action was not found");
  EXPECT_TRUE(List.Log.empty());
  EXPECT_EQ(Names(), (Rows{"a", "c"}));
  EXPECT_EQ(Notes(), (Rows{"1 a 0 subject", "3 c 0 subject"}));
}

TEST_F(ManagedListTest, DeleteAllEmptiesTableAndList) {
  Seed({"a", "b"});
  List.DeleteAll();
  EXPECT_EQ(List.Log, (Rows{"removed 1 a", "removed 2 b", "AfterDelete", "Changed []"}));
  EXPECT_EQ(List.Count(), 0);
  EXPECT_EQ(List.IDIndex().Count(), 0);
  EXPECT_TRUE(Notes().empty());

  // On an empty list the statement still runs (the row the list never loaded goes too) and
  // AfterDelete is still called.
  Raw.Exec("INSERT INTO NOTIFICATION (NAME, NOTIFICATION_TYPE, SUBJECT, BODY_TEXT) VALUES ('x', 0, 's', 'b')");
  List.Log.clear();
  List.DeleteAll();
  EXPECT_EQ(List.Log, (Rows{"AfterDelete", "Changed []"}));
  EXPECT_TRUE(Notes().empty());
}

// ---- move ----

TEST_F(ManagedListTest, MoveItemReportsTheItemAtItsNewPlace) {
  Seed({"a", "b", "c"});
  List.MoveItem(2, 0);
  EXPECT_EQ(Names(), (Rows{"c", "a", "b"}));
  List.MoveItem(1, 1);
  EXPECT_EQ(Names(), (Rows{"c", "a", "b"}));
  EXPECT_EQ(List.Log, (Rows{"moved 3 c", "moved 1 a"}));

  List.Log.clear();
  EXPECT_THROW(List.MoveItem(0, 3), General::EArgumentOutOfRange);
  EXPECT_THROW(List.MoveItem(-1, -1), General::EArgumentOutOfRange);
  EXPECT_TRUE(List.Log.empty());
  // Memory only: the table keeps its rows as they were.
  EXPECT_EQ(Notes(), (Rows{"1 a 0 subject", "2 b 0 subject", "3 c 0 subject"}));
}

// ---- locking ----

TEST_F(ManagedListTest, PlainOperationsHoldTheListLockAndNoLockOnesUseTheCallers) {
  List.AddObject(Note("a"));
  Edit("<id>1</id><name>b</name><subject>s</subject><body>t</body>");
  List.Reload();
  List.DeleteObject(1);
  List.DeleteAll();
  EXPECT_EQ(List.ChangedLockDepths, (std::vector<int32_t>{1, 1, 1, 1, 1}));

  List.ChangedLockDepths.clear();
  List.Lock();
  List.Lock();
  List.AddObjectNoLock(Note("c"));
  List.DeleteObjectNoLock(List[0]->ID());
  List.Unlock();
  List.Unlock();
  EXPECT_EQ(List.ChangedLockDepths, (std::vector<int32_t>{2, 2}));
}

// The database lock stays the innermost lock: a packet thread takes it while holding cache locks, so
// the hooks that empty caches (ItemChanged, Changed and the After hooks that call it) run once it is
// released. Only the hooks that write rows belonging with the items run inside the transaction.
TEST_F(ManagedListTest, OnlyTheRowWritingHooksRunUnderTheDatabaseLock) {
  Raw.Exec("INSERT INTO NOTIFICATION (NAME, NOTIFICATION_TYPE, SUBJECT, BODY_TEXT) VALUES ('a', 0, 's', 'b')");
  List.Reload();
  List.AddObject(Note("b"));
  TNote* c = List[List.Add(Note("c"))];
  List.InsertRows({c});
  List.UpdateRows({c});
  Edit("<id>1</id><name>a2</name><subject>s</subject><body>t</body>");
  List.MoveItem(2, 0);
  List.DeleteObject(1);
  List.DeleteAll();
  EXPECT_EQ(List.HooksUnderDBLock, (Rows{"AfterInsert", "AfterInsert", "AfterUpdate", "AfterUpdate"}));
  EXPECT_EQ(List.Log.size(), 22u) << "every hook above ran";
}

}  // namespace
