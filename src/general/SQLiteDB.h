#pragma once
// A thin object over one SQLite connection: SQL text, one prepared statement with positional and
// named (":NAME") parameters, typed column reads, transactions, the schema number, an online backup
// and a restore. TSQLiteDBEx adds the lock every engine thread takes around its use of the shared
// connection, because the statement, its column list and the result table live in the object.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "general/SysUtils.h"

struct sqlite3;
struct sqlite3_stmt;

namespace General {

// Every database error of this unit.
PW_DECLARE_EXCEPTION(ESQLiteException, Exception);

// "yyyy-mm-dd", or "yyyy-mm-dd hh:nn:ss" with time; independent of the locale.
std::string DateToText(TDateTime value, bool withTime);
// Reads the two forms above by position (separators are not examined); anything else, or a date
// or time that does not exist, gives 0.
TDateTime TextToDateTime(std::string_view text);

class TSQLiteDB {
public:
  // Opens (or creates) the file and registers the collations "USER" and "USERNOCASE" and the
  // functions "uupper" and "ulower". A derived class calls InitDatabase at the end of its own
  // constructor: a base constructor cannot reach the override.
  explicit TSQLiteDB(const std::string& fileName);
  virtual ~TSQLiteDB();
  TSQLiteDB(const TSQLiteDB&) = delete;
  TSQLiteDB& operator=(const TSQLiteDB&) = delete;

  // Statements without rows; several statements separated by ";" are allowed.
  void ExecSQL(const std::string& sql);
  void BeginTrans();
  void CommitTrans();
  void RollbackTrans();
  void SetBusyTimeout(int milliseconds);

  // PRAGMA user_version.
  int32_t GetVersion();
  void SetVersion(int32_t value);
  int32_t Version() { return GetVersion(); }

  // The whole result of a statement as one flat table of texts, header row first.
  void FetchTable(const std::string& sql);
  // A cell of the last FetchTable; NULL reads as an empty text. An index outside the table raises
  // EArgumentOutOfRange.
  std::string GetResultSet(int index) const;
  std::string ResultSet(int index) const { return GetResultSet(index); }

  // The one prepared statement: OpenQuery, bindings, Next or Exec (repeatedly), FreeQuery.
  void OpenQuery(const std::string& sql);
  // OpenQuery for text that someone other than this program wrote and that may only read. While
  // it is prepared an authorizer refuses every action but reading tables and calling functions (no
  // write, ATTACH, PRAGMA, transaction or schema change), a statement SQLite does not report as
  // read-only is refused, and so is a second statement after the first. The statement may then run
  // at most MaxSteps virtual-machine steps in all, so that no query holds the connection for long:
  // past them it is interrupted (Next ends, FreeQuery raises). A refused text raises ESQLiteException.
  void OpenReadOnlyQuery(const std::string& sql, int64_t maxSteps);
  // True while the statement gives rows; an error ends the rows and is raised by FreeQuery.
  bool Next();
  // Runs the statement once and resets it, keeping the bindings for the next Exec.
  void Exec();
  void Reset();
  void FreeQuery();

  // Column reads; index zero-based. A name not among the columns reads as a NULL column.
  int32_t GetFieldAsInt(int index);
  int32_t GetFieldByNameAsInt(const std::string& name);
  int64_t GetFieldAsInt64(int index);
  int64_t GetFieldByNameAsInt64(const std::string& name);
  double GetFieldAsDouble(int index);
  bool GetFieldAsBool(int index);
  bool GetFieldByNameAsBool(const std::string& name);
  std::string GetFieldAsString(int index);
  std::string GetFieldByNameAsString(const std::string& name);
  std::vector<uint8_t> GetFieldAsBlob(int index);
  std::vector<uint8_t> GetFieldByNameAsBlob(const std::string& name);
  TDateTime GetFieldAsDate(int index);
  TDateTime GetFieldByNameAsDate(const std::string& name);
  TDateTime GetFieldAsDateTime(int index);
  TDateTime GetFieldByNameAsDateTime(const std::string& name);
  bool GetFieldIsNull(int index);
  bool GetFieldByNameIsNull(const std::string& name);

