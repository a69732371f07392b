#pragma once
// A small JSON document of texts, objects and arrays, written as compact UTF-8 text. Members keep the
// order they were added in, so a reader that shows them, or compares a reply against an expected one,
// sees them as the writer meant. Every text is escaped; bytes that are no valid UTF-8 are written as
// U+FFFD, so the document is always valid JSON whatever a name learnt from the network holds.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace General {

class TJSONValue {
public:
  enum class TKind : uint8_t { jkString, jkObject, jkArray };
  using TMember = std::pair<std::string, TJSONValue>;

  // An empty text.
  TJSONValue() = default;
  static TJSONValue String(std::string text);
  static TJSONValue Object();
  static TJSONValue Array();

  TKind Kind() const { return FKind; }
  bool IsString() const { return FKind == TKind::jkString; }
  bool IsObject() const { return FKind == TKind::jkObject; }
  bool IsArray() const { return FKind == TKind::jkArray; }

  // The text of a string value (empty for the others).
  const std::string& Text() const { return FText; }

  // ---- objects: members in the order they were added ----
  // Each appends the member and returns it; the reference stays valid while members are added.
  // Called on a value that is no object, each raises EListError.
  TJSONValue& AddString(std::string name, std::string text);
  TJSONValue& AddObject(std::string name);
  TJSONValue& AddArray(std::string name);
  const std::deque<TMember>& Members() const { return FMembers; }
  // The first member of the name; nullptr when there is none (or this is no object).
  const TJSONValue* Find(std::string_view name) const;

  // ---- arrays ----
  // Each appends an item and returns it; raises EListError on a value that is no array.
  TJSONValue& AppendObject();
  TJSONValue& AppendString(std::string text);
  const std::deque<TJSONValue>& Items() const { return FItems; }

  // The compact JSON text.
  std::string ToString() const;
  void WriteTo(std::string& out) const;

private:
  explicit TJSONValue(TKind kind) : FKind(kind) {}
  void Expect(TKind kind) const;

  TKind FKind = TKind::jkString;
  std::string FText;
  std::deque<TMember> FMembers;
  std::deque<TJSONValue> FItems;
};

// The text as a JSON string literal, quotes included.
void WriteJSONString(std::string& out, std::string_view text);

}  // namespace General
