/*
 * Builds the SQL text of a usage report and runs it for both report kinds. Each Query passes
 * RunReport its item type and a lambda that copies the current row into an item, while RunReport
 * flushes, locks the database, binds the values and steps through the rows. The text and the
 * binding test the same fields of the selection, so a condition added to one needs its counterpart
 * in the other.
 */
#include "service/UsageReports.h"

#include <memory>

#include "engine/Context.h"
#include "core/Types.h"
#include "general/SQLiteDB.h"

namespace Core {

std::string UsageReportSQL(bool Grouped, const TCoreUsageSelection& Selection) {
  std::string sql = Grouped ? "SELECT DAY_USAGE.DAY,\r\n"
                              "SUM(DAY_USAGE.RECV_BYTES) AS RECV_BYTES,\r\n"
                              "SUM(DAY_USAGE.SEND_BYTES) AS SEND_BYTES\r\n"
                            : "SELECT DAY_USAGE.STREAM_ID, DAY_USAGE.DAY,\r\n"
                              "DAY_USAGE.RECV_BYTES, DAY_USAGE.SEND_BYTES\r\n";
  sql += "FROM DAY_USAGE INNER JOIN STREAM\r\nON DAY_USAGE.STREAM_ID = STREAM.ID\r\n";
  // The first wanted condition takes WHERE and switches the joint to AND for those after it. With
  // only StreamID and UseDay set, the stream condition follows WHERE and the day condition follows
  // AND; with nothing wanted, no WHERE is written.
  const char* joint = "WHERE ";
  const auto condition = [&](bool wanted, const char* text) {
    if (!wanted) return;
    sql += joint;
    sql += text;
    sql += "\r\n";
    joint = "AND ";
  };
  condition(Selection.RuleID != 0, "STREAM.RULE_ID = :RULE_ID");
  condition(Selection.StreamID != 0, "DAY_USAGE.STREAM_ID = :STREAM_ID");
  condition(Selection.UseDay, "DAY_USAGE.DAY = :DAY");
  // The table's own order is whatever its index gives; a report reads from the first day on.
  sql += Grouped ? "GROUP BY DAY_USAGE.DAY\r\nORDER BY DAY_USAGE.DAY\r\n"
                 : "ORDER BY DAY_USAGE.DAY, DAY_USAGE.STREAM_ID\r\n";
  return sql;
}

namespace {

template <class TItem, class TList, class TReadRow>
void RunReport(TList& List, TEngineContext& Engine, const TCoreUsageSelection& Selection, bool Grouped,
               TReadRow ReadRow) {
  // Done before the database lock is taken, because the engine's lock order puts the rule list
  // ahead of the database.
  Engine.Rules().FlushUsage();
  TCoreDB& db = Engine.DB();
  General::TSQLiteDBLock guard(db);
  Detail::RunStatement(db, UsageReportSQL(Grouped, Selection), [&] {
    // Each value is bound under the same test that put its parameter into the text, so no name is
    // bound that the statement lacks.
    if (Selection.RuleID != 0) db.SetParamByNameAsInt64("RULE_ID", Selection.RuleID);
    if (Selection.StreamID != 0) db.SetParamByNameAsInt64("STREAM_ID", Selection.StreamID);
    if (Selection.UseDay) db.SetParamByNameAsDate("DAY", Selection.Day);
    while (db.Next()) {
      auto item = std::make_unique<TItem>();
      ReadRow(db, *item);
      List.Add(std::move(item));
    }
  });
}

}  // namespace

void TCoreUsageGroupedList::Query(TEngineContext& Engine, const TCoreUsageSelection& Selection) {
  // The sums can be read under the plain column names because the grouped SELECT gives them those
  // names as aliases.
  RunReport<TCoreUsageGroupedItem>(*this, Engine, Selection, true, [](TCoreDB& db, TCoreUsageGroupedItem& item) {
    item.SetDay(db.FieldByNameAsDate("DAY"));
    item.SetRecvBytes(static_cast<uint64_t>(db.FieldByNameAsInt64("RECV_BYTES")));
    item.SetSendBytes(static_cast<uint64_t>(db.FieldByNameAsInt64("SEND_BYTES")));
  });
}

void TCoreUsageUngroupedList::Query(TEngineContext& Engine, const TCoreUsageSelection& Selection) {
  RunReport<TCoreUsageUngroupedItem>(*this, Engine, Selection, false, [](TCoreDB& db, TCoreUsageUngroupedItem& item) {
    item.SetStreamID(static_cast<uint32_t>(db.FieldByNameAsInt64("STREAM_ID")));
    item.SetDay(db.FieldByNameAsDate("DAY"));
    item.SetRecvBytes(static_cast<uint64_t>(db.FieldByNameAsInt64("RECV_BYTES")));
    item.SetSendBytes(static_cast<uint64_t>(db.FieldByNameAsInt64("SEND_BYTES")));
  });
}

}  // namespace Core
