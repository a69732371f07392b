/*
 * Wraps one SQLite connection that holds at most one prepared statement and one fetched table at a
 * time. A caller opens a query, binds its parameters, then runs it with Exec or steps through rows
 * with Next and reads the fields, and ends with FreeQuery. SQLite result codes are turned into
 * ESQLiteException with a composed text. Backup and restore work on whole files through
 * connections of their own, and a restore closes and reopens the main one. TSQLiteDBEx adds a lock
 * and makes CheckAccess refuse a thread that does not hold it.
 */
#include "general/SQLiteDB.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>

namespace General {

namespace {

// ---- Collations and functions -------------------------------------------------------------------
// ICU with the root locale, so ordering and case mapping are the same whatever locale the daemon
// runs under (usually "C", where the C library would only know ASCII).

std::unique_ptr<icu::Collator> MakeCollator(UColAttributeValue strength) {
  // ICU calls do nothing when the status passed in already holds a failure, so it has to start as
  // U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !collator)
    throw ESQLiteException(Format("Cannot create the text collator: %s", u_errorName(status)));
  collator->setStrength(static_cast<icu::Collator::ECollationStrength>(strength));
  return collator;
}

// SQLite passes lengths in bytes and does not promise a terminating zero, so both texts are
// wrapped with their lengths. The sign of the result gives the order.
int CollationCompare(void* arg, int len1, const void* s1, int len2, const void* s2) {
  auto* collator = static_cast<icu::Collator*>(arg);
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = collator->compareUTF8(icu::StringPiece(static_cast<const char*>(s1), len1),
                                             icu::StringPiece(static_cast<const char*>(s2), len2), status);
  if (U_FAILURE(status)) {
    // Only on resource failure; a stable byte order keeps the collation a total order.
    int c = std::memcmp(s1, s2, static_cast<size_t>(std::min(len1, len2)));
    // With equal leading bytes the shorter text sorts first: "ab" against "abc" gives 2 - 3 = -1.
    return c != 0 ? c : len1 - len2;
  }
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

void CollationDestroy(void* arg) { delete static_cast<icu::Collator*>(arg); }

// Has to run on a connection before it touches an index or query that names USER or USERNOCASE;
// SQLite keeps collations per connection and does not store them in the file.
void RegisterCollations(sqlite3* db) {
  struct Entry {
    const char* Name;
    UColAttributeValue Strength;
  };
  // Tertiary tells letter case apart; secondary still tells accents apart but not case.
  static const Entry entries[] = {{"USER", UCOL_TERTIARY}, {"USERNOCASE", UCOL_SECONDARY}};
  for (const Entry& e : entries) {
    std::unique_ptr<icu::Collator> collator = MakeCollator(e.Strength);
    // On failure SQLite calls the destructor itself.
    int rc = sqlite3_create_collation_v2(db, e.Name, SQLITE_UTF8, collator.release(), CollationCompare,
                                         CollationDestroy);
    if (rc != SQLITE_OK)
      throw ESQLiteException(TSQLiteDB::ComposeError(rc, sqlite3_errmsg(db)));
  }
}

// Shared body of uupper and ulower. A NULL argument gives an empty text, not NULL, so SQL that
// must tell the two apart has to test the column itself.
void CaseFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv, bool upper) {
  std::string out;
  if (argc == 1 && sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    // Asked after sqlite3_value_text, because that call may convert the value and so change its
    // byte count.
    int bytes = sqlite3_value_bytes(argv[0]);
    if (text != nullptr) {
      // The mapping goes through a Unicode string because a case change can alter the length: the
      // German sharp s becomes "SS" in upper case.
      icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text, bytes));
      if (upper)
        s.toUpper(icu::Locale::getRoot());
      else
        s.toLower(icu::Locale::getRoot());
      s.toUTF8String(out);
    }
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because out ends with this
  // function.
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

void UpperFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) { CaseFunction(ctx, argc, argv, true); }
void LowerFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) { CaseFunction(ctx, argc, argv, false); }

void RegisterFunctions(sqlite3* db) {
  // SQLITE_DETERMINISTIC promises the same result for the same input, which SQLite requires of a
  // function used in an index expression. The fixed root locale is what keeps that promise.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  for (auto [name, fn] : {std::pair{"uupper", &UpperFunction}, std::pair{"ulower", &LowerFunction}}) {
    int rc = sqlite3_create_function(db, name, 1, flags, nullptr, fn, nullptr, nullptr);
    if (rc != SQLITE_OK)
      throw ESQLiteException(TSQLiteDB::ComposeError(rc, sqlite3_errmsg(db)));
  }
}

// ---- Files --------------------------------------------------------------------------------------

std::string OSErrorText(int error, const std::string& what) { return what + ": " + std::strerror(error); }

// Opens a connection; on failure closes the half-made handle and raises.
sqlite3* OpenConnection(const std::string& fileName, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(fileName.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and the message belongs to it, so
    // the text is copied before the close.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw ESQLiteException(TSQLiteDB::ComposeError(rc, message) + " (" + fileName + ")");
  }
  return db;
}

