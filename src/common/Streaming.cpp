/*
 * Carries typed values and command envelopes as XML text in a caller's string. On the way out,
 * values become text, the text becomes elements under a current element of a pugixml tree, and
 * Save prints the tree with its own writer. On the way in, the string is parsed, its root is
 * checked, and named children are turned back into values. Writer and reader share a cursor,
 * FCurrent, plus a stack of saved cursors whose raw pointers are valid just as long as the
 * document they point into. The command classes put the envelope directly under the root, beside
 * the payload, so they select the root before touching it.
 */
#include "common/Streaming.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <pugixml.hpp>

namespace Common {

namespace {

// Text is kept exactly as sent: no line-end normalisation, whitespace-only text kept.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata;

// Indexed by the numeric value of TXMLCommand, so the order must follow the enum exactly. A new
// command needs its name at the same position: a surplus name does not compile, but a missing one
// leaves a null pointer at the end, which the comparison in XMLCommandFromName cannot take.
constexpr std::array<const char*, static_cast<size_t>(XmlLastCommand) + 1> kCommandNames = {
    "XmlInvalidCommand",   "XmlGetRules",          "XmlAddRule",           "XmlEditRule",
    "XmlDelRule",          "XmlMoveRule",          "XmlDelAllRules",       "XmlEnableDisableRules",
    "XmlGetGroups",        "XmlAddGroup",          "XmlEditGroup",         "XmlDelGroup",
    "XmlGetQuotas",        "XmlAddQuota",          "XmlEditQuota",         "XmlDelQuota",
    "XmlGetSettings",      "XmlSetSettings",       "XmlGetAdapters",       "XmlGetBridges",
    "XmlAddBridge",        "XmlEditBridge",        "XmlDelBridge",         "XmlResetStream",
    "XmlResetRule",        "XmlGetSchedules",      "XmlAddSchedule",       "XmlEditSchedule",
    "XmlDelSchedule",      "XmlGetLog",            "XmlEraseLog",          "XmlGetUsageGrouped",
    "XmlGetUsageUngrouped", "XmlGetQuotaUsage",    "XmlGetMappings",       "XmlAddMapping",
    "XmlEditMapping",      "XmlDelMapping",        "XmlHWLookup",          "XmlGetNotifications",
    "XmlAddNotification",  "XmlEditNotification",  "XmlDelNotification",   "XmlEmailTest",
    "XmlDBBackup",         "XmlDBRestore",         "XmlGetRealTimeUsage",  "XmlGetStreams",
    "XmlGetQuotaBoosts",   "XmlAddQuotaBoost",     "XmlDelQuotaBoost",     "XmlGetWebFiles",
    "XmlAddWebFile",       "XmlEditWebFile",       "XmlDelWebFile",
};

// The header forward-declares the pugixml types, so the classes hold raw node pointers and wrap
// them here for use. A null pointer becomes an empty handle, which tests false.
inline pugi::xml_node Node(pugi::xml_node_struct* p) { return pugi::xml_node(p); }

inline bool IsElement(const pugi::xml_node& n) { return n.type() == pugi::node_element; }
inline bool IsText(const pugi::xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// Looks at direct children, not deeper descendants, and the first match in document order wins
// when a name is repeated. The comparison is case-sensitive.
pugi::xml_node FindChild(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (IsElement(c) && name == c.name()) return c;
  return {};
}

// All text below node, in document order.
std::string TextContent(const pugi::xml_node& node) {
  pugi::xml_node cur = node.first_child();
  if (!cur) return {};
  // The usual case, one text node, needs no walk and no joining.
  if (!cur.next_sibling() && IsText(cur)) return cur.value();
  std::string out;
  // Walks depth first without recursion: down to a first child if there is one, otherwise to the
  // next sibling, climbing as far as needed to find one. Reaching node again ends the walk, so its
  // own siblings are not read. For <a>x<b>y</b>z</a> the result is "xyz".
  while (cur && cur != node) {
    if (IsText(cur)) out += cur.value();
    if (cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur != node && !cur.next_sibling()) cur = cur.parent();
    if (cur != node) cur = cur.next_sibling();
  }
  return out;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

[[noreturn]] void RaiseNotBoolean(std::string_view text) {
  throw General::EConvertError(Quoted(text) + " is not a valid ISO boolean.");
}
[[noreturn]] void RaiseNotDate(std::string_view text) {
  throw General::EConvertError(Quoted(text) + " is not a valid ISO date.");
}
[[noreturn]] void RaiseNotDateTime(std::string_view text) {
  throw General::EConvertError(Quoted(text) + " is not a valid ISO datetime.");
}
[[noreturn]] void RaiseNotFloat(std::string_view text) {
  throw General::EConvertError(Quoted(text) + " is not a valid ISO float.");
}
[[noreturn]] void RaiseNodeNotFound(std::string_view name) {
  throw EStreamError("Node " + Quoted(name) + " is not found");
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// n decimal digits at pos.
bool Digits(std::string_view s, size_t pos, size_t n, int& value) {
  // This bound also covers a pos at or beyond the end, so callers may pass one unchecked. On a
  // false return value may hold a partial number and must not be used.
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// yyyy-mm-dd or yyyymmdd at pos; pos moves past it.
bool ParseDatePart(std::string_view s, size_t& pos, TDate& date) {
  int y, m, d;
  if (!Digits(s, pos, 4, y)) return false;
  // The character after the year picks the form for the whole date. A mixture fails: in
  // "2024-0301" the month reads as 03, but a digit stands where the second "-" must be.
  if (pos + 4 < s.size() && s[pos + 4] == '-') {
    if (!Digits(s, pos + 5, 2, m) || pos + 7 >= s.size() || s[pos + 7] != '-' || !Digits(s, pos + 8, 2, d))
      return false;
    pos += 10;
  } else {
    if (!Digits(s, pos + 4, 2, m) || !Digits(s, pos + 6, 2, d)) return false;
    pos += 8;
  }
  // So far just the digits have been checked; whether the day exists is decided here. pos has
  // already moved, even if the answer is false.
  return General::TryEncodeDate(y, m, d, date);
}

// Days before 1899-12-30 carry the time of day as a positive fraction below the whole day.
TDateTime CombineDateTime(TDate date, TDateTime time) { return date >= 0 ? date + time : date - time; }

// The range DecodeDate can turn into years 1 to 9999.
void CheckDateRange(double value) {
  // NaN would pass both comparisons, hence the finite test. The bounds themselves are excluded
  // because the fraction counts away from zero: -693593.75 is still day -693593, at 18:00.
  if (!std::isfinite(value) || value <= -693594.0 || value >= 2958466.0)
    throw General::EConvertError(General::Format("%g is not a valid date value", value));
}

// One character of a UTF-8 sequence, or 0 when the bytes at pos are not a well-formed character
// that XML allows; len is the number of bytes to replace then.
size_t GoodCharLength(std::string_view s, size_t pos, size_t& badLength) {
  // Reads relative to pos, which must be inside s, since the first byte is fetched without a
  // check.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const size_t avail = s.size() - pos;
  const unsigned char c = b(0);
  badLength = 1;
  if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  size_t n;
  // The limits for the second byte, which some lead bytes narrow; later bytes use the full 80 to
  // BF range. Raising lo for E0 and F0 shuts out overlong forms, and lowering hi for F4 stops at
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte sequences begin at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    if (i >= avail) {
      badLength = i;
      return 0;
    }
    const unsigned char t = b(i);
    if (t < (i == 1 ? lo : 0x80) || t > (i == 1 ? hi : 0xBF)) {
      // The offending byte is not counted, as it may start a character of its own: E2 82 41
      // becomes one U+FFFD followed by "A".
      badLength = i;
      return 0;
    }
  }
  if (n == 3 && c == 0xEF && b(1) == 0xBF && (b(2) == 0xBE || b(2) == 0xBF)) {  // U+FFFE, U+FFFF
    badLength = 3;
    return 0;
  }
  return n;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Copies the stretches between special characters in one go; start marks the first character not
// yet copied. Quotes need no escape because the writer puts text between tags and writes no
// attributes.
void AppendEscaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* rep;
    switch (text[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      default: continue;
    }
    out.append(text, start, i - start);
    out += rep;
    start = i + 1;
  }
  out.append(text, start, std::string_view::npos);
}

constexpr const char* kLineEnd = "\r\n";

void WriteInline(const pugi::xml_node& node, std::string& out) {
  if (IsText(node)) {
    AppendEscaped(out, node.value());
    return;
  }
  // Other node kinds, such as comments, are left out of the output.
  if (!IsElement(node)) return;
  out += '<';
  out += node.name();
  if (!node.first_child()) {
    out += "/>";
    return;
  }
  out += '>';
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) WriteInline(c, out);
  out += "</";
  out += node.name();
  out += '>';
}

// An element whose children are all elements is written as a block, one child per line, one
// tab deeper; any other element on one line, so its text stays exactly as it is.
void WriteIndented(const pugi::xml_node& node, size_t depth, std::string& out) {
  out.append(depth, '\t');
  // Starts false for a childless element, which WriteInline then writes as <name/>. One text child
  // is enough to turn it false, because the reader keeps whitespace and added line breaks would
  // become part of the text. Between elements they do no harm, as the reader skips text nodes
  // there.
  bool block = static_cast<bool>(node.first_child());
  for (pugi::xml_node c = node.first_child(); c && block; c = c.next_sibling()) block = IsElement(c);
  if (!block) {
    WriteInline(node, out);
    out += kLineEnd;
    return;
  }
  out += '<';
  out += node.name();
  out += '>';
  out += kLineEnd;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) WriteIndented(c, depth + 1, out);
  out.append(depth, '\t');
  out += "</";
  out += node.name();
  out += '>';
  out += kLineEnd;
}

constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---- commands ----

const char* XMLCommandName(TXMLCommand command) {
  const auto i = static_cast<size_t>(command);
  // A value outside the table, possible through a cast, gets the name of the invalid command.
  return i < kCommandNames.size() ? kCommandNames[i] : kCommandNames[0];
}

TXMLCommand XMLCommandFromName(std::string_view name) {
  for (size_t i = 0; i < kCommandNames.size(); ++i)
    if (name == kCommandNames[i]) return static_cast<TXMLCommand>(i);
  return TXMLCommand::XmlInvalidCommand;
}

// ---- value texts ----

std::string BooleanToXML(bool value) { return value ? "1" : "0"; }

bool XMLToBoolean(std::string_view text) {
  // Blanks are not trimmed and empty text is refused, so an element that is present but empty
  // raises, while a missing one reads as false.
  if (text == "1" || General::SameText(text, "true")) return true;
  if (text == "0" || General::SameText(text, "false")) return false;
  RaiseNotBoolean(text);
}

namespace {

// Appends value as exactly `width` decimal digits (value is below 10^width).
void AppendDigits(std::string& out, int value, int width) {
  // Room for four digits, so width must not exceed 4. Digits are filled in from the right, which
  // gives the leading zeros: 7 with width 2 becomes "07".
  char buf[4];
  for (int i = width - 1; i >= 0; --i, value /= 10) buf[i] = static_cast<char>('0' + value % 10);
  out.append(buf, static_cast<size_t>(width));
}

void AppendDate(std::string& out, int y, int m, int d) {
  AppendDigits(out, y, 4);
  out += '-';
  AppendDigits(out, m, 2);
  out += '-';
  AppendDigits(out, d, 2);
}

}  // namespace

std::string DateToXML(TDate value) {
  CheckDateRange(value);
  int y, m, d;
  General::DecodeDate(value, y, m, d);
  std::string out;
  AppendDate(out, y, m, d);
  return out;
}

TDate XMLToDate(std::string_view text) {
  size_t pos = 0;
  TDate date;
  // Anything left after the date is an error, including a time part.
  if (!ParseDatePart(text, pos, date) || pos != text.size()) RaiseNotDate(text);
  return date;
}

std::string DateTimeToXML(TDateTime value) {
  CheckDateRange(value);
  int y, mo, d, h, mi, s, ms;
  // The milliseconds are decoded but not written, so a value with a fraction of a second does not
  // survive a round trip exactly.
  General::DecodeDateTime(value, y, mo, d, h, mi, s, ms);
  std::string out;
  AppendDate(out, y, mo, d);
  out += 'T';
  AppendDigits(out, h, 2);
  out += ':';
  AppendDigits(out, mi, 2);
  out += ':';
  AppendDigits(out, s, 2);
  return out;
}

TDateTime XMLToDateTime(std::string_view text) {
  size_t pos = 0;
  TDate date;
  if (!ParseDatePart(text, pos, date)) RaiseNotDateTime(text);
  if (pos == text.size()) return date;
  if (text[pos] != 'T') RaiseNotDateTime(text);
  ++pos;
  int h, mi, s = 0, ms = 0;
  if (!Digits(text, pos, 2, h)) RaiseNotDateTime(text);
  pos += 2;
  // The character after the hours picks the form for the rest of the time, independently of the
  // form of the date: both "20240301T13:05" and "2024-03-01T1305" are taken.
  const bool extended = pos < text.size() && text[pos] == ':';
  if (extended) ++pos;
  if (!Digits(text, pos, 2, mi)) RaiseNotDateTime(text);
  pos += 2;
  // Seconds are optional. If neither form continues here, whatever remains is caught by the
  // end-of-text test below.
  if (pos < text.size() && (extended ? text[pos] == ':' : IsDigit(text[pos]))) {
    if (extended) ++pos;
    if (!Digits(text, pos, 2, s)) RaiseNotDateTime(text);
    pos += 2;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
      ++pos;
      if (pos >= text.size() || !IsDigit(text[pos])) RaiseNotDateTime(text);
      // The first fraction digit counts hundreds of milliseconds, so "5" gives 500. The scale
      // reaches zero after three digits: "1234" gives 100 + 20 + 3 = 123, and further digits are
      // accepted without effect.
      int scale = 100;
      for (; pos < text.size() && IsDigit(text[pos]); ++pos, scale /= 10) ms += (text[pos] - '0') * scale;
    }
  }
  TDateTime time;
  if (pos != text.size() || !General::TryEncodeTime(h, mi, s, ms, time)) RaiseNotDateTime(text);
  // Before the base day the time is subtracted: 1899-12-29T06:00 is day -1 with time 0.25, giving
  // -1.25.
  return CombineDateTime(date, time);
}

std::string FloatToXML(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Also catches negative zero, which would otherwise be printed with its sign.
  if (value == 0) return "0";
  char buf[64];
  // Fifteen digits round the largest values up past the largest double, which would not read back:
  // those take the shortest form that does.
  const auto r = std::fabs(value) > 1.79769313486231e308
                     ? std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general)
                     : std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general, 15);
  std::string s(buf, r.ptr);
  // "1e-05" and "1e+15" become 1E-5 and 1E15.
  const size_t e = s.find('e');
  if (e != std::string::npos) {
    // to_chars puts a sign right after the "e" and pads the exponent to two digits. The sign is
    // noted and the zeros skipped, but one digit is kept.
    const bool negative = s[e + 1] == '-';
    size_t i = e + 2;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    s = s.substr(0, e) + (negative ? "E-" : "E") + s.substr(i);
  }
  return s;
}

