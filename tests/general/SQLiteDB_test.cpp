/*
 * Runs the SQLite wrapper against real database files in a temporary folder and checks what
 * callers see: values, error texts and the files left on disk. Statements take two paths.
 * OpenQuery, parameters, Next or Exec and then FreeQuery work on one open statement held by the
 * database object, while FetchTable reads a whole result into a flat table of cells for
 * GetResultSet. Most checks go through the helpers Strings and One, one for each path. The last
 * tests add threads, where every access must happen under a lock held by the calling thread.
 */
#include "general/SQLiteDB.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ErrorOf.h"
#include "support/TempDir.h"

using namespace General;
using TestSupport::ErrorOf;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Counts its InitDatabase calls so that a test can tell whether a restore set up the connection
// again.
class TTestDB : public TSQLiteDB {
public:
  using TSQLiteDB::TSQLiteDB;
  // InitDatabase is called here because a virtual call made in the base constructor would not
  // reach this override. InitCount is already 0 by then, so a new object starts its life with a
  // count of 1.
  explicit TTestDB(const std::string& fileName) : TSQLiteDB(fileName) { InitDatabase(); }
  int InitCount = 0;

protected:
  void InitDatabase() override {
    ++InitCount;
    // RestoreBackup runs this again on a file that already holds T, so the statement has to
    // tolerate an existing table.
    ExecSQL("CREATE TABLE IF NOT EXISTS T (ID INTEGER PRIMARY KEY, NAME TEXT)");
  }
};

class TTestDBEx : public TSQLiteDBEx {
public:
  explicit TTestDBEx(const std::string& fileName) : TSQLiteDBEx(fileName) { InitDatabase(); }

protected:
  void InitDatabase() override {
    // TSQLiteDBEx refuses statements from a thread without the lock, and the constructor calls
    // this before any caller could have taken it.
    TSQLiteDBLock lock(*this);
    ExecSQL("PRAGMA synchronous = OFF");
    ExecSQL("CREATE TABLE IF NOT EXISTS T (ID INTEGER PRIMARY KEY, NAME TEXT)");
  }
};

// Collects the first column of all rows. Next returns false both at the end and after an error, so
// it is FreeQuery that turns a failed read into an exception instead of a short list.
std::vector<std::string> Strings(TSQLiteDB& db, const std::string& sql) {
  std::vector<std::string> out;
  db.OpenQuery(sql);
  while (db.Next()) out.push_back(db.GetFieldAsString(0));
  db.FreeQuery();
  return out;
}

// Returns the single value of a one-column query. Cell 0 is the column header, so cell 1 is the
// first row; the query must return at least one row.
std::string One(TSQLiteDB& db, const std::string& sql) {
  db.FetchTable(sql);
  return db.GetResultSet(1);
}

class SQLiteDBTest : public ::testing::Test {
protected:
  // Dir has to stay above DB: members are built in this order, and DB's file name comes from Dir.
  // They are destroyed in reverse, so DB goes first.
  TempDir Dir{"pw-sqlite"};
  TTestDB DB{Dir / "test.db"};
};

}  // namespace

TEST_F(SQLiteDBTest, NewFileHasVersionZeroAndKeepsTheNumberWritten) {
  EXPECT_EQ(DB.GetVersion(), 0);
  DB.SetVersion(7);
  // A second connection to the same file while DB is still open, so the 7 has to come from the
  // file and not from memory in DB.
  TTestDB reopened(DB.FileName());
  EXPECT_EQ(reopened.GetVersion(), 7);
}

