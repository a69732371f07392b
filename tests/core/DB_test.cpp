/*
 * Checks the engine's database file from creation to migration, refusal and restore, and the
 * folder and file paths it depends on. Helpers at the top build a file by hand as any schema
 * version from 0 to 10, with a few rows in each table. A test points the data folder variable at a
 * temporary folder, may place such a file there, opens a TCoreDB on it and then inspects the
 * result through a separate raw connection. TCoreDB does its checks and schema steps while being
 * constructed, so opening one is itself the action under test.
 */
#include "core/DB.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "support/ErrorOf.h"
#include "support/RawDB.h"
#include "support/TempDir.h"

using namespace Core;
using General::ESQLiteException;
using General::TSQLiteDBLock;
using TestSupport::ErrorOf;
using TestSupport::RawDB;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode, so that two readings can be compared byte for byte. A file
// that cannot be opened gives an empty string.
std::string ReadFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- The tables as each earlier version of the engine left them ----

std::string Bool(const std::string& x) { return x + " BOOLEAN NOT NULL CHECK (" + x + " IN (0, 1)) DEFAULT 0"; }

// Writes a column whose value must be NULL under one condition and set under the other. For
// SRC_PORT the conditions are SRC_PORT_TYPE = 0 and SRC_PORT_TYPE <> 0, so a port text without a
// port type, or a type without its text, is refused. The two conditions have to exclude each other
// and cover all cases.
std::string Optional(const std::string& value, const std::string& type, const std::string& whenNull,
                     const std::string& whenSet) {
  return value + " " + type + " CHECK ((" + value + " IS NULL AND " + whenNull + ") OR (" + value +
         " IS NOT NULL AND " + whenSet + "))";
}

// Writes the three columns of one penalty. With "TIME" and "100" they are TIME_PENALTY_ENABLED,
// TIME_PENALTY_THRESHOLD and TIME_PENALTY_REDUCTION, the last limited to 0 to 100.
std::string Penalty(const std::string& x, const std::string& limit) {
  return Bool(x + "_PENALTY_ENABLED") + ", " + x + "_PENALTY_THRESHOLD INTEGER NOT NULL, " + x +
         "_PENALTY_REDUCTION INTEGER NOT NULL CHECK (" + x + "_PENALTY_REDUCTION BETWEEN 0 AND " + limit + ")";
}

// The rule table depends on the version in three ways: two validity columns from 1 on, three
// throttle columns from 2 on, and wider reduction limits from 5 on. The rest is the same for all
// versions.
std::string RuleTable(int version) {
  // Used for the three penalties and the throttle alike. The limit is part of the table's CHECK,
  // and SQLite cannot alter a CHECK in place, so the step from 4 has to rebuild the table.
  const std::string limit = version >= 5 ? "200" : "100";
  std::string sql =
      "CREATE TABLE RULE (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, POS INTEGER NOT NULL, " +
      Bool("ENABLED") + ", " + Bool("COMBINED") +
      ", DIRECTION INTEGER NOT NULL, PROTOCOL INTEGER NOT NULL, "
      "RATE_TYPE INTEGER NOT NULL CHECK ((RATE_TYPE = 0 AND QUOTA_ID IS NULL) OR (RATE_TYPE = 1 AND QUOTA_ID IS "
      "NOT NULL)), RATE_IN INTEGER NOT NULL, RATE_OUT INTEGER NOT NULL, "
      "QUOTA_ID INTEGER REFERENCES QUOTA(ID) ON DELETE SET NULL, " +
      Bool("SCHEDULED") +
      ", SCHEDULE_ID INTEGER REFERENCES SCHEDULE(ID) ON DELETE SET NULL CHECK ((SCHEDULED = 0 AND SCHEDULE_ID IS "
      "NULL) OR (SCHEDULED = 1 AND SCHEDULE_ID IS NOT NULL)), " +
      Bool("MAPPED") +
      ", MAPPING_ID INTEGER REFERENCES MAPPING(ID) ON DELETE SET NULL CHECK ((MAPPED = 0 AND MAPPING_ID IS NULL) "
      "OR (MAPPED = 1 AND MAPPING_ID IS NOT NULL)), MAPPING_PORT_TYPE INTEGER NOT NULL, " +
      Optional("MAPPING_PORT", "TEXT", "MAPPING_PORT_TYPE = 0", "MAPPING_PORT_TYPE <> 0") +
      ", ADAPTER_ID INTEGER NOT NULL, SRC_ADDR_TYPE INTEGER NOT NULL, " +
      Optional("SRC_ADDR_VALUE", "TEXT", "SRC_ADDR_TYPE IN (0, 1)", "SRC_ADDR_TYPE NOT IN (0, 1)") +
      ", DST_ADDR_TYPE INTEGER NOT NULL, " +
      Optional("DST_ADDR_VALUE", "TEXT", "DST_ADDR_TYPE IN (0, 1)", "DST_ADDR_TYPE NOT IN (0, 1)") +
      ", SRC_PORT_TYPE INTEGER NOT NULL, DST_PORT_TYPE INTEGER NOT NULL, " +
      Optional("SRC_PORT", "TEXT", "SRC_PORT_TYPE = 0", "SRC_PORT_TYPE <> 0") + ", " +
      Optional("DST_PORT", "TEXT", "DST_PORT_TYPE = 0", "DST_PORT_TYPE <> 0") + ", TRACKING INTEGER NOT NULL, " +
      Penalty("TIME", limit) + ", " + Penalty("SIZE", limit) + ", " + Penalty("CONN", limit) + ", " +
      Bool("FLOOD_PENALTY_ENABLED") + ", MATCH_HWADDR_TYPE INTEGER NOT NULL, " +
      Optional("MATCH_HWADDR_VALUE", "CHAR(12)", "MATCH_HWADDR_TYPE = 0", "MATCH_HWADDR_TYPE <> 0") +
      ", MATCH_IPHEAD_TYPE INTEGER NOT NULL, " +
      Optional("MATCH_IPHEAD_VALUE", "INTEGER", "MATCH_IPHEAD_TYPE = 0", "MATCH_IPHEAD_TYPE <> 0") +
      ", DPI_MASK INTEGER NOT NULL DEFAULT 0, USER_PASSWORD TEXT, USER_EMAIL TEXT, FLAGS INTEGER NOT NULL DEFAULT 0";
  // NOT NULL columns that come later carry a default, because rows that exist already need a value
  // for them.
  if (version >= 1)
    sql += ", VALIDITY_TYPE INTEGER NOT NULL DEFAULT 0, " +
           Optional("VALIDITY_DATE", "DATE", "VALIDITY_TYPE = 0", "VALIDITY_TYPE <> 0");
  if (version >= 2)
    sql += ", THROTTLE_MASK INTEGER NOT NULL DEFAULT 0, THROTTLE_REDUCTION INTEGER NOT NULL DEFAULT 50 CHECK "
           "(THROTTLE_REDUCTION BETWEEN 0 AND " +
           limit + "), THROTTLE_DURATION INTEGER NOT NULL DEFAULT 60";
  return sql + ")";
}

