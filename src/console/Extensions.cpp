/*
 * Extends the shared records, addresses and rates with what the console's editing needs: merging
 * edits, checking typed text, comparing, setting and formatting. DiffUpdate carries an edit into a
 * target by comparing two states of a record property by property and descending into nested
 * records. Address text is trimmed and checked strictly before the general readers see it, while
 * comparisons go through one helper per address kind. The rule setters verify type and family
 * first and then write through the record's text form. Bit rates are converted to and from the
 * byte rates that the records store, and a failed parse leaves the record unchanged.
 */
#include "console/Extensions.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <variant>

#include "common/Types.h"
#include "console/Validator.h"

namespace GUI {

using Common::TPropertyKind;
using Common::TPropertyValue;
using Common::TRemotable;
using General::TIn6_addr;
using General::TIPAddr;

// ---- records ----

namespace {

// Equal within the tolerance a float, date or time read back from its text keeps.
bool SameFloat(double a, double b) {
  constexpr double resolution = 1e-12;
  // The tolerance scales with the smaller magnitude but never drops below 1e-12, so values near
  // zero still compare. At 45000 it is 4.5e-8: a difference of 0.00000001 counts as equal, one of
  // 0.00001 does not.
  const double epsilon = std::max(std::min(std::fabs(a), std::fabs(b)) * resolution, resolution);
  return std::fabs(a - b) <= epsilon;
}

// Only a's kind is examined, so both values must be of the same kind; std::get throws if b holds
// another type.
bool Differs(const TPropertyValue& a, const TPropertyValue& b) {
  switch (a.Kind) {
    case TPropertyKind::pkDateTime:
    case TPropertyKind::pkDate:
    case TPropertyKind::pkFloat:
      return !SameFloat(std::get<double>(a.Value), std::get<double>(b.Value));
    // Never reported as different here. For records, the comparison happens one level down,
    // through the Nested rule in DiffUpdate.
    case TPropertyKind::pkStrings:
    case TPropertyKind::pkList:
    case TPropertyKind::pkRecord:
      return false;
    default:
      return a.Value != b.Value;
  }
}

const TRemotable& NestedOf(const TPropertyValue& value) { return *std::get<TRemotable*>(value.Value); }

}  // namespace

// A three-way update: a property is taken from reference only where reference differs from
// original, so other values in target survive. With original "a", reference "b" and target "c" the
// target becomes "b"; had reference stayed "a", the target would keep "c".
void DiffUpdate(const TRemotable& original, const TRemotable& reference, TRemotable& target) {
  // The target already holds every edited value, so there is nothing to carry over.
  if (&reference == &target) return;
  const Common::TPropertyValues before = CollectProperties(original);
  Common::TPropertyValues after = CollectProperties(reference);
  // Index i must mean the same property in both lists, because the rules below address before and
  // after by position. A reference of a derived class passes, an unrelated one does not.
  if (!Common::IsPropertyPrefix(before, after)) throw General::EConvertError("Invalid class typecast");
  // What a derived reference adds beyond the original's class is not compared.
  after.resize(before.size());
  Common::TApplyRules rules;
  rules.Take = [&](size_t i) { return Differs(before[i], after[i]); };
  rules.Nested = [&](size_t i, TRemotable& nested) {
    const TRemotable& was = NestedOf(before[i]);
    const TRemotable& now = NestedOf(after[i]);
    // A port text adds its ports to those the condition holds: an edited port list must replace
    // the target's, not join it.
    if (auto* port = dynamic_cast<Common::TRulePort*>(&nested)) {
      const auto* wasPort = dynamic_cast<const Common::TRulePort*>(&was);
      const auto* nowPort = dynamic_cast<const Common::TRulePort*>(&now);
      // The port is given the type it already has: the call is made to empty its port list, not to
      // change the type. It happens only when the port text was edited, so otherwise the target
      // keeps its own ports.
      if (wasPort && nowPort && wasPort->AsString() != nowPort->AsString()) port->SetPortType(port->PortType());
    }
    // Has to follow the reset above, since this step writes the edited port text into the emptied
    // record.
    DiffUpdate(was, now, nested);
  };
  ApplyProperties(target, after, rules);
}

// ---- addresses ----

namespace {

// Counts control characters as blanks too. The cast keeps bytes from 0x80 up from turning negative
// and passing as blanks where char is signed.
bool IsBlankChar(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string TrimBlanks(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && IsBlankChar(text[first])) ++first;
  while (last > first && IsBlankChar(text[last - 1])) --last;
  // A text of nothing but blanks gives an empty string, as first has then reached last.
  return text.substr(first, last - first);
}

// One to four parts of decimal digits between dots, none with a leading zero.
bool IsDecimalDottedText(const std::string& text) {
  int parts = 0;
  size_t pos = 0;
  while (true) {
    // std::min turns "not found" into the end of the text, so the last part needs no separate
    // case.
    const size_t end = std::min(text.find('.', pos), text.size());
    const size_t length = end - pos;
    // An empty part refuses empty text, "1..2" and a trailing dot. Ten digits are enough for
    // 4294967295, the largest 32-bit number; the value itself is not checked here.
    if (length == 0 || length > 10) return false;
    for (size_t i = pos; i < end; ++i)
      if (text[i] < '0' || text[i] > '9') return false;
    // A lone "0" is fine, but "010" is refused because common address readers take a leading zero
    // as octal, which would make it 8.
    if (length > 1 && text[pos] == '0') return false;
    if (++parts > 4) return false;
    if (end == text.size()) return true;
    pos = end + 1;
  }
}

}  // namespace

bool TryStrToIPv4(const std::string& text, uint32_t& address) {
  // Set first, so every failure below leaves 0 in the result.
  address = 0;
  const std::string trimmed = TrimBlanks(text);
  if (!IsDecimalDottedText(trimmed)) return false;
  const uint32_t value = General::StrToIPv4(trimmed);
  if (value == 0 || value == 0xFFFFFFFFu) return false;
  address = value;
  return true;
}

bool IsIPv4Text(const std::string& text) {
  uint32_t address;
  return TryStrToIPv4(text, address);
}

bool TryStrToIPv6Text(const std::string& text, TIn6_addr& address) {
  address = TIn6_addr{};
  // Blanks around the address are dropped here, so the check below refuses only those inside it.
  const std::string trimmed = TrimBlanks(text);
  // The IPv6 reader splits at blanks as well as colons: "1::2 3" would read as 1::2:3.
  if (std::any_of(trimmed.begin(), trimmed.end(), IsBlankChar)) return false;
  return General::TryStrToIPv6(trimmed, address);
}

bool IsIPv6Text(const std::string& text) {
  TIn6_addr address;
  return TryStrToIPv6Text(text, address);
}

bool IsHWAddrText(const std::string& text) {
  General::THWAddr mac;
  return General::TryStrToHWAddr(text, mac);
}

TIPAddr StrToIPAddr(const std::string& text) { return TIPAddr::Create(text); }

General::THWAddr HWAddrFromString(const std::string& text) { return General::THWAddr::Create(text); }

namespace {

// Sorts all IPv4 addresses before any IPv6 address.
int FamilyRank(const TIPAddr& a) { return a.Ver == General::TAddrType::atIPv6 ? 1 : 0; }

// -1, 0, 1 of two host-order 128-bit numbers.
int Compare128(const TIn6_addr& a, const TIn6_addr& b) {
  // Half(1) is the more significant half; Half(0) decides only when these are equal.
  if (a.Half(1) != b.Half(1)) return a.Half(1) < b.Half(1) ? -1 : 1;
  if (a.Half(0) != b.Half(0)) return a.Half(0) < b.Half(0) ? -1 : 1;
  return 0;
}

int CompareIP(const TIPAddr& a, const TIPAddr& b) {
  const int ra = FamilyRank(a);
  const int rb = FamilyRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 1) return Compare128(General::ByteSwap128(a.V6Addr), General::ByteSwap128(b.V6Addr));
  const uint32_t ha = General::ByteSwap32(a.V4Addr);
  const uint32_t hb = General::ByteSwap32(b.V4Addr);
  return ha == hb ? 0 : (ha < hb ? -1 : 1);
}

}  // namespace