// Owns a connection for the length of a scope, so an exception on the way still closes it. Copying
// is barred because two owners would close the same handle twice.
class TConnection {
public:
  explicit TConnection(sqlite3* db) : FDB(db) {}
  ~TConnection() { sqlite3_close_v2(FDB); }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;
  sqlite3* Get() const { return FDB; }

private:
  sqlite3* FDB;
};

// Copies source into a new file beside target and renames it over target, so the target is either
// the old file or a full copy, never a partial one. The new file gets the old file's mode.
void ReplaceFileWithCopy(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw ESQLiteException(OSErrorText(errno, "Cannot read the file '" + source + "'"));
  // Used when the target does not exist yet: readable and writable by the owner alone.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // The same directory means the same file system in the usual case, which rename needs in order
  // to swap the files in one step. A leftover of this name is truncated and reused.
  const std::string temp = target + ".restore";
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int error = errno;
    ::close(in);
    throw ESQLiteException(OSErrorText(error, "Cannot create the file '" + temp + "'"));
  }
  // Takes the error number as an argument because the close and unlink calls may overwrite errno.
  // It throws in every case, so the code after a call to it does not run.
  auto fail = [&](int error, const std::string& what) {
    ::close(in);
    ::close(out);
    ::unlink(temp.c_str());
    throw ESQLiteException(OSErrorText(error, what));
  };
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "Cannot read the file '" + source + "'");
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked: if 4096 of 65536 are taken, the next round starts
    // at offset 4096 with 61440 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        fail(errno, "Cannot write the file '" + temp + "'");
      }
      done += w;
    }
  }
  // Set after the content is written and by fchmod, which, unlike the mode given to open, is not
  // reduced by the process's umask.
  if (::fchmod(out, mode) != 0) fail(errno, "Cannot set the mode of '" + temp + "'");
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on a file whose content was not yet stored.
  if (::fsync(out) != 0) fail(errno, "Cannot write the file '" + temp + "'");
  ::close(in);
  // A late write error may surface here. The lambda above is not used because both descriptors
  // have already been given up.
  if (::close(out) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    throw ESQLiteException(OSErrorText(error, "Cannot write the file '" + temp + "'"));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    throw ESQLiteException(OSErrorText(error, "Cannot replace the file '" + target + "'"));
  }
}

// ---- Dates --------------------------------------------------------------------------------------

