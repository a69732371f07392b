#include "core/DB.h"

#include <string>

#include "platform/Paths.h"

namespace Core {

namespace {

// Refuses a schema number this engine cannot work with: one of a newer engine (its create
// statements and ladder would change a schema they do not know) or one no engine writes.
void CheckSchemaNumber(int32_t version, const std::string& fileName) {
  // Versions from 0 to SchemaVersion pass: 0 is where the ladder starts, and the steps bring lower
  // numbers up.
  if (version < 0)
    throw General::ESQLiteException(General::Format("The database file '%s' has the invalid schema version %d",
                                                    fileName.c_str(), version));
  if (version > TCoreDB::SchemaVersion)
    throw General::ESQLiteException(General::Format(
        "The database file '%s' has schema version %d, newer than this engine's %d; it was not changed",
        fileName.c_str(), version, TCoreDB::SchemaVersion));
}

// Returns the database file's name once the file exists and is private. A false result from
// CreatePrivateFile is taken to mean that the file is already there, which leads to the check of
// its schema number; a file just created skips that check.
std::string PrepareDatabaseFile() {
  Platform::CreatePrivateDir(Platform::DataDir());
  std::string fileName = Platform::DatabaseFileName();
  // A new file is created here rather than by SQLite so that it never exists with a wider mode;
  // SQLite gives its journal the database file's mode.
  if (!Platform::CreatePrivateFile(fileName)) {
    // An existing file is only read until it is known to be one this engine can use: a damaged
    // or foreign file is refused exactly as it was found, its mode included.
    CheckSchemaNumber(General::TSQLiteDB::CheckDatabaseFile(fileName), fileName);
    Platform::MakeFilePrivate(fileName);
  }
  return fileName;
}

// PW_BOOL(MAPPED) gives "MAPPED BOOLEAN NOT NULL CHECK (MAPPED IN (0, 1)) DEFAULT 0". SQLite does
// not enforce the declared type BOOLEAN, so the check is what keeps other numbers out. The default
// also lets the column be added to a table that already has rows.
#define PW_BOOL(X) #X " BOOLEAN NOT NULL CHECK (" #X " IN (0, 1)) DEFAULT 0"
// PW_PENALTY(SIZE, "200") gives the columns SIZE_PENALTY_ENABLED, SIZE_PENALTY_THRESHOLD and
// SIZE_PENALTY_REDUCTION, in that order. LIMIT must be a string literal, since it is joined into
// the SQL text. A reduction of 150 is refused with the limit "100" and accepted with "200".
#define PW_PENALTY(X, LIMIT)                                                                    \
  PW_BOOL(X##_PENALTY_ENABLED) ",\n"                                                            \
  "  " #X "_PENALTY_THRESHOLD INTEGER NOT NULL,\n"                                              \
  "  " #X "_PENALTY_REDUCTION INTEGER NOT NULL CHECK (" #X "_PENALTY_REDUCTION BETWEEN 0 AND " \
  LIMIT ")"
// Ties a nullable column to the type column that governs it: the value must be NULL when COND_NULL
// holds and present when COND_SET holds, so the two conditions have to be opposites. With
// SRC_PORT_TYPE 0 a NULL port passes but an empty text is refused, because '' is not NULL. With
// SRC_PORT_TYPE 1 a NULL port is refused.
#define PW_OPTIONAL(VALUE, TYPE, COND_NULL, COND_SET) \
  VALUE " " TYPE " CHECK ((" VALUE " IS NULL AND " COND_NULL ") OR (" VALUE " IS NOT NULL AND " COND_SET "))"

// RULE up to and including FLAGS; the reductions' upper limit differs between the first form and
// the current one.
#define PW_RULE_COLUMNS(LIMIT)                                                                             \
  "  ID INTEGER PRIMARY KEY NOT NULL,\n"                                                                  \
  "  NAME TEXT NOT NULL,\n"                                                                               \
  "  POS INTEGER NOT NULL,\n"                                                                             \
  "  " PW_BOOL(ENABLED) ",\n"                                                                             \
  "  " PW_BOOL(COMBINED) ",\n"                                                                            \
  "  DIRECTION INTEGER NOT NULL,\n"                                                                       \
  "  PROTOCOL INTEGER NOT NULL,\n"                                                                        \
  "  RATE_TYPE INTEGER NOT NULL CHECK ((RATE_TYPE = 0 AND QUOTA_ID IS NULL) OR "                          \
  "(RATE_TYPE = 1 AND QUOTA_ID IS NOT NULL)),\n"                                                          \
  "  RATE_IN INTEGER NOT NULL,\n"                                                                         \
  "  RATE_OUT INTEGER NOT NULL,\n"                                                                        \
  "  QUOTA_ID INTEGER REFERENCES QUOTA(ID) ON DELETE SET NULL,\n"                                         \
  "  " PW_BOOL(SCHEDULED) ",\n"                                                                           \
  "  SCHEDULE_ID INTEGER REFERENCES SCHEDULE(ID) ON DELETE SET NULL CHECK ((SCHEDULED = 0 AND "          \
  "SCHEDULE_ID IS NULL) OR (SCHEDULED = 1 AND SCHEDULE_ID IS NOT NULL)),\n"                               \
  "  " PW_BOOL(MAPPED) ",\n"                                                                              \
  "  MAPPING_ID INTEGER REFERENCES MAPPING(ID) ON DELETE SET NULL CHECK ((MAPPED = 0 AND "                \
  "MAPPING_ID IS NULL) OR (MAPPED = 1 AND MAPPING_ID IS NOT NULL)),\n"                                    \
  "  MAPPING_PORT_TYPE INTEGER NOT NULL,\n"                                                               \
  "  " PW_OPTIONAL("MAPPING_PORT", "TEXT", "MAPPING_PORT_TYPE = 0", "MAPPING_PORT_TYPE <> 0") ",\n"        \
  "  ADAPTER_ID INTEGER NOT NULL,\n"                                                                      \
  "  SRC_ADDR_TYPE INTEGER NOT NULL,\n"                                                                   \
  "  " PW_OPTIONAL("SRC_ADDR_VALUE", "TEXT", "SRC_ADDR_TYPE IN (0, 1)", "SRC_ADDR_TYPE NOT IN (0, 1)") ",\n" \
  "  DST_ADDR_TYPE INTEGER NOT NULL,\n"                                                                   \
  "  " PW_OPTIONAL("DST_ADDR_VALUE", "TEXT", "DST_ADDR_TYPE IN (0, 1)", "DST_ADDR_TYPE NOT IN (0, 1)") ",\n" \
  "  SRC_PORT_TYPE INTEGER NOT NULL,\n"                                                                   \
  "  DST_PORT_TYPE INTEGER NOT NULL,\n"                                                                   \
  "  " PW_OPTIONAL("SRC_PORT", "TEXT", "SRC_PORT_TYPE = 0", "SRC_PORT_TYPE <> 0") ",\n"                    \
  "  " PW_OPTIONAL("DST_PORT", "TEXT", "DST_PORT_TYPE = 0", "DST_PORT_TYPE <> 0") ",\n"                    \
  "  TRACKING INTEGER NOT NULL,\n"                                                                        \
  "  " PW_PENALTY(TIME, LIMIT) ",\n"                                                                      \
  "  " PW_PENALTY(SIZE, LIMIT) ",\n"                                                                      \
  "  " PW_PENALTY(CONN, LIMIT) ",\n"                                                                      \
  "  " PW_BOOL(FLOOD_PENALTY_ENABLED) ",\n"                                                               \
  "  MATCH_HWADDR_TYPE INTEGER NOT NULL,\n"                                                               \
  "  " PW_OPTIONAL("MATCH_HWADDR_VALUE", "CHAR(12)", "MATCH_HWADDR_TYPE = 0", "MATCH_HWADDR_TYPE <> 0") ",\n" \
  "  MATCH_IPHEAD_TYPE INTEGER NOT NULL,\n"                                                               \
  "  " PW_OPTIONAL("MATCH_IPHEAD_VALUE", "INTEGER", "MATCH_IPHEAD_TYPE = 0", "MATCH_IPHEAD_TYPE <> 0") ",\n" \
  "  DPI_MASK INTEGER NOT NULL DEFAULT 0,\n"                                                              \
  "  USER_PASSWORD TEXT,\n"                                                                               \
  "  USER_EMAIL TEXT,\n"                                                                                  \
  "  FLAGS INTEGER NOT NULL DEFAULT 0"

// SQLite adds a NOT NULL column to a table only with a default that is not NULL. Existing rules
// get type 0 and a NULL date, a pair that the check on VALIDITY_DATE accepts.
#define PW_VALIDITY_TYPE "VALIDITY_TYPE INTEGER NOT NULL DEFAULT 0"
// The check names VALIDITY_TYPE, so that column has to be added before this one.
#define PW_VALIDITY_DATE \
  PW_OPTIONAL("VALIDITY_DATE", "DATE", "VALIDITY_TYPE = 0", "VALIDITY_TYPE <> 0")
#define PW_THROTTLE_MASK "THROTTLE_MASK INTEGER NOT NULL DEFAULT 0"
// The limit is a parameter because step 1 adds the column with 100 and step 4 rebuilds the table
// with 200. The default of 50 lies within both.
#define PW_THROTTLE_REDUCTION(LIMIT) \
  "THROTTLE_REDUCTION INTEGER NOT NULL DEFAULT 50 CHECK (THROTTLE_REDUCTION BETWEEN 0 AND " LIMIT ")"
#define PW_THROTTLE_DURATION "THROTTLE_DURATION INTEGER NOT NULL DEFAULT 60"

// Usage rows go with their stream, and streams with their rule: deleting a rule removes its
// streams and then their hour and day rows, provided foreign keys are on for the connection.
#define PW_USAGE_STREAM_ID "STREAM_ID INTEGER NOT NULL REFERENCES STREAM(ID) ON UPDATE CASCADE ON DELETE CASCADE"

// The tables as a new file first gets them; the ladder below adds what later versions brought.
const char* const kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS EVENT (\n"
    "  ID INTEGER PRIMARY KEY NOT NULL,\n"
    "  MESSAGE_TEXT TEXT NOT NULL,\n"
    "  MESSAGE_TIME TIMESTAMP NOT NULL DEFAULT (datetime(CURRENT_TIMESTAMP, 'localtime')),\n"
    "  MESSAGE_TYPE INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS QUOTA (\n"
    "  ID INTEGER PRIMARY KEY NOT NULL,\n"
    "  NAME TEXT NOT NULL,\n"
    "  INITIAL_RATE_IN INTEGER NOT NULL,\n"
    "  INITIAL_RATE_OUT INTEGER NOT NULL,\n"
    "  REDUCED_RATE_IN INTEGER NOT NULL,\n"
    "  REDUCED_RATE_OUT INTEGER NOT NULL,\n"
    "  THRESHOLD_IN INTEGER NOT NULL,\n"
    "  THRESHOLD_OUT INTEGER NOT NULL,\n"
    "  " PW_BOOL(SMOOTH_DROP) ",\n"
    "  PERIOD INTEGER NOT NULL,\n"
    "  HOURS INTEGER NOT NULL DEFAULT 1,\n"
    "  COUNT_METHOD INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS SCHEDULE (\n"
    "  ID INTEGER PRIMARY KEY NOT NULL,\n"
    "  NAME TEXT NOT NULL,\n"
    "  MON CHAR(24) NOT NULL,\n"
    "  TUE CHAR(24) NOT NULL,\n"
    "  WED CHAR(24) NOT NULL,\n"
    "  THU CHAR(24) NOT NULL,\n"
    "  FRI CHAR(24) NOT NULL,\n"
    "  SAT CHAR(24) NOT NULL,\n"
    "  SUN CHAR(24) NOT NULL)",

    "CREATE TABLE IF NOT EXISTS MAPPING (\n"
    "  ID INTEGER PRIMARY KEY NOT NULL,\n"
    "  NAME TEXT NOT NULL,\n"
    "  MAPPING_TYPE INTEGER NOT NULL,\n"
    "  LOCAL_PORT INTEGER,\n"
    "  REDIRECT_URL TEXT)",

    "CREATE TABLE IF NOT EXISTS NOTIFICATION (\n"
    "  ID INTEGER PRIMARY KEY NOT NULL,\n"
    "  NAME TEXT NOT NULL,\n"
    "  NOTIFICATION_TYPE INTEGER NOT NULL,\n"
    "  SUBJECT TEXT NOT NULL,\n"
    "  BODY_TEXT TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS RULE (\n" PW_RULE_COLUMNS("100") ")",

    "CREATE TABLE IF NOT EXISTS RULE_NOTIFICATION (\n"
    "  RULE_ID INTEGER NOT NULL REFERENCES RULE(ID) ON UPDATE CASCADE ON DELETE CASCADE,\n"
    "  NOTIFICATION_ID INTEGER NOT NULL REFERENCES NOTIFICATION(ID) ON UPDATE CASCADE ON DELETE CASCADE,\n"
    "  PRIMARY KEY(NOTIFICATION_ID, RULE_ID))",

    "CREATE TABLE IF NOT EXISTS STREAM (\n"
    "  ID INTEGER PRIMARY KEY NOT NULL,\n"
    "  RULE_ID INTEGER NOT NULL REFERENCES RULE(ID) ON UPDATE CASCADE ON DELETE CASCADE,\n"
    "  ADDR_TYPE INTEGER NOT NULL,\n"
    "  ADDR_VALUE TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS ADDR_GROUP (\n"
    "  ID INTEGER PRIMARY KEY,\n"
    "  NAME TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS ADDR_GROUP_ENTRY (\n"
    "  ADDR_TYPE INTEGER NOT NULL,\n"
    "  " PW_OPTIONAL("ADDR_VALUE", "TEXT", "ADDR_TYPE IN (0, 1)", "ADDR_TYPE NOT IN (0, 1)") ",\n"
    "  " PW_BOOL(INVERTED) ",\n"
    "  COMMENT TEXT,\n"
    "  GROUP_ID INTEGER NOT NULL REFERENCES ADDR_GROUP(ID) ON UPDATE CASCADE ON DELETE CASCADE)",

    "CREATE TABLE IF NOT EXISTS CONFIG (\n"
    "  PARAM_NAME TEXT NOT NULL PRIMARY KEY,\n"
    "  PARAM_VALUE VARIANT)",

    "CREATE TABLE IF NOT EXISTS BRIDGE (\n"
    "  ID INTEGER PRIMARY KEY NOT NULL,\n"
    "  NAME TEXT NOT NULL,\n"
    "  SRC_ADAPTER_ID INTEGER NOT NULL,\n"
    "  DST_ADAPTER_ID INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS HOUR_USAGE (\n"
    "  " PW_USAGE_STREAM_ID ",\n"
    "  DAY DATE NOT NULL,\n"
    "  HOUR INTEGER NOT NULL CHECK (HOUR BETWEEN 0 AND 23),\n"
    "  RECV_BYTES BIGINT NOT NULL,\n"
    "  SEND_BYTES BIGINT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS DAY_USAGE (\n"
    "  " PW_USAGE_STREAM_ID ",\n"
    "  DAY DATE NOT NULL,\n"
    "  RECV_BYTES BIGINT NOT NULL,\n"
    "  SEND_BYTES BIGINT NOT NULL)",
};

// The insert triggers use this test as a pair: the one for an existing day runs BEFORE the insert,
// the one for a missing day AFTER it, so a day row just made is not added to again by the same
// insert. A first hour of 100 bytes makes a day row of 100; a second hour of 50 raises it to 150
// beforehand, and the AFTER trigger then finds the row and does nothing.
#define PW_DAY_OF_NEW "SELECT 1 FROM DAY_USAGE WHERE STREAM_ID = NEW.STREAM_ID AND DAY = NEW.DAY"

// DAY_USAGE kept as the sum of each stream's hours of the day.
const char* const kCreateTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS TR_INSERT_HOUR_EXISTS BEFORE INSERT ON HOUR_USAGE\n"
    "WHEN EXISTS (" PW_DAY_OF_NEW ")\n"
    "BEGIN\n"
    "  UPDATE DAY_USAGE SET RECV_BYTES = RECV_BYTES + NEW.RECV_BYTES, SEND_BYTES = SEND_BYTES + NEW.SEND_BYTES\n"
    "  WHERE STREAM_ID = NEW.STREAM_ID AND DAY = NEW.DAY;\n"
    "END",

    "CREATE TRIGGER IF NOT EXISTS TR_INSERT_HOUR_NOTEXISTS AFTER INSERT ON HOUR_USAGE\n"
    "WHEN NOT EXISTS (" PW_DAY_OF_NEW ")\n"
    "BEGIN\n"
    "  INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES)\n"
    "  VALUES (NEW.STREAM_ID, NEW.DAY, NEW.RECV_BYTES, NEW.SEND_BYTES);\n"
    "END",

    "CREATE TRIGGER IF NOT EXISTS TR_UPDATE_HOUR_EXISTS BEFORE UPDATE ON HOUR_USAGE\n"
    "WHEN EXISTS (" PW_DAY_OF_NEW ")\n"
    "BEGIN\n"
    "  UPDATE DAY_USAGE SET RECV_BYTES = RECV_BYTES + (NEW.RECV_BYTES - OLD.RECV_BYTES),\n"
    "    SEND_BYTES = SEND_BYTES + (NEW.SEND_BYTES - OLD.SEND_BYTES)\n"
    "  WHERE STREAM_ID = NEW.STREAM_ID AND DAY = NEW.DAY;\n"
    "END",

    "CREATE TRIGGER IF NOT EXISTS TR_UPDATE_HOUR_NOTEXISTS AFTER UPDATE ON HOUR_USAGE\n"
    "WHEN NOT EXISTS (" PW_DAY_OF_NEW ")\n"
    "BEGIN\n"
    "  INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES)\n"
    "  VALUES (NEW.STREAM_ID, NEW.DAY, NEW.RECV_BYTES - OLD.RECV_BYTES, NEW.SEND_BYTES - OLD.SEND_BYTES);\n"
    "END",
};

// The unique indexes fix what a row stands for: one stream for each rule, address type and address
// value, one hour row for each stream, day and hour, and one day row for each stream and day. The
// last also serves the triggers' lookup by stream and day.
const char* const kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS IDX_ADDR_GROUP_ENTRY ON ADDR_GROUP_ENTRY(GROUP_ID)",
    "CREATE UNIQUE INDEX IF NOT EXISTS IDX_STREAM_RULE_ID_ADDR ON STREAM(RULE_ID, ADDR_TYPE, ADDR_VALUE)",
    "CREATE UNIQUE INDEX IF NOT EXISTS IDX_HOUR_USAGE_UNIQUE ON HOUR_USAGE(STREAM_ID, DAY, HOUR)",
    "CREATE INDEX IF NOT EXISTS IDX_HOUR_USAGE_DAY_HOUR ON HOUR_USAGE(DAY, HOUR)",
    "CREATE UNIQUE INDEX IF NOT EXISTS IDX_DAY_USAGE_STREAM_ID ON DAY_USAGE(STREAM_ID, DAY)",
    "CREATE INDEX IF NOT EXISTS IDX_DAY_USAGE_DAY ON DAY_USAGE(DAY)",
};

// ---- The version ladder: the statements that take a file from version N to N + 1 ----

const char* const kStep0[] = {
    "ALTER TABLE RULE ADD COLUMN " PW_VALIDITY_TYPE,
    "ALTER TABLE RULE ADD COLUMN " PW_VALIDITY_DATE,
};

// The limit stays at 100 here although step 4 widens it. Files that have passed a step do not run
// it again, so a change to an old step would reach only some files; a new step reaches them all.
const char* const kStep1[] = {
    "ALTER TABLE RULE ADD COLUMN " PW_THROTTLE_MASK,
    "ALTER TABLE RULE ADD COLUMN " PW_THROTTLE_REDUCTION("100"),
    "ALTER TABLE RULE ADD COLUMN " PW_THROTTLE_DURATION,
};

// EFFECTIVE defaults to local time in whole seconds and is part of the unique index. Two boosts
// for the same rule and quota that both take the default within one second therefore collide, and
// the second is refused. Deleting either the rule or the quota deletes the boost.
const char* const kStep2[] = {
    "CREATE TABLE QUOTA_BOOST (\n"
    "  RULE_ID INTEGER NOT NULL REFERENCES RULE(ID) ON UPDATE CASCADE ON DELETE CASCADE,\n"
    "  QUOTA_ID INTEGER NOT NULL REFERENCES QUOTA(ID) ON UPDATE CASCADE ON DELETE CASCADE,\n"
    "  THRESHOLD_IN INTEGER NOT NULL,\n"
    "  THRESHOLD_OUT INTEGER NOT NULL,\n"
    "  EFFECTIVE DATETIME NOT NULL DEFAULT (datetime(CURRENT_TIMESTAMP, 'localtime')),\n"
    "  COMMENT TEXT)",
    "CREATE UNIQUE INDEX IDX_QUOTA_BOOST_UNIQUE ON QUOTA_BOOST(RULE_ID, QUOTA_ID, EFFECTIVE)",
};

// NOT NULL refuses a missing content but accepts a zero-length BLOB, which is how BindColumn
// stores an empty file. NAME is not unique, so the table itself accepts two files of the same
// name.
const char* const kStep3[] = {
    "CREATE TABLE WEBFILE (\n"
    "  ID INTEGER PRIMARY KEY NOT NULL,\n"
    "  NAME TEXT NOT NULL,\n"
    "  BYTES BLOB NOT NULL)",
};

// RULE rebuilt with wider reduction limits. Runs with foreign keys off: dropping the old table with
// them on would first delete every row that refers to it (streams, links, boosts) by cascade. The
// rows are copied by position, which is why the column order of every version matters.
const char* const kStep4[] = {
    "CREATE TABLE IF NOT EXISTS RULE2 (\n" PW_RULE_COLUMNS("200") ",\n"
    "  " PW_VALIDITY_TYPE ",\n"
    "  " PW_VALIDITY_DATE ",\n"
    "  " PW_THROTTLE_MASK ",\n"
    "  " PW_THROTTLE_REDUCTION("200") ",\n"
    "  " PW_THROTTLE_DURATION ")",
    "INSERT INTO RULE2 SELECT * FROM RULE",
    "DROP TABLE RULE",
    "ALTER TABLE RULE2 RENAME TO RULE",
};

// Existing quotas end up with MINUTES 5, the same value a new row gets when its insert leaves the
// column out.
const char* const kStep5[] = {
    "ALTER TABLE QUOTA ADD COLUMN MINUTES INTEGER NOT NULL DEFAULT 5",
    "UPDATE QUOTA SET MINUTES = 5",
};

// Existing quotas take over the week and month starts kept in CONFIG. PARAM_NAME is the primary
// key, so each subquery finds at most one row, and COALESCE turns a missing row or a NULL value
// into 1. With 7 stored for the week and nothing for the month, the quotas get WEEK_BEGINS 7 and
// MONTH_BEGINS 1. The column defaults stay 1 whatever CONFIG holds.
const char* const kStep6[] = {
    "ALTER TABLE QUOTA ADD COLUMN WEEK_BEGINS INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE QUOTA ADD COLUMN MONTH_BEGINS INTEGER NOT NULL DEFAULT 1",
    "UPDATE QUOTA SET\n"
    "  WEEK_BEGINS = COALESCE((SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'dates.week.begins'), 1),\n"
    "  MONTH_BEGINS = COALESCE((SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'dates.month.begins'), 1)",
};

// Existing groups start with 0, the default that PW_BOOL supplies.
const char* const kStep7[] = {
    "ALTER TABLE ADDR_GROUP ADD COLUMN " PW_BOOL(CLEANUP_ENABLED),
};

// DESC is also SQL's sort keyword; SQLite accepts it unquoted as a column name here.
const char* const kStep8[] = {
    "CREATE TABLE IF NOT EXISTS ADAPTER (\n"
    "  ID INTEGER PRIMARY KEY NOT NULL,\n"
    "  NAME TEXT NOT NULL,\n"
    "  DESC TEXT NOT NULL)",
};

// Selects the hour rows that belong to the day row being updated: DAY_USAGE is the outer row, H
// its hours. A day whose hours received 100 and 50 bytes is set to 150, whatever total it held
// before.
#define PW_HOURS_OF_DAY "FROM HOUR_USAGE H WHERE H.STREAM_ID = DAY_USAGE.STREAM_ID AND H.DAY = DAY_USAGE.DAY"

// A day without any hour rows keeps its totals: a sum over no rows is NULL, which the NOT NULL
// columns would refuse, failing the whole step.
const char* const kStep9[] = {
    "DROP TRIGGER TR_INSERT_HOUR_EXISTS",
    "DROP TRIGGER TR_INSERT_HOUR_NOTEXISTS",
    "DROP TRIGGER TR_UPDATE_HOUR_EXISTS",
    "DROP TRIGGER TR_UPDATE_HOUR_NOTEXISTS",
    "UPDATE DAY_USAGE SET\n"
    "  RECV_BYTES = (SELECT SUM(H.RECV_BYTES) " PW_HOURS_OF_DAY "),\n"
    "  SEND_BYTES = (SELECT SUM(H.SEND_BYTES) " PW_HOURS_OF_DAY ")\n"
    "WHERE EXISTS (SELECT 1 " PW_HOURS_OF_DAY ")",
};

}  // namespace