double XMLToFloat(std::string_view text) {
  std::string_view t = text;
  const bool negative = !t.empty() && t[0] == '-';
  // The sign is taken off here and applied at the end, because from_chars does not accept a
  // leading "+". A second sign then fails the digit scan.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (General::SameText(t, "INF")) return negative ? -HUGE_VAL : HUGE_VAL;
  if (General::SameText(t, "NAN")) return std::nan("");
  // Mantissa with at least one digit, then an optional exponent: nothing else.
  size_t i = 0, digits = 0;
  while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while "." and empty text
  // do not.
  if (digits == 0) RaiseNotFloat(text);
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= t.size() || !IsDigit(t[i])) RaiseNotFloat(text);
    while (i < t.size() && IsDigit(t[i])) ++i;
  }
  if (i != t.size()) RaiseNotFloat(text);
  double value = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  // The syntax is already known to be good, so this mainly catches values out of range, such as
  // "1e400".
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) RaiseNotFloat(text);
  return negative ? -value : value;
}

std::string XMLSafeText(std::string_view text) {
  size_t pos = 0, bad = 0;
  // Most text is clean: copy it once.
  while (pos < text.size()) {
    const size_t n = GoodCharLength(text, pos, bad);
    if (n == 0) break;
    pos += n;
  }
  if (pos == text.size()) return std::string(text);
  // Keeps the good part already scanned and goes on from the first bad byte.
  std::string out(text.substr(0, pos));
  while (pos < text.size()) {
    const size_t n = GoodCharLength(text, pos, bad);
    if (n == 0) {
      out += kReplacement;
      // bad is at least 1 here, so the loop makes progress on bad input too.
      pos += bad;
    } else {
      out.append(text, pos, n);
      pos += n;
    }
  }
  return out;
}

