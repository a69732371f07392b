/*
 * Keeps the boost lists in memory and the rows of QUOTA_BOOST in agreement. A single add or delete
 * writes the table first and touches memory only after that succeeded; a delete by rule or by
 * quota changes the table and then rebuilds memory from it. The effective time, cut to whole
 * seconds, together with the key is what ties a boost to its row. The database lock is taken
 * either alone or inside the dictionary's lock, never the other way round.
 */
#include "engine/QuotaBoosts.h"

#include <exception>
#include <string>
#include <vector>

#include "core/Types.h"
#include "general/SQLiteDB.h"

namespace Core {

using Common::TQuotaBoostItem;
using Common::TQuotaBoostKey;

// The round trip through text drops the fraction of the second, so the value equals what is later
// read back from the row.
General::TDateTime TCoreQuotaBoostDict::StampOf(General::TDateTime value) {
  return General::TextToDateTime(General::DateToText(value, true));
}

TQuotaBoostItem* TCoreQuotaBoostDict::AddBoost(TQuotaBoostKey key, std::unique_ptr<TQuotaBoostItem> boost) {
  boost->SetEffective(StampOf(General::Now()));
  {
    General::TSQLiteDBLock dbLock(FDB);
    Detail::RunStatement(FDB,
                         "INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, EFFECTIVE, COMMENT) "
                         "VALUES (:RULE_ID, :QUOTA_ID, :THRESHOLD_IN, :THRESHOLD_OUT, :EFFECTIVE, :COMMENT)",
                         [&] {
                           // The key's low 32 bits are the rule and its high 32 bits the quota:
                           // rule 5 with quota 2 is 2 * 4294967296 + 5 = 8589934597, and the casts
                           // split it again.
                           FDB.SetParamByNameAsInt64("RULE_ID", static_cast<uint32_t>(key));
                           FDB.SetParamByNameAsInt64("QUOTA_ID", static_cast<uint32_t>(key >> 32));
                           FDB.SetParamByNameAsInt64("THRESHOLD_IN", boost->Threshold().In());
                           FDB.SetParamByNameAsInt64("THRESHOLD_OUT", boost->Threshold().Out());
                           FDB.SetParamByNameAsDateTime("EFFECTIVE", boost->Effective());
                           FDB.SetParamByNameAsString("COMMENT", boost->Comment());
                           FDB.Exec();
                         });
  }
  // Taken only after the block above has released the database lock. DeleteBoosts holds this lock
  // while it takes the database's, so nesting them here in the opposite order could deadlock.
  TLockGuard<TCoreQuotaBoostDict> guard(*this);
  // Fetched before the move, which leaves boost empty.
  TQuotaBoostItem* added = boost.get();
  // The newest boost goes to the front, the order that Load gets from its ORDER BY.
  GetBoostList(key).Insert(0, std::move(boost));
  return added;
}

int32_t TCoreQuotaBoostDict::DeleteBoost(TQuotaBoostKey key, const TQuotaBoostItem& boost) {
  // Compared as the table stores it: the text to the second.
  const std::string stamp = General::DateToText(boost.Effective(), true);
  {
    General::TSQLiteDBLock dbLock(FDB);
    Detail::RunStatement(FDB,
                         "DELETE FROM QUOTA_BOOST WHERE RULE_ID = :RULE_ID AND QUOTA_ID = :QUOTA_ID AND "
                         "EFFECTIVE = :EFFECTIVE",
                         [&] {
                           FDB.SetParamByNameAsInt64("RULE_ID", static_cast<uint32_t>(key));
                           FDB.SetParamByNameAsInt64("QUOTA_ID", static_cast<uint32_t>(key >> 32));
                           FDB.SetParamByNameAsString("EFFECTIVE", stamp);
                           FDB.Exec();
                         });
  }
  TLockGuard<TCoreQuotaBoostDict> guard(*this);
  Common::TQuotaBoostList* list = FindBoostList(key);
  // The rows are already deleted at this point; 0 speaks only of memory.
  if (list == nullptr) return 0;
  int32_t removed = 0;
  // Runs backwards so that a delete shifts only entries already looked at. The passed boost may
  // itself be in this list, so the loop compares with the stamp copied beforehand and no longer
  // reads boost.
  for (int32_t i = list->Count() - 1; i >= 0; --i)
    if (General::DateToText(list->Items(i)->Effective(), true) == stamp) {
      list->Delete(i);
      ++removed;
    }
  return removed;
}

void TCoreQuotaBoostDict::Load() {
  // The old content goes before the query runs, so a query that raises leaves the dictionary
  // empty.
  Clear();
  struct TRow {
    TQuotaBoostKey Key;
    std::unique_ptr<TQuotaBoostItem> Boost;
  };
  std::vector<TRow> rows;
  {
    General::TSQLiteDBLock dbLock(FDB);
    Detail::RunStatement(FDB, "SELECT * FROM QUOTA_BOOST ORDER BY EFFECTIVE DESC", [&] {
      while (FDB.Next()) {
        auto boost = std::make_unique<TQuotaBoostItem>();
        boost->Threshold().SetIn(static_cast<int32_t>(FDB.FieldByNameAsInt64("THRESHOLD_IN")));
        boost->Threshold().SetOut(static_cast<int32_t>(FDB.FieldByNameAsInt64("THRESHOLD_OUT")));
        boost->SetEffective(FDB.FieldByNameAsDateTime("EFFECTIVE"));
        boost->SetComment(FDB.FieldByNameAsString("COMMENT"));
        rows.push_back({Common::MakeQuotaBoostKey(static_cast<uint32_t>(FDB.FieldByNameAsInt64("RULE_ID")),
                                                  static_cast<uint32_t>(FDB.FieldByNameAsInt64("QUOTA_ID"))),
                        std::move(boost)});
      }
    });
  }
  // The rows are sorted over the whole table, so appending them in turn leaves each key's list
  // newest first too.
  for (TRow& row : rows) {
    Common::TQuotaBoostList& list = GetBoostList(row.Key);
    list.Add(std::move(row.Boost));
  }
}

void TCoreQuotaBoostDict::Reload() {
  TLockGuard<TCoreQuotaBoostDict> guard(*this);
  Load();
}

void TCoreQuotaBoostDict::DeleteBoostsNoLock(TDeleteKind kind, uint32_t id) {
  {
    General::TSQLiteDBLock dbLock(FDB);
    FDB.ExecSQL(std::string("DELETE FROM QUOTA_BOOST WHERE ") + (kind == TDeleteKind::dkRule ? "RULE_ID" : "QUOTA_ID") +
                " = " + std::to_string(id));
  }
  // The deleted boosts share only half of their key, which cannot be looked up directly, so memory
  // is rebuilt from the remaining rows.
  Load();
}

void TCoreQuotaBoostDict::DeleteBoosts(TDeleteKind kind, uint32_t id) {
  TLockGuard<TCoreQuotaBoostDict> guard(*this);
  DeleteBoostsNoLock(kind, id);
}

Common::TQuotaBoostList& TCoreQuotaBoostDict::GetBoostList(TQuotaBoostKey key) {
  if (Common::TQuotaBoostList* list = GetItem(key)) return *list;
  auto created = std::make_unique<Common::TQuotaBoostList>();
  // The reference stays good after the move: only the pointer changes hands, the list itself stays
  // where it is.
  Common::TQuotaBoostList& result = *created;
  Add(key, std::move(created));
  return result;
}

}  // namespace Core