// Shared by both usage tables. Deleting a rule deletes its streams, and through this reference
// their hours and days as well.
const char* const kUsageStream = "STREAM_ID INTEGER NOT NULL REFERENCES STREAM(ID) ON UPDATE CASCADE ON DELETE CASCADE";

// Creates the tables and indexes as they stand at the given version, each later addition behind
// its own version test. Nothing here depends on version 10, so 9 and 10 get the same tables. No
// triggers are created.
void CreateTablesOfVersion(RawDB& db, int version) {
  db.Exec(
      "CREATE TABLE EVENT (ID INTEGER PRIMARY KEY NOT NULL, MESSAGE_TEXT TEXT NOT NULL, MESSAGE_TIME TIMESTAMP NOT "
      "NULL DEFAULT (datetime(CURRENT_TIMESTAMP, 'localtime')), MESSAGE_TYPE INTEGER NOT NULL)");
  std::string quota =
      "CREATE TABLE QUOTA (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, INITIAL_RATE_IN INTEGER NOT NULL, "
      "INITIAL_RATE_OUT INTEGER NOT NULL, REDUCED_RATE_IN INTEGER NOT NULL, REDUCED_RATE_OUT INTEGER NOT NULL, "
      "THRESHOLD_IN INTEGER NOT NULL, THRESHOLD_OUT INTEGER NOT NULL, " +
      Bool("SMOOTH_DROP") +
      ", PERIOD INTEGER NOT NULL, HOURS INTEGER NOT NULL DEFAULT 1, COUNT_METHOD INTEGER NOT NULL";
  // The defaults matter for the expectations of the migration test: a file older than this version
  // ends up with 5 minutes.
  if (version >= 6) quota += ", MINUTES INTEGER NOT NULL DEFAULT 5";
  if (version >= 7) quota += ", WEEK_BEGINS INTEGER NOT NULL DEFAULT 1, MONTH_BEGINS INTEGER NOT NULL DEFAULT 1";
  db.Exec(quota + ")");
  db.Exec(
      "CREATE TABLE SCHEDULE (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, MON CHAR(24) NOT NULL, TUE "
      "CHAR(24) NOT NULL, WED CHAR(24) NOT NULL, THU CHAR(24) NOT NULL, FRI CHAR(24) NOT NULL, SAT CHAR(24) NOT "
      "NULL, SUN CHAR(24) NOT NULL)");
  db.Exec(
      "CREATE TABLE MAPPING (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, MAPPING_TYPE INTEGER NOT NULL, "
      "LOCAL_PORT INTEGER, REDIRECT_URL TEXT)");
  db.Exec(
      "CREATE TABLE NOTIFICATION (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, NOTIFICATION_TYPE INTEGER NOT "
      "NULL, SUBJECT TEXT NOT NULL, BODY_TEXT TEXT NOT NULL)");
  db.Exec(RuleTable(version));
  db.Exec(
      "CREATE TABLE RULE_NOTIFICATION (RULE_ID INTEGER NOT NULL REFERENCES RULE(ID) ON UPDATE CASCADE ON DELETE "
      "CASCADE, NOTIFICATION_ID INTEGER NOT NULL REFERENCES NOTIFICATION(ID) ON UPDATE CASCADE ON DELETE CASCADE, "
      "PRIMARY KEY(NOTIFICATION_ID, RULE_ID))");
  db.Exec(
      "CREATE TABLE STREAM (ID INTEGER PRIMARY KEY NOT NULL, RULE_ID INTEGER NOT NULL REFERENCES RULE(ID) ON UPDATE "
      "CASCADE ON DELETE CASCADE, ADDR_TYPE INTEGER NOT NULL, ADDR_VALUE TEXT NOT NULL)");
  db.Exec(std::string("CREATE TABLE ADDR_GROUP (ID INTEGER PRIMARY KEY, NAME TEXT NOT NULL") +
          (version >= 8 ? ", " + Bool("CLEANUP_ENABLED") : std::string()) + ")");
  db.Exec("CREATE TABLE ADDR_GROUP_ENTRY (ADDR_TYPE INTEGER NOT NULL, " +
          Optional("ADDR_VALUE", "TEXT", "ADDR_TYPE IN (0, 1)", "ADDR_TYPE NOT IN (0, 1)") + ", " + Bool("INVERTED") +
          ", COMMENT TEXT, GROUP_ID INTEGER NOT NULL REFERENCES ADDR_GROUP(ID) ON UPDATE CASCADE ON DELETE CASCADE)");
  db.Exec("CREATE TABLE CONFIG (PARAM_NAME TEXT NOT NULL PRIMARY KEY, PARAM_VALUE VARIANT)");
  db.Exec(
      "CREATE TABLE BRIDGE (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, SRC_ADAPTER_ID INTEGER NOT NULL, "
      "DST_ADAPTER_ID INTEGER NOT NULL)");
  db.Exec(std::string("CREATE TABLE HOUR_USAGE (") + kUsageStream +
          ", DAY DATE NOT NULL, HOUR INTEGER NOT NULL CHECK (HOUR BETWEEN 0 AND 23), RECV_BYTES BIGINT NOT NULL, "
          "SEND_BYTES BIGINT NOT NULL)");
  db.Exec(std::string("CREATE TABLE DAY_USAGE (") + kUsageStream +
          ", DAY DATE NOT NULL, RECV_BYTES BIGINT NOT NULL, SEND_BYTES BIGINT NOT NULL)");
  db.Exec("CREATE INDEX IDX_ADDR_GROUP_ENTRY ON ADDR_GROUP_ENTRY(GROUP_ID)");
  // One stream per rule and address. The unique indexes on the usage tables likewise allow one row
  // per stream and hour, and one per stream and day.
  db.Exec("CREATE UNIQUE INDEX IDX_STREAM_RULE_ID_ADDR ON STREAM(RULE_ID, ADDR_TYPE, ADDR_VALUE)");
  db.Exec("CREATE UNIQUE INDEX IDX_HOUR_USAGE_UNIQUE ON HOUR_USAGE(STREAM_ID, DAY, HOUR)");
  db.Exec("CREATE INDEX IDX_HOUR_USAGE_DAY_HOUR ON HOUR_USAGE(DAY, HOUR)");
  db.Exec("CREATE UNIQUE INDEX IDX_DAY_USAGE_STREAM_ID ON DAY_USAGE(STREAM_ID, DAY)");
  db.Exec("CREATE INDEX IDX_DAY_USAGE_DAY ON DAY_USAGE(DAY)");
  if (version >= 3) {
    db.Exec(
        "CREATE TABLE QUOTA_BOOST (RULE_ID INTEGER NOT NULL REFERENCES RULE(ID) ON UPDATE CASCADE ON DELETE CASCADE, "
        "QUOTA_ID INTEGER NOT NULL REFERENCES QUOTA(ID) ON UPDATE CASCADE ON DELETE CASCADE, THRESHOLD_IN INTEGER NOT "
        "NULL, THRESHOLD_OUT INTEGER NOT NULL, EFFECTIVE DATETIME NOT NULL DEFAULT (datetime(CURRENT_TIMESTAMP, "
        "'localtime')), COMMENT TEXT)");
    // A rule can have several boosts on one quota, provided that they take effect at different
    // times.
    db.Exec("CREATE UNIQUE INDEX IDX_QUOTA_BOOST_UNIQUE ON QUOTA_BOOST(RULE_ID, QUOTA_ID, EFFECTIVE)");
  }
  if (version >= 4)
    db.Exec("CREATE TABLE WEBFILE (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, BYTES BLOB NOT NULL)");
  if (version >= 9)
    db.Exec("CREATE TABLE ADAPTER (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, DESC TEXT NOT NULL)");
}