std::string EncodeBase64(const uint8_t* data, size_t size) {
  std::string out;
  const size_t chars = (size + 2) / 3 * 4;
  // Four characters per started group of three bytes, plus two for each full line. This may be one
  // break more than needed: 57 bytes give exactly 76 characters and no break.
  out.reserve(chars + chars / 76 * 2);
  size_t column = 0;
  const auto put = [&](char c) {
    // The break is written before the character that would overflow the line, so the text does not
    // end with one.
    if (column == 76) {
      out += "\r\n";
      column = 0;
    }
    out += c;
    ++column;
  };
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    put(kBase64Chars[v >> 18]);
    put(kBase64Chars[(v >> 12) & 63]);
    put(kBase64Chars[(v >> 6) & 63]);
    put(kBase64Chars[v & 63]);
  }
  // One or two bytes are left over and are filled up with zero bits: "A" becomes "QQ==" and "AB"
  // becomes "QUI=".
  if (i < size) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0);
    put(kBase64Chars[v >> 18]);
    put(kBase64Chars[(v >> 12) & 63]);
    put(i + 1 < size ? kBase64Chars[(v >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

std::vector<uint8_t> DecodeBase64(std::string_view text) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Chars[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  // acc collects six bits per character and is not cleared. Old bits move up and out, and the cast
  // to a byte drops whatever lies above the eight wanted. bits counts those not yet output and
  // quad the position within a group of four.
  uint32_t acc = 0;
  int bits = 0, quad = 0, padding = 0;
  for (const char ch : text) {
    if (ch == '\r' || ch == '\n' || ch == ' ' || ch == '\t') continue;
    if (ch == '=') {
      // Padding only completes a group of two or three characters.
      if (quad < 2 || quad + padding >= 4) throw General::EConvertError("Invalid Base64 text");
      ++padding;
      continue;
    }
    const int v = table[static_cast<unsigned char>(ch)];
    // No data may follow padding, so two separately padded texts joined together are refused.
    if (v < 0 || padding > 0) throw General::EConvertError("Invalid Base64 text");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    quad = (quad + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Padding may be left out altogether, so "QQ" decodes like "QQ==", but incomplete padding as in
  // "QQ=" is refused. A single leftover character holds six bits, too few for a byte.
  if (quad == 1 || (padding > 0 && quad + padding != 4)) throw General::EConvertError("Invalid Base64 text");
  return out;
}

// ---- TXMLBaseIO ----

TXMLBaseIO::TXMLBaseIO() : FDocument(std::make_unique<pugi::xml_document>()) { Reset(); }

// Defined in this file because deleting the document through its unique_ptr needs the complete
// pugixml type.
TXMLBaseIO::~TXMLBaseIO() { assert(FStack.empty() && "unbalanced PushNode/PopNode"); }

void TXMLBaseIO::Reset() {
  assert(FStack.empty() && "document reset inside a pushed element");
  // Saved pointers refer to nodes that the next line frees, so they must not outlive it even where
  // asserts are compiled out.
  FStack.clear();
  FDocument->reset();
  FRoot = FCurrent = FDocument->append_child("root").internal_object();
}

void TXMLBaseIO::PushNode() { FStack.push_back(FCurrent); }

void TXMLBaseIO::PopNode() noexcept {
  assert(!FStack.empty() && "PopNode without PushNode");
  // Without asserts, a surplus pop leaves the current element as it is.
  if (FStack.empty()) return;
  FCurrent = FStack.back();
  FStack.pop_back();
}

void TXMLBaseIO::SelectRoot() { FCurrent = FRoot; }

std::string TXMLBaseIO::CurrentName() const { return Node(FCurrent).name(); }

// ---- TXMLWriter ----

TXMLWriter::TXMLWriter(std::string& stream) : FStream(stream) {}

namespace {

pugi::xml_node AddElement(pugi::xml_node_struct* parent, std::string_view name) {
  assert(!name.empty() && "element without a name");
  // The copy supplies the terminating zero that append_child needs and a string_view need not
  // have.
  return Node(parent).append_child(std::string(name).c_str());
}

void AddTextElement(pugi::xml_node_struct* parent, std::string_view name, std::string_view text) {
  pugi::xml_node e = AddElement(parent, name);
  // Empty text adds no text node, so the element is written as <name/> and reads back as an empty
  // string.
  if (!text.empty()) e.append_child(pugi::node_pcdata).set_value(text.data(), text.size());
}

}  // namespace

void TXMLWriter::EnterElement(std::string_view name) { FCurrent = AddElement(FCurrent, name).internal_object(); }

void TXMLWriter::WriteBoolean(std::string_view name, bool value) { AddTextElement(FCurrent, name, BooleanToXML(value)); }

void TXMLWriter::WriteDate(std::string_view name, TDate value) { AddTextElement(FCurrent, name, DateToXML(value)); }

void TXMLWriter::WriteDateTime(std::string_view name, TDateTime value) {
  AddTextElement(FCurrent, name, DateTimeToXML(value));
}

void TXMLWriter::WriteFloat(std::string_view name, double value) { AddTextElement(FCurrent, name, FloatToXML(value)); }

void TXMLWriter::WriteInteger(std::string_view name, int32_t value) {
  AddTextElement(FCurrent, name, std::to_string(value));
}

void TXMLWriter::WriteInt64(std::string_view name, int64_t value) {
  AddTextElement(FCurrent, name, std::to_string(value));
}

void TXMLWriter::WriteCardinal(std::string_view name, uint32_t value) {
  AddTextElement(FCurrent, name, std::to_string(value));
}

void TXMLWriter::WriteUInt64(std::string_view name, uint64_t value) {
  AddTextElement(FCurrent, name, std::to_string(value));
}

void TXMLWriter::WriteString(std::string_view name, std::string_view value) {
  AddTextElement(FCurrent, name, XMLSafeText(value));
}

void TXMLWriter::Save() {
  FStream.clear();
  FStream += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  FStream += kLineEnd;
  // Starts from the root, wherever the current element is at that moment.
  WriteIndented(Node(FRoot), 0, FStream);
}

// ---- TXMLReader ----

TXMLReader::TXMLReader(const std::string& stream) : FStream(stream) {}

void TXMLReader::Load() {
  Reset();
  LoadDocument();
}

void TXMLReader::LoadDocument() {
  assert(FStack.empty() && "document loaded inside a pushed element");
  if (FStream.empty()) {
    Reset();
    throw EStreamError("XML stream is empty");
  }
  FDocument->reset();
  // The old pointers refer to nodes just freed. They stay null until the new root has been
  // accepted; the failure paths set them again through Reset.
  FRoot = FCurrent = nullptr;
  // load_buffer parses a private copy, so the tree does not depend on the caller's string
  // afterwards.
  const pugi::xml_parse_result result =
      FDocument->load_buffer(FStream.data(), FStream.size(), kParseOptions, pugi::encoding_utf8);
  pugi::xml_node element = FDocument->document_element();
  // Input without an element is let through here, so that it is reported as a wrong root rather
  // than as a parse error.
  if (!result && result.status != pugi::status_no_document_element) {
    Reset();
    throw EStreamError(General::Format("Invalid XML document: %s at offset %lld", result.description(),
                                       static_cast<long long>(result.offset)));
  }
  if (!element || std::strcmp(element.name(), "root") != 0) {
    Reset();
    throw EStreamError("Invalid root node");
  }
  FRoot = FCurrent = element.internal_object();
}

int32_t TXMLReader::ChildCount() const {
  int32_t n = 0;
  for (pugi::xml_node c = Node(FCurrent).first_child(); c; c = c.next_sibling())
    if (IsElement(c)) ++n;
  return n;
}

void TXMLReader::EnterElement(int32_t index) {
  // Counts elements the way ChildCount does, so valid indexes run from 0 to ChildCount() - 1. Each
  // call scans from the first child, which makes ForEachChild the cheaper way to visit them all.
  int32_t i = 0;
  if (index >= 0)
    for (pugi::xml_node c = Node(FCurrent).first_child(); c; c = c.next_sibling())
      if (IsElement(c) && i++ == index) {
        FCurrent = c.internal_object();
        return;
      }
  RaiseNodeNotFound(std::to_string(index));
}

void TXMLReader::EnterElement(std::string_view name) {
  pugi::xml_node c = FindChild(Node(FCurrent), name);
  if (!c) RaiseNodeNotFound(name);
  FCurrent = c.internal_object();
}

void TXMLReader::ForEachChild(const std::function<void()>& body) {
  // Restores the current element also when body throws. body must leave the node stack balanced
  // and must not reset or reload the document, because the loop still needs c to find the next
  // sibling.
  TNodeGuard guard(*this);
  pugi::xml_node_struct* parent = FCurrent;
  for (pugi::xml_node c = Node(parent).first_child(); c; c = c.next_sibling()) {
    if (!IsElement(c)) continue;
    FCurrent = c.internal_object();
    body();
    // body may have entered deeper elements without a push, so the parent is set again before the
    // next round.
    FCurrent = parent;
  }
}

bool TXMLReader::FindText(std::string_view name, std::string& text) const {
  pugi::xml_node c = FindChild(Node(FCurrent), name);
  // False means the element is missing, and text is then untouched. An empty element gives true
  // with empty text, which the date and float readers refuse instead of returning zero.
  if (!c) return false;
  text = TextContent(c);
  return true;
}

bool TXMLReader::ReadBoolean(std::string_view name) {
  std::string t;
  return FindText(name, t) && XMLToBoolean(t);
}

TDate TXMLReader::ReadDate(std::string_view name) {
  std::string t;
  return FindText(name, t) ? XMLToDate(t) : 0;
}

TDateTime TXMLReader::ReadDateTime(std::string_view name) {
  std::string t;
  return FindText(name, t) ? XMLToDateTime(t) : 0;
}

double TXMLReader::ReadFloat(std::string_view name) {
  std::string t;
  return FindText(name, t) ? XMLToFloat(t) : 0;
}

int32_t TXMLReader::ReadInteger(std::string_view name) {
  std::string t;
  return FindText(name, t) ? General::StrToInt(t) : 0;
}

int64_t TXMLReader::ReadInt64(std::string_view name) {
  std::string t;
  return FindText(name, t) ? General::StrToInt64(t) : 0;
}

uint32_t TXMLReader::ReadCardinal(std::string_view name) {
  std::string t;
  // The cast wraps, so "-1" reads as 4294967295.
  return FindText(name, t) ? static_cast<uint32_t>(General::StrToInt64(t)) : 0;
}

uint64_t TXMLReader::ReadUInt64(std::string_view name) {
  std::string t;
  return FindText(name, t) ? General::StrToUInt64(t) : 0;
}

std::string TXMLReader::ReadString(std::string_view name) {
  std::string t;
  // The result can be ignored: t stays empty when the element is missing.
  FindText(name, t);
  return t;
}

// ---- envelope ----

void TCMDWriter::Save() {
  // Both calls append elements, so saving the same document twice leaves two envelopes in it, of
  // which the reader takes the first. Call Reset before building another message.
  WriteCommand();
  WriteStatus();
  TXMLWriter::Save();
}

void TCMDWriter::WriteCommand() {
  // The payload may have left a nested element current, but the envelope belongs directly under
  // the root.
  SelectRoot();
  WriteString("command", XMLCommandName(FCommand));
}

void TCMDWriter::WriteStatus() {
  SelectRoot();
  // Leaves the status element current, so payload written after this needs SelectRoot first.
  EnterElement("status");
  WriteBoolean("value", FStatus);
  WriteString("message", FMessage);
}

void TCMDReader::Load() {
  TXMLReader::Load();
  ReadEnvelope();
  // ReadEnvelope ends inside the status element.
  SelectRoot();
}

void TCMDReader::ReadEnvelope() {
  SelectRoot();
  // Clears what an earlier load left behind. If the status element is missing, the new command has
  // already been stored, with a false status and an empty message.
  FCommand = TXMLCommand::XmlInvalidCommand;
  FStatus = false;
  FMessage.clear();
  // Takes the first "command" under the root, and the writer puts the payload ahead of the
  // envelope. Payload elements directly under the root must therefore not be named "command" or
  // "status".
  FCommand = XMLCommandFromName(ReadString("command"));
  EnterElement("status");
  FStatus = ReadBoolean("value");
  FMessage = ReadString("message");
}

}  // namespace Common
