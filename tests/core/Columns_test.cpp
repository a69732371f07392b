/*
 * Drives the column walker of core/Columns with one small record that has a column of each kind.
 * ProbeColumns describes how the record maps to the table; its names build the insert and update
 * statements, and Bind and Read move the values between record and query. The tests write through
 * the engine's connection and look at the stored row through a second, raw one, so a mistake made
 * alike in writing and reading still shows. The table is made anew for each test by the fixture.
 */
#include "core/Columns.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/DB.h"
#include "general/SQLiteDB.h"
#include "support/ErrorOf.h"
#include "support/RawDB.h"
#include "support/TempDataDir.h"

using namespace Core;
using General::TSQLiteDBLock;
using TestSupport::ErrorOf;
using TestSupport::Rows;

namespace {

enum class TShade : uint8_t { sLight, sDark };
// Names the highest member, 1. That is the bound behind the last test, where a stored 2 is
// refused.
constexpr TShade LastMember(TShade) { return TShade::sDark; }

// One column of every kind the walker knows.
struct TProbe {
  int32_t Number = 0;
  bool On = false;
  TShade Shade = TShade::sLight;
  std::string Label;
  std::string Note;
  // Says whether Count means anything; see StoredWhen below.
  bool Counted = false;
  uint32_t Count = 0;
  bool A = false;
  bool B = false;
  // Zero is the date 1899-12-30 00:00:00, which is what an untouched probe stores.
  General::TDateTime When = 0;
};

// The description is built once, on first use, and shared by all calls, so it must not hold
// anything that belongs to a single probe.
const TColumns<TProbe>& ProbeColumns() {
  static const TColumns<TProbe> columns = [] {
    using P = TProbe;
    TColumns<P> c;
    c.Integer("NUMBER", &P::Number, [](P& p, int32_t v) { p.Number = v; });
    c.Boolean("IS_ON", &P::On, [](P& p, bool v) { p.On = v; });
    c.Enum("SHADE", &P::Shade, [](P& p, TShade v) { p.Shade = v; });
    // etNull makes an empty label NULL whatever the connection does with empty texts. The note
    // below has no such mark and follows the connection's setting: NULL or ''.
    c.Text("LABEL", &P::Label, [](P& p, const std::string& v) { p.Label = v; }, TEmptyText::etNull);
    c.Text("NOTE", &P::Note, [](P& p, const std::string& v) { p.Note = v; });
    c.Boolean("COUNTED", &P::Counted, [](P& p, bool v) { p.Counted = v; });
    // While Counted is false, Count is written as NULL and skipped on reading, so the record keeps
    // the value it had.
    c.Integer("COUNT", &P::Count, [](P& p, uint32_t v) { p.Count = v; }).StoredWhen(&P::Counted);
    // Two booleans share one integer column, each with its own bit: A adds 1 and B adds 4, so both
    // together store 5.
    c.Flags("FLAGS", {{1, [](const P& p) { return p.A; }, [](P& p, bool v) { p.A = v; }},
                      {4, [](const P& p) { return p.B; }, [](P& p, bool v) { p.B = v; }}});
    c.DateTime("WHEN_DONE", &P::When, [](P& p, General::TDateTime v) { p.When = v; });
    return c;
  }();
  return columns;
}

// Joins the fields into one string so that a whole record is compared at once. A field added to
// TProbe must be added here too, or its loss goes unnoticed.
std::string Text(const TProbe& p) {
  return std::to_string(p.Number) + "|" + std::to_string(p.On) + "|" + std::to_string(int(p.Shade)) + "|" + p.Label +
         "|" + p.Note + "|" + std::to_string(p.Counted) + "|" + std::to_string(p.Count) + "|" + std::to_string(p.A) +
         std::to_string(p.B) + "|" + General::DateToText(p.When, true);
}

class ColumnsTest : public testing::Test {
protected:
  void SetUp() override {
    Raw.Exec(
        "CREATE TABLE PROBE (ID INTEGER PRIMARY KEY, NUMBER INTEGER, IS_ON INTEGER, SHADE INTEGER, LABEL TEXT, "
        "NOTE TEXT, COUNTED INTEGER, COUNT INTEGER, FLAGS INTEGER, WHEN_DONE TEXT)");
  }