// PrepareDatabaseFile runs as the base class's argument, so a refused file raises before the base
// is built. An exception from InitDatabase likewise means that no TCoreDB comes into being.
TCoreDB::TCoreDB() : TSQLiteDBEx(PrepareDatabaseFile()) {
  InitDatabase();
  // From here on empty texts are bound as NULL, which the PW_OPTIONAL checks need for a type
  // without a value. The other side of it is that an empty text bound to a NOT NULL column such as
  // NAME is refused.
  SetNullEmptyStrings(true);
}

// Takes the file from fromVersion to the next version, or does nothing when it stands at another
// one. The new number is set inside the same transaction as the statements, so a failed step
// leaves the old schema with the old number and can be tried again at the next open.
void TCoreDB::RunStep(int32_t fromVersion, bool foreignKeysOff, std::span<const char* const> statements) {
  // The version is read afresh at each call, so one pass climbs several steps: a file at 7 skips
  // steps 0 to 6, runs step 7 and then meets the test for 8 with version 8.
  if (GetVersion() != fromVersion) return;
  // The pragma does nothing inside a transaction, so it brackets the transaction from outside.
  if (foreignKeysOff) ExecSQL("PRAGMA foreign_keys = OFF");
  // BeginTrans is inside the try because foreign keys may already be off by now, and the handler
  // has to switch them on again even when no transaction could be started.
  try {
    BeginTrans();
    for (const char* sql : statements) ExecSQL(sql);
    SetVersion(fromVersion + 1);
    CommitTrans();
  } catch (...) {
    // Without this test a failed BeginTrans would lead to a rollback with nothing to roll back.
    if (InTransaction()) {
      try {
        RollbackTrans();
      } catch (const General::Exception&) {
        // SQLite may already have rolled back on its own; the step's error is the one to report.
      }
    }
    if (foreignKeysOff) {
      try {
        ExecSQL("PRAGMA foreign_keys = ON");
      } catch (const General::Exception&) {
      }
    }
    throw;
  }
  // Left off, the connection would accept rows that refer to missing parents, and deletes would no
  // longer cascade.
  if (foreignKeysOff) ExecSQL("PRAGMA foreign_keys = ON");
}