// Lists the rule columns that exist in version 0, so the same INSERT works on a fixture of any
// version. Columns added later take their defaults unless BuildFixture updates them.
const char* const kRuleColumns =
    "ID, NAME, POS, ENABLED, COMBINED, DIRECTION, PROTOCOL, RATE_TYPE, RATE_IN, RATE_OUT, QUOTA_ID, SCHEDULED, "
    "SCHEDULE_ID, MAPPED, MAPPING_ID, MAPPING_PORT_TYPE, MAPPING_PORT, ADAPTER_ID, SRC_ADDR_TYPE, SRC_ADDR_VALUE, "
    "DST_ADDR_TYPE, DST_ADDR_VALUE, SRC_PORT_TYPE, DST_PORT_TYPE, SRC_PORT, DST_PORT, TRACKING, TIME_PENALTY_ENABLED, "
    "TIME_PENALTY_THRESHOLD, TIME_PENALTY_REDUCTION, SIZE_PENALTY_ENABLED, SIZE_PENALTY_THRESHOLD, "
    "SIZE_PENALTY_REDUCTION, CONN_PENALTY_ENABLED, CONN_PENALTY_THRESHOLD, CONN_PENALTY_REDUCTION, "
    "FLOOD_PENALTY_ENABLED, MATCH_HWADDR_TYPE, MATCH_HWADDR_VALUE, MATCH_IPHEAD_TYPE, MATCH_IPHEAD_VALUE, DPI_MASK, "
    "USER_PASSWORD, USER_EMAIL, FLAGS";

// A file at the given version holding a few rows of every kind.
void BuildFixture(const std::string& fileName, int version) {
  RawDB db(fileName);
  // Tables, rows and version number go into a single transaction and appear in the file together.
  db.Exec("BEGIN");
  CreateTablesOfVersion(db, version);
  db.Exec("INSERT INTO EVENT VALUES (1, 'started', '2024-05-01 00:00:00', 0)");
  db.Exec("INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, REDUCED_RATE_OUT, "
          "THRESHOLD_IN, THRESHOLD_OUT, SMOOTH_DROP, PERIOD, HOURS, COUNT_METHOD) "
          "VALUES (1, 'Monat', 0, 0, 64, 64, 1024, 2048, 1, 3, 1, 0)");
  // The values differ from the column defaults, 7 against 5 here and 3 and 15 against 1 below, so
  // the migration test can tell a kept value from one filled in.
  if (version >= 6) db.Exec("UPDATE QUOTA SET MINUTES = 7");
  if (version >= 7) db.Exec("UPDATE QUOTA SET WEEK_BEGINS = 3, MONTH_BEGINS = 15");
  // One character for each position of the CHAR(24) day columns.
  const std::string allDay(24, '1');
  db.Exec("INSERT INTO SCHEDULE VALUES (1, 'Tag', '" + allDay + "', '" + allDay + "', '" + allDay + "', '" + allDay +
          "', '" + allDay + "', '" + allDay + "', '" + allDay + "')");
  db.Exec("INSERT INTO MAPPING VALUES (1, 'web', 0, 8080, NULL)");
  // The Cyrillic texts, like the rule names below, make sure that text outside ASCII comes through
  // a table rebuild.
  db.Exec("INSERT INTO NOTIFICATION VALUES (1, 'N1', 0, 'Betreff', 'Text'), (2, 'N2', 1, 'Тема', 'Текст')");
  // Rule 1 uses a quota and a schedule but no mapping. Each set value agrees with its type column,
  // as the checks demand: source port type 0 goes with NULL, destination port type 1 with
  // '80,443'. Its time reduction of 100 is the highest that versions before 5 accept.
  db.Exec(std::string("INSERT INTO RULE (") + kRuleColumns +
          ") VALUES (1, 'Büro', 0, 1, 0, 2, 0, 1, 1000, 2000, 1, 1, 1, 0, NULL, 0, NULL, 7, 2, "
          "'192.168.1.0,192.168.1.255', 0, NULL, 0, 1, NULL, '80,443', 1, 1, 60, 100, 0, 0, 0, 0, 0, 0, 0, 0, NULL, "
          "0, NULL, 5, 'geheim', 'a@example.org', 3)");
  // Rule 2 is the counterpart: no quota and no schedule, but a mapping with port 8080 and a
  // hardware address. Between them the two rules fill both sides of most paired checks.
  db.Exec(std::string("INSERT INTO RULE (") + kRuleColumns +
          ") VALUES (2, 'Гости', 1, 0, 1, 0, 6, 0, 500, 500, NULL, 0, NULL, 1, 1, 1, '8080', 7, 0, NULL, 1, NULL, 0, "
          "0, NULL, NULL, 0, 0, 0, 0, 1, 100000, 50, 0, 0, 0, 1, 1, '00AABBCCDDEE', 0, NULL, 0, NULL, NULL, 0)");
  // 80 differs from the default of 50, so that a lost value would show after the migration.
  if (version >= 2) db.Exec("UPDATE RULE SET THROTTLE_REDUCTION = 80 WHERE ID = 1");
  db.Exec("INSERT INTO RULE_NOTIFICATION VALUES (1, 1), (1, 2), (2, 1)");
  db.Exec("INSERT INTO STREAM VALUES (10, 1, 2, '192.168.1.5'), (11, 1, 2, '192.168.1.6'), (12, 2, 0, '-')");
  // The hours of stream 10 on 2024-05-01 add up to 101 received and 202 sent, the figures the
  // migration has to arrive at.
  db.Exec("INSERT INTO HOUR_USAGE VALUES (10, '2024-05-01', 10, 100, 200), (10, '2024-05-01', 11, 1, 2), "
          "(11, '2024-05-01', 10, 5, 6), (12, '2024-05-01', 9, 1, 1)");
  // Stream 10's day disagrees with its hours; its day before has no hours left.
  db.Exec("INSERT INTO DAY_USAGE VALUES (10, '2024-05-01', 999, 999), (11, '2024-05-01', 5, 6), "
          "(10, '2024-04-30', 7, 8), (12, '2024-05-01', 1, 1)");
  // Names its columns because the table gains one at version 8; a bare VALUES list would then no
  // longer fit.
  db.Exec("INSERT INTO ADDR_GROUP (ID, NAME) VALUES (1, 'LAN')");
  if (version >= 8) db.Exec("UPDATE ADDR_GROUP SET CLEANUP_ENABLED = 1");
  db.Exec("INSERT INTO ADDR_GROUP_ENTRY VALUES (2, '10.0.0.1', 0, 'Server', 1), (0, NULL, 1, NULL, 1)");
  // A week start kept in the configuration. Files older than version 7 have no such column in
  // QUOTA, and the migration test expects this 2 to turn up there.
  db.Exec("INSERT INTO CONFIG VALUES ('dates.week.begins', 2)");
  db.Exec("INSERT INTO BRIDGE VALUES (1, 'br', 1, 2)");
  if (version >= 3) db.Exec("INSERT INTO QUOTA_BOOST VALUES (1, 1, 10, 20, '2024-05-01 12:00:00', 'Bonus')");
  if (version >= 4) db.Exec("INSERT INTO WEBFILE VALUES (1, 'logo.png', X'89504E47')");
  if (version >= 9) db.Exec("INSERT INTO ADAPTER VALUES (1, 'eth0', 'Wire')");
  // SQLite keeps user_version in the file header, so it is committed or rolled back with the rest
  // of the transaction.
  db.Exec("PRAGMA user_version = " + std::to_string(version));
  db.Exec("COMMIT");
}

