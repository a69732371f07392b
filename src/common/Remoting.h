#pragma once
// The object model shared by engine and console. Every record that is stored or crosses between
// the two programs derives from TRemotable and declares its published properties once, in wire
// order, in Describe(). Saving to XML, loading from XML, copying (AssignTo) and comparing are
// generic walkers over that one declaration, so no record carries serialization code of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "general/SysUtils.h"

namespace Common {

class TXMLWriter;
class TXMLReader;
class TRemotable;

using General::TDate;
using General::TDateTime;
using TBytes = std::vector<uint8_t>;
// A list of text lines; travels as Base64 of its UTF-8 text with a CR LF after every line.
using TStringList = std::vector<std::string>;

// An object that writes and reads its own element (the list classes).
class IXMLSaveLoad {
public:
  virtual void SaveToXML(TXMLWriter& writer, const std::string& name) = 0;
  virtual void LoadFromXML(TXMLReader& reader, const std::string& name) = 0;

protected:
  ~IXMLSaveLoad() = default;
};

// An item with a 32-bit key (the key of TRemotableAssocList).
class IHashable {
public:
  virtual uint32_t GetHash() const = 0;

protected:
  ~IHashable() = default;
};

// Getter and setter of a property whose value is computed or whose setter does work.
template <class T>
struct TAccessor {
  std::function<T()> Get;
  std::function<void(const T&)> Set;
};

// Visits the published properties of a record. The virtual operations carry one property kind
// each; the inline helpers bind a plain field to its kind.
class TPropertyVisitor {
public:
  virtual ~TPropertyVisitor() = default;

  virtual void Boolean(const char* name, const TAccessor<bool>& a) = 0;
  // Unsigned 32-bit: written unsigned, read as 64-bit and kept as its low 32 bits.
  virtual void Cardinal(const char* name, const TAccessor<uint32_t>& a) = 0;
  // Every other ordinal (signed integers, Byte, Word, enumerations, sets): signed 32-bit decimal.
  // Narrower fields keep the low bits of what is read; enumerations reject values outside the type.
  virtual void Ordinal(const char* name, const TAccessor<int32_t>& a) = 0;
  virtual void DateTime(const char* name, const TAccessor<TDateTime>& a) = 0;
  virtual void Date(const char* name, const TAccessor<TDate>& a) = 0;
  virtual void Float(const char* name, const TAccessor<double>& a) = 0;
  virtual void Text(const char* name, const TAccessor<std::string>& a) = 0;
  virtual void UInt64(const char* name, const TAccessor<uint64_t>& a) = 0;
  virtual void Int64(const char* name, const TAccessor<int64_t>& a) = 0;
  virtual void Bytes(const char* name, const TAccessor<TBytes>& a) = 0;
  // Object-valued properties: never copied by AssignTo except nested records.
  virtual void Strings(const char* name, TStringList& list) = 0;
  virtual void List(const char* name, IXMLSaveLoad& list) = 0;
  virtual void Record(const char* name, TRemotable& record) = 0;

  // ---- plain fields ----
  void Value(const char* name, bool& f) { Boolean(name, Bind(f)); }
  void Value(const char* name, uint32_t& f) { Cardinal(name, Bind(f)); }
  void Value(const char* name, int32_t& f) { Ordinal(name, Bind(f)); }
  void Value(const char* name, uint64_t& f) { UInt64(name, Bind(f)); }
  void Value(const char* name, int64_t& f) { Int64(name, Bind(f)); }
  void Value(const char* name, std::string& f) { Text(name, Bind(f)); }
  void Value(const char* name, TBytes& f) { Bytes(name, Bind(f)); }
  void Value(const char* name, TStringList& f) { Strings(name, f); }
  void Value(const char* name, TRemotable& f) { Record(name, f); }
  void Value(const char* name, IXMLSaveLoad& f) { List(name, f); }
  // Byte, Word, ShortInt, SmallInt: travel as signed 32-bit, stored into the field's width.
  template <class T>
    requires(std::is_integral_v<T> && sizeof(T) < 4 && !std::is_same_v<T, bool>)
  void Value(const char* name, T& f) {
    Ordinal(name, {[&f] { return static_cast<int32_t>(f); }, [&f](const int32_t& v) { f = static_cast<T>(v); }});
  }
  void FloatValue(const char* name, double& f) { Float(name, Bind(f)); }
  void DateTimeValue(const char* name, TDateTime& f) { DateTime(name, Bind(f)); }
  void DateValue(const char* name, TDate& f) { Date(name, Bind(f)); }

  // An enumeration travels as its member's position; `last` is the type's last member.
  template <class E>
    requires std::is_enum_v<E>
  void Enum(const char* name, E& f, E last) {
    Ordinal(name, {[&f] { return static_cast<int32_t>(f); },
                   [&f, last, name](const int32_t& v) { f = CheckedEnum<E>(name, v, last); }});
  }
  // A set travels as the bit mask of its members (bit n = the member at position n).
  template <class S>
    requires std::is_integral_v<S>
  void SetValue(const char* name, S& mask) {
    Ordinal(name, {[&mask] { return static_cast<int32_t>(mask); },
                   [&mask](const int32_t& v) { mask = static_cast<S>(static_cast<uint32_t>(v)); }});
  }

  // Raises General::EConvertError when v is not the position of a member of E.
  template <class E>
  static E CheckedEnum(const char* name, int32_t v, E last) {
    if (v < 0 || v > static_cast<int32_t>(last)) RaiseBadEnum(name, v);
    return static_cast<E>(v);
  }

private:
  template <class T>
  static TAccessor<T> Bind(T& f) {
    return {[&f] { return f; }, [&f](const T& v) { f = v; }};
  }
  [[noreturn]] static void RaiseBadEnum(const char* name, int32_t value);
};

// Base of every record. Not copyable: copies go through Assign, which keeps sub-objects.
class TRemotable {
public:
  TRemotable() = default;
  TRemotable(const TRemotable&) = delete;
  TRemotable& operator=(const TRemotable&) = delete;
  virtual ~TRemotable() = default;

  // Declares the published properties, ancestors first, then the class's own in order.
  virtual void Describe(TPropertyVisitor& v);

  // Writes the published properties as child elements of the writer's current element.
  void SaveToXML(TXMLWriter& writer);
  // Reads them from the children of the reader's current element.
  void LoadFromXML(TXMLReader& reader);
  // Deep copy of values and nested records from source; lists and string lists stay.
  void Assign(const TRemotable& source) { source.AssignTo(*this); }
  // Copies this object's published properties into dest, which must be of this class or derived
  // from it (its property list must begin with this one's); otherwise EConvertError.
  virtual void AssignTo(TRemotable& dest) const;
};

// A record with an ID; 0 means not yet stored.
class TIdentifiedItem : public TRemotable {
public:
  void Describe(TPropertyVisitor& v) override;
  uint32_t ID() const { return FID; }
  void SetID(uint32_t value) { FID = value; }

protected:
  uint32_t FID = 0;
};

// An identified record with a name: base of every object the engine keeps in a table.
class TManagedItem : public TIdentifiedItem {
public:
  void Describe(TPropertyVisitor& v) override;
  const std::string& Name() const { return FName; }
  void SetName(const std::string& value) { FName = value; }

protected:
  std::string FName;
};

}  // namespace Common
