#pragma once
// A plain sqlite3 connection of a test's own, so that fixtures, checks and changes behind the code's
// back do not go through the code under test.

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

using Rows = std::vector<std::string>;

class RawDB {
public:
  explicit RawDB(const std::string& fileName) {
    if (sqlite3_open(fileName.c_str(), &FDB) != SQLITE_OK) {
      const std::string message = sqlite3_errmsg(FDB);
      sqlite3_close(FDB);
      throw std::runtime_error(message);
    }
  }
  ~RawDB() { sqlite3_close(FDB); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  // Waits up to ms for a file another process holds instead of failing at once.
  void WaitWhenBusy(int ms) { sqlite3_busy_timeout(FDB, ms); }

  // Runs one or more statements; a failure raises with the statement's text.
  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(FDB, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(text + " in: " + sql);
    }
  }

  // Every row, its cells joined by "|" (NULL as "~").
  Rows Query(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(FDB, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(FDB)) + " in: " + sql);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "~";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errstr(rc)) + " in: " + sql);
    return rows;
  }

  // The first row of the query, or "(none)".
  std::string One(const std::string& sql) {
    const Rows rows = Query(sql);
    return rows.empty() ? "(none)" : rows[0];
  }

  // Whether the database refuses the statements.
  bool Refuses(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(FDB, sql.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message);
    return rc != SQLITE_OK;
  }

private:
  sqlite3* FDB = nullptr;
};

}  // namespace TestSupport