bool ReadDigits(std::string_view text, size_t pos, size_t count, int& value) {
  // The caller must make sure that pos + count lies within the text; nothing here checks it. When
  // the result is false, value may hold the digits read so far.
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

// Gives the form TextToDateTime reads back, 10 characters without the time and 19 with it. Fixed
// widths with the largest unit first make the stored texts sort by time for four-digit years.
// Milliseconds are dropped.
std::string DateToText(TDateTime value, bool withTime) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(value, y, mo, d, h, mi, s, ms);
  if (!withTime) return Format("%04d-%02d-%02d", y, mo, d);
  return Format("%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
}

// Accepts "2024-03-05" and "2024-03-05 14:30:00". Whatever cannot be read gives 0, the same value
// as the base date, so a caller cannot tell them apart. The separators are skipped unread, so a T
// between date and time works too.
TDateTime TextToDateTime(std::string_view text) {
  if (text.size() != 19 && text.size() != 10) return 0;
  int y, mo, d;
  if (!ReadDigits(text, 0, 4, y) || !ReadDigits(text, 5, 2, mo) || !ReadDigits(text, 8, 2, d)) return 0;
  TDateTime date;
  if (!TryEncodeDate(y, mo, d, date)) return 0;
  if (text.size() == 10) return date;
  int h, mi, s;
  if (!ReadDigits(text, 11, 2, h) || !ReadDigits(text, 14, 2, mi) || !ReadDigits(text, 17, 2, s)) return 0;
  // With date -2 and 06:00, which is 0.25, the result is -2.25. Adding would give -1.75, which is
  // 18:00 on day -1.
  TDateTime time;
  if (!TryEncodeTime(h, mi, s, 0, time)) return 0;
  // Days before the base date count backwards while the time of day still counts forwards.
  return date < 0 ? date - time : date + time;
}

// ---- TSQLiteDB ----------------------------------------------------------------------------------

TSQLiteDB::TSQLiteDB(const std::string& fileName) : FFileName(fileName) { Open(); }

TSQLiteDB::~TSQLiteDB() {
  // A destructor cannot raise: whatever is still open is released quietly.
  FinalizeStatement();
  FreeResultSet();
  // The v2 close does not refuse when something still uses the connection; SQLite then frees it
  // once the last user is gone.
  if (FDBHandle != nullptr) sqlite3_close_v2(FDBHandle);
  FDBHandle = nullptr;
}

void TSQLiteDB::Open() {
  // A missing file is created, so opening a new name starts an empty database.
  sqlite3* db = OpenConnection(FFileName, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  try {
    RegisterCollations(db);
    RegisterFunctions(db);
  } catch (...) {
    // Closed here because FDBHandle is not set yet, and when the constructor is the caller, no
    // destructor runs after the exception.
    sqlite3_close(db);
    throw;
  }
  FDBHandle = db;
}

void TSQLiteDB::Close() {
  // sqlite3_close answers SQLITE_BUSY while a statement is still open, so the statement goes
  // first.
  FinalizeStatement();
  FreeResultSet();
  if (FDBHandle == nullptr) return;
  int rc = sqlite3_close(FDBHandle);
  // The handle is kept on failure: CheckResult reads its message from it, and the connection is
  // still open.
  if (rc != SQLITE_OK) CheckResult(rc);
  FDBHandle = nullptr;
  FInTransaction = false;
}

void TSQLiteDB::FreeResultSet() {
  if (FResultSet != nullptr) sqlite3_free_table(FResultSet);
  FResultSet = nullptr;
  // A count of zero makes GetResultSet refuse any index until the next fetch.
  FResultCount = 0;
}

void TSQLiteDB::FinalizeStatement() {
  // The result code is ignored here, which suits the destructor; FreeQuery is the variant that
  // reports it.
  if (FPrepStmt != nullptr) sqlite3_finalize(FPrepStmt);
  FPrepStmt = nullptr;
  FColumns.clear();
  StopCountingSteps();
}

void TSQLiteDB::StopCountingSteps() noexcept {
  if (FStepsLeft < 0) return;
  // The handler belongs to the connection, not to the statement, and would otherwise go on
  // counting the steps of later statements.
  if (FDBHandle != nullptr) sqlite3_progress_handler(FDBHandle, 0, nullptr, nullptr);
  FStepsLeft = -1;
}

// The table is indexed by SQLite's primary result code, so its order must stay as it is and a new
// text can only go at the end.
std::string TSQLiteDB::ErrorText(int code) {
  static const char* const texts[] = {
      "Successful result",
      "SQL error or missing database",
      "An internal logic error in SQLite",
      "Access permission denied",
      "Callback routine requested an abort",
      "The database file is locked",
      "A table in the database is locked",
      "A malloc() failed",
      "Attempt to write a readonly database",
      "Operation terminated by sqlite_interrupt()",
      "Disk I/O error occurred",
      "The database disk image is malformed",
      "(Internal Only) Table or record not found",
      "Insertion failed because database is full",
      "Unable to open the database file",
      "Database lock protocol error",
      "(Internal Only) Database table is empty",
      "The database schema changed",
      "Too much data for one row of a table",
      "Abort due to constraint violation",
      "Data type mismatch",
      "Library used incorrectly",
      "Used OS features not supported on host",
      "Authorization denied",
  };
  // An extended code (SQLITE_CONSTRAINT_NOTNULL ...) carries its primary code in the low byte.
  const int primary = code & 0xff;
  // 1299, SQLITE_CONSTRAINT_NOTNULL, has 19 in its low byte and gives the constraint text. The
  // test of the sign matters because -250 & 0xff is 6, which would name a locked table.
  if (code >= 0 && primary < static_cast<int>(sizeof texts / sizeof texts[0])) return texts[primary];
  if (code == SQLITE_ROW) return "sqlite_step() has another row ready";
  if (code == SQLITE_DONE) return "sqlite_step() has finished executing";
  // Codes the table above does not list, as SQLite itself names them ("file is not a database").
  const char* text = sqlite3_errstr(code);
  // sqlite3_errstr(-1) yields SQLite's wording for a code it does not know, so an equal text means
  // there is no name to show, and the number is given instead.
  if (text == nullptr || std::strcmp(text, sqlite3_errstr(-1)) == 0) return Format("Unknown DB error (%d)", code);
  return text;
}

// Code 1 with the message "no such table: t" gives "SQL error or missing database: no such table:
// t".
std::string TSQLiteDB::ComposeError(int code, const std::string& message) {
  std::string text = ErrorText(code);
  // SQLite's own message often is the code's name again; it is not repeated.
  if (!message.empty() && message != text) text += ": " + message;
  return text;
}

namespace {

// A read-only connection of its own to a file that is not the open database.
sqlite3* OpenFileReadOnly(const std::string& fileName) {
  // Opened once by hand for the sake of errno: the system's reason, such as a missing file or
  // denied permission, says more than SQLite's general text.
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ESQLiteException(OSErrorText(errno, "Cannot read the file '" + fileName + "'"));
  ::close(fd);
  return OpenConnection(fileName, SQLITE_OPEN_READONLY);
}

// Runs the statement; Row gets the first column of every row. Failures name the file.
void ExecOnFile(sqlite3* db, const char* sql, const std::string& fileName, const std::function<void(const char*)>& Row) {
  // Has no captures so that it converts to the C callback type; the address of Row travels through
  // the void pointer instead. A NULL in the first column is skipped, and returning 0 lets the
  // query go on.
  auto collect = [](void* arg, int columns, char** values, char**) -> int {
    if (columns > 0 && values[0] != nullptr) (*static_cast<const std::function<void(const char*)>*>(arg))(values[0]);
    return 0;
  };
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, collect, const_cast<std::function<void(const char*)>*>(&Row), &message);
  if (rc != SQLITE_OK) {
    // The message is copied before it is freed. SQLite may leave it null, and then the
    // connection's own text is used.
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw ESQLiteException(TSQLiteDB::ComposeError(rc & 0xff, text) + " (" + fileName + ")");
  }
}

}  // namespace

// Raises unless the file passes SQLite's check, and returns its user_version. The thorough form
// also compares index contents with their tables, which quick_check leaves out to save time.
int32_t TSQLiteDB::CheckDatabaseFile(const std::string& fileName, bool thorough) {
  TConnection db(OpenFileReadOnly(fileName));
  // Indexes may be ordered by our collations; without them the check cannot read those indexes.
  RegisterCollations(db.Get());
  std::string result;
  // A damaged file can yield many rows; the first one is enough for the message.
  const auto first = [&](const char* value) {
    if (result.empty()) result = value;
  };
  ExecOnFile(db.Get(), thorough ? "PRAGMA integrity_check" : "PRAGMA quick_check", fileName, first);
  if (result != "ok") throw ESQLiteException(ComposeError(SQLITE_CORRUPT, result) + " (" + fileName + ")");
  // Needed because the callback stores a value only into an empty string; without it the "ok"
  // would stay and reach StrToInt.
  result.clear();
  ExecOnFile(db.Get(), "PRAGMA user_version", fileName, first);
  return StrToInt(result);
}

// Reads the schema table alone, without an integrity check. SQLite's internal tables, such as
// sqlite_sequence, are listed too when the file has them.
std::vector<std::string> TSQLiteDB::FileTableNames(const std::string& fileName) {
  TConnection db(OpenFileReadOnly(fileName));
  std::vector<std::string> names;
  ExecOnFile(db.Get(), "SELECT name FROM sqlite_master WHERE type = 'table'", fileName,
             [&](const char* name) { names.emplace_back(name); });
  return names;
}

// SQLITE_ROW and SQLITE_DONE are the normal answers of sqlite3_step. The message describes the
// latest call on the connection, so call this before another SQLite call replaces it.
void TSQLiteDB::CheckResult(int code) {
  if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return;
  const char* message = FDBHandle != nullptr ? sqlite3_errmsg(FDBHandle) : "the database is not open";
  throw ESQLiteException(ComposeError(code, message));
}

void TSQLiteDB::RaiseError(int code, const char* message, bool release) {
  std::string text = ComposeError(code, message != nullptr ? message : "");
  // Release is for messages SQLite allocated for the caller, as sqlite3_exec does; a text from
  // sqlite3_errmsg belongs to the connection and must not be freed. The text above already holds a
  // copy.
  if (release && message != nullptr) sqlite3_free(const_cast<char*>(message));
  throw ESQLiteException(text);
}

void TSQLiteDB::CheckOpen() const {
  // Only a restore whose reopen failed leaves the object without a connection.
  if (FDBHandle == nullptr) throw ESQLiteException(ErrorText(SQLITE_MISUSE) + ": the database is not open");
}

// Runs all statements in the text, one after another, and discards the rows they give. Statements
// before a failing one keep their effect unless a transaction is rolled back.
void TSQLiteDB::ExecSQL(const std::string& sql) {
  CheckAccess();
  CheckOpen();
  char* message = nullptr;
  int rc = sqlite3_exec(FDBHandle, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) RaiseError(rc, message, true);
}

void TSQLiteDB::BeginTrans() {
  CheckAccess();
  ExecSQL("BEGIN");
  // Set after BEGIN has succeeded, so a refused BEGIN, for instance inside another transaction,
  // does not change the flag.
  FInTransaction = true;
}

void TSQLiteDB::CommitTrans() {
  CheckAccess();
  ExecSQL("COMMIT");
  // Not reached when COMMIT fails, for instance on a busy database: the transaction can then still
  // be retried or rolled back.
  FInTransaction = false;
}

void TSQLiteDB::RollbackTrans() {
  CheckAccess();
  // The flag follows the intent: after a failed ROLLBACK there is no transaction left to end.
  FInTransaction = false;
  ExecSQL("ROLLBACK");
}

void TSQLiteDB::SetBusyTimeout(int milliseconds) {
  CheckOpen();
  sqlite3_busy_timeout(FDBHandle, milliseconds);
}

int32_t TSQLiteDB::GetVersion() {
  FetchTable("PRAGMA user_version");
  // Cell 0 holds the column name and cell 1 the value. The fetch replaces the result set a caller
  // may still be reading.
  return StrToInt(GetResultSet(1));
}

void TSQLiteDB::SetVersion(int32_t value) { ExecSQL(Format("PRAGMA user_version = %d", value)); }

void TSQLiteDB::FetchTable(const std::string& sql) {
  CheckAccess();
  CheckOpen();
  // Dropped before the new query runs, so after a failure there is no old result left to be
  // mistaken for the new one.
  FreeResultSet();
  char** table = nullptr;
  int rows = 0, columns = 0;
  char* message = nullptr;
  int rc = sqlite3_get_table(FDBHandle, sql.c_str(), &table, &rows, &columns, &message);
  if (rc != SQLITE_OK) {
    if (table != nullptr) sqlite3_free_table(table);
    RaiseError(rc, message, true);
  }
  FResultSet = table;
  // The extra row is the column names: 2 rows of 3 columns give 9 cells, with the names at 0 to 2
  // and the first row at 3 to 5.
  FResultCount = (rows + 1) * columns;
}

std::string TSQLiteDB::GetResultSet(int index) const {
  if (FResultSet == nullptr || index < 0 || index >= FResultCount) throw EArgumentOutOfRange("Argument out of range");
  const char* cell = FResultSet[index];
  // A NULL cell and an empty text look the same to the caller.
  return cell != nullptr ? std::string(cell) : std::string();
}

void TSQLiteDB::OpenQuery(const std::string& sql) {
  CheckAccess();
  CheckOpen();
  // A statement left open would keep the connection from closing; it is dropped, not leaked.
  FinalizeStatement();
  sqlite3_stmt* stmt = nullptr;
  // With no tail pointer asked for, statements after the first are ignored. A blank text compiles
  // to no statement at all, and Next then returns false.
  int rc = sqlite3_prepare_v2(FDBHandle, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    CheckResult(rc);
  }
  FPrepStmt = stmt;
  int count = sqlite3_column_count(stmt);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    FColumns.emplace_back(name != nullptr ? name : "");
  }
}

