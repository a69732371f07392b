/*
 * Moves single column values between records and SQLite statements, and builds the SELECT, INSERT
 * and UPDATE texts those values go into. Reading goes through TColumnField, which asks the open
 * query by column name. Writing goes through BindColumn, which picks the setter from the type the
 * variant holds. Column names double as parameter names, so a statement's text and its binding
 * must come from the same columns.
 */
#include "core/Columns.h"

#include "general/SQLiteDB.h"

namespace Core {

bool TColumnField::IsNull() const { return FDB.FieldByNameIsNull(FName); }
int64_t TColumnField::AsInt64() const { return FDB.FieldByNameAsInt64(FName); }
bool TColumnField::AsBool() const { return FDB.FieldByNameAsBool(FName); }
std::string TColumnField::AsString() const { return FDB.FieldByNameAsString(FName); }
General::TDateTime TColumnField::AsDateTime() const { return FDB.FieldByNameAsDateTime(FName); }
General::TDateTime TColumnField::AsDate() const { return FDB.FieldByNameAsDate(FName); }
std::vector<uint8_t> TColumnField::AsBlob() const { return FDB.FieldByNameAsBlob(FName); }

void BindColumn(General::TSQLiteDB& db, const std::string& name, const TColumnValue& value) {
  struct TBinder {
    General::TSQLiteDB& DB;
    const std::string& Name;
    void operator()(std::monostate) const { DB.ParamByNameSetNull(Name); }
    void operator()(int64_t v) const { DB.SetParamByNameAsInt64(Name, v); }
    void operator()(const std::string& v) const { DB.SetParamByNameAsString(Name, v); }
    void operator()(TColumnDateTime v) const { DB.SetParamByNameAsDateTime(Name, v.Value); }
    void operator()(TColumnDate v) const { DB.SetParamByNameAsDate(Name, v.Value); }
    void operator()(const TColumnBlob& v) const {
      // No bytes are a value of their own (an empty file), not a missing one, also on a connection
      // that stores empty texts as NULL.
      const bool nullEmpty = DB.NullEmptyStrings();
      // The setting belongs to the whole connection, so it is put back on the normal and on the
      // throwing path. Left off, later empty texts would no longer be bound as NULL.
      DB.SetNullEmptyStrings(false);
      try {
        DB.SetParamByNameAsBlob(Name, v.Value);
      } catch (...) {
        DB.SetNullEmptyStrings(nullEmpty);
        throw;
      }
      DB.SetNullEmptyStrings(nullEmpty);
    }
  };
  std::visit(TBinder{db, name}, value);
}

std::string ColumnsSelectSQL(const std::string& table, const std::string& orderBy) {
  return "SELECT * FROM\n" + table + "\nORDER BY\n" + orderBy;
}

std::string ColumnsInsertSQL(const std::string& table, const std::vector<std::string>& columns) {
  std::string names;
  std::string params;
  for (size_t i = 0; i < columns.size(); ++i) {
    // The last column gets no comma: NAME and POS give "NAME,\nPOS\n" and ":NAME,\n:POS\n".
    const char* end = i + 1 < columns.size() ? ",\n" : "\n";
    names += columns[i] + end;
    params += ":" + columns[i] + end;
  }
  return "INSERT INTO\n" + table + "\n(\n" + names + ") VALUES (\n" + params + ")";
}

std::string ColumnsUpdateSQL(const std::string& table, const std::vector<std::string>& columns) {
  std::string sql = "UPDATE\n" + table + "\nSET\n";
  for (size_t i = 0; i < columns.size(); ++i)
    sql += columns[i] + " = :" + columns[i] + (i + 1 < columns.size() ? ",\n" : "\n");
  // The caller binds :ID besides the columns' own parameters.
  return sql + "WHERE ID = :ID";
}

}  // namespace Core
