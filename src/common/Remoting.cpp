/*
 * Turns the property list that a record declares in Describe into XML saving, XML loading,
 * collecting and copying. Each operation is a visitor passed to Describe, which calls back one
 * typed method per property, so declaration order fixes both the order of the elements and the
 * positions used when copying. Copying collects the source into a vector, then walks the
 * destination and pairs the two by index. The prefix check has to come before that second walk,
 * because it makes index, kind and variant type agree. The string list and list helpers supply the
 * text and element forms that saving and loading share.
 */
#include "common/Remoting.h"

#include <cstring>

#include "common/Streaming.h"
#include "common/Types.h"

namespace Common {

// The break after the last line keeps an empty list apart from a list of one empty line: the first
// gives no text, the second one CR LF, which SplitLines turns back into one empty line. A line
// that itself contains a break comes back as two.
std::string JoinLines(const TStringList& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

TStringList SplitLines(std::string_view text) {
  TStringList lines;
  // Index of the first character of the line being scanned; two breaks in a row leave it equal to
  // i, which yields an empty line.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    // Copies the characters, so the result does not depend on the buffer behind text;
    // TLoadVisitor::Strings passes a view of a local buffer.
    lines.emplace_back(text.substr(start, i - start));
    // Consumes the LF of a CR LF pair, so "a\r\nb" gives a and b with no empty line between them.
    // The bound is tested first because a CR may be the last character.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

namespace {

// Writes each property as a child element of the writer's current element.
class TSaveVisitor final : public TPropertyVisitor {
public:
  explicit TSaveVisitor(TXMLWriter& writer) : W(writer) {}

  void Boolean(const char* name, const TAccessor<bool>& a) override { W.WriteBoolean(ElementName(name), a.Get()); }
  void Cardinal(const char* name, const TAccessor<uint32_t>& a) override {
    W.WriteCardinal(ElementName(name), a.Get());
  }
  void Ordinal(const char* name, const TAccessor<int32_t>& a) override { W.WriteInteger(ElementName(name), a.Get()); }
  void DateTime(const char* name, const TAccessor<TDateTime>& a) override {
    W.WriteDateTime(ElementName(name), a.Get());
  }
  void Date(const char* name, const TAccessor<TDate>& a) override { W.WriteDate(ElementName(name), a.Get()); }
  void Float(const char* name, const TAccessor<double>& a) override { W.WriteFloat(ElementName(name), a.Get()); }
  void Text(const char* name, const TAccessor<std::string>& a) override { W.WriteString(ElementName(name), a.Get()); }
  void UInt64(const char* name, const TAccessor<uint64_t>& a) override { W.WriteUInt64(ElementName(name), a.Get()); }
  void Int64(const char* name, const TAccessor<int64_t>& a) override { W.WriteInt64(ElementName(name), a.Get()); }
  void Bytes(const char* name, const TAccessor<TBytes>& a) override {
    // Get returns by value, so the result is held in a local: data() and size() must refer to the
    // same vector.
    const TBytes bytes = a.Get();
    W.WriteString(ElementName(name), EncodeBase64(bytes.data(), bytes.size()));
  }
  void Strings(const char* name, TStringList& list) override {
    W.WriteString(ElementName(name), EncodeBase64(JoinLines(list)));
  }
  void List(const char* name, IXMLSaveLoad& list) override { list.SaveToXML(W, ElementName(name)); }
  void Record(const char* name, TRemotable& record) override {
    // The writer's current element is state shared with the properties that follow, so the step
    // into the child is scoped to this method.
    TNodeGuard guard(W);
    W.EnterElement(ElementName(name));
    record.SaveToXML(W);
  }

private:
  TXMLWriter& W;
};

// Reads each property from the child elements of the reader's current element. A value reaches
// its setter only once it has been read and converted, so a failure leaves the property as it was.
class TLoadVisitor final : public TPropertyVisitor {
public:
  explicit TLoadVisitor(TXMLReader& reader) : R(reader) {}

  void Boolean(const char* name, const TAccessor<bool>& a) override { a.Set(R.ReadBoolean(ElementName(name))); }
  void Cardinal(const char* name, const TAccessor<uint32_t>& a) override { a.Set(R.ReadCardinal(ElementName(name))); }
  void Ordinal(const char* name, const TAccessor<int32_t>& a) override { a.Set(R.ReadInteger(ElementName(name))); }
  void DateTime(const char* name, const TAccessor<TDateTime>& a) override {
    a.Set(R.ReadDateTime(ElementName(name)));
  }
  void Date(const char* name, const TAccessor<TDate>& a) override { a.Set(R.ReadDate(ElementName(name))); }
  void Float(const char* name, const TAccessor<double>& a) override { a.Set(R.ReadFloat(ElementName(name))); }
  void Text(const char* name, const TAccessor<std::string>& a) override { a.Set(R.ReadString(ElementName(name))); }
  void UInt64(const char* name, const TAccessor<uint64_t>& a) override { a.Set(R.ReadUInt64(ElementName(name))); }
  void Int64(const char* name, const TAccessor<int64_t>& a) override { a.Set(R.ReadInt64(ElementName(name))); }
  void Bytes(const char* name, const TAccessor<TBytes>& a) override {
    a.Set(DecodeBase64(R.ReadString(ElementName(name))));
  }
  void Strings(const char* name, TStringList& list) override {
    // Must stay alive until SplitLines returns, since the view below points into it.
    const TBytes bytes = DecodeBase64(R.ReadString(ElementName(name)));
    list = SplitLines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void List(const char* name, IXMLSaveLoad& list) override { list.LoadFromXML(R, ElementName(name)); }
  void Record(const char* name, TRemotable& record) override {
    TNodeGuard guard(R);
    R.EnterElement(ElementName(name));
    record.LoadFromXML(R);
  }

private:
  TXMLReader& R;
};

// Records each property; with values false only names, kinds and sub-objects (cheap: no getter runs).
class TCollectVisitor final : public TPropertyVisitor {
public:
  // Keeps a reference to out and appends to it, so the entries appear in the order Describe
  // declares them.
  TCollectVisitor(TPropertyValues& out, bool values) : Out(out), Values(values) {}

  void Boolean(const char* name, const TAccessor<bool>& a) override { Put(name, TPropertyKind::pkBoolean, a); }
  void Cardinal(const char* name, const TAccessor<uint32_t>& a) override { Put(name, TPropertyKind::pkCardinal, a); }
  void Ordinal(const char* name, const TAccessor<int32_t>& a) override { Put(name, TPropertyKind::pkOrdinal, a); }
  void DateTime(const char* name, const TAccessor<TDateTime>& a) override { Put(name, TPropertyKind::pkDateTime, a); }
  void Date(const char* name, const TAccessor<TDate>& a) override { Put(name, TPropertyKind::pkDate, a); }
  void Float(const char* name, const TAccessor<double>& a) override { Put(name, TPropertyKind::pkFloat, a); }
  void Text(const char* name, const TAccessor<std::string>& a) override { Put(name, TPropertyKind::pkText, a); }
  void UInt64(const char* name, const TAccessor<uint64_t>& a) override { Put(name, TPropertyKind::pkUInt64, a); }
  void Int64(const char* name, const TAccessor<int64_t>& a) override { Put(name, TPropertyKind::pkInt64, a); }
  void Bytes(const char* name, const TAccessor<TBytes>& a) override { Put(name, TPropertyKind::pkBytes, a); }
  void Strings(const char* name, TStringList& list) override {
    Out.push_back({name, TPropertyKind::pkStrings, TPropertyValue::TValue(&list)});
  }
  void List(const char* name, IXMLSaveLoad& list) override {
    Out.push_back({name, TPropertyKind::pkList, TPropertyValue::TValue(&list)});
  }
  void Record(const char* name, TRemotable& record) override {
    Out.push_back({name, TPropertyKind::pkRecord, TPropertyValue::TValue(&record)});
  }

private:
  // X names the variant alternative explicitly, so an entry without a value still holds a default
  // of the right type. Date-times, dates and floats share the double alternative, and Kind tells
  // them apart. The name pointer is stored without copying the text, so it must outlive the entry,
  // as the string literals in Describe do.
  template <class X>
  void Put(const char* name, TPropertyKind kind, const TAccessor<X>& a) {
    Out.push_back({name, kind, Values ? TPropertyValue::TValue(std::in_place_type<X>, a.Get())
                                      : TPropertyValue::TValue(std::in_place_type<X>)});
  }

  TPropertyValues& Out;
  bool Values;
};

// Sets dest's properties from collected values, by position.
class TApplyVisitor final : public TPropertyVisitor {
public:
  TApplyVisitor(const TPropertyValues& values, const TApplyRules& rules) : Values(values), Rules(rules) {}

  void Boolean(const char*, const TAccessor<bool>& a) override { Set(a); }
  void Cardinal(const char*, const TAccessor<uint32_t>& a) override { Set(a); }
  void Ordinal(const char*, const TAccessor<int32_t>& a) override { Set(a); }
  void DateTime(const char*, const TAccessor<TDateTime>& a) override { Set(a); }
  void Date(const char*, const TAccessor<TDate>& a) override { Set(a); }
  void Float(const char*, const TAccessor<double>& a) override { Set(a); }
  void Text(const char*, const TAccessor<std::string>& a) override { Set(a); }
  void UInt64(const char*, const TAccessor<uint64_t>& a) override { Set(a); }
  void Int64(const char*, const TAccessor<int64_t>& a) override { Set(a); }
  void Bytes(const char*, const TAccessor<TBytes>& a) override { Set(a); }
  // Nothing is copied, but the position must still advance. With kinds Cardinal, Strings, Text at
  // 0, 1, 2, skipping the step would make Text look at entry 1, and std::get would throw.
  void Strings(const char*, TStringList&) override { ++Index; }
  void List(const char*, IXMLSaveLoad&) override { ++Index; }
  void Record(const char*, TRemotable& record) override {
    // Advances before any test, so a nested record that is left alone still uses up its position.
    const size_t i = Index++;
    if (i < Values.size() && Rules.Nested) Rules.Nested(i, record);
  }

private:
  template <class X>
  void Set(const TAccessor<X>& a) {
    const size_t i = Index++;
    // Properties past the collected ones belong to a derived class and stay.
    if (i >= Values.size()) return;
    // std::get throws when the stored type is not X; the prefix check made beforehand guarantees
    // the match.
    if (!Rules.Take || Rules.Take(i)) a.Set(std::get<X>(Values[i].Value));
  }

  // Values and rules are held by reference and must outlive the walk; the temporary rules built in
  // CopyChecked last until its ApplyChecked call ends.
  const TPropertyValues& Values;
  const TApplyRules& Rules;
  size_t Index = 0;
};

// ApplyProperties without its class check, for callers that have made it already.
void ApplyChecked(TRemotable& dest, const TPropertyValues& values, const TApplyRules& rules) {
  TApplyVisitor v(values, rules);
  dest.Describe(v);
}

// Entries for lists, string lists and nested records point into the record itself, so the result
// must not be used after the record is gone.
TPropertyValues Walk(const TRemotable& record, bool values) {
  TPropertyValues out;
  TCollectVisitor v(out, values);
  // Describe is the one declaration of the properties; collecting only reads through the getters.
  const_cast<TRemotable&>(record).Describe(v);
  return out;
}

[[noreturn]] void RaiseInvalidTypecast() { throw General::EConvertError("Invalid class typecast"); }

// dest's property list, and that of every nested record, begins with source's.
void CheckAssignable(const TRemotable& source, const TRemotable& dest) {
  // Names and kinds are enough for the comparison, so neither walk asks for values.
  const TPropertyValues s = Walk(source, false);
  const TPropertyValues d = Walk(dest, false);
  if (!IsPropertyPrefix(s, d)) RaiseInvalidTypecast();
  // After the prefix test d has at least as many entries as s, with equal kinds, so d[i] also
  // holds a record pointer wherever s[i] does.
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i].Kind == TPropertyKind::pkRecord)
      CheckAssignable(*std::get<TRemotable*>(s[i].Value), *std::get<TRemotable*>(d[i].Value));
}

void CopyChecked(const TRemotable& source, TRemotable& dest) {
  // Every getter of source runs here, before the first setter of dest.
  const TPropertyValues values = Walk(source, true);
  // A nested record copies itself, so a record class with its own AssignTo is honoured there too.
  ApplyChecked(dest, values, {nullptr, [&values](size_t i, TRemotable& nested) {
                                std::get<TRemotable*>(values[i].Value)->AssignTo(nested);
                              }});
}

}  // namespace

// ---- TPropertyVisitor ----

void TPropertyVisitor::RaiseBadEnum(const char* name, int32_t value) {
  throw General::EConvertError(General::Format("%d is not a valid value of %s", value, name));
}

// ---- walkers ----

std::string ElementName(std::string_view propertyName) { return General::LowerCase(propertyName); }

// Scalars and byte arrays are a snapshot, while sub-objects are pointers that show later changes.
TPropertyValues CollectProperties(const TRemotable& record) { return Walk(record, true); }

bool IsPropertyPrefix(const TPropertyValues& prefix, const TPropertyValues& full) {
  // Also keeps full[i] in range below. An empty prefix passes against anything, so a record that
  // declares no properties can be assigned to any record.
  if (prefix.size() > full.size()) return false;
  // Names are compared by content, since equal literals in different Describe methods need not
  // share an address.
  for (size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i].Kind != full[i].Kind || std::strcmp(prefix[i].Name, full[i].Name) != 0) return false;
  return true;
}

void ApplyProperties(TRemotable& dest, const TPropertyValues& values, const TApplyRules& rules) {
  // Compares the top level only; what happens inside nested records is up to rules.Nested.
  if (!IsPropertyPrefix(values, Walk(dest, false))) RaiseInvalidTypecast();
  ApplyChecked(dest, values, rules);
}

void CopyProperties(const TRemotable& source, TRemotable& dest) {
  if (&source == &dest) return;
  // Checks the whole tree first, because CopyChecked sets properties one by one and would meet a
  // mismatched nested record only after earlier ones had changed.
  CheckAssignable(source, dest);
  CopyChecked(source, dest);
}

// ---- records ----

void TRemotable::Describe(TPropertyVisitor&) {}

// Enters no element for the record itself: the caller does that first, as TSaveVisitor::Record and
// SaveListXML do.
void TRemotable::SaveToXML(TXMLWriter& writer) {
  TNodeGuard guard(writer);
  TSaveVisitor v(writer);
  Describe(v);
}

// Properties are set as they are read, so a failure part way leaves the earlier ones with their
// new values.
void TRemotable::LoadFromXML(TXMLReader& reader) {
  TNodeGuard guard(reader);
  TLoadVisitor v(reader);
  Describe(v);
}

// The default for records without special needs. CopyChecked calls this virtual method for each
// nested record, so an override takes effect at any depth.
void TRemotable::AssignTo(TRemotable& dest) const { CopyProperties(*this, dest); }

void TIdentifiedItem::Describe(TPropertyVisitor& v) {
  TRemotable::Describe(v);
  v.Value("ID", FID);
}

void TManagedItem::Describe(TPropertyVisitor& v) {
  // The inherited part must come first: it gives ID, Name, which begins with the ID of
  // TIdentifiedItem, so a copy from the base class passes the prefix check.
  TIdentifiedItem::Describe(v);
  v.Value("Name", FName);
}

// ---- lists ----

namespace Detail {

void SaveListXML(TXMLWriter& writer, const std::string& name, int32_t count,
                 const std::function<TRemotable&(int32_t)>& item) {
  TNodeGuard guard(writer);
  writer.EnterElement(name);
  // For "items" this keeps 4 of 5 characters, "item". The empty case is tested because size() - 1
  // would wrap round to a huge value.
  const std::string itemName = name.substr(0, name.empty() ? 0 : name.size() - 1);
  for (int32_t i = 0; i < count; ++i) {
    // Scoped to one pass of the loop, so that each item becomes a sibling of the one before
    // instead of its child.
    TNodeGuard itemGuard(writer);
    writer.EnterElement(itemName);
    item(i).SaveToXML(writer);
  }
}

// loadItem gets no argument: the child is handed over as the reader's current element, so the
// callback must read from this same reader.
void LoadListXML(TXMLReader& reader, const std::string& name, const std::function<void()>& loadItem) {
  TNodeGuard guard(reader);
  reader.EnterElement(name);
  reader.ForEachChild(loadItem);
}

// GetByID and IndexOfID end in this call without a return statement, so it must not return.
void RaiseObjectNotFound() { throw ESoftException("Object for this action was not found"); }

void RaiseOutOfRange() { throw General::EArgumentOutOfRange("Argument out of range"); }

}  // namespace Detail

}  // namespace Common
