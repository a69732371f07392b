#pragma once
// What only the console does with the shared records: the property-wise update of several
// records from one edited copy, address tests and orderings, 128-bit helpers for address blocks,
// typed setters of a rule address, protocol tests, rates typed in bits, formatting wrappers, sums
// of live samples and the text of a quota-boost key.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/Quota.h"
#include "common/Remoting.h"
#include "common/Rule.h"
#include "common/Settings.h"
#include "general/IPUtil.h"

namespace GUI {

// ---- records ----

// Called with `original` (a copy of a record taken before it was edited), `reference` (that record
// after editing) and `target` (another record of the kind): every published value in which
// original and reference differ is copied from reference into target, nested records compared
// the same way; lists and string lists are left alone. Nothing happens when reference and target
// are one object. reference and target must be of original's class or derived from it; otherwise
// General::EConvertError "Invalid class typecast" before anything changes.
void DiffUpdate(const Common::TRemotable& original, const Common::TRemotable& reference, Common::TRemotable& target);

// ---- addresses ----

// An IPv4 address typed by the user: one to four decimal parts the classic way ("10.1" is
// 10.0.0.1), the whole text and nothing after it (blanks around it aside). Parts with a leading
// zero are refused: the classic reading takes them as octal, which no one typing "010" means.
// 0.0.0.0 and 255.255.255.255 are never taken. The address is in network order.
bool TryStrToIPv4(const std::string& text, uint32_t& address);
bool IsIPv4Text(const std::string& text);
// An IPv6 address, the whole text (blanks around it aside).
bool TryStrToIPv6Text(const std::string& text, General::TIn6_addr& address);
bool IsIPv6Text(const std::string& text);
bool IsHWAddrText(const std::string& text);
// The address of either family (TIPAddr::Create).
General::TIPAddr StrToIPAddr(const std::string& text);
// The MAC of the text, all zero when it is none.
General::THWAddr HWAddrFromString(const std::string& text);

// Orderings: IPv4 before IPv6, then by the number in host order.
bool IPAddrGreaterThan(const General::TIPAddr& a, const General::TIPAddr& b);
bool IPAddrLessThan(const General::TIPAddr& a, const General::TIPAddr& b);
int IPAddrCompare(const General::TIPAddr& a, const General::TIPAddr& b);
// By the 48-bit number, first byte most significant.
bool HWAddrGreaterThan(const General::THWAddr& a, const General::THWAddr& b);
bool HWAddrLessThan(const General::THWAddr& a, const General::THWAddr& b);
int HWAddrCompare(const General::THWAddr& a, const General::THWAddr& b);

// 128-bit operations, half by half; the comparisons read host-order numbers (ByteSwap128), high
// half first.
General::TIn6_addr In6BitwiseAnd(const General::TIn6_addr& a, const General::TIn6_addr& b);
General::TIn6_addr In6BitwiseOr(const General::TIn6_addr& a, const General::TIn6_addr& b);
General::TIn6_addr In6LogicalNot(const General::TIn6_addr& a);
bool In6GreaterThan(const General::TIn6_addr& a, const General::TIn6_addr& b);
bool In6LessThan(const General::TIn6_addr& a, const General::TIn6_addr& b);

// ---- rule records ----

// Typed setters of a rule address, each for its own AddrType (set first): a group, a single
// address of the type's family, a range end of the type's family, a MAC. Any other combination is
// a mistake of the caller and raises std::invalid_argument without a change.
void SetGroupID(Common::TRuleAddr& addr, uint32_t groupID);
void SetIPAddr(Common::TRuleAddr& addr, const General::TIPAddr& value);
void SetRangeStart(Common::TRuleAddr& addr, const General::TIPAddr& value);
void SetRangeEnd(Common::TRuleAddr& addr, const General::TIPAddr& value);
void SetHWAddr(Common::TRuleAddr& addr, const General::THWAddr& value);

bool IsIPv4Protocol(Common::TRuleProtocol protocol);
bool IsIPv6Protocol(Common::TRuleProtocol protocol);
bool IsIPProtocol(Common::TRuleProtocol protocol);
// The protocols port conditions apply to.
bool HasPorts(Common::TRuleProtocol protocol);

// The rate is a number: neither unlimited, blocked nor suspended.
bool HasValue(const Common::TRuleRateValue& rate);

// The largest bit rate a rate field holds: its 32-bit byte rate times 8, plus the bits of the
// last byte that the division drops.
constexpr uint64_t MaxBitRate = uint64_t{INT32_MAX} * 8 + 7;

// A numeric rate in bits per second (In and Out times 8, one number when equal, else In:Out);
// otherwise "Unlimited", "Blocked" or "Suspended".
std::string GetAsBitsString(const Common::TRuleRateValue& rate);
// Reads a rate typed in bits per second: a word as in bytes, or one or two numbers ("In:Out"),
// each at least 8 and at most MaxBitRate, divided by 8 with the remainder dropped. Returns empty
// text and sets the rate, or the reason the text is refused and leaves the rate alone.
std::string ParseBitsString(const std::string& text, Common::TRuleRateValue& rate);
// ParseBitsString; a refused text raises EInputError with the reason.
void SetAsBitsString(Common::TRuleRateValue& rate, const std::string& text);

// The throttle's categories and the mask share a bit.
bool HasCategory(const Common::TWideThrottle& throttle, uint32_t mask);

// ---- formatting ----

// The size in automatic units.
std::string FormatSizeAuto(const Common::TCommonSettings& settings, uint64_t bytes);
// A rate in bytes per second shown as the settings ask: bytes or bits, in their unit, with "/s"
// unless SimpleData.
std::string FormatRateValue(const Common::TCommonSettings& settings, uint64_t bytesPerSecond);
// Empty for 0; "Today", "Yesterday", else "5 days ago" (the distance either way; "1 day ago" for
// tomorrow).
std::string FormatDaysAgo(General::TDate date);
std::string FormatDaysAgo(General::TDate date, General::TDate today);

// The largest value; 0 for none.
uint64_t ArrayMax(std::span<const uint64_t> values);
// The text without blanks.
std::string RemoveBlanks(const std::string& text);

using TSampleSums = std::array<uint64_t, Common::TCommonRealTimeSamples::SampleCount>;

// Sample by sample, the sums over every row of a live-usage list.
template <class List>
TSampleSums SumRecvSamples(const List& list) {
  TSampleSums sums{};
  for (const auto& item : list)
    for (size_t i = 0; i < sums.size(); ++i) sums[i] += static_cast<uint64_t>(item->RecvSamples().Samples()[i]);
  return sums;
}
template <class List>
TSampleSums SumSendSamples(const List& list) {
  TSampleSums sums{};
  for (const auto& item : list)
    for (size_t i = 0; i < sums.size(); ++i) sums[i] += static_cast<uint64_t>(item->SendSamples().Samples()[i]);
  return sums;
}

// "rule,quota" (12,3): the inverse of StrToQuotaBoostKey.
std::string QuotaBoostKeyToStr(Common::TQuotaBoostKey key);

}  // namespace GUI