  int32_t FieldAsInt(int index) { return GetFieldAsInt(index); }
  int32_t FieldByNameAsInt(const std::string& name) { return GetFieldByNameAsInt(name); }
  int64_t FieldAsInt64(int index) { return GetFieldAsInt64(index); }
  int64_t FieldByNameAsInt64(const std::string& name) { return GetFieldByNameAsInt64(name); }
  double FieldAsDouble(int index) { return GetFieldAsDouble(index); }
  bool FieldAsBool(int index) { return GetFieldAsBool(index); }
  bool FieldByNameAsBool(const std::string& name) { return GetFieldByNameAsBool(name); }
  std::string FieldAsString(int index) { return GetFieldAsString(index); }
  std::string FieldByNameAsString(const std::string& name) { return GetFieldByNameAsString(name); }
  std::vector<uint8_t> FieldAsBlob(int index) { return GetFieldAsBlob(index); }
  std::vector<uint8_t> FieldByNameAsBlob(const std::string& name) { return GetFieldByNameAsBlob(name); }
  TDateTime FieldAsDate(int index) { return GetFieldAsDate(index); }
  TDateTime FieldByNameAsDate(const std::string& name) { return GetFieldByNameAsDate(name); }
  TDateTime FieldAsDateTime(int index) { return GetFieldAsDateTime(index); }
  TDateTime FieldByNameAsDateTime(const std::string& name) { return GetFieldByNameAsDateTime(name); }
  bool FieldIsNull(int index) { return GetFieldIsNull(index); }
  bool FieldByNameIsNull(const std::string& name) { return GetFieldByNameIsNull(name); }

  // Parameter bindings; index one-based, name without its leading colon. A name the statement
  // lacks raises.
  int ParamIndex(const std::string& name);
  void SetParamAsInt(int index, int32_t value);
  void SetParamByNameAsInt(const std::string& name, int32_t value);
  void SetParamAsInt64(int index, int64_t value);
  void SetParamByNameAsInt64(const std::string& name, int64_t value);
  void SetParamAsDouble(int index, double value);
  void SetParamAsBool(int index, bool value);
  void SetParamByNameAsBool(const std::string& name, bool value);
  void SetParamAsString(int index, const std::string& value);
  void SetParamByNameAsString(const std::string& name, const std::string& value);
  void SetParamAsBlob(int index, const std::vector<uint8_t>& value);
  void SetParamByNameAsBlob(const std::string& name, const std::vector<uint8_t>& value);
  void SetParamAsDate(int index, TDateTime value);
  void SetParamByNameAsDate(const std::string& name, TDateTime value);
  void SetParamAsDateTime(int index, TDateTime value);
  void SetParamByNameAsDateTime(const std::string& name, TDateTime value);
  void ParamSetNull(int index);
  void ParamByNameSetNull(const std::string& name);

  // Copies the whole database into the target file (created when missing) and, with vacuum,
  // compacts the copy. Any failure raises; a target file this call created is removed again, so a
  // failed backup never leaves a file that looks like one.
  void CreateBackup(const std::string& targetFileName, bool vacuum);
  // Replaces the database file by a copy of the given one and reopens it, then calls
  // InitDatabase. The caller holds the lock. The given file is checked first: a missing, unreadable
  // or damaged file raises and leaves the database as it was.
  void RestoreBackup(const std::string& fileName);

  const std::string& FileName() const { return FFileName; }
  bool InTransaction() const { return FInTransaction; }
  int64_t LastInsertRowId();
  int32_t RowsAffected();
  const std::vector<std::string>& Columns() const { return FColumns; }
  bool NullEmptyStrings() const { return FNullEmptyStrings; }
  void SetNullEmptyStrings(bool value) { FNullEmptyStrings = value; }
  bool NullZeroDateTime() const { return FNullZeroDateTime; }
  void SetNullZeroDateTime(bool value) { FNullZeroDateTime = value; }

