#pragma once
// The object model shared by engine and console. Every record that is stored or crosses between
// the two programs derives from TRemotable and declares its published properties once, in wire
// order, in Describe(). Saving to XML, loading from XML, copying (AssignTo) and comparing are
// generic walkers over that one declaration, so no record carries serialization code of its own.

#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "general/AssocList.h"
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

// The text of a string list: every line followed by CR LF.
std::string JoinLines(const TStringList& lines);
// Lines end at CR LF, CR or LF; a final line break adds no empty line.
TStringList SplitLines(std::string_view text);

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

// An ordinal read from outside (a table column, a stored setting) as a member of E, whose last
// member LastMember(E{}) names. A value that is no member raises General::EConvertError naming
// `name`, so a damaged row never yields an out-of-range enum.
template <class E>
  requires std::is_enum_v<E>
E EnumFromOrdinal(const char* name, int64_t ordinal) {
  if (ordinal < INT32_MIN || ordinal > INT32_MAX)
    throw General::EConvertError(
        General::Format("%lld is not a valid value of %s", static_cast<long long>(ordinal), name));
  return TPropertyVisitor::CheckedEnum<E>(name, static_cast<int32_t>(ordinal), LastMember(E{}));
}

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


// ---- generic walkers ----

// The element name of a property: its name with ASCII letters in lower case (RateValue: ratevalue).
std::string ElementName(std::string_view propertyName);

enum class TPropertyKind : uint8_t {
  pkBoolean,
  pkCardinal,
  pkOrdinal,
  pkDateTime,
  pkDate,
  pkFloat,
  pkText,
  pkUInt64,
  pkInt64,
  pkBytes,
  pkStrings,
  pkList,
  pkRecord,
};

// One published property as a walk found it. Scalars and byte arrays carry their value (date-times,
// dates and floats as double); string lists, lists and nested records carry the object itself.
struct TPropertyValue {
  using TValue = std::variant<bool, uint32_t, int32_t, double, std::string, uint64_t, int64_t, TBytes, TStringList*,
                              IXMLSaveLoad*, TRemotable*>;
  const char* Name;
  TPropertyKind Kind;
  TValue Value;
};
using TPropertyValues = std::vector<TPropertyValue>;

// The published properties of a record with their current values, in wire order.
TPropertyValues CollectProperties(const TRemotable& record);

// Whether `prefix` names the first properties of `full` (same names and kinds, in order): the test
// that the second record is of the first one's class or derived from it.
bool IsPropertyPrefix(const TPropertyValues& prefix, const TPropertyValues& full);

// What the destination of ApplyProperties does with each collected property.
struct TApplyRules {
  // Whether the destination takes values[index] (a scalar or byte array); unset: it always does.
  std::function<bool(size_t index)> Take;
  // Called with the destination's own sub-object for a nested record; unset: nested records stay.
  std::function<void(size_t index, TRemotable& nested)> Nested;
};

// Walks dest's published properties alongside `values` (collected from a record of dest's class or
// of a base of it) and sets them through their setters by `rules`. String lists and lists are never
// touched. EConvertError "Invalid class typecast" before any change when `values` is not a prefix of
// dest's properties.
void ApplyProperties(TRemotable& dest, const TPropertyValues& values, const TApplyRules& rules = {});

// Deep copy of values and nested records (dest's sub-objects are filled in, never replaced); lists
// and string lists stay as they are. dest must be of source's class or derived from it, nested records
// included; otherwise EConvertError "Invalid class typecast" and nothing changes.
void CopyProperties(const TRemotable& source, TRemotable& dest);

// ---- lists ----

// What happened to an item of an owning list.
enum class TListNotification : uint8_t { lnAdded, lnRemoved, lnExtracted };

namespace Detail {
// The list form: element `name` holding one element per item, named `name` without its last
// character (items: item; filterlist: filterlis).
void SaveListXML(TXMLWriter& writer, const std::string& name, int32_t count,
                 const std::function<TRemotable&(int32_t)>& item);
// Enters the first child element `name` (EStreamError 'Node "%s" is not found' when missing) and
// calls loadItem once per child element, whatever its name, with that child current.
void LoadListXML(TXMLReader& reader, const std::string& name, const std::function<void()>& loadItem);
[[noreturn]] void RaiseObjectNotFound();
[[noreturn]] void RaiseOutOfRange();
}  // namespace Detail

// An owning list of records in insertion order with the list form in XML. An item handed to Add or
// Insert belongs to the list from then on, also when the call fails (it is freed then).
template <class T>
class TRemotableList : public IXMLSaveLoad {
  static_assert(std::is_base_of_v<TRemotable, T>, "items of a remotable list are records");

public:
  using TItems = std::vector<std::unique_ptr<T>>;