bool IPAddrGreaterThan(const TIPAddr& a, const TIPAddr& b) { return CompareIP(a, b) > 0; }
bool IPAddrLessThan(const TIPAddr& a, const TIPAddr& b) { return CompareIP(a, b) < 0; }
int IPAddrCompare(const TIPAddr& a, const TIPAddr& b) { return CompareIP(a, b); }

bool HWAddrGreaterThan(const General::THWAddr& a, const General::THWAddr& b) { return a.ToUInt64() > b.ToUInt64(); }
bool HWAddrLessThan(const General::THWAddr& a, const General::THWAddr& b) { return a.ToUInt64() < b.ToUInt64(); }
int HWAddrCompare(const General::THWAddr& a, const General::THWAddr& b) {
  return HWAddrGreaterThan(a, b) ? 1 : (HWAddrLessThan(a, b) ? -1 : 0);
}

// Works on the two 64-bit halves separately. Byte order does not matter to the bitwise helpers as
// long as both operands use the same one.
TIn6_addr In6BitwiseAnd(const TIn6_addr& a, const TIn6_addr& b) {
  TIn6_addr r{};
  r.SetHalf(0, a.Half(0) & b.Half(0));
  r.SetHalf(1, a.Half(1) & b.Half(1));
  return r;
}

TIn6_addr In6BitwiseOr(const TIn6_addr& a, const TIn6_addr& b) {
  TIn6_addr r{};
  r.SetHalf(0, a.Half(0) | b.Half(0));
  r.SetHalf(1, a.Half(1) | b.Half(1));
  return r;
}