void TCoreDB::CheckSchemaVersion(int32_t version) { CheckSchemaNumber(version, FileName()); }

void TCoreDB::InitDatabase() {
  General::TSQLiteDBLock lock(*this);
  // Before the first statement that could write: the file may have changed since it was checked.
  CheckSchemaVersion(GetVersion());

  // Set ahead of the statements below so that they wait for another connection's lock instead of
  // failing at once.
  SetBusyTimeout(10000);
  // The value 2 keeps temporary tables and indexes in memory rather than in files.
  ExecSQL("PRAGMA temp_store = 2");
  // Enforcement is a setting of the connection and is not stored in the file, so it has to be
  // switched on at each open. The CASCADE and SET NULL clauses have no effect without it.
  ExecSQL("PRAGMA foreign_keys = ON");
  ExecSQL("PRAGMA synchronous = NORMAL");
  // WAL mode is remembered in the database file, so a file once switched to it is asked here to
  // return to a rollback journal.
  ExecSQL("PRAGMA journal_mode = DELETE");

  // One transaction, so a new file gets the whole base schema or none of it.
  BeginTrans();
  try {
    // Tables that exist are left as they are, so a column added to kCreateTables would miss older
    // files. It would also break new ones if a step adds it too: with VALIDITY_TYPE in the base
    // table, step 0 would fail on a duplicate column. Schema changes therefore belong in a new
    // step.
    for (const char* sql : kCreateTables) ExecSQL(sql);
    for (const char* sql : kCreateTriggers) ExecSQL(sql);
    for (const char* sql : kCreateIndexes) ExecSQL(sql);
    CommitTrans();
  } catch (...) {
    // A rollback that fails must not hide the error that led to it, which is rethrown below.
    try {
      RollbackTrans();
    } catch (const General::Exception&) {
    }
    throw;
  }

  // The calls go in ascending order, each starting from the version the one before it left. When a
  // step raises, the later ones do not run, but finished steps stay committed and the next open
  // goes on from there. A step added at the end needs a higher SchemaVersion with it, or the files
  // it upgrades are refused when next opened.
  RunStep(0, false, kStep0);
  RunStep(1, false, kStep1);
  RunStep(2, false, kStep2);
  RunStep(3, false, kStep3);
  // Only this step drops a table that others refer to, so only it runs with foreign keys off.
  RunStep(4, true, kStep4);
  RunStep(5, false, kStep5);
  RunStep(6, false, kStep6);
  RunStep(7, false, kStep7);
  RunStep(8, false, kStep8);
  RunStep(9, false, kStep9);
}

}  // namespace Core
