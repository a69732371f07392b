/*
 * Turns the lines of a text into group entries by trying one reading after another until one fits.
 * ParseGroupImportText cuts and trims the lines, and ParseGroupImportLine picks the reading and
 * builds the entry through small helpers for ranges, single addresses and names. The order of the
 * attempts decides what an ambiguous line becomes. CIDR blocks are not kept as such: they are
 * stored as ranges from the first to the last address.
 */
#include "console/GroupImport.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "console/Extensions.h"
#include "console/Validator.h"
#include "general/IPUtil.h"
#include "general/SysUtils.h"

namespace GUI {
namespace {

using Common::TGroupAddrItem;
using Common::TRuleAddrType;
using General::TIPAddr;

std::unique_ptr<TGroupAddrItem> Entry(TRuleAddrType type) {
  auto entry = std::make_unique<TGroupAddrItem>();
  entry->SetAddrType(type);
  return entry;
}

std::unique_ptr<TGroupAddrItem> Range(TRuleAddrType type, const TIPAddr& first, const TIPAddr& last) {
  auto entry = Entry(type);
  // Both ends at once: setting them one by one takes an all-zero start for one not yet set.
  entry->SetAsString(first.ToString() + "," + last.ToString());
  return entry;
}

std::unique_ptr<TGroupAddrItem> Single(TRuleAddrType type, const TIPAddr& address) {
  auto entry = Entry(type);
  SetIPAddr(*entry, address);
  return entry;
}

std::unique_ptr<TGroupAddrItem> Domain(const std::string& name) {
  auto entry = Entry(TRuleAddrType::atDomainName);
  entry->SetAsString(name);
  return entry;
}

// The address parser reads leniently (it stops at what it does not know): only a text of IPv6
// characters, with a colon, is tried as an IPv6 address on its own.
bool LooksLikeIPv6(const std::string& text) {
  return text.find(':') != std::string::npos && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
         });
}

bool TryIPv6(const std::string& text, General::TIn6_addr& address) {
  return LooksLikeIPv6(text) && TryStrToIPv6Text(text, address);
}

// The prefix length: decimal digits only, at most max.
bool ParsePrefix(const std::string& text, int max, int& prefix) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, prefix);
  // from_chars takes a minus sign for an int, so "-0" would pass as 0 without the test of the
  // first character. The test of ptr refuses trailing text, as in "24x".
  return ec == std::errc() && ptr == end && text[0] != '-' && prefix >= 0 && prefix <= max;
}

// Network-order bytes: the first keeps the prefix's bits, the last has the rest set.
void ApplyPrefix(uint8_t* first, uint8_t* last, size_t size, int prefix) {
  for (size_t i = 0; i < size; ++i) {
    const int bits = std::max(0, std::min(8, prefix - static_cast<int>(i) * 8));
    const auto mask = static_cast<uint8_t>(bits == 0 ? 0 : 0xFF << (8 - bits));
    first[i] = static_cast<uint8_t>(first[i] & mask);
    last[i] = static_cast<uint8_t>(first[i] | static_cast<uint8_t>(~mask));
  }
}

std::unique_ptr<TGroupAddrItem> ParseCIDR(const std::string& address, const std::string& length) {
  int prefix = 0;
  uint32_t v4 = 0;
  General::TIn6_addr v6{};
  if (TryStrToIPv4(address, v4)) {
    // Once the address has been read as IPv4, a length above 32 refuses the line; the IPv6 reading
    // is not tried.
    if (!ParsePrefix(length, 32, prefix)) return nullptr;
    uint32_t last = 0;
    // v4 is in network order, so its bytes in memory run from the most significant one, as
    // ApplyPrefix needs.
    ApplyPrefix(reinterpret_cast<uint8_t*>(&v4), reinterpret_cast<uint8_t*>(&last), 4, prefix);
    return Range(TRuleAddrType::atRangeIPv4, TIPAddr::Create(v4), TIPAddr::Create(last));
  }
  if (TryIPv6(address, v6)) {
    if (!ParsePrefix(length, 128, prefix)) return nullptr;
    General::TIn6_addr last{};
    ApplyPrefix(v6.Bytes, last.Bytes, 16, prefix);
    return Range(TRuleAddrType::atRangeIPv6, TIPAddr::Create(v6), TIPAddr::Create(last));
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<TGroupAddrItem> ParseGroupImportLine(const std::string& line) {
  uint32_t v4 = 0;
  General::TIn6_addr v6{};
  if (TryIPv6(line, v6)) return Single(TRuleAddrType::atSingleIPv6, TIPAddr::Create(v6));
  // Tested before the line is split at a dash, so that a MAC address written with dashes is not
  // taken for a range.
  if (IsHWAddrText(line)) {
    auto entry = Entry(TRuleAddrType::atSingleHW);
    SetHWAddr(*entry, HWAddrFromString(line));
    return entry;
  }
  // A dash may part two addresses or belong to a host name such as "my-host". Both sides must be
  // addresses of one family to make a range; otherwise the whole line is tried as a name, and the
  // later readings are not reached.
  if (const size_t dash = line.find('-'); dash != std::string::npos) {
    const std::string from = General::Trim(std::string_view(line).substr(0, dash));
    const std::string to = General::Trim(std::string_view(line).substr(dash + 1));
    uint32_t v4To = 0;
    General::TIn6_addr v6To{};
    if (TryStrToIPv4(from, v4) && TryStrToIPv4(to, v4To))
      return Range(TRuleAddrType::atRangeIPv4, TIPAddr::Create(v4), TIPAddr::Create(v4To));
    if (TryIPv6(from, v6) && TryIPv6(to, v6To))
      return Range(TRuleAddrType::atRangeIPv6, TIPAddr::Create(v6), TIPAddr::Create(v6To));
    if (TValidator::IsHostName(line)) return Domain(line);
    return nullptr;
  }
  if (const size_t slash = line.find('/'); slash != std::string::npos)
    return ParseCIDR(General::Trim(std::string_view(line).substr(0, slash)),
                     General::Trim(std::string_view(line).substr(slash + 1)));
  // The address is tried before the host name, so a text that would pass as both becomes an
  // address.
  if (TryStrToIPv4(line, v4)) return Single(TRuleAddrType::atSingleIPv4, TIPAddr::Create(v4));
  if (TValidator::IsHostName(line)) return Domain(line);
  return nullptr;
}

TGroupImport ParseGroupImportText(const std::string& text) {
  TGroupImport result;
  size_t start = 0;
  // The bound is inclusive, yet the loop ends: start moves past the line end each time. After
  // "a\n" it equals the size, gives one empty line that is passed over, and then exceeds it. A
  // last line without a line feed is read too.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = General::Trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (auto entry = ParseGroupImportLine(line))
      result.Entries.push_back(std::move(entry));
    else
      ++result.Skipped;
  }
  return result;
}

}  // namespace GUI