// ---- What a current file holds ----

const std::map<std::string, std::string> kTables = {
    {"EVENT", "ID INTEGER, MESSAGE_TEXT TEXT, MESSAGE_TIME TIMESTAMP, MESSAGE_TYPE INTEGER"},
    {"QUOTA",
     "ID INTEGER, NAME TEXT, INITIAL_RATE_IN INTEGER, INITIAL_RATE_OUT INTEGER, REDUCED_RATE_IN INTEGER, "
     "REDUCED_RATE_OUT INTEGER, THRESHOLD_IN INTEGER, THRESHOLD_OUT INTEGER, SMOOTH_DROP BOOLEAN, PERIOD INTEGER, "
     "HOURS INTEGER, COUNT_METHOD INTEGER, MINUTES INTEGER, WEEK_BEGINS INTEGER, MONTH_BEGINS INTEGER"},
    {"SCHEDULE",
     "ID INTEGER, NAME TEXT, MON CHAR(24), TUE CHAR(24), WED CHAR(24), THU CHAR(24), FRI CHAR(24), SAT CHAR(24), "
     "SUN CHAR(24)"},
    {"MAPPING", "ID INTEGER, NAME TEXT, MAPPING_TYPE INTEGER, LOCAL_PORT INTEGER, REDIRECT_URL TEXT"},
    {"NOTIFICATION", "ID INTEGER, NAME TEXT, NOTIFICATION_TYPE INTEGER, SUBJECT TEXT, BODY_TEXT TEXT"},
    {"RULE",
     "ID INTEGER, NAME TEXT, POS INTEGER, ENABLED BOOLEAN, COMBINED BOOLEAN, DIRECTION INTEGER, PROTOCOL INTEGER, "
     "RATE_TYPE INTEGER, RATE_IN INTEGER, RATE_OUT INTEGER, QUOTA_ID INTEGER, SCHEDULED BOOLEAN, SCHEDULE_ID "
     "INTEGER, MAPPED BOOLEAN, MAPPING_ID INTEGER, MAPPING_PORT_TYPE INTEGER, MAPPING_PORT TEXT, ADAPTER_ID INTEGER, "
     "SRC_ADDR_TYPE INTEGER, SRC_ADDR_VALUE TEXT, DST_ADDR_TYPE INTEGER, DST_ADDR_VALUE TEXT, SRC_PORT_TYPE INTEGER, "
     "DST_PORT_TYPE INTEGER, SRC_PORT TEXT, DST_PORT TEXT, TRACKING INTEGER, TIME_PENALTY_ENABLED BOOLEAN, "
     "TIME_PENALTY_THRESHOLD INTEGER, TIME_PENALTY_REDUCTION INTEGER, SIZE_PENALTY_ENABLED BOOLEAN, "
     "SIZE_PENALTY_THRESHOLD INTEGER, SIZE_PENALTY_REDUCTION INTEGER, CONN_PENALTY_ENABLED BOOLEAN, "
     "CONN_PENALTY_THRESHOLD INTEGER, CONN_PENALTY_REDUCTION INTEGER, FLOOD_PENALTY_ENABLED BOOLEAN, "
     "MATCH_HWADDR_TYPE INTEGER, MATCH_HWADDR_VALUE CHAR(12), MATCH_IPHEAD_TYPE INTEGER, MATCH_IPHEAD_VALUE INTEGER, "
     "DPI_MASK INTEGER, USER_PASSWORD TEXT, USER_EMAIL TEXT, FLAGS INTEGER, VALIDITY_TYPE INTEGER, VALIDITY_DATE "
     "DATE, THROTTLE_MASK INTEGER, THROTTLE_REDUCTION INTEGER, THROTTLE_DURATION INTEGER"},
    {"RULE_NOTIFICATION", "RULE_ID INTEGER, NOTIFICATION_ID INTEGER"},
    {"STREAM", "ID INTEGER, RULE_ID INTEGER, ADDR_TYPE INTEGER, ADDR_VALUE TEXT"},
    {"ADDR_GROUP", "ID INTEGER, NAME TEXT, CLEANUP_ENABLED BOOLEAN"},
    {"ADDR_GROUP_ENTRY", "ADDR_TYPE INTEGER, ADDR_VALUE TEXT, INVERTED BOOLEAN, COMMENT TEXT, GROUP_ID INTEGER"},
    {"CONFIG", "PARAM_NAME TEXT, PARAM_VALUE VARIANT"},
    {"BRIDGE", "ID INTEGER, NAME TEXT, SRC_ADAPTER_ID INTEGER, DST_ADAPTER_ID INTEGER"},
    {"HOUR_USAGE", "STREAM_ID INTEGER, DAY DATE, HOUR INTEGER, RECV_BYTES BIGINT, SEND_BYTES BIGINT"},
    {"DAY_USAGE", "STREAM_ID INTEGER, DAY DATE, RECV_BYTES BIGINT, SEND_BYTES BIGINT"},
    {"QUOTA_BOOST",
     "RULE_ID INTEGER, QUOTA_ID INTEGER, THRESHOLD_IN INTEGER, THRESHOLD_OUT INTEGER, EFFECTIVE DATETIME, COMMENT "
     "TEXT"},
    {"WEBFILE", "ID INTEGER, NAME TEXT, BYTES BLOB"},
    {"ADAPTER", "ID INTEGER, NAME TEXT, DESC TEXT"},
};

// Sorted by name, since the list is compared as a whole with the sorted result of Names. A new
// index has to go in at its place.
const std::vector<std::string> kIndexes = {
    "IDX_ADDR_GROUP_ENTRY",   "IDX_DAY_USAGE_DAY",     "IDX_DAY_USAGE_STREAM_ID", "IDX_HOUR_USAGE_DAY_HOUR",
    "IDX_HOUR_USAGE_UNIQUE",  "IDX_QUOTA_BOOST_UNIQUE", "IDX_STREAM_RULE_ID_ADDR",
};

// Also in name order, for the same comparison.
const std::vector<std::string> kTriggers = {
    "TR_INSERT_HOUR_EXISTS",
    "TR_INSERT_HOUR_NOTEXISTS",
    "TR_UPDATE_HOUR_EXISTS",
    "TR_UPDATE_HOUR_NOTEXISTS",
};