TEST_F(SQLiteDBTest, NamedParametersAndTypedReadsRoundTrip) {
  DB.ExecSQL("CREATE TABLE V (I INTEGER, L BIGINT, D REAL, B BOOLEAN, S TEXT, X BLOB, DA DATE, DT DATETIME)");
  const TDateTime when = EncodeDateTime(2024, 3, 5, 7, 8, 9);
  // Zero bytes in the middle and at the end show that the blob travels with its length and is not
  // cut at a terminator.
  const std::vector<uint8_t> bytes = {0, 1, 2, 0xFF, 0};
  DB.OpenQuery("INSERT INTO V VALUES (:I, :L, :D, :B, :S, :X, :DA, :DT)");
  DB.SetParamByNameAsInt("I", -2147483647 - 1);
  // This is 2^53 + 1, which a double cannot hold; a detour through floating point would return
  // 9007199254740992.
  DB.SetParamByNameAsInt64("L", INT64_C(9007199254740993));
  DB.SetParamAsDouble(DB.ParamIndex("D"), 2.5);
  DB.SetParamByNameAsBool("B", true);
  DB.SetParamByNameAsString("S", "Grüße, Привет, İstanbul");
  DB.SetParamByNameAsBlob("X", bytes);
  // The same moment is bound twice. The date parameter drops the time of day and stores
  // 2024-03-05, the other one keeps 07:08:09.
  DB.SetParamByNameAsDate("DA", when);
  DB.SetParamByNameAsDateTime("DT", when);
  DB.Exec();
  DB.FreeQuery();

  DB.OpenQuery("SELECT I, L, D, B, S, X, DA, DT, typeof(DA) AS TDA FROM V");
  ASSERT_TRUE(DB.Next());
  // Column names are found whatever their letter case.
  EXPECT_EQ(DB.GetFieldByNameAsInt("i"), -2147483647 - 1);
  EXPECT_EQ(DB.GetFieldByNameAsInt64("L"), INT64_C(9007199254740993));
  EXPECT_EQ(DB.GetFieldAsDouble(2), 2.5);
  EXPECT_TRUE(DB.GetFieldByNameAsBool("b"));
  EXPECT_EQ(DB.GetFieldByNameAsString("S"), "Grüße, Привет, İstanbul");
  EXPECT_EQ(DB.GetFieldByNameAsBlob("x"), bytes);
  EXPECT_EQ(DB.GetFieldAsString(6), "2024-03-05");
  EXPECT_EQ(DB.GetFieldAsString(7), "2024-03-05 07:08:09");
  // A DATE column has numeric affinity in SQLite, but a text that does not look like a number is
  // stored unchanged, so the type stays text.
  EXPECT_EQ(DB.GetFieldByNameAsString("TDA"), "text");
  EXPECT_EQ(DB.GetFieldByNameAsDate("DA"), EncodeDate(2024, 3, 5));
  EXPECT_EQ(DB.GetFieldByNameAsDateTime("DT"), when);
  // Reading a date from a column that also holds a time drops the time.
  EXPECT_EQ(DB.GetFieldByNameAsDate("DT"), EncodeDate(2024, 3, 5));
  // A name that is not a column reads as NULL.
  EXPECT_TRUE(DB.GetFieldByNameIsNull("MISSING"));
  EXPECT_EQ(DB.GetFieldByNameAsInt("MISSING"), 0);
  EXPECT_EQ(DB.GetFieldByNameAsString("MISSING"), "");
  EXPECT_EQ(DB.GetFieldByNameAsDateTime("MISSING"), 0.0);
  EXPECT_FALSE(DB.Next());
  DB.FreeQuery();
  // FreeQuery also clears the column list, so names of a finished query cannot be looked up by the
  // next one.
  EXPECT_TRUE(DB.Columns().empty());
}

TEST_F(SQLiteDBTest, EmptyValuesAndZeroDatesFollowTheNullFlags) {
  DB.ExecSQL("CREATE TABLE N (S TEXT, X BLOB, DA DATE, DT DATETIME)");
  for (bool nullFlags : {false, true}) {
    DB.SetNullEmptyStrings(nullFlags);
    DB.SetNullZeroDateTime(nullFlags);
    // Each pass must leave exactly one row, since the cell numbers below count on it.
    DB.ExecSQL("DELETE FROM N");
    DB.OpenQuery("INSERT INTO N VALUES (:S, :X, :DA, :DT)");
    DB.SetParamByNameAsString("S", "");
    DB.SetParamByNameAsBlob("X", {});
    DB.SetParamByNameAsDate("DA", 0);
    DB.SetParamByNameAsDateTime("DT", 0);
    DB.Exec();
    DB.FreeQuery();
    // Four columns put the headers in cells 0 to 3 and the row in cells 4 to 7.
    DB.FetchTable("SELECT typeof(S), typeof(X), DA, DT FROM N");
    if (nullFlags) {
      EXPECT_EQ(DB.GetResultSet(4), "null");
      EXPECT_EQ(DB.GetResultSet(5), "null");
      // Asked in SQL because GetResultSet gives an empty string for NULL and for empty text alike.
      EXPECT_EQ(One(DB, "SELECT COUNT(*) FROM N WHERE DA IS NULL AND DT IS NULL"), "1");
    } else {
      EXPECT_EQ(DB.GetResultSet(4), "text");
      EXPECT_EQ(DB.GetResultSet(5), "blob");
      // 0 is a real date, day zero of the calendar, so without the flag it is written out like any
      // other.
      EXPECT_EQ(DB.GetResultSet(6), "1899-12-30");
      EXPECT_EQ(DB.GetResultSet(7), "1899-12-30 00:00:00");
    }
  }
  // NULL reads as the empty value of each type.
  DB.OpenQuery("SELECT NULL, NULL, NULL, NULL");
  ASSERT_TRUE(DB.Next());
  EXPECT_TRUE(DB.GetFieldIsNull(0));
  EXPECT_EQ(DB.GetFieldAsString(0), "");
  EXPECT_TRUE(DB.GetFieldAsBlob(1).empty());
  EXPECT_EQ(DB.GetFieldAsDateTime(2), 0.0);
  EXPECT_FALSE(DB.GetFieldAsBool(3));
  DB.FreeQuery();
}