namespace {

// Virtual-machine steps between two calls of the progress handler.
constexpr int kStepsPerCall = 1000;

// Lets a query select, read columns, call functions and recurse. Other actions make the
// compilation fail, including BEGIN, which sqlite3_stmt_readonly by itself would report as
// reading.
int AuthorizeReading(void*, int action, const char*, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

// Semicolons count as blank, so "SELECT 1;;" passes, while a comment after the semicolon does not.
bool OnlyBlanks(const char* text) {
  for (; text != nullptr && *text != 0; ++text)
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n' && *text != ';') return false;
  return true;
}

}  // namespace

void TSQLiteDB::OpenReadOnlyQuery(const std::string& sql, int64_t maxSteps) {
  CheckAccess();
  CheckOpen();
  FinalizeStatement();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // SQLite asks the authorizer while it compiles a statement, so it is set just around the prepare
  // and taken off before an error can be raised. Left in place, it would refuse ordinary writes
  // later.
  sqlite3_set_authorizer(FDBHandle, &AuthorizeReading, nullptr);
  int rc = sqlite3_prepare_v2(FDBHandle, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail);
  sqlite3_set_authorizer(FDBHandle, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    CheckResult(rc);
  }
  // The null test has to come first because the others need a statement to look at.
  const char* refusal = nullptr;
  if (stmt == nullptr)
    refusal = "the query is empty";
  else if (!sqlite3_stmt_readonly(stmt))
    refusal = "only a query that reads may run";
  else if (!OnlyBlanks(tail))
    refusal = "only one statement may run";
  if (refusal != nullptr) {
    sqlite3_finalize(stmt);
    throw ESQLiteException(ErrorText(SQLITE_AUTH) + ": " + refusal);
  }
  FPrepStmt = stmt;
  int count = sqlite3_column_count(stmt);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    FColumns.emplace_back(name != nullptr ? name : "");
  }
  // The limit is rounded down to whole calls of the handler, with at least one: 2500 becomes 2 and
  // stops the query after about 2000 steps, while 300 becomes 1 and stops it after about 1000.
  FStepsLeft = std::max<int64_t>(maxSteps / kStepsPerCall, 1);
  // A result of 1 makes the running sqlite3_step fail with SQLITE_INTERRUPT. The count spans the
  // whole query, not one row, as it is not refilled between calls of Next.
  sqlite3_progress_handler(
      FDBHandle, kStepsPerCall,
      [](void* self) -> int { return --static_cast<TSQLiteDB*>(self)->FStepsLeft <= 0 ? 1 : 0; }, this);
}