// Leaves out the objects SQLite makes for itself, such as the automatic index behind a primary
// key, whose names start with sqlite_.
std::vector<std::string> Names(RawDB& db, const std::string& type) {
  return db.Query("SELECT name FROM sqlite_master WHERE type = '" + type +
                 "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

// Gives the columns in table order as "NAME TYPE, NAME TYPE", the form of the texts in kTables, so
// a changed order fails as well as a missing column.
std::string Columns(RawDB& db, const std::string& table) {
  std::string out;
  for (const std::string& row : db.Query("SELECT name || ' ' || type FROM pragma_table_info('" + table + "')"))
    out += (out.empty() ? "" : ", ") + row;
  return out;
}

// Everything of a table's shape that SQLite reports: columns with types, NOT NULL, defaults and
// keys; foreign keys with their actions; the columns of every index.
std::vector<std::string> Shape(RawDB& db) {
  std::vector<std::string> shape;
  for (const std::string& table : Names(db, "table")) {
    // SELECT * includes the column's position, so two tables with the same columns in a different
    // order do not count as the same shape.
    for (const std::string& row : db.Query("SELECT * FROM pragma_table_info('" + table + "')"))
      shape.push_back(table + ": " + row);
    for (const std::string& row :
         db.Query("SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('" + table +
                 "')"))
      shape.push_back(table + " FK: " + row);
    for (const std::string& index : db.Query("SELECT name FROM pragma_index_list('" + table + "') ORDER BY name"))
      for (const std::string& row : db.Query("SELECT name FROM pragma_index_info('" + index + "')"))
        shape.push_back(table + " " + (index.rfind("sqlite_", 0) == 0 ? "(key)" : index) + ": " + row);
  }
  return shape;
}

// Gives each test a data folder of its own through the environment variable. The variable has to
// be set before a TCoreDB is made, since that is how the engine finds its file. The folder itself
// is not created here, which leaves that to the engine or to PlaceFixture.
class CoreDBTest : public ::testing::Test {
protected:
  void SetUp() override {
    setenv(Platform::DataDirEnvVar, DataDir.c_str(), 1);
  }
  void TearDown() override { unsetenv(Platform::DataDirEnvVar); }

  // A file put where the engine looks for its database.
  std::string PlaceFixture(int version) {
    fs::create_directories(DataDir);
    BuildFixture(FileName, version);
    return FileName;
  }

  // Declared first because the two paths below are built from it, and members are initialised in
  // the order of declaration.
  TempDir Dir{"pw-db"};
  const std::string DataDir = Dir / "var/pacewell";
  const std::string FileName = Dir / "var/pacewell/Pacewell.DB";
};

}  // namespace

TEST_F(CoreDBTest, ANewFileGetsEveryTableAndIndexInAPrivateFolder) {
  {
    TCoreDB db;
    EXPECT_EQ(db.FileName(), FileName);
    // Empty texts are stored as NULL on this connection. The check on CONFIG values further down
    // relies on it.
    EXPECT_TRUE(db.NullEmptyStrings());
    EXPECT_FALSE(db.NullZeroDateTime());
    TSQLiteDBLock lock(db);
    EXPECT_EQ(db.GetVersion(), 10);
    // SQLite keeps foreign keys switched off on a new connection unless told otherwise, and the
    // setting is not saved in the file. The engine must turn it on at each open, or the cascades
    // would not run.
    db.FetchTable("PRAGMA foreign_keys");
    EXPECT_EQ(db.GetResultSet(1), "1");
  }
  struct stat st {};
  ASSERT_EQ(stat(DataDir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the folder and, below, the file
  // are open to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(FileName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Opened after the block above has closed the engine's connection, so it sees what is really in
  // the file.
  RawDB raw(FileName);
  std::vector<std::string> tables;
  for (const auto& [name, columns] : kTables) {
    tables.push_back(name);
    EXPECT_EQ(Columns(raw, name), columns) << name;
  }
  // A std::map iterates in key order, which matches the ORDER BY in Names, so the two lists can be
  // compared directly.
  EXPECT_EQ(Names(raw, "table"), tables);
  EXPECT_EQ(Names(raw, "index"), kIndexes);
  // The last step of the ladder drops the triggers; the next open brings them back.
  EXPECT_TRUE(Names(raw, "trigger").empty());
  { TCoreDB again; }
  EXPECT_EQ(Names(raw, "trigger"), kTriggers);
}

TEST_F(CoreDBTest, TheTriggersKeepDayUsageAsTheSumOfTheHours) {
  { TCoreDB first; }
  TCoreDB db;  // the triggers exist from the second open on
  TSQLiteDBLock lock(db);
  // Fills the columns that are NOT NULL without a default and leaves the rest to their defaults.
  // Rate type 0 fits the missing quota, so the check on that pair holds.
  db.ExecSQL(
      "INSERT INTO RULE (ID, NAME, POS, DIRECTION, PROTOCOL, RATE_TYPE, RATE_IN, RATE_OUT, MAPPING_PORT_TYPE, "
      "ADAPTER_ID, SRC_ADDR_TYPE, DST_ADDR_TYPE, SRC_PORT_TYPE, DST_PORT_TYPE, TRACKING, TIME_PENALTY_THRESHOLD, "
      "TIME_PENALTY_REDUCTION, SIZE_PENALTY_THRESHOLD, SIZE_PENALTY_REDUCTION, CONN_PENALTY_THRESHOLD, "
      "CONN_PENALTY_REDUCTION, MATCH_HWADDR_TYPE, MATCH_IPHEAD_TYPE) "
      "VALUES (1, 'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)");
  db.ExecSQL("INSERT INTO STREAM VALUES (1, 1, 0, '-')");
  db.ExecSQL("INSERT INTO HOUR_USAGE VALUES (1, '2024-05-01', 1, 10, 20)");
  db.ExecSQL("INSERT INTO HOUR_USAGE VALUES (1, '2024-05-01', 2, 1, 2)");
  // The day first stands at 10 + 1 = 11 received. Raising the first hour from 10 to 15 must bring
  // it to 16, while the sent total stays at 20 + 2 = 22.
  db.ExecSQL("UPDATE HOUR_USAGE SET RECV_BYTES = 15 WHERE HOUR = 1");
  db.FetchTable("SELECT RECV_BYTES || '/' || SEND_BYTES FROM DAY_USAGE WHERE STREAM_ID = 1");
  EXPECT_EQ(db.GetResultSet(1), "16/22");
}

// Runs the migration test once for each starting version, on the same fixture as the other tests.
class CoreDBMigration : public CoreDBTest, public ::testing::WithParamInterface<int> {};

// Opens a file of the given version once, which must carry it through all remaining steps. The
// test then compares its shape with a newly made file, checks the rows table by table, and last
// deletes a rule to see that the references still work.
TEST_P(CoreDBMigration, AnOlderFileReachesTheCurrentSchemaWithItsRows) {
  const int version = GetParam();
  PlaceFixture(version);
  {
    TCoreDB db;
    TSQLiteDBLock lock(db);
    EXPECT_EQ(db.GetVersion(), 10);
    db.FetchTable("PRAGMA foreign_keys");
    EXPECT_EQ(db.GetResultSet(1), "1");
  }

  // The same shape as a file made new.
  const std::string freshDir = Dir / "fresh";
  // Sends the next TCoreDB to a second folder. The migrated file is from here on reached by its
  // explicit name, and TearDown clears the variable.
  setenv(Platform::DataDirEnvVar, freshDir.c_str(), 1);
  { TCoreDB fresh; }
  RawDB freshRaw(freshDir + "/Pacewell.DB");
  RawDB raw(FileName);
  // Covers types, defaults, NOT NULL, keys and foreign keys, but not CHECK limits, which SQLite
  // does not report this way. Those are tried out further down.
  EXPECT_EQ(Shape(raw), Shape(freshRaw));
  EXPECT_EQ(Names(raw, "index"), kIndexes);

  EXPECT_EQ(raw.Query("SELECT ID || ' ' || NAME FROM RULE ORDER BY ID"),
            (std::vector<std::string>{"1 Büro", "2 Гости"}));
  // Joining with || gives NULL as soon as one part is NULL, so a single lost value in this row
  // spoils the whole text.
  EXPECT_EQ(raw.One("SELECT QUOTA_ID || ' ' || SCHEDULE_ID || ' ' || SRC_ADDR_VALUE || ' ' || DST_PORT || ' ' || "
                    "TIME_PENALTY_REDUCTION || ' ' || USER_PASSWORD || ' ' || FLAGS || ' ' || VALIDITY_TYPE || ' ' || "
                    "THROTTLE_REDUCTION || ' ' || THROTTLE_DURATION FROM RULE WHERE ID = 1"),
            std::string("1 1 192.168.1.0,192.168.1.255 80,443 100 geheim 3 0 ") + (version >= 2 ? "80" : "50") +
                " 60");
  EXPECT_EQ(raw.One("SELECT MAPPING_ID || ' ' || MAPPING_PORT || ' ' || MATCH_HWADDR_VALUE FROM RULE WHERE ID = 2"),
            "1 8080 00AABBCCDDEE");
  EXPECT_EQ(raw.Query("SELECT RULE_ID || '-' || NOTIFICATION_ID FROM RULE_NOTIFICATION ORDER BY 1"),
            (std::vector<std::string>{"1-1", "1-2", "2-1"}));
  EXPECT_EQ(raw.Query("SELECT ID || ' ' || RULE_ID FROM STREAM ORDER BY ID"),
            (std::vector<std::string>{"10 1", "11 1", "12 2"}));
  // A table that the starting version did not have is created empty; one that it had keeps its
  // row.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM QUOTA_BOOST"), version >= 3 ? "1" : "0");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM WEBFILE"), version >= 4 ? "1" : "0");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM ADAPTER"), version >= 9 ? "1" : "0");
  // Version 6 has its own minutes, 7, but no week column. The week start then comes out as 2, the
  // value in the fixture's configuration, and not as the column default 1. From version 7 on the
  // stored 3 and 15 are kept.
  EXPECT_EQ(raw.One("SELECT MINUTES || ' ' || WEEK_BEGINS || ' ' || MONTH_BEGINS || ' ' || THRESHOLD_OUT FROM QUOTA"),
            version >= 7 ? "7 3 15 2048" : version >= 6 ? "7 2 1 2048" : "5 2 1 2048");
  EXPECT_EQ(raw.One("SELECT NAME || ' ' || CLEANUP_ENABLED FROM ADDR_GROUP"), version >= 8 ? "LAN 1" : "LAN 0");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM ADDR_GROUP_ENTRY"), "2");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM EVENT"), "1");
  // Days are recomputed from their hours; a day without hours keeps its totals.
  EXPECT_EQ(raw.Query("SELECT STREAM_ID || ' ' || DAY || ' ' || RECV_BYTES || ' ' || SEND_BYTES FROM DAY_USAGE "
                     "ORDER BY STREAM_ID, DAY"),
            (std::vector<std::string>{"10 2024-04-30 7 8", "10 2024-05-01 101 202", "11 2024-05-01 5 6",
                                      "12 2024-05-01 1 1"}));

  // The wider limits of the current form hold.
  EXPECT_FALSE(raw.Refuses("UPDATE RULE SET TIME_PENALTY_REDUCTION = 200, THROTTLE_REDUCTION = 200 WHERE ID = 1"));
  // 200 was accepted just above and 201 is not, so the new limit is exactly 200.
  EXPECT_TRUE(raw.Refuses("UPDATE RULE SET TIME_PENALTY_REDUCTION = 201 WHERE ID = 1"));

  // The links, streams, usage and boosts still belong to the rebuilt rule table.
  raw.Exec("PRAGMA foreign_keys = ON");
  // Deleting rule 1 must take its links, its streams 10 and 11, their usage and its boost along.
  // If a reference had been left pointing at a table dropped in the rebuild, rows would stay
  // behind or the delete would fail.
  raw.Exec("DELETE FROM RULE WHERE ID = 1");
  EXPECT_EQ(raw.Query("SELECT RULE_ID || '-' || NOTIFICATION_ID FROM RULE_NOTIFICATION"),
            (std::vector<std::string>{"2-1"}));
  EXPECT_EQ(raw.Query("SELECT ID FROM STREAM"), (std::vector<std::string>{"12"}));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM HOUR_USAGE WHERE STREAM_ID <> 12"), "0");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM DAY_USAGE WHERE STREAM_ID <> 12"), "0");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM QUOTA_BOOST"), "0");
}