  TRemotableList() = default;
  TRemotableList(const TRemotableList&) = delete;
  TRemotableList& operator=(const TRemotableList&) = delete;
  virtual ~TRemotableList() = default;

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // Range-checked: EArgumentOutOfRange "Argument out of range".
  T* Items(int32_t index) const {
    CheckIndex(index);
    return FItems[static_cast<size_t>(index)].get();
  }
  T* operator[](int32_t index) const { return Items(index); }
  typename TItems::const_iterator begin() const { return FItems.begin(); }
  typename TItems::const_iterator end() const { return FItems.end(); }

  int32_t IndexOf(const T* item) const {
    for (size_t i = 0; i < FItems.size(); ++i)
      if (FItems[i].get() == item) return static_cast<int32_t>(i);
    return -1;
  }

  // Appends; returns the item's position.
  int32_t Add(std::unique_ptr<T> item) {
    const int32_t index = Count();
    Insert(index, std::move(item));
    return index;
  }

  // Places the item at index (0 to Count). When announcing it fails, the item leaves the list again
  // and is freed.
  void Insert(int32_t index, std::unique_ptr<T> item) {
    assert(item && "a list holds no empty items");
    if (index < 0 || index > Count()) Detail::RaiseOutOfRange();
    T* p = item.get();
    FItems.insert(FItems.begin() + index, std::move(item));
    try {
      Track(p, TListNotification::lnAdded);
    } catch (...) {
      Drop(p);
      throw;
    }
    try {
      Notify(p, TListNotification::lnAdded);
    } catch (...) {
      Track(p, TListNotification::lnRemoved);
      Drop(p);
      throw;
    }
  }

  // Removes and frees the item at index.
  void Delete(int32_t index) {
    CheckIndex(index);
    std::unique_ptr<T> item = Take(index);
    Track(item.get(), TListNotification::lnRemoved);
    Notify(item.get(), TListNotification::lnRemoved);
  }

  // Removes and frees the item; its former position, or -1 when it is not in the list.
  int32_t Remove(const T* item) {
    const int32_t index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
  }

  // Takes the item out of the list without freeing it; empty when it is not in the list.
  std::unique_ptr<T> Extract(const T* item) {
    const int32_t index = IndexOf(item);
    return index >= 0 ? ExtractAt(index) : nullptr;
  }
  std::unique_ptr<T> ExtractAt(int32_t index) {
    CheckIndex(index);
    std::unique_ptr<T> result = Take(index);
    Track(result.get(), TListNotification::lnExtracted);
    Notify(result.get(), TListNotification::lnExtracted);
    return result;
  }

  // Removes and frees every item.
  void Clear() {
    TItems items = std::move(FItems);
    FItems.clear();
    TrackClear();
    for (const auto& item : items) Notify(item.get(), TListNotification::lnRemoved);
  }

  // Moves an item to another position; nothing is announced.
  void Move(int32_t curIndex, int32_t newIndex) {
    CheckIndex(curIndex);
    CheckIndex(newIndex);
    if (curIndex == newIndex) return;
    std::unique_ptr<T> item = std::move(FItems[static_cast<size_t>(curIndex)]);
    FItems.erase(FItems.begin() + curIndex);
    FItems.insert(FItems.begin() + newIndex, std::move(item));
  }

  void SaveToXML(TXMLWriter& writer, const std::string& name) override {
    Detail::SaveListXML(writer, name, Count(), [this](int32_t i) -> TRemotable& { return *FItems[size_t(i)]; });
  }

  // Replaces the content with one new item per child element of `name`. An item that fails to load
  // is freed and the failure passes on; the items loaded before it stay.
  void LoadFromXML(TXMLReader& reader, const std::string& name) override {
    Clear();
    Detail::LoadListXML(reader, name, [this, &reader] {
      auto item = std::make_unique<T>();
      item->LoadFromXML(reader);
      Add(std::move(item));
    });
  }

protected:
  // Announces an item that was added, or removed (freed right after) or extracted.
  virtual void Notify(T* item, TListNotification action) {
    (void)item;
    (void)action;
  }
  // Bookkeeping of derived lists (the ID index), run before Notify and whatever Notify does. Only
  // lnAdded may fail, which refuses the item.
  virtual void Track(T* item, TListNotification action) {
    (void)item;
    (void)action;
  }
  // Every item has left the list at once.
  virtual void TrackClear() noexcept {}

  void CheckIndex(int32_t index) const {
    if (index < 0 || index >= Count()) Detail::RaiseOutOfRange();
  }