// False means the end of the rows or a failed step alike. The error is raised later by FreeQuery
// or Reset, so a loop over Next should end with FreeQuery to notice it.
bool TSQLiteDB::Next() {
  CheckAccess();
  if (FPrepStmt == nullptr) return false;
  return sqlite3_step(FPrepStmt) == SQLITE_ROW;
}

// Runs a statement for its effect and leaves it open with its bound values, so a caller can bind
// the next set and run it again.
void TSQLiteDB::Exec() {
  CheckAccess();
  if (FPrepStmt == nullptr) throw ESQLiteException(ErrorText(SQLITE_MISUSE) + ": no query is open");
  int stepResult = sqlite3_step(FPrepStmt);
  // Reset also after a failed step, so the statement is ready for the next values either way.
  int resetResult = sqlite3_reset(FPrepStmt);
  CheckResult(stepResult);
  CheckResult(resetResult);
}

void TSQLiteDB::Reset() {
  CheckAccess();
  if (FPrepStmt == nullptr) return;
  // sqlite3_reset repeats the error of the last step, so this can raise for a Next that failed
  // earlier. Bound values are kept.
  CheckResult(sqlite3_reset(FPrepStmt));
}

void TSQLiteDB::FreeQuery() {
  CheckAccess();
  int rc = FPrepStmt != nullptr ? sqlite3_finalize(FPrepStmt) : SQLITE_OK;
  FPrepStmt = nullptr;
  FColumns.clear();
  StopCountingSteps();
  // Checked last, so that even when this raises, the statement is gone and the object can open
  // another query.
  CheckResult(rc);
}