TEST(SQLiteDates, TextsAreReadByPosition) {
  struct Case {
    const char* text;
    TDateTime expected;
  } cases[] = {
      {"2024-03-05 07:08:09", EncodeDateTime(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05T07:08:09", EncodeDateTime(2024, 3, 5, 7, 8, 9)},  // separators are not examined
      {"2024-03-05", EncodeDate(2024, 3, 5)},
      {"2024-02-30 00:00:00", 0},  // no such day
      {"2023-02-29", 0},
      {"2024-03-05 24:00:00", 0},
      {"2024-03-05 07:60:00", 0},
      {"2024-3-5", 0},
      {"2024-03-05 07:08", 0},
      {"2024-03-05 07:08:09.123", 0},
      {"20a4-03-05", 0},
      {"2024-03-05 +7:08:09", 0},
      {"", 0},
      {"1899-12-29 12:00:00", -1.5},  // before the base date the time still runs forwards
  };
  // Text that cannot be read gives 0, the same value as 1899-12-30, so a caller cannot tell the
  // two apart. In the last case the day is -1 and noon adds half a day to the size of the number,
  // not to its value: -(1 + 0.5) = -1.5.
  for (const auto& c : cases) EXPECT_EQ(TextToDateTime(c.text), c.expected) << c.text;
}

TEST(SQLiteDates, TextsAreWrittenWithoutTheLocale) {
  // Milliseconds are cut off, not rounded; rounding 23:59:59.999 up would move the text into the
  // next year.
  EXPECT_EQ(DateToText(EncodeDateTime(2024, 12, 31, 23, 59, 59, 999), true), "2024-12-31 23:59:59");
  EXPECT_EQ(DateToText(EncodeDateTime(2024, 12, 31, 23, 59, 59, 999), false), "2024-12-31");
  EXPECT_EQ(DateToText(0, false), "1899-12-30");
  // The opposite direction of the -1.5 case above: the whole part gives the day before the base
  // date and the fraction, taken without its sign, gives noon.
  EXPECT_EQ(DateToText(-1.5, true), "1899-12-29 12:00:00");
  EXPECT_EQ(DateToText(EncodeDate(1, 1, 1), true), "0001-01-01 00:00:00");
}

TEST_F(SQLiteDBTest, ErrorsCarryTheCodeTextAndSQLiteMessage) {
  // The message has two parts: the fixed text for the result code, then after the colon what
  // SQLite says about this statement.
  EXPECT_EQ(ErrorOf<ESQLiteException>([&] { DB.ExecSQL("SELEC 1"); }),
            "SQL error or missing database: near \"SELEC\": syntax error");
  EXPECT_EQ(ErrorOf<ESQLiteException>([&] { DB.FetchTable("SELECT * FROM NOPE"); }),
            "SQL error or missing database: no such table: NOPE");
  // The missing table is reported by OpenQuery itself, before any call to Next.
  EXPECT_EQ(ErrorOf<ESQLiteException>([&] { DB.OpenQuery("SELECT * FROM NOPE"); }),
            "SQL error or missing database: no such table: NOPE");

  // A parameter name the statement lacks.
  DB.OpenQuery("INSERT INTO T (ID, NAME) VALUES (:ID, :NAME)");
  // NAMES differs from the existing parameter NAME by one letter, so a match on the beginning of
  // the name would wrongly succeed. The message is the bare code text without a second part.
  EXPECT_EQ(ErrorOf<ESQLiteException>([&] { DB.SetParamByNameAsString("NAMES", "x"); }),
            "column index out of range");
  DB.FreeQuery();

  EXPECT_EQ(TSQLiteDB::ErrorText(0), "Successful result");
  EXPECT_EQ(TSQLiteDB::ErrorText(23), "Authorization denied");
  EXPECT_EQ(TSQLiteDB::ErrorText(100), "sqlite_step() has another row ready");
  EXPECT_EQ(TSQLiteDB::ErrorText(101), "sqlite_step() has finished executing");
  // Codes beyond the fixed texts are named as SQLite names them.
  EXPECT_EQ(TSQLiteDB::ErrorText(26), "file is not a database");
  // An extended code carries its primary code in the low byte: 1299 = 5 * 256 + 19, and 19 is
  // SQLITE_CONSTRAINT, whose text is expected.
  EXPECT_EQ(TSQLiteDB::ErrorText(1299), "Abort due to constraint violation");  // SQLITE_CONSTRAINT_NOTNULL
  // The low byte of 12345 is 57, which has no text. The message names the full number, not the 57.
  EXPECT_EQ(TSQLiteDB::ErrorText(12345), "Unknown DB error (12345)");
}

TEST_F(SQLiteDBTest, ExecKeepsTheStatementForBulkWritesAndRaisesConstraintErrors) {
  DB.BeginTrans();
  EXPECT_TRUE(DB.InTransaction());
  // One statement serves the whole loop: Exec leaves it open and ready for new values, and only
  // FreeQuery ends it.
  DB.OpenQuery("INSERT INTO T (ID, NAME) VALUES (:ID, :NAME)");
  for (int id = 1; id <= 3; ++id) {
    DB.SetParamByNameAsInt("ID", id);
    DB.SetParamByNameAsString("NAME", "n" + std::to_string(id));
    DB.Exec();
    EXPECT_EQ(DB.LastInsertRowId(), id);
    EXPECT_EQ(DB.RowsAffected(), 1);
  }
  DB.SetParamByNameAsInt("ID", 2);
  // Exec raises at once, unlike Next, which leaves its error for FreeQuery. Only the failing
  // insert is undone; the transaction stays open with its three rows.
  EXPECT_EQ(ErrorOf<ESQLiteException>([&] { DB.Exec(); }),
            "Abort due to constraint violation: UNIQUE constraint failed: T.ID");
  // The failed row does not spoil the statement.
  DB.SetParamByNameAsInt("ID", 4);
  DB.Exec();
  DB.FreeQuery();
  DB.CommitTrans();
  EXPECT_FALSE(DB.InTransaction());
  // The fourth row is n3 as well because only ID was bound again. Bindings survive both a
  // successful and a failed Exec, so NAME still held its last value.
  EXPECT_EQ(Strings(DB, "SELECT NAME FROM T ORDER BY ID"), (std::vector<std::string>{"n1", "n2", "n3", "n3"}));

  DB.BeginTrans();
  DB.ExecSQL("DELETE FROM T");
  DB.RollbackTrans();
  // The four rows are back, so the DELETE was part of the transaction that was rolled back.
  EXPECT_EQ(One(DB, "SELECT COUNT(*) FROM T"), "4");
}

TEST_F(SQLiteDBTest, AStepErrorEndsTheRowsAndIsRaisedByFreeQuery) {
  // The smallest 64-bit integer has no positive counterpart, so abs fails. That happens when the
  // row is computed, which lets OpenQuery succeed and the error appear in Next.
  DB.OpenQuery("SELECT abs(-9223372036854775807 - 1)");
  EXPECT_FALSE(DB.Next());
  EXPECT_EQ(ErrorOf<ESQLiteException>([&] { DB.FreeQuery(); }),
            "SQL error or missing database: integer overflow");
  // The statement is released even though FreeQuery threw.
  EXPECT_TRUE(DB.Columns().empty());
  // The connection is usable afterwards.
  EXPECT_EQ(One(DB, "SELECT 1"), "1");
}

TEST_F(SQLiteDBTest, ResultTableHasAHeaderRowAndRefusesCellsOutsideIt) {
  // Cells are numbered row by row from the header: index = row * 2 + column. Three rows with the
  // header make cells 0 to 5, so 'x' is 2 * 2 + 1 = 5 and 6 is the first index outside.
  DB.FetchTable("SELECT 1 AS A, NULL AS B UNION ALL SELECT 2, 'x'");
  EXPECT_EQ(DB.GetResultSet(0), "A");
  EXPECT_EQ(DB.GetResultSet(1), "B");
  EXPECT_EQ(DB.GetResultSet(2), "1");
  EXPECT_EQ(DB.GetResultSet(3), "");
  EXPECT_EQ(DB.GetResultSet(5), "x");
  EXPECT_THROW(DB.GetResultSet(6), EArgumentOutOfRange);
  EXPECT_THROW(DB.GetResultSet(-1), EArgumentOutOfRange);
}

TEST_F(SQLiteDBTest, CollationsOrderAndCompareNonAsciiText) {
  DB.ExecSQL("CREATE TABLE W (S TEXT)");
  // Inserted out of order, so a sorted result cannot come from the order of insertion.
  for (const char* s : {"z", "B", "ä", "b", "a", "Ä"}) DB.ExecSQL(std::string("INSERT INTO W VALUES ('") + s + "')");
  // Letters with accents sort beside their base letter, and case only breaks ties.
  EXPECT_EQ(Strings(DB, "SELECT S FROM W ORDER BY S COLLATE USER"),
            (std::vector<std::string>{"a", "ä", "Ä", "b", "B", "z"}));

  struct Case {
    const char* a;
    const char* b;
    bool sameNoCase;
    bool sameCase;
  } cases[] = {
      {"müller", "MÜLLER", true, false},  {"straße", "STRAẞE", true, false}, {"Привет", "пРИВЕТ", true, false},
      {"Ğüş", "ğÜŞ", true, false},        {"resume", "résumé", false, false}, {"abc", "abc", true, true},
      {"ёлка", "елка", false, false},
  };
  // COLLATE belongs to the right operand, and SQLite then uses it for the whole comparison.
  // USERNOCASE ignores case but not accents: resume and résumé stay different, while ß equals its
  // capital form ẞ.
  for (const auto& c : cases) {
    std::string cmp = std::string("SELECT '") + c.a + "' = '" + c.b + "' COLLATE ";
    EXPECT_EQ(One(DB, cmp + "USERNOCASE"), c.sameNoCase ? "1" : "0") << c.a << " " << c.b;
    EXPECT_EQ(One(DB, cmp + "USER"), c.sameCase ? "1" : "0") << c.a << " " << c.b;
  }
}

TEST_F(SQLiteDBTest, CaseFunctionsCoverTheWholeUnicodeRange) {
  struct Case {
    const char* fn;
    const char* in;
    const char* out;
  } cases[] = {
      {"uupper", "grüße", "GRÜSSE"},
      {"uupper", "привет мир", "ПРИВЕТ МИР"},
      {"uupper", "ığüşöç", "IĞÜŞÖÇ"},
      {"ulower", "ÄÖÜ ЁЖ", "äöü ёж"},
      {"ulower", "ĞÜŞÇ", "ğüşç"},
      {"uupper", "abc123", "ABC123"},
  };
  // The result may be longer than the input: the ß in grüße becomes SS, so five letters turn into
  // six.
  for (const auto& c : cases)
    EXPECT_EQ(One(DB, std::string("SELECT ") + c.fn + "('" + c.in + "')"), c.out) << c.fn << " " << c.in;
  // NULL becomes empty text. If uupper returned NULL, the || operators would make the whole
  // expression NULL and the cell would be empty.
  EXPECT_EQ(One(DB, "SELECT typeof(uupper(NULL)) || '/' || uupper(NULL) || '/' || typeof(ulower(NULL))"),
            "text//text");
}

TEST_F(SQLiteDBTest, BackupAndRestoreRoundTrip) {
  DB.ExecSQL("INSERT INTO T VALUES (1, 'Grüße'); INSERT INTO T VALUES (2, 'Привет')");
  // The index depends on a collation that the wrapper supplies, so the integrity check on the copy
  // also needs a connection that knows USERNOCASE.
  DB.ExecSQL("CREATE INDEX IDX_T_NAME ON T (NAME COLLATE USERNOCASE)");
  const std::string copy = Dir / "copy.db";
  DB.CreateBackup(copy, true);
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  // Only the owner may read or write the copy.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    TTestDB other(copy);
    EXPECT_EQ(Strings(other, "SELECT NAME FROM T ORDER BY ID"), (std::vector<std::string>{"Grüße", "Привет"}));
    EXPECT_EQ(One(other, "PRAGMA integrity_check"), "ok");
  }

  DB.ExecSQL("DELETE FROM T; INSERT INTO T VALUES (3, 'later')");
  const int initsBefore = DB.InitCount;
  DB.RestoreBackup(copy);
  // A successful restore calls InitDatabase exactly once.
  EXPECT_EQ(DB.InitCount, initsBefore + 1);
  // The collation here and uupper below still work on the same object after the file's content was
  // replaced.
  EXPECT_EQ(Strings(DB, "SELECT NAME FROM T WHERE NAME = 'GRÜẞE' COLLATE USERNOCASE"),
            (std::vector<std::string>{"Grüße"}));
  EXPECT_EQ(One(DB, "SELECT uupper(NAME) FROM T WHERE ID = 2"), "ПРИВЕТ");
  // The database file keeps its own mode, not the copy's.
  chmod(copy.c_str(), 0644);
  chmod(DB.FileName().c_str(), 0600);
  DB.RestoreBackup(copy);
  ASSERT_EQ(stat(DB.FileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SQLiteDBTest, AFailedBackupRaisesAndLeavesNoFileBehind) {
  DB.ExecSQL("INSERT INTO T VALUES (1, 'x')");
  const std::string notADatabase = Dir / "notes.txt";
  // The size is compared again at the end, to show that a refused target was not written over or
  // cut.
  std::ofstream(notADatabase) << std::string(4096, 'n');
  fs::create_directory(Dir / "folder");
  std::ofstream(Dir / "plain") << "x";
  struct Case {
    std::string target;
    bool existedBefore;
  } cases[] = {
      {Dir / "missing/copy.db", false},  // folder does not exist
      {Dir / "plain/copy.db", false},    // a file where a folder should be
      {Dir / "folder", true},            // a folder where the file should be
      {notADatabase, true},              // the copy cannot be written into a file that is not a database
  };
  for (const auto& c : cases) {
    EXPECT_THROW(DB.CreateBackup(c.target, false), ESQLiteException) << c.target;
    // A failed backup removes what it created itself but leaves alone what was there before, be it
    // a folder or a foreign file.
    EXPECT_EQ(fs::exists(c.target), c.existedBefore) << c.target;
    // SQLite keeps its rollback journal under this name next to the database, so a leftover would
    // betray an unfinished copy.
    EXPECT_FALSE(fs::exists(c.target + "-journal")) << c.target;
  }
  EXPECT_EQ(fs::file_size(notADatabase), 4096u);
  // The database itself is untouched.
  EXPECT_EQ(One(DB, "SELECT NAME FROM T"), "x");
}

TEST_F(SQLiteDBTest, ARestoreFromABadFileRaisesAndKeepsTheDatabase) {
  DB.ExecSQL("INSERT INTO T VALUES (1, 'kept')");
  const std::string garbage = Dir / "garbage.db";
  std::ofstream(garbage) << std::string(8192, 'g');
  const std::string truncated = Dir / "truncated.db";
  {
    TTestDB big(Dir / "big.db");
    big.ExecSQL("BEGIN");
    // The 200-digit names make about 400 KB, spread over many pages. The explicit transaction
    // avoids a separate commit for each row.
    for (int i = 0; i < 2000; ++i) big.ExecSQL(Format("INSERT INTO T VALUES (%d, '%0200d')", i, i));
    big.ExecSQL("COMMIT");
  }
  fs::copy_file(Dir / "big.db", truncated);
  // Half the file still begins with a valid database header, so unlike the garbage file it is only
  // found bad through its missing pages.
  fs::resize_file(truncated, fs::file_size(truncated) / 2);

  for (const std::string& source : {Dir / "does-not-exist.db", garbage, truncated}) {
    const int initsBefore = DB.InitCount;
    EXPECT_THROW(DB.RestoreBackup(source), ESQLiteException) << source;
    // InitDatabase must not run after a failed restore.
    EXPECT_EQ(DB.InitCount, initsBefore) << source;
    EXPECT_EQ(One(DB, "SELECT NAME FROM T"), "kept") << source;
  }
  // The message includes the operating system's reason, not just a general failure to open.
  EXPECT_NE(ErrorOf<ESQLiteException>([&] { DB.RestoreBackup(Dir / "does-not-exist.db"); })
                .find("No such file or directory"),
            std::string::npos);
}

TEST(SQLiteDBOpen, AFileThatCannotBeOpenedRaises) {
  TempDir dir{"pw-sqlite"};
  EXPECT_THROW(TTestDB(dir / "no/such/folder/x.db"), ESQLiteException);
  const std::string garbage = dir / "garbage.db";
  std::ofstream(garbage) << std::string(2048, 'g');
  try {
    TTestDB db(garbage);
    FAIL() << "a file that is not a database opened";
  } catch (const ESQLiteException& e) {
    // SQLite does not read the file while opening it. The garbage is noticed at the first access,
    // at the latest by the CREATE TABLE in the TTestDB constructor.
    EXPECT_NE(std::string(e.what()).find("file is not a database"), std::string::npos) << e.what();
  }
}

TEST(SQLiteDBEx, AccessNeedsTheLockOfTheCallingThread) {
  TempDir dir{"pw-sqlite"};
  TTestDBEx db(dir / "ex.db");
  EXPECT_EQ(ErrorOf<ESQLiteException>([&] { db.ExecSQL("SELECT 1"); }), "Database access requires locking");
  EXPECT_EQ(ErrorOf<ESQLiteException>([&] { db.GetVersion(); }), "Database access requires locking");
  {
    TSQLiteDBLock outer(db);
    {
      TSQLiteDBLock inner(db);  // re-entrant
      // Each nested lock counts, so leaving the inner block brings the count to 1 and the queries
      // after it are still allowed.
      EXPECT_EQ(db.LockCount(), 2);
      db.ExecSQL("INSERT INTO T VALUES (1, 'a')");
    }
    db.OpenQuery("SELECT NAME FROM T");
    ASSERT_TRUE(db.Next());
    EXPECT_EQ(db.GetFieldAsString(0), "a");
    db.FreeQuery();

    // Another thread that skips the lock is caught even while this one holds it.
    std::string other;
    // The thread throws instead of waiting for the lock, so join returns although this thread
    // holds it. Joining at once also makes it safe to read the string afterwards.
    std::thread([&] { other = ErrorOf<ESQLiteException>([&] { db.ExecSQL("DELETE FROM T"); }); }).join();
    EXPECT_EQ(other, "Database access requires locking");
  }
  EXPECT_EQ(db.LockCount(), 0);

  // The three calls take the count to 1, 0 and -1. A count below zero has its own message, which
  // tells a surplus Unlock from a forgotten Lock.
  db.Lock();
  db.Unlock();
  db.Unlock();
  EXPECT_EQ(ErrorOf<ESQLiteException>([&] { db.FetchTable("SELECT 1"); }), "Database locking is not balanced");
  db.Lock();  // back to zero: still not a hold
  EXPECT_EQ(ErrorOf<ESQLiteException>([&] { db.FetchTable("SELECT 1"); }), "Database access requires locking");
  db.Lock();
  EXPECT_NO_THROW(db.FetchTable("SELECT 1"));
  db.Unlock();
  db.Unlock();
}

TEST(SQLiteDBEx, TheLockSerialisesThreads) {
  TempDir dir{"pw-sqlite"};
  TTestDBEx db(dir / "ex.db");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 50; ++i) {
        // The lock has to cover everything from OpenQuery to FreeQuery, because the open statement
        // belongs to the shared object. Taken for each call alone, one thread could bind its name
        // into another's insert.
        TSQLiteDBLock lock(db);
        db.OpenQuery("INSERT INTO T (NAME) VALUES (:NAME)");
        db.SetParamByNameAsString("NAME", Format("%d-%d", t, i));
        db.Exec();
        db.FreeQuery();
      }
    });
  }
  for (auto& t : threads) t.join();
  // The main thread needs the lock too, even with all workers finished.
  TSQLiteDBLock lock(db);
  db.FetchTable("SELECT COUNT(*) FROM T");
  // Four threads with 50 inserts each; SQLite assigns the IDs, so none can collide.
  EXPECT_EQ(db.GetResultSet(1), "200");
}
