#pragma once
// The columns of a table row, declared once per record: each column's name, how its value is taken
// from the record and given back to it (with whatever work that takes: an enumeration checked, flag
// bits packed into one column, a date as text), and when it is stored as NULL. One walker builds
// the SELECT, INSERT and UPDATE statements of the table from that declaration and binds or reads a
// row's values by it, as Describe does for a record's XML. A new table is one more declaration.
//
//   void TCoreGroupList::DescribeColumns(TColumns<TCoreGroupItem>& c) {
//     TCoreManagedObjectList::DescribeColumns(c);                         // NAME
//     c.Boolean("CLEANUP_ENABLED", &TCoreGroupItem::Cleanup, &TCoreGroupItem::SetCleanup);
//   }

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/Remoting.h"
#include "general/SysUtils.h"

namespace General {
class TSQLiteDB;
}

namespace Core {

// A date and time stored as its text "yyyy-mm-dd hh:nn:ss", and a day stored as "yyyy-mm-dd".
struct TColumnDateTime {
  General::TDateTime Value;
};
struct TColumnDate {
  General::TDateTime Value;
};
// Bytes stored as a BLOB; no bytes are a zero-length BLOB, never NULL.
struct TColumnBlob {
  std::vector<uint8_t> Value;
};

// A value as a statement binds it: NULL, an integer, a text (bound as the connection binds texts,
// which on the engine's connection makes an empty one NULL), a date and time, a day, or bytes.
using TColumnValue = std::variant<std::monostate, int64_t, std::string, TColumnDateTime, TColumnDate, TColumnBlob>;

// One column of the row the open query stands on, read in the form the column's setter asks for.
// A column the query does not have reads as NULL.
class TColumnField {
public:
  TColumnField(General::TSQLiteDB& db, const std::string& name) : FDB(db), FName(name) {}

  const std::string& Name() const { return FName; }
  bool IsNull() const;
  int64_t AsInt64() const;
  bool AsBool() const;
  std::string AsString() const;
  General::TDateTime AsDateTime() const;
  General::TDateTime AsDate() const;
  std::vector<uint8_t> AsBlob() const;

private:
  General::TSQLiteDB& FDB;
  const std::string& FName;
};

// Binds a value to the open statement's parameter named like the column.
void BindColumn(General::TSQLiteDB& db, const std::string& name, const TColumnValue& value);

// The statements, one clause or column per line; a parameter is named like its column.
std::string ColumnsSelectSQL(const std::string& table, const std::string& orderBy);
std::string ColumnsInsertSQL(const std::string& table, const std::vector<std::string>& columns);
// Updates the row whose ID is the parameter :ID.
std::string ColumnsUpdateSQL(const std::string& table, const std::vector<std::string>& columns);

// How a text column stores an empty text.
enum class TEmptyText : uint8_t {
  etAsConnection,  // as the connection binds texts
  etNull,          // always NULL, whatever the connection does: a table's CHECKs rely on it
};

namespace Detail {
// The value type a setter takes: the last parameter of a member function or of a lambda.
template <class F>
struct TSetterArg : TSetterArg<decltype(&F::operator())> {};
template <class C, class R, class A>
struct TSetterArg<R (C::*)(A)> {
  using Type = std::remove_cvref_t<A>;
};
template <class L, class R, class O, class A>
struct TSetterArg<R (L::*)(O, A) const> {
  using Type = std::remove_cvref_t<A>;
};
template <class F>
using TSetterArgOf = typename TSetterArg<std::remove_cvref_t<F>>::Type;
}  // namespace Detail

// The ordered column declaration of records of type T, and the walker over it. Getters take the
// record (const T&) and setters the record and the value (T&, V); either may be a member function
// pointer or a lambda. Columns are read back in declaration order, so a column whose reading
// depends on another (an address text on its kind) comes after it.
template <class T>
class TColumns {
public:
  using TGet = std::function<TColumnValue(const T&)>;
  using TSet = std::function<void(T&, const TColumnField&)>;
  using TWhen = std::function<bool(const T&)>;

  struct TColumn {
    std::string Name;
    TGet Get;
    // Empty: the column is written, never read back (the list's order, which the rows are read in).
    TSet Set;
    // Empty: always stored. Otherwise the column is NULL while it says no, and not read back then.
    TWhen Stored;
  };

  // A flag of a column that packs several into the bits of one integer.
  struct TFlag {
    int64_t Bit;
    std::function<bool(const T&)> Get;
    std::function<void(T&, bool)> Set;
  };

  // A column with conversions of its own.
  TColumns& Column(std::string name, TGet get, TSet set = nullptr) {
    FColumns.push_back({std::move(name), std::move(get), std::move(set), nullptr});
    return *this;
  }