// The first match wins when a query gives two columns the same name. The getters by name turn -1
// into a default: 0, false, an empty value, or true for the null test.
int TSQLiteDB::ColumnIndex(const std::string& name) const {
  for (size_t i = 0; i < FColumns.size(); ++i)
    if (SameText(FColumns[i], name)) return static_cast<int>(i);
  return -1;
}

int32_t TSQLiteDB::GetFieldAsInt(int index) {
  CheckAccess();
  // SQLite gives the low 32 bits of a larger integer, and 0 for NULL; row ids and sizes that may
  // grow belong in GetFieldAsInt64.
  return FPrepStmt != nullptr ? sqlite3_column_int(FPrepStmt, index) : 0;
}

int32_t TSQLiteDB::GetFieldByNameAsInt(const std::string& name) {
  CheckAccess();
  int index = ColumnIndex(name);
  return index < 0 ? 0 : GetFieldAsInt(index);
}

int64_t TSQLiteDB::GetFieldAsInt64(int index) {
  CheckAccess();
  return FPrepStmt != nullptr ? sqlite3_column_int64(FPrepStmt, index) : 0;
}

int64_t TSQLiteDB::GetFieldByNameAsInt64(const std::string& name) {
  CheckAccess();
  int index = ColumnIndex(name);
  return index < 0 ? 0 : GetFieldAsInt64(index);
}

double TSQLiteDB::GetFieldAsDouble(int index) {
  CheckAccess();
  return FPrepStmt != nullptr ? sqlite3_column_double(FPrepStmt, index) : 0;
}

// Read as 64 bits so that 4294967296, whose low 32 bits are zero, still counts as true.
bool TSQLiteDB::GetFieldAsBool(int index) { return GetFieldAsInt64(index) != 0; }

bool TSQLiteDB::GetFieldByNameAsBool(const std::string& name) { return GetFieldByNameAsInt64(name) != 0; }

std::string TSQLiteDB::GetFieldAsString(int index) {
  CheckAccess();
  if (FPrepStmt == nullptr) return std::string();
  const unsigned char* text = sqlite3_column_text(FPrepStmt, index);
  if (text == nullptr) return std::string();
  // The length is asked after the text, since the conversion to UTF-8 may change it. Using it
  // rather than the terminating zero keeps zero bytes inside the value.
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(FPrepStmt, index)));
}

std::string TSQLiteDB::GetFieldByNameAsString(const std::string& name) {
  CheckAccess();
  int index = ColumnIndex(name);
  return index < 0 ? std::string() : GetFieldAsString(index);
}

std::vector<uint8_t> TSQLiteDB::GetFieldAsBlob(int index) {
  CheckAccess();
  if (FPrepStmt == nullptr) return {};
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(FPrepStmt, index));
  int bytes = sqlite3_column_bytes(FPrepStmt, index);
  // NULL and a zero-length blob both come back as an empty vector; GetFieldIsNull tells them
  // apart.
  if (data == nullptr || bytes <= 0) return {};
  return std::vector<uint8_t>(data, data + bytes);
}

std::vector<uint8_t> TSQLiteDB::GetFieldByNameAsBlob(const std::string& name) {
  CheckAccess();
  int index = ColumnIndex(name);
  return index < 0 ? std::vector<uint8_t>() : GetFieldAsBlob(index);
}

// Truncation towards zero fits the way dates before the base date are stored: -2.25 gives day -2,
// where rounding down would give -3.
TDateTime TSQLiteDB::GetFieldAsDate(int index) { return std::trunc(GetFieldAsDateTime(index)); }

TDateTime TSQLiteDB::GetFieldByNameAsDate(const std::string& name) {
  return std::trunc(GetFieldByNameAsDateTime(name));
}

TDateTime TSQLiteDB::GetFieldAsDateTime(int index) {
  // The type is asked before the text is fetched, because SQLite leaves the type undefined once a
  // value has been converted.
  if (GetFieldIsNull(index)) return 0;
  return TextToDateTime(GetFieldAsString(index));
}

TDateTime TSQLiteDB::GetFieldByNameAsDateTime(const std::string& name) {
  CheckAccess();
  int index = ColumnIndex(name);
  return index < 0 ? 0 : GetFieldAsDateTime(index);
}

bool TSQLiteDB::GetFieldIsNull(int index) {
  CheckAccess();
  return FPrepStmt == nullptr || sqlite3_column_type(FPrepStmt, index) == SQLITE_NULL;
}

