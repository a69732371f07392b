/*
 * Builds a tree of JSON texts, objects and arrays and writes it out as compact text. The Add and
 * Append methods check the kind of the value they are called on, create the child in place and
 * return a reference to it, so a caller builds the tree from the root down. ToString hands an
 * empty buffer to WriteTo, which walks the tree recursively and sends member names and texts alike
 * through WriteJSONString.
 */
#include "general/Json.h"

#include "general/SysUtils.h"

namespace General {

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are none (a stray
// continuation byte, a cut sequence, an overlong form, a surrogate or a code point above U+10FFFF).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  size_t length;
  uint32_t lowest;
  uint32_t cp;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could begin nothing but overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    lowest = 0x80;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    lowest = 0x800;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    lowest = 0x10000;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads the bytes after i without a bounds check of its own.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // For E2 82 AC the lead leaves 0x2, the second byte makes it 0x82 and the third 0x20AC.
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, and ED A0 80 to 0xD800; both pass the checks above and are
  // caught here.
  if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

void WriteJSONString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const auto u = static_cast<uint8_t>(c);
    if (u >= 0x80) {
      const size_t length = Utf8SequenceLength(text, i);
      if (length == 0) {
        // Just one byte is skipped, so a cut E2 82 before a quote gives two U+FFFD and the quote
        // is still escaped.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0x0F];
        } else {
          out += c;
        }
    }
    ++i;
  }
  out += '"';
}

TJSONValue TJSONValue::String(std::string text) {
  TJSONValue value(TKind::jkString);
  value.FText = std::move(text);
  return value;
}

TJSONValue TJSONValue::Object() { return TJSONValue(TKind::jkObject); }
TJSONValue TJSONValue::Array() { return TJSONValue(TKind::jkArray); }

// Runs before the insertion, so a call on the wrong kind leaves the value unchanged.
void TJSONValue::Expect(TKind kind) const {
  if (FKind != kind)
    throw EListError(kind == TKind::jkObject ? "A JSON member can only be added to an object"
                                             : "A JSON item can only be appended to an array");
}

TJSONValue& TJSONValue::AddString(std::string name, std::string text) {
  Expect(TKind::jkObject);
  // Names are not checked for duplicates: a repeated name is written twice, and Find returns the
  // earlier one.
  return FMembers.emplace_back(std::move(name), String(std::move(text))).second;
}

TJSONValue& TJSONValue::AddObject(std::string name) {
  Expect(TKind::jkObject);
  return FMembers.emplace_back(std::move(name), Object()).second;
}

TJSONValue& TJSONValue::AddArray(std::string name) {
  Expect(TKind::jkObject);
  return FMembers.emplace_back(std::move(name), Array()).second;
}

const TJSONValue* TJSONValue::Find(std::string_view name) const {
  for (const TMember& member : FMembers)
    if (member.first == name) return &member.second;
  return nullptr;
}

TJSONValue& TJSONValue::AppendObject() {
  Expect(TKind::jkArray);
  return FItems.emplace_back(Object());
}

TJSONValue& TJSONValue::AppendString(std::string text) {
  Expect(TKind::jkArray);
  return FItems.emplace_back(String(std::move(text)));
}

namespace {

// open, the items written by write and separated by commas, close.
template <class C, class F>
void WriteList(std::string& out, char open, char close, const C& items, F write) {
  out += open;
  for (auto it = items.begin(); it != items.end(); ++it) {
    // The comma goes before an item rather than after it, so an empty list gives just the two
    // brackets.
    if (it != items.begin()) out += ',';
    write(*it);
  }
  out += close;
}

}  // namespace

void TJSONValue::WriteTo(std::string& out) const {
  switch (FKind) {
    case TKind::jkString:
      WriteJSONString(out, FText);
      break;
    case TKind::jkObject:
      WriteList(out, '{', '}', FMembers, [&out](const TMember& member) {
        WriteJSONString(out, member.first);
        out += ':';
        member.second.WriteTo(out);
      });
      break;
    case TKind::jkArray:
      WriteList(out, '[', ']', FItems, [&out](const TJSONValue& item) { item.WriteTo(out); });
      break;
  }
}

std::string TJSONValue::ToString() const {
  std::string out;
  WriteTo(out);
  return out;
}

}  // namespace General