  // The fixed text of an SQLite result code.
  static std::string ErrorText(int code);
  // ErrorText(code), then SQLite's message unless it only repeats that text.
  static std::string ComposeError(int code, const std::string& message);

  // Reads the file through a connection of its own, read only, and returns its schema number
  // (PRAGMA user_version). Raises when SQLite cannot read it as an intact database (its quick
  // check finds damage, or it is no database at all). Never writes the file.
  // Thorough runs SQLite's full integrity check instead of the quick one (it also compares every
  // index with its table).
  static int32_t CheckDatabaseFile(const std::string& fileName, bool thorough = false);
  // The names of the file's tables, read through a read-only connection of its own.
  static std::vector<std::string> FileTableNames(const std::string& fileName);

protected:
  // Called first by every operation on the connection or the statement.
  virtual void CheckAccess() {}
  // Creates or migrates the schema; called by the derived constructor and after a restore.
  virtual void InitDatabase() = 0;
  // Raises when this program cannot work with a file of that schema number; a restore asks it
  // before the database file is replaced. Any number passes here.
  virtual void CheckSchemaVersion(int32_t /*version*/) {}

  // Codes 0, 100 and 101 pass; any other raises with the connection's message.
  void CheckResult(int code);
  // Raises ErrorText(code) + ": " + message (the message freed with sqlite3_free when release).
  [[noreturn]] void RaiseError(int code, const char* message, bool release);

private:
  void Open();
  void Close();
  void CheckOpen() const;
  void FreeResultSet();
  void FinalizeStatement();
  void StopCountingSteps() noexcept;
  int ColumnIndex(const std::string& name) const;
  void BindText(int index, const std::string& value);
  void BindBlob(int index, const std::vector<uint8_t>& value);
  void BindDate(int index, TDateTime value, bool withTime);

  char** FResultSet = nullptr;
  int FResultCount = 0;  // cells in FResultSet, header included
  sqlite3_stmt* FPrepStmt = nullptr;
  std::vector<std::string> FColumns;
  sqlite3* FDBHandle = nullptr;
  bool FInTransaction = false;
  std::string FFileName;
  bool FNullEmptyStrings = false;
  bool FNullZeroDateTime = false;
  // Progress-handler calls left to the statement OpenReadOnlyQuery opened; -1 when none is counted.
  int64_t FStepsLeft = -1;
};

// The connection shared by many threads: each takes Lock before its first operation and Unlock
// after its last (or holds a TSQLiteDBLock), and every operation checks that the calling thread
// holds the lock.
class TSQLiteDBEx : public TSQLiteDB {
public:
  explicit TSQLiteDBEx(const std::string& fileName);

  // Re-entrant on one thread.
  void Lock();
  void Unlock();
  int32_t LockCount() const { return FLockCount.load(); }

protected:
  // Raises "Database locking is not balanced" after more Unlock than Lock calls, and "Database
  // access requires locking" when the calling thread does not hold the lock.
  void CheckAccess() override;

private:
  std::atomic<int32_t> FLockCount{0};
  std::recursive_mutex FCriticalSection;
  std::atomic<std::thread::id> FOwner{};
  int32_t FOwnerDepth = 0;  // touched only by the thread holding FCriticalSection
};

// Holds a TSQLiteDBEx's lock for one scope.
class TSQLiteDBLock {
public:
  explicit TSQLiteDBLock(TSQLiteDBEx& db) : FDB(db) { FDB.Lock(); }
  ~TSQLiteDBLock() { FDB.Unlock(); }
  TSQLiteDBLock(const TSQLiteDBLock&) = delete;
  TSQLiteDBLock& operator=(const TSQLiteDBLock&) = delete;

private:
  TSQLiteDBEx& FDB;
};

}  // namespace General