bool TSQLiteDB::GetFieldByNameIsNull(const std::string& name) {
  CheckAccess();
  int index = ColumnIndex(name);
  return index < 0 || GetFieldIsNull(index);
}

// Names are passed without the colon: "id" finds ":id". An unknown name gives 0, and as SQLite
// numbers parameters from 1, the bind that follows fails and raises. A mistyped parameter is thus
// reported, unlike a mistyped column.
int TSQLiteDB::ParamIndex(const std::string& name) {
  CheckAccess();
  if (FPrepStmt == nullptr) return 0;
  return sqlite3_bind_parameter_index(FPrepStmt, (":" + name).c_str());
}

// The index starts at 1, whereas the field getters count columns from 0. SQLite refuses a bind on
// a statement that has been stepped and not reset, so call Reset or Exec between sets of values.
void TSQLiteDB::SetParamAsInt(int index, int32_t value) {
  CheckAccess();
  CheckResult(sqlite3_bind_int(FPrepStmt, index, value));
}

void TSQLiteDB::SetParamByNameAsInt(const std::string& name, int32_t value) { SetParamAsInt(ParamIndex(name), value); }

void TSQLiteDB::SetParamAsInt64(int index, int64_t value) {
  CheckAccess();
  CheckResult(sqlite3_bind_int64(FPrepStmt, index, value));
}

void TSQLiteDB::SetParamByNameAsInt64(const std::string& name, int64_t value) {
  SetParamAsInt64(ParamIndex(name), value);
}

void TSQLiteDB::SetParamAsDouble(int index, double value) {
  CheckAccess();
  CheckResult(sqlite3_bind_double(FPrepStmt, index, value));
}

void TSQLiteDB::SetParamAsBool(int index, bool value) { SetParamAsInt(index, value ? 1 : 0); }

void TSQLiteDB::SetParamByNameAsBool(const std::string& name, bool value) {
  SetParamAsInt(ParamIndex(name), value ? 1 : 0);
}