// Range leaves out its upper end, so this runs versions 0 to 9; 10 is the current one.
INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, CoreDBMigration, ::testing::Range(0, 10));

// Each step must be a transaction of its own. Starting at 2, the steps from 2 and from 3 succeed
// and are kept, the step from 4 fails and is undone completely, and a later open can go on from 4.
TEST_F(CoreDBTest, AFailingStepLeavesTheFileAtTheVersionBeforeIt) {
  PlaceFixture(2);
  {
    // A view on RULE makes the rule rebuild (the step from 4) fail at its last statement, after the
    // old table has been dropped.
    RawDB raw(FileName);
    raw.Exec("CREATE VIEW RULE_NAMES AS SELECT NAME FROM RULE");
  }
  try {
    TCoreDB db;
    // Without this the test would pass when no exception comes at all, since the check of the
    // message sits in the handler.
    FAIL() << "the open succeeded";
  } catch (const ESQLiteException& e) {
    EXPECT_NE(std::string(e.what()).find("RULE_NAMES"), std::string::npos) << e.what();
  }
  {
    RawDB raw(FileName);
    EXPECT_EQ(raw.One("PRAGMA user_version"), "4");  // the two steps before it stay done
    // Version 4 has 16 tables: the 14 basic ones, QUOTA_BOOST and WEBFILE. ADAPTER comes later.
    EXPECT_EQ(Names(raw, "table").size(), 16u);      // no RULE2 left behind
    // The view still works, so the table it reads is back under its old name with its rows.
    EXPECT_EQ(raw.Query("SELECT NAME FROM RULE_NAMES"), (std::vector<std::string>{"Büro", "Гости"}));
    // These tables refer to RULE, and dropping it with cascades active would have emptied them.
    // The counts are those the fixture inserted.
    EXPECT_EQ(raw.One("SELECT COUNT(*) FROM RULE_NOTIFICATION"), "3");
    EXPECT_EQ(raw.One("SELECT COUNT(*) FROM STREAM"), "3");
    EXPECT_EQ(raw.One("SELECT COUNT(*) FROM HOUR_USAGE"), "4");
    // The table came with the step from 2, which was kept, so it exists but has no rows.
    EXPECT_EQ(raw.One("SELECT COUNT(*) FROM QUOTA_BOOST"), "0");
    EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.One("PRAGMA foreign_key_check"), "(none)");
    // Still the old rule table with its narrower limit.
    EXPECT_TRUE(raw.Refuses("UPDATE RULE SET TIME_PENALTY_REDUCTION = 150"));
    raw.Exec("DROP VIEW RULE_NAMES");
  }
  // With the obstacle gone the next open finishes the ladder.
  TCoreDB db;
  TSQLiteDBLock lock(db);
  EXPECT_EQ(db.GetVersion(), 10);
  db.FetchTable("SELECT COUNT(*) FROM STREAM");
  EXPECT_EQ(db.GetResultSet(1), "3");
}