  TItems FItems;

private:
  std::unique_ptr<T> Take(int32_t index) {
    std::unique_ptr<T> item = std::move(FItems[static_cast<size_t>(index)]);
    FItems.erase(FItems.begin() + index);
    return item;
  }
  // Frees an item that is in the list without announcing it.
  void Drop(T* item) noexcept {
    for (auto it = FItems.begin(); it != FItems.end(); ++it)
      if (it->get() == item) {
        FItems.erase(it);
        return;
      }
  }
};

// A remotable list of identified records with an index from ID to item. Items are indexed by the ID
// they have when added (ID 0 is never indexed); an item that leaves the list leaves the index too,
// whatever its ID is by then. A second item with an indexed ID is refused with EListError
// "Duplicates not allowed".
template <class T>
class TIdentifiedList : public TRemotableList<T> {
  static_assert(std::is_base_of_v<TIdentifiedItem, T>, "items of an identified list carry an ID");

public:
  // Up to five items: the first item in list order with that ID; from six on, the indexed one.
  // ESoftException "Object for this action was not found" when there is none.
  T* GetByID(uint32_t id) const {
    if (this->Count() <= 5) {
      for (const auto& item : this->FItems)
        if (item->ID() == id) return item.get();
    } else if (T* item = FIndex.GetItem(id)) {
      return item;
    }
    Detail::RaiseObjectNotFound();
  }

  // Position of the first item with that ID; ESoftException "Object for this action was not found".
  int32_t IndexOfID(uint32_t id) const {
    for (size_t i = 0; i < this->FItems.size(); ++i)
      if (this->FItems[i]->ID() == id) return static_cast<int32_t>(i);
    Detail::RaiseObjectNotFound();
  }

  // Indexes every item by its current ID (used after IDs were assigned to items already in the list);
  // entries under IDs the items no longer have are dropped, and of two items with one ID the first wins.
  void RebuildIDIndex() {
    FIndex.Clear();
    for (const auto& item : this->FItems)
      if (item->ID() != 0 && FIndex.IndexOf(item->ID()) < 0) FIndex.Add(item->ID(), item.get());
  }

  // The index, for inspection.
  const General::TAssocList<uint32_t, T*>& IDIndex() const { return FIndex; }

protected:
  void Track(T* item, TListNotification action) override {
    if (action == TListNotification::lnAdded) {
      if (item->ID() != 0) FIndex.Add(item->ID(), item);
      return;
    }
    const uint32_t id = item->ID();
    const int32_t i = id != 0 ? FIndex.IndexOf(id) : -1;
    if (i >= 0 && FIndex.ValueAt(i) == item) {
      FIndex.RemoveAt(i);
      return;
    }
    // Its ID changed since it was indexed: find the entry by the item itself.
    for (int32_t j = 0; j < FIndex.Count(); ++j)
      if (FIndex.ValueAt(j) == item) {
        FIndex.RemoveAt(j);
        return;
      }
  }
  void TrackClear() noexcept override { FIndex.Clear(); }

private:
  General::TAssocList<uint32_t, T*> FIndex;
};

// An identified list of named records.
template <class T>
class TManagedList : public TIdentifiedList<T> {
  static_assert(std::is_base_of_v<TManagedItem, T>, "items of a managed list are named records");
};

// An owning map of records keyed by their hash (IHashable), written in key order in the list form.
template <class T>
class TRemotableAssocList : public General::TAssocObjectList<uint32_t, T>, public IXMLSaveLoad {
  static_assert(std::is_base_of_v<TRemotable, T> && std::is_base_of_v<IHashable, T>,
                "items of a remotable map are hashable records");
  using Base = General::TAssocObjectList<uint32_t, T>;

public:
  using Base::Base;

  // A new empty item for LoadFromXML.
  virtual std::unique_ptr<T> CreateItem() { return std::make_unique<T>(); }

  void SaveToXML(TXMLWriter& writer, const std::string& name) override {
    Detail::SaveListXML(writer, name, this->Count(), [this](int32_t i) -> TRemotable& { return *this->ValueAt(i); });
  }

  // Replaces the content with one new item per child element of `name`, each added under its hash.
  // An item that fails to load (or whose hash is taken) is freed and the failure passes on.
  void LoadFromXML(TXMLReader& reader, const std::string& name) override {
    this->Clear();
    Detail::LoadListXML(reader, name, [this, &reader] {
      std::unique_ptr<T> item = CreateItem();
      item->LoadFromXML(reader);
      const uint32_t key = item->GetHash();
      this->Add(key, std::move(item));
    });
  }
};

}  // namespace Common