void TSQLiteDB::BindText(int index, const std::string& value) {
  CheckAccess();
  // With FNullEmptyStrings set, an empty text is stored as NULL, so comparisons with '' in SQL
  // will not find such rows.
  if (value.empty() && FNullEmptyStrings) {
    CheckResult(sqlite3_bind_null(FPrepStmt, index));
    return;
  }
  // SQLite copies the bytes, so the caller's string may change or go before the statement runs.
  CheckResult(sqlite3_bind_text(FPrepStmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

void TSQLiteDB::BindBlob(int index, const std::vector<uint8_t>& value) {
  CheckAccess();
  if (value.empty()) {
    // A null data pointer would bind NULL; an empty, non-NULL blob needs the zero-length form.
    CheckResult(FNullEmptyStrings ? sqlite3_bind_null(FPrepStmt, index) : sqlite3_bind_zeroblob(FPrepStmt, index, 0));
    return;
  }
  CheckResult(sqlite3_bind_blob(FPrepStmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

void TSQLiteDB::BindDate(int index, TDateTime value, bool withTime) {
  CheckAccess();
  // Zero doubles as "no date". Without the flag it is written out as the text of the base date.
  if (value == 0 && FNullZeroDateTime) {
    CheckResult(sqlite3_bind_null(FPrepStmt, index));
    return;
  }
  BindText(index, DateToText(value, withTime));
}

void TSQLiteDB::SetParamAsString(int index, const std::string& value) { BindText(index, value); }

void TSQLiteDB::SetParamByNameAsString(const std::string& name, const std::string& value) {
  BindText(ParamIndex(name), value);
}

void TSQLiteDB::SetParamAsBlob(int index, const std::vector<uint8_t>& value) { BindBlob(index, value); }

void TSQLiteDB::SetParamByNameAsBlob(const std::string& name, const std::vector<uint8_t>& value) {
  BindBlob(ParamIndex(name), value);
}

void TSQLiteDB::SetParamAsDate(int index, TDateTime value) { BindDate(index, value, false); }

void TSQLiteDB::SetParamByNameAsDate(const std::string& name, TDateTime value) {
  BindDate(ParamIndex(name), value, false);
}

void TSQLiteDB::SetParamAsDateTime(int index, TDateTime value) { BindDate(index, value, true); }

void TSQLiteDB::SetParamByNameAsDateTime(const std::string& name, TDateTime value) {
  BindDate(ParamIndex(name), value, true);
}

void TSQLiteDB::ParamSetNull(int index) {
  CheckAccess();
  CheckResult(sqlite3_bind_null(FPrepStmt, index));
}

void TSQLiteDB::ParamByNameSetNull(const std::string& name) { ParamSetNull(ParamIndex(name)); }

int64_t TSQLiteDB::LastInsertRowId() {
  CheckAccess();
  // The row id is kept per connection, so read it before another insert runs on the same one.
  return FDBHandle != nullptr ? sqlite3_last_insert_rowid(FDBHandle) : 0;
}

int32_t TSQLiteDB::RowsAffected() {
  CheckAccess();
  // Counts the rows of the latest INSERT, UPDATE or DELETE; other statements leave the number as
  // it was.
  return FDBHandle != nullptr ? sqlite3_changes(FDBHandle) : 0;
}

void TSQLiteDB::CreateBackup(const std::string& targetFileName, bool vacuum) {
  CheckOpen();
  struct stat st {};
  // Remembers whether the file is new, because the cleanup below may delete just a file made here.
  // An existing target is overwritten in place and keeps its mode.
  const bool created = ::stat(targetFileName.c_str(), &st) != 0;
  if (created) {
    // The copy holds the same passwords as the database: readable by the owner only.
    int fd = ::open(targetFileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw ESQLiteException(OSErrorText(errno, "Cannot create the file '" + targetFileName + "'"));
    ::close(fd);
  }
  try {
    // Declared inside the try block, so its destructor closes the file before the handler below
    // removes it.
    TConnection target(OpenConnection(targetFileName, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    // VACUUM rebuilds the indexes of the copy and needs the collations they are ordered by.
    RegisterCollations(target.Get());
    sqlite3_backup* backup = sqlite3_backup_init(target.Get(), "main", FDBHandle, "main");
    if (backup == nullptr) {
      int rc = sqlite3_errcode(target.Get());
      RaiseError(rc != SQLITE_OK ? rc : SQLITE_ERROR, sqlite3_errmsg(target.Get()), false);
    }
    // -1 copies all pages in a single step. The backup object is finished before either result is
    // judged, since it must be released after a failed step too.
    int stepResult = sqlite3_backup_step(backup, -1);
    int finishResult = sqlite3_backup_finish(backup);
    if (stepResult != SQLITE_DONE) {
      // SQLITE_OK from the step would mean that pages are still left, which is no success here, so
      // it is turned into a general error.
      int rc = stepResult != SQLITE_OK ? stepResult : SQLITE_ERROR;
      RaiseError(rc, sqlite3_errmsg(target.Get()), false);
    }
    if (finishResult != SQLITE_OK) RaiseError(finishResult, sqlite3_errmsg(target.Get()), false);
    // Done on the copy, so the open database is not rewritten.
    if (vacuum) {
      char* message = nullptr;
      int rc = sqlite3_exec(target.Get(), "VACUUM", nullptr, nullptr, &message);
      if (rc != SQLITE_OK)
        RaiseError(rc, message != nullptr ? message : sqlite3_errmsg(target.Get()), message != nullptr);
    }
  } catch (...) {
    if (created) {
      ::unlink(targetFileName.c_str());
      ::unlink((targetFileName + "-journal").c_str());
    }
    throw;
  }
}

void TSQLiteDB::RestoreBackup(const std::string& fileName) {
  std::error_code ec;
  // With an error code passed in, a missing file gives false instead of an exception, and the
  // check below then reports it.
  if (std::filesystem::equivalent(fileName, FFileName, ec)) {
    // The database file itself: nothing to copy; the schema is brought up to date as after any restore.
    InitDatabase();
    return;
  }
  // Checked while the current database is still open, so a bad file changes nothing.
  CheckSchemaVersion(CheckDatabaseFile(fileName));
  // Must come before the replacement: an open connection would keep using the old file after the
  // rename. An open query is dropped with it.
  Close();
  try {
    ReplaceFileWithCopy(fileName, FFileName);
  } catch (...) {
    // The failed replacement left the old database in place, so the object goes back to it before
    // the error is passed on.
    Open();
    throw;
  }
  Open();
  InitDatabase();
}

// ---- TSQLiteDBEx --------------------------------------------------------------------------------

TSQLiteDBEx::TSQLiteDBEx(const std::string& fileName) : TSQLiteDB(fileName) {}

void TSQLiteDBEx::Lock() {
  FCriticalSection.lock();
  // The owner and the depth are written after the mutex is taken, so just the thread that holds it
  // changes them.
  FOwner.store(std::this_thread::get_id());
  ++FOwnerDepth;
  FLockCount.fetch_add(1);
}

void TSQLiteDBEx::Unlock() {
  if (FOwner.load() != std::this_thread::get_id()) {
    // This thread holds nothing to release; leaving the mutex would be undefined. The count still
    // goes down so the imbalance shows at the next access.
    FLockCount.fetch_sub(1);
    return;
  }
  FLockCount.fetch_sub(1);
  // Cleared at the outermost release alone: after two Locks the first Unlock leaves the depth at 1
  // and the owner in place. It must happen before the mutex is released, or it could wipe out the
  // id of the next owner.
  if (--FOwnerDepth == 0) FOwner.store(std::thread::id());
  FCriticalSection.unlock();
}

// The check behind the data methods of TSQLiteDB. A positive count is not enough, since another
// thread may be the one holding the lock, so the owner's id is compared as well. It raises at once
// and does not wait.
void TSQLiteDBEx::CheckAccess() {
  int32_t count = FLockCount.load();
  if (count < 0) throw ESQLiteException("Database locking is not balanced");
  if (count == 0 || FOwner.load() != std::this_thread::get_id())
    throw ESQLiteException("Database access requires locking");
}

}  // namespace General