TIn6_addr In6LogicalNot(const TIn6_addr& a) {
  TIn6_addr r{};
  r.SetHalf(0, ~a.Half(0));
  r.SetHalf(1, ~a.Half(1));
  return r;
}

// Unlike IPAddrGreaterThan, this pair does not swap bytes: the caller must pass host-order values.
bool In6GreaterThan(const TIn6_addr& a, const TIn6_addr& b) { return Compare128(a, b) > 0; }
bool In6LessThan(const TIn6_addr& a, const TIn6_addr& b) { return Compare128(a, b) < 0; }

// ---- rule records ----

namespace {

using Common::TRuleAddrType;

// The setters call this before they touch the record, so a refused value leaves it as it was.
[[noreturn]] void RaiseMismatch(const char* setter) {
  throw std::invalid_argument(std::string(setter) + " does not suit the address type");
}

bool IsV4(const TIPAddr& a) { return a.Ver == General::TAddrType::atIPv4; }
bool IsV6(const TIPAddr& a) { return a.Ver == General::TAddrType::atIPv6; }

// The record's type and the value's family must agree; a single-address record fails for either
// family.
bool FitsRange(const Common::TRuleAddr& addr, const TIPAddr& value) {
  return (addr.AddrType() == TRuleAddrType::atRangeIPv4 && IsV4(value)) ||
         (addr.AddrType() == TRuleAddrType::atRangeIPv6 && IsV6(value));
}

// The value goes in through the address's own text form, which every setter here round-trips
// exactly, so the record keeps one way of taking a value.
void SetRange(Common::TRuleAddr& addr, const TIPAddr& start, const TIPAddr& end) {
  // Both ends are written in one go, which is why the setters of one end first read the other from
  // the record.
  addr.SetAsString(Common::TDelimiter::Join(std::vector<std::string>{start.ToString(), end.ToString()}));
}

}  // namespace

void SetGroupID(Common::TRuleAddr& addr, uint32_t groupID) {
  if (addr.AddrType() != TRuleAddrType::atGroup) RaiseMismatch("SetGroupID");
  addr.SetAsString(std::to_string(groupID));
}

void SetIPAddr(Common::TRuleAddr& addr, const TIPAddr& value) {
  if (!((addr.AddrType() == TRuleAddrType::atSingleIPv4 && IsV4(value)) ||
        (addr.AddrType() == TRuleAddrType::atSingleIPv6 && IsV6(value))))
    RaiseMismatch("SetIPAddr");
  addr.SetAsString(value.ToString());
}

void SetRangeStart(Common::TRuleAddr& addr, const TIPAddr& value) {
  if (!FitsRange(addr, value)) RaiseMismatch("SetRangeStart");
  TIPAddr end = addr.GetRangeEnd();
  // An end not yet set (or of the other family) starts out as the start.
  if (end.Ver != value.Ver || end.IsEmpty()) end = value;
  SetRange(addr, value, end);
}