  // Inserts the probe through the walker's statement; the row's ID.
  int64_t Insert(const TProbe& probe) {
    // The lock is held from OpenQuery to FreeQuery and still covers LastInsertRowId, which would
    // otherwise report a row put in by someone else in between.
    TSQLiteDBLock lock(Data.DB());
    Data.DB().OpenQuery(ColumnsInsertSQL("PROBE", ProbeColumns().Names()));
    ProbeColumns().Bind(Data.DB(), probe);
    Data.DB().Exec();
    Data.DB().FreeQuery();
    return Data.DB().LastInsertRowId();
  }
  void Update(int64_t id, const TProbe& probe) {
    TSQLiteDBLock lock(Data.DB());
    Data.DB().OpenQuery(ColumnsUpdateSQL("PROBE", ProbeColumns().Names()));
    ProbeColumns().Bind(Data.DB(), probe);
    // The ID is not one of the walker's columns, so Bind does not set it; it picks the row in the
    // WHERE clause.
    Data.DB().SetParamByNameAsInt64("ID", id);
    Data.DB().Exec();
    Data.DB().FreeQuery();
  }
  // The first row read through the walker into a fresh probe.
  TProbe ReadBack() {
    TSQLiteDBLock lock(Data.DB());
    TProbe probe;
    Data.DB().OpenQuery(ColumnsSelectSQL("PROBE", "ID"));
    try {
      EXPECT_TRUE(Data.DB().Next());
      ProbeColumns().Read(Data.DB(), probe);
    } catch (...) {
      // Read throws on a bad enum value. The query must be freed before the exception leaves,
      // because the last test goes on using the same connection.
      Data.DB().FreeQuery();
      throw;
    }
    Data.DB().FreeQuery();
    return probe;
  }
  Rows Stored() {
    // quote() keeps NULL, '' and a text apart, which would look alike or nearly so in the joined
    // row.
    return Raw.Query(
        "SELECT NUMBER, IS_ON, SHADE, quote(LABEL), quote(NOTE), COUNTED, quote(COUNT), FLAGS, WHEN_DONE FROM PROBE");
  }

  TestSupport::TempDataDir Data{"pw-columns"};
  // Opened on the file that Data creates, so it has to be declared after Data.
  TestSupport::RawDB Raw{Data.DatabaseFileName()};
};

}  // namespace

// 4000000000 lies above the largest int32_t, 2147483647, and so shows that the count is not
// squeezed through a signed 32-bit value.
TEST_F(ColumnsTest, EveryKindIsStoredAsTheTableExpectsAndReadBack) {
  struct Case {
    const char* Title;
    std::function<void(TProbe&)> Setup;
    bool ConnectionNullsEmptyTexts;
    const char* Stored;
    const char* Loaded;  // empty: as written
  } cases[] = {
      {"every column set",
       [](TProbe& p) {
         p = {-5, true, TShade::sDark, "x", "n", true, 4000000000u, true, true,
              General::EncodeDateTime(2024, 3, 10, 12, 34, 56)};
       },
       true, "-5|1|1|'x'|'n'|1|4000000000|5|2024-03-10 12:34:56", ""},
      {"empty texts on the engine's connection", [](TProbe&) {}, true, "0|0|0|NULL|NULL|0|NULL|0|1899-12-30 00:00:00",
       ""},
      {"empty texts on a connection that keeps them", [](TProbe&) {}, false,
       "0|0|0|NULL|''|0|NULL|0|1899-12-30 00:00:00", ""},
      {"a count the record says it has none of is NULL and not read back",
       [](TProbe& p) {
         // The 9 is lost on purpose: Counted is false, NULL is stored, and the fresh probe reads
         // back 0. B alone gives the flags value 4.
         p.Count = 9;
         p.B = true;
       },
       true, "0|0|0|NULL|NULL|0|NULL|4|1899-12-30 00:00:00", "0|0|0|||0|0|01|1899-12-30 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Title);
    Raw.Exec("DELETE FROM PROBE");
    TProbe probe;
    c.Setup(probe);
    // The setting belongs to the connection, not to the query, so it is switched for this one
    // insert and set back right after.
    Data.DB().SetNullEmptyStrings(c.ConnectionNullsEmptyTexts);
    Insert(probe);
    Data.DB().SetNullEmptyStrings(true);
    EXPECT_EQ(Stored(), Rows{c.Stored});
    // An empty Loaded text means the record must come back exactly as it was written.
    EXPECT_EQ(Text(ReadBack()), *c.Loaded ? c.Loaded : Text(probe));
  }
}

TEST_F(ColumnsTest, AnUpdateRewritesEveryColumnOfItsRowOnly) {
  TProbe first;
  first.Counted = true;
  first.Count = 3;
  const int64_t id = Insert(first);
  TProbe second;
  second.Number = 2;
  Insert(second);

  // A default record with one changed field: the former count of 3 must turn into NULL again,
  // while the second row keeps its number 2.
  TProbe changed;
  changed.Label = "changed";
  Update(id, changed);
  EXPECT_EQ(Stored(), (Rows{"0|0|0|'changed'|NULL|0|NULL|0|1899-12-30 00:00:00",
                            "2|0|0|NULL|NULL|0|NULL|0|1899-12-30 00:00:00"}));
}

// The value must be checked at full width before it is narrowed. 4294967296 is 2^32 and its low
// bits are all zero, so a check made after narrowing would take it for sLight.
TEST_F(ColumnsTest, AStoredValueThatIsNoMemberNamesTheColumn) {
  Insert(TProbe{});
  for (const char* value : {"2", "-1", "4294967296"}) {
    SCOPED_TRACE(value);
    Raw.Exec(std::string("UPDATE PROBE SET SHADE = ") + value);
    EXPECT_EQ(ErrorOf<General::EConvertError>([&] { ReadBack(); }),
              std::string(value) + " is not a valid value of SHADE");
  }
}