  // An integer; read back as the setter's integer type takes it (the low bits of a wider value).
  template <class G, class S>
  TColumns& Integer(std::string name, G get, S set) {
    using V = Detail::TSetterArgOf<S>;
    static_assert(std::is_integral_v<V>, "an integer column sets an integer");
    return Column(std::move(name), IntegerOf(get),
                  [set](T& item, const TColumnField& f) { std::invoke(set, item, static_cast<V>(f.AsInt64())); });
  }
  // An integer written from the record and never read back.
  template <class G>
  TColumns& WrittenInteger(std::string name, G get) {
    return Column(std::move(name), IntegerOf(get));
  }

  // 1 or 0; any other integer reads as true.
  template <class G, class S>
  TColumns& Boolean(std::string name, G get, S set) {
    return Column(
        std::move(name), [get](const T& item) -> TColumnValue { return int64_t{std::invoke(get, item) ? 1 : 0}; },
        [set](T& item, const TColumnField& f) { std::invoke(set, item, f.AsBool()); });
  }

  // An enumeration stored as its member's position; a stored value that is no member raises
  // General::EConvertError "N is not a valid value of COLUMN".
  template <class G, class S>
  TColumns& Enum(std::string name, G get, S set) {
    using E = Detail::TSetterArgOf<S>;
    static_assert(std::is_enum_v<E>, "an enumeration column sets an enumeration");
    return Column(std::move(name), IntegerOf(get), [set](T& item, const TColumnField& f) {
      std::invoke(set, item, Common::EnumFromOrdinal<E>(f.Name().c_str(), f.AsInt64()));
    });
  }

  // A text; NULL reads as the empty text.
  template <class G, class S>
  TColumns& Text(std::string name, G get, S set, TEmptyText empty = TEmptyText::etAsConnection) {
    return Column(
        std::move(name),
        [get, empty](const T& item) -> TColumnValue {
          std::string text = std::invoke(get, item);
          if (text.empty() && empty == TEmptyText::etNull) return std::monostate{};
          return text;
        },
        [set](T& item, const TColumnField& f) { std::invoke(set, item, f.AsString()); });
  }

  // A date and time as "yyyy-mm-dd hh:nn:ss".
  template <class G, class S>
  TColumns& DateTime(std::string name, G get, S set) {
    return Column(
        std::move(name), [get](const T& item) -> TColumnValue { return TColumnDateTime{std::invoke(get, item)}; },
        [set](T& item, const TColumnField& f) { std::invoke(set, item, f.AsDateTime()); });
  }

  // Bytes as a BLOB.
  template <class G, class S>
  TColumns& Blob(std::string name, G get, S set) {
    return Column(
        std::move(name), [get](const T& item) -> TColumnValue { return TColumnBlob{std::invoke(get, item)}; },
        [set](T& item, const TColumnField& f) { std::invoke(set, item, f.AsBlob()); });
  }

  // Flags packed into the bits of one integer column.
  TColumns& Flags(std::string name, std::vector<TFlag> flags) {
    return Column(
        std::move(name),
        [flags](const T& item) -> TColumnValue {
          int64_t bits = 0;
          for (const TFlag& flag : flags)
            if (flag.Get(item)) bits |= flag.Bit;
          return bits;
        },
        [flags](T& item, const TColumnField& f) {
          const int64_t bits = f.AsInt64();
          for (const TFlag& flag : flags) flag.Set(item, (bits & flag.Bit) != 0);
        });
  }

  // The column declared last is NULL, and left unread, while `when` says the record has no value
  // for it (a quota ID of a rule without quota). Columns read before it have been read already.
  TColumns& StoredWhen(TWhen when) {
    FColumns.back().Stored = std::move(when);
    return *this;
  }

  // ---- the walker ----

  const std::vector<TColumn>& Items() const { return FColumns; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    names.reserve(FColumns.size());
    for (const TColumn& column : FColumns) names.push_back(column.Name);
    return names;
  }

  // Binds every column's value to the open statement's parameter of the same name.
  void Bind(General::TSQLiteDB& db, const T& item) const {
    for (const TColumn& column : FColumns)
      BindColumn(db, column.Name, column.Stored && !column.Stored(item) ? TColumnValue{} : column.Get(item));
  }

  // Sets the record from the open query's current row, column by column in declaration order.
  void Read(General::TSQLiteDB& db, T& item) const {
    for (const TColumn& column : FColumns)
      if (column.Set && (!column.Stored || column.Stored(item))) column.Set(item, TColumnField(db, column.Name));
  }

private:
  // A getter of an integer or an enumeration as the column's integer value.
  template <class G>
  static TGet IntegerOf(G get) {
    return [get](const T& item) -> TColumnValue { return static_cast<int64_t>(std::invoke(get, item)); };
  }

  std::vector<TColumn> FColumns;
};

}  // namespace Core
