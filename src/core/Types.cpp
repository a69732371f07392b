#include "core/Types.h"

#include "common/Types.h"
#include "core/Timer.h"

namespace Core {

TCoreLocalAddrList& CoreLocalAddrList() {
  static TCoreLocalAddrList list;
  return list;
}

TCoreGenericCacheItem::TCoreGenericCacheItem() : FLastUseTick(CurrentTick()), FCreationTick(FLastUseTick) {}

uint32_t TCoreGenericCacheItem::GetIdleTime() const { return CurrentTick() - FLastUseTick; }

uint32_t TCoreGenericCacheItem::GetAge() const { return CurrentTick() - FCreationTick; }

void TCoreGenericCacheItem::Touch() { FLastUseTick = CurrentTick(); }

namespace Detail {

std::string ManagedListSelectSQL(const std::string& table, const std::string& orderBy) {
  return "SELECT * FROM\n" + table + "\nORDER BY\n" + orderBy;
}

std::string ManagedListInsertSQL(const std::string& table, const std::vector<std::string>& columns) {
  std::string names;
  std::string params;
  for (size_t i = 0; i < columns.size(); ++i) {
    const char* end = i + 1 < columns.size() ? ",\n" : "\n";
    names += columns[i] + end;
    params += ":" + columns[i] + end;
  }
  return "INSERT INTO\n" + table + "\n(\n" + names + ") VALUES (\n" + params + ")";
}

std::string ManagedListUpdateSQL(const std::string& table, const std::vector<std::string>& columns) {
  std::string sql = "UPDATE\n" + table + "\nSET\n";
  for (size_t i = 0; i < columns.size(); ++i)
    sql += columns[i] + " = :" + columns[i] + (i + 1 < columns.size() ? ",\n" : "\n");
  return sql + "WHERE ID = :ID";
}

TCoreDB& ManagedListDB() {
  if (!CoreDB) Common::RaiseHardError("The engine database is not open");
  return *CoreDB;
}

void RollbackQuietly(General::TSQLiteDB& db) noexcept {
  if (!db.InTransaction()) return;
  try {
    db.RollbackTrans();
  } catch (...) {
    // SQLite may have rolled back on its own already.
  }
}

void FreeQueryQuietly(General::TSQLiteDB& db) noexcept {
  try {
    db.FreeQuery();
  } catch (...) {
    // The statement is finalized either way; its last error is not the one to report.
  }
}

}  // namespace Detail

}  // namespace Core