void SetRangeEnd(Common::TRuleAddr& addr, const TIPAddr& value) {
  if (!FitsRange(addr, value)) RaiseMismatch("SetRangeEnd");
  TIPAddr start = addr.GetRangeStart();
  // Mirrors SetRangeStart: a start that is missing or of the other family becomes the new end.
  if (start.Ver != value.Ver || start.IsEmpty()) start = value;
  SetRange(addr, start, value);
}

void SetHWAddr(Common::TRuleAddr& addr, const General::THWAddr& value) {
  if (addr.AddrType() != TRuleAddrType::atSingleHW) RaiseMismatch("SetHWAddr");
  addr.SetAsString(value.ToString());
}

namespace {

using Common::TRuleProtocol;

// Both bounds are included. The callers rely on the order of the enumerators, so a protocol
// inserted into or moved within TRuleProtocol can change their answers.
bool Between(TRuleProtocol p, TRuleProtocol first, TRuleProtocol last) {
  return static_cast<int>(p) >= static_cast<int>(first) && static_cast<int>(p) <= static_cast<int>(last);
}

}  // namespace

bool IsIPv4Protocol(TRuleProtocol protocol) {
  return Between(protocol, TRuleProtocol::rpIPv4Based, TRuleProtocol::rpIPv4GRE);
}

bool IsIPv6Protocol(TRuleProtocol protocol) {
  return Between(protocol, TRuleProtocol::rpIPv6Based, TRuleProtocol::rpIPv6GRE);
}

bool IsIPProtocol(TRuleProtocol protocol) {
  // Spans the IPv4 and IPv6 blocks at once, so the enumeration must keep them in this order with
  // no non-IP protocol between them.
  return Between(protocol, TRuleProtocol::rpIPv4Based, TRuleProtocol::rpIPv6GRE);
}

bool HasPorts(TRuleProtocol protocol) {
  switch (protocol) {
    case TRuleProtocol::rpIPv4TCP:
    case TRuleProtocol::rpIPv4UDP:
    case TRuleProtocol::rpIPv4TCPUDP:
    case TRuleProtocol::rpIPv6TCP:
    case TRuleProtocol::rpIPv6UDP:
    case TRuleProtocol::rpIPv6TCPUDP:
      return true;
    // A protocol added to the enumeration has no ports until it is listed above.
    default:
      return false;
  }
}

// Unlimited, blocked and suspended are special states kept in the rate, not numbers that can be
// converted or compared.
bool HasValue(const Common::TRuleRateValue& rate) {
  return !rate.IsUnlimited() && !rate.IsBlocked() && !rate.IsSuspended();
}

std::string GetAsBitsString(const Common::TRuleRateValue& rate) {
  if (!HasValue(rate)) return rate.GetAsString();
  // Widened before multiplying: 2000000000 bytes per second are 16000000000 bits, too many for 32
  // bits.
  const int64_t in = int64_t{rate.In()} * 8;
  const int64_t out = int64_t{rate.Out()} * 8;
  // Equal directions collapse to one number. In 1000 and out 1000 give "8000"; in 1000 and out
  // 2000 give "8000:16000", a form ParseBitsString reads back.
  if (in == out) return std::to_string(in);
  return std::to_string(in) + ":" + std::to_string(out);
}

namespace {

// One bit rate of a typed pair; empty text and the byte rate, or the reason.
std::string ReadBitRate(std::string_view text, int32_t& bytesPerSecond) {
  int64_t bits = 0;
  if (!General::TryStrToInt64(text, bits)) {
    // A number too long even for 64 bits is still a number: say that it is too large.
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The precision argument is needed because a string_view is not zero-terminated; for one half
    // of a pair it stops the output at the colon.
    if (!digits) return General::Format("'%.*s' is not a valid integer value", int(text.size()), text.data());
    bits = INT64_MAX;
  }
  if (bits <= 0) return "Value(s) must be greater than zero";
  // One to seven bits would round down to 0 bytes per second, so they are refused.
  if (bits < 8) return "Bit rate must be at least 8 bit/s";
  if (static_cast<uint64_t>(bits) > MaxBitRate)
    return General::Format("Bit rate must be at most %llu bit/s", static_cast<unsigned long long>(MaxBitRate));
  // Odd bits are dropped: 1001 bit/s becomes 125 bytes per second and shows as 1000 afterwards.
  // The MaxBitRate check above has to keep the quotient within 32 bits.
  bytesPerSecond = static_cast<int32_t>(bits / 8);
  return {};
}

}  // namespace