// Puts several unusable files in the engine's place, one after another. Each must be refused with
// a message that gives the reason and the file name, and its content and mode must stay untouched,
// so that the user still has the original to repair or replace.
TEST_F(CoreDBTest, AFileTheEngineCannotUseIsRefusedAndLeftAsItWas) {
  fs::create_directories(DataDir);
  // A real file of this engine with enough rows to span many pages.
  const std::string good = Dir / "good.db";
  {
    TCoreDB db;
    TSQLiteDBLock lock(db);
    // A single transaction for all inserts; otherwise each of the 3000 would be committed to disk
    // separately.
    db.BeginTrans();
    for (int i = 0; i < 3000; ++i)
      db.ExecSQL(General::Format("INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TYPE) VALUES ('%0300d', 0)", i));
    db.CommitTrans();
  }
  // Done after the block has closed the database. The file serves as the master copy for the cases
  // below.
  fs::rename(FileName, good);
  auto copyGood = [&] { fs::copy_file(good, FileName, fs::copy_options::overwrite_existing); };

  struct Case {
    const char* what;
    std::function<void()> place;
    const char* message;
  } cases[] = {
      {"not a database", [&] { std::ofstream(FileName, std::ios::binary) << std::string(8192, '\x5a'); },
       "file is not a database"},
      {"cut short",
       [&] {
         copyGood();
         // The header at the start stays intact and still states the full size, but two thirds of
         // the pages are gone.
         fs::resize_file(FileName, fs::file_size(FileName) / 3);
       },
       "malformed"},
      {"a damaged page",
       [&] {
         copyGood();
         // The header of a page among the event rows overwritten: the file still opens, and only a
         // check of its pages tells.
         std::fstream file(FileName, std::ios::in | std::ios::out | std::ios::binary);
         // Dividing and multiplying by 4096 rounds the middle of the file down to the start of a
         // page. For 1000000 bytes, 500000 becomes 499712, which is page boundary 122.
         file.seekp(static_cast<std::streamoff>(fs::file_size(FileName) / 2 / 4096 * 4096));
         // Overwrites the page's own header, which tells SQLite the kind of page; 0xff is not a
         // valid kind.
         file << std::string(64, '\xff');
       },
       "malformed"},
      {"a newer schema",
       [&] {
         RawDB raw(FileName);
         // Otherwise a sound SQLite file. Version 11 is one above the current schema, the nearest
         // number that must be refused.
         raw.Exec("CREATE TABLE FUTURE (X); PRAGMA user_version = 11");
       },
       "has schema version 11, newer than this engine's 10"},
      {"a negative schema version",
       [&] {
         copyGood();
         RawDB raw(FileName);
         raw.Exec("PRAGMA user_version = -3");
       },
       "invalid schema version -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left behind. On the first pass there is no file, and remove then
    // simply returns false.
    fs::remove(FileName);
    c.place();
    // Unlike the 0600 that the engine gives its files, so a change of mode before the refusal
    // would be seen below.
    ASSERT_EQ(chmod(FileName.c_str(), 0644), 0);
    const std::string before = ReadFile(FileName);
    const std::string error = ErrorOf<ESQLiteException>([] { TCoreDB db; });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_NE(error.find(FileName), std::string::npos) << error;
    // Compares inside EXPECT_TRUE because EXPECT_EQ would print both files in full on a mismatch.
    EXPECT_TRUE(ReadFile(FileName) == before) << "the refused file was changed";
    struct stat st {};
    ASSERT_EQ(stat(FileName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the refused file's mode was changed";
    // A journal left here would mean that the engine had begun to write to the file it refuses.
    EXPECT_FALSE(fs::exists(FileName + "-journal"));
  }

  // The intact file is taken, and from then on readable by its owner only.
  copyGood();
  ASSERT_EQ(chmod(FileName.c_str(), 0644), 0);
  { TCoreDB db; }
  struct stat st {};
  ASSERT_EQ(stat(FileName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An administrator may keep the database elsewhere and link to it. The engine then works on the
// target but leaves its permissions alone, in contrast to a plain file, which it sets to 0600.
TEST_F(CoreDBTest, ADatabaseReachedThroughALinkIsUsedWithoutChangingTheModeOfItsTarget) {
  fs::create_directories(DataDir);
  const std::string target = Dir / "elsewhere.db";
  // Already at the current version, so the open needs no schema steps.
  BuildFixture(target, 10);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  fs::create_symlink(target, FileName);
  {
    TCoreDB db;
    TSQLiteDBLock lock(db);
    EXPECT_EQ(db.GetVersion(), 10);
  }
  EXPECT_TRUE(fs::is_symlink(FileName));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A link that leads nowhere is not followed to create a file at its end either.
  fs::remove(FileName);
  // Both removals are needed: remove on a link deletes the link and not what it points to.
  fs::remove(target);
  // The same link again, now with no file behind it. The open must throw and not create one at the
  // far end.
  fs::create_symlink(target, FileName);
  EXPECT_THROW(TCoreDB(), ESQLiteException);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(CoreDBTest, ARestoreOfANewerFileIsRefusedBeforeTheDatabaseIsReplaced) {
  TCoreDB db;
  const std::string newer = Dir / "newer.db";
  {
    RawDB raw(newer);
    raw.Exec("CREATE TABLE FUTURE (X); PRAGMA user_version = 11");
  }
  TSQLiteDBLock lock(db);
  // The version of the backup has to be checked before anything is copied over the open database.
  const std::string error = ErrorOf<ESQLiteException>([&] { db.RestoreBackup(newer); });
  EXPECT_NE(error.find("newer than this engine's 10"), std::string::npos) << error;
  EXPECT_EQ(db.GetVersion(), 10);
  // The connection still answers with its old content: the backup's table has not arrived.
  db.FetchTable("SELECT COUNT(*) FROM sqlite_master WHERE name = 'FUTURE'");
  EXPECT_EQ(db.GetResultSet(1), "0");
}

TEST_F(CoreDBTest, ConstraintsRefuseInconsistentRows) {
  TCoreDB db;
  TSQLiteDBLock lock(db);
  // Names the columns the insert has to fill, with the columns under test among them. The other
  // checked columns keep defaults that satisfy their checks.
  const std::string columns =
      "ID, NAME, POS, ENABLED, DIRECTION, PROTOCOL, RATE_TYPE, RATE_IN, RATE_OUT, QUOTA_ID, MAPPING_PORT_TYPE, "
      "ADAPTER_ID, SRC_ADDR_TYPE, SRC_ADDR_VALUE, DST_ADDR_TYPE, SRC_PORT_TYPE, DST_PORT_TYPE, TRACKING, "
      "TIME_PENALTY_THRESHOLD, TIME_PENALTY_REDUCTION, SIZE_PENALTY_THRESHOLD, SIZE_PENALTY_REDUCTION, "
      "CONN_PENALTY_THRESHOLD, CONN_PENALTY_REDUCTION, MATCH_HWADDR_TYPE, MATCH_IPHEAD_TYPE";
  struct Case {
    const char* what;
    const char* enabled;
    const char* rateType;
    const char* quotaID;
    const char* srcType;
    const char* srcValue;
    bool accepted;
  } cases[] = {
      {"plain rule", "1", "0", "NULL", "0", "NULL", true},
      {"quota rate without quota", "1", "1", "NULL", "0", "NULL", false},
      {"enabled 2", "2", "0", "NULL", "0", "NULL", false},
      {"any address with a value", "1", "0", "NULL", "0", "'10.0.0.1'", false},
      {"single address without value", "1", "0", "NULL", "2", "NULL", false},
  };
  int id = 0;
  for (const auto& c : cases) {
    // A fresh ID for each case, so that no insert is refused for a duplicate key instead of the
    // rule under test.
    ++id;
    std::string sql = "INSERT INTO RULE (" + columns + ") VALUES (" + std::to_string(id) + ", 'r', 0, " + c.enabled +
                      ", 0, 0, " + c.rateType + ", 0, 0, " + c.quotaID + ", 0, 0, " + c.srcType + ", " + c.srcValue +
                      ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)";
    bool accepted = true;
    try {
      db.ExecSQL(sql);
    } catch (const ESQLiteException& e) {
      accepted = false;
      EXPECT_NE(std::string(e.what()).find("Abort due to constraint violation"), std::string::npos) << e.what();
    }
    EXPECT_EQ(accepted, c.accepted) << c.what;
  }
}

// SQLite gives a column declared VARIANT numeric affinity, so a text that reads as a number is
// converted when stored: "0123" becomes the integer 123 and its leading zero is gone. Code that
// keeps texts in CONFIG has to reckon with that.
TEST_F(CoreDBTest, ConfigValuesThatReadAsNumbersAreStoredAsNumbers) {
  TCoreDB db;
  TSQLiteDBLock lock(db);
  db.OpenQuery("INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (:NAME, :VALUE)");
  // The statement is prepared once and run three times with new values, so Exec must leave it
  // ready to be bound again.
  for (const auto& [name, value] : {std::pair{"a", "0123"}, std::pair{"b", "abc"}, std::pair{"c", ""}}) {
    db.SetParamByNameAsString("NAME", name);
    db.SetParamByNameAsString("VALUE", value);
    db.Exec();
  }
  db.FreeQuery();
  db.OpenQuery("SELECT PARAM_NAME, PARAM_VALUE, typeof(PARAM_VALUE) AS T FROM CONFIG ORDER BY PARAM_NAME");
  std::vector<std::string> rows;
  // The alias is T and the lookup asks for t, which also shows that field names are found
  // regardless of case.
  while (db.Next())
    rows.push_back(db.GetFieldAsString(0) + " " + db.GetFieldByNameAsString("PARAM_VALUE") + " " +
                   db.GetFieldByNameAsString("t"));
  db.FreeQuery();
  // Empty texts are stored as NULL in this database.
  EXPECT_EQ(rows, (std::vector<std::string>{"a 123 integer", "b abc text", "c  null"}));
}

// Restoring must not stop at copying the file: the backup is at version 3, and the open connection
// has to be taken through the remaining steps at once, without a new open.
TEST_F(CoreDBTest, ARestoredOlderFileIsMigrated) {
  TCoreDB db;
  const std::string old = Dir / "old.db";
  BuildFixture(old, 3);
  TSQLiteDBLock lock(db);
  db.RestoreBackup(old);
  EXPECT_EQ(db.GetVersion(), 10);
  db.FetchTable("SELECT NAME FROM RULE WHERE ID = 2");
  EXPECT_EQ(db.GetResultSet(1), "Гости");
  struct stat st {};
  ASSERT_EQ(stat(FileName.c_str(), &st), 0);
  // The restored database ends up with the private mode again, whatever the backup's own
  // permissions were.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Goes through the sources from weakest to strongest: built-in paths first, then the environment,
// then the override. The environment and the override belong to the whole process, so the test
// clears them at the start or before it ends.
TEST(Paths, TheCommandLineWinsOverTheEnvironment) {
  unsetenv(Platform::DataDirEnvVar);
  unsetenv(Platform::ConfigFileEnvVar);
  EXPECT_EQ(Platform::DataDir(), "/var/lib/tervane/pacewell");
  EXPECT_EQ(Platform::DatabaseFileName(), "/var/lib/tervane/pacewell/Pacewell.DB");
  EXPECT_EQ(Platform::ConfigFileName(), "/etc/pacewell/pwengine.conf");
  setenv(Platform::DataDirEnvVar, "/tmp/env-dir", 1);
  setenv(Platform::ConfigFileEnvVar, "/tmp/pw.conf", 1);
  EXPECT_EQ(Platform::DatabaseFileName(), "/tmp/env-dir/Pacewell.DB");
  EXPECT_EQ(Platform::ConfigFileName(), "/tmp/pw.conf");
  Platform::SetDataDirOverride("/srv/pw/");
  // The slash at the end of the override does not lead to a doubled one in the file name.
  EXPECT_EQ(Platform::DatabaseFileName(), "/srv/pw/Pacewell.DB");
  // An empty override counts as none, and the environment applies again.
  Platform::SetDataDirOverride("");
  EXPECT_EQ(Platform::DataDir(), "/tmp/env-dir");
  unsetenv(Platform::DataDirEnvVar);
  unsetenv(Platform::ConfigFileEnvVar);
}

// Only the last folder of the path is made private. The parents get 0755, the usual result under a
// umask of 022, so that other accounts can pass through them.
TEST(Paths, TheDataFolderIsCreatedWithItsParents) {
  TempDir dir{"pw-db"};
  const std::string target = dir / "a/b/data/";
  Platform::CreatePrivateDir(target);
  struct stat st {};
  ASSERT_EQ(stat((dir / "a/b/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A folder that exists already is no error, so this can be called at each start.
  EXPECT_NO_THROW(Platform::CreatePrivateDir(target));  // already there

  // A plain file in the way must be reported, both as a parent in the path and as the final name.
  // The second case differs from the call above, where the existing entry was a folder.
  std::ofstream(dir / "file") << "x";
  EXPECT_THROW(Platform::CreatePrivateDir(dir / "file/sub"), std::system_error);
  EXPECT_THROW(Platform::CreatePrivateDir(dir / "file"), std::system_error);
}