std::string ParseBitsString(const std::string& text, Common::TRuleRateValue& rate) {
  using Common::TRuleRateValue;
  // The words are tried first, in any letter case, and set both directions; they are not accepted
  // as one half of a pair.
  for (auto [name, value] : {std::pair{"Unlimited", TRuleRateValue::Unlimited},
                             std::pair{"Blocked", TRuleRateValue::Blocked},
                             std::pair{"Suspended", TRuleRateValue::Suspended}}) {
    if (General::SameText(text, name)) {
      rate.SetIn(value);
      rate.SetOut(value);
      return {};
    }
  }
  const size_t colon = text.find(':');
  const std::string_view all(text);
  // Without a colon both directions read the whole text, so "8000" sets 1000 bytes per second each
  // way.
  const std::string_view inText = colon == std::string::npos ? all : all.substr(0, colon);
  const std::string_view outText = colon == std::string::npos ? all : all.substr(colon + 1);
  int32_t in = 0;
  int32_t out = 0;
  std::string reason = ReadBitRate(inText, in);
  // The second half is read only if the first was good, so the caller gets the first reason alone.
  if (reason.empty()) reason = ReadBitRate(outText, out);
  if (!reason.empty()) return reason;
  // Reached only when both halves are valid; a bad second half must not leave the first one
  // already stored.
  rate.SetIn(in);
  rate.SetOut(out);
  return {};
}

// The throwing form of ParseBitsString, for callers that do not show the reason themselves.
void SetAsBitsString(Common::TRuleRateValue& rate, const std::string& text) {
  const std::string reason = ParseBitsString(text, rate);
  if (!reason.empty()) throw EInputError(reason);
}

// One shared bit is enough; a mask of 0 matches nothing.
bool HasCategory(const Common::TWideThrottle& throttle, uint32_t mask) { return (throttle.DPIMask() & mask) != 0; }

// ---- formatting ----

std::string FormatSizeAuto(const Common::TCommonSettings& settings, uint64_t bytes) {
  return settings.FormatBytes(bytes, Common::TValueFormat::vfAuto);
}

std::string FormatRateValue(const Common::TCommonSettings& settings, uint64_t bytesPerSecond) {
  // Rates arrive in bytes, so the bit display multiplies by 8; both displays use the same
  // configured format.
  std::string text = settings.RateDisplay() == Common::TRateDisplay::rdBitsPerSec
                         ? settings.FormatBits(bytesPerSecond * 8, settings.RateFormat())
                         : settings.FormatBytes(bytesPerSecond, settings.RateFormat());
  if (!settings.SimpleData()) text += "/s";
  return text;
}

std::string FormatDaysAgo(General::TDate date) { return FormatDaysAgo(date, General::Today()); }

std::string FormatDaysAgo(General::TDate date, General::TDate today) {
  // Date 0 stands for no date and gives empty text.
  if (date == 0) return {};
  // The time of day is cut off first, so calendar days are counted, not 24-hour spans: 45000.9
  // seen from 45001.1 is "Yesterday" although only 0.2 days have passed.
  const double difference = std::trunc(today) - std::trunc(date);
  if (difference == 0) return "Today";
  if (difference == 1) return "Yesterday";
  // A date ahead of today (a clock set back) reads as days ago too.
  return Common::FormatCount(static_cast<int64_t>(std::fabs(difference)), "day") + " ago";
}

uint64_t ArrayMax(std::span<const uint64_t> values) {
  // Also the result for an empty span.
  uint64_t result = 0;
  for (uint64_t v : values) result = std::max(result, v);
  return result;
}

// Removes blanks inside the text as well, unlike TrimBlanks.
std::string RemoveBlanks(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text)
    if (!IsBlankChar(c)) result += c;
  return result;
}

std::string QuotaBoostKeyToStr(Common::TQuotaBoostKey key) {
  // The low 32 bits come first, then the high ones: key 0x0000000200000005 gives 5 followed by 2.
  return Common::TDelimiter::Join(
      std::vector<uint32_t>{static_cast<uint32_t>(key & 0xFFFFFFFFu), static_cast<uint32_t>(key >> 32)});
}

}  // namespace GUI
