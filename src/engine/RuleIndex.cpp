/*
 * Files every rule under a single heading: a hash of exact addresses, a table of cut ranges for
 * its address family, a hash of ports, or the list tested for every frame. Build starts from an
 * empty index, walks the rules once in list order and sets FBuilt last. The lists it fills are
 * therefore ascending, which the merge in Search depends on. Beside its heading each rule gets a
 * gate whose class bits are numbered by position in ClassSamples and read back by FrameClass, so
 * those two must agree.
 */
#include "engine/RuleIndex.h"

#include <cstring>
#include <limits>
#include <optional>

#include "common/Types.h"

namespace Core {

using Common::TRuleAddr;
using Common::TRuleAddrType;
using Common::TRuleProtocol;

namespace {

// Held in wire order, as the frame's own EtherType is, so the two are compared without swapping
// bytes.
constexpr uint16_t EtherTypePPPoEDiscovery = EtherTypeWire(0x8863);
constexpr uint16_t EtherTypePPPoESession = EtherTypeWire(0x8864);
constexpr uint16_t EtherTypeARP = EtherTypeWire(0x0806);

constexpr uint8_t ProtocolICMP = 1;
constexpr uint8_t ProtocolGRE = 47;
constexpr uint8_t ProtocolESP = 50;
constexpr uint8_t ProtocolAH = 51;
constexpr uint8_t ProtocolICMPv6 = 58;
constexpr uint8_t ProtocolOther = 255;  // none of the protocols a rule names

// One frame of each class: every rule protocol says the same of all frames of a class.
struct TClassSample {
  uint16_t EtherType;
  uint8_t IPProtocol;
};
// An entry's position is its class number and must be the one FrameClass gives: IPv6 UDP stands at
// 7, and FrameClass returns 6 + 1. AH has no entry because ESP stands for both. The last entry
// stands for every EtherType not named before it.
constexpr TClassSample ClassSamples[] = {
    {EtherTypeIPv4, ProtocolTCP},  {EtherTypeIPv4, ProtocolUDP}, {EtherTypeIPv4, ProtocolICMP},
    {EtherTypeIPv4, ProtocolGRE},  {EtherTypeIPv4, ProtocolESP}, {EtherTypeIPv4, ProtocolOther},
    {EtherTypeIPv6, ProtocolTCP},  {EtherTypeIPv6, ProtocolUDP}, {EtherTypeIPv6, ProtocolICMPv6},
    {EtherTypeIPv6, ProtocolGRE},  {EtherTypeIPv6, ProtocolESP}, {EtherTypeIPv6, ProtocolOther},
    {EtherTypePPPoESession, 0},    {EtherTypeARP, 0},            {0, 0},
};

// A side's test consults nothing but the frame and the rule, and has no effect.
bool PlainSide(const TRuleAddr& Side) {
  return Side.AddrType() != TRuleAddrType::atGroup && Side.AddrType() != TRuleAddrType::atDomainName;
}

// An inverted address takes every frame except those it names, so a lookup by that address would
// miss just the frames the rule wants.
bool IsSingleIP(const TRuleAddr& Side) {
  return !Side.Inverted() &&
         (Side.AddrType() == TRuleAddrType::atSingleIPv4 || Side.AddrType() == TRuleAddrType::atSingleIPv6);
}
// Both ends must be of one family, because each family has its own table and its own kind of key.
bool IsRange(const TRuleAddr& Side) {
  return !Side.Inverted() &&
         (Side.AddrType() == TRuleAddrType::atRangeIPv4 || Side.AddrType() == TRuleAddrType::atRangeIPv6) &&
         Side.GetRangeStart().Ver == Side.GetRangeEnd().Ver &&
         (Side.GetRangeStart().Ver == General::TAddrType::atIPv4 || Side.GetRangeStart().Ver == General::TAddrType::atIPv6);
}
// The limit bounds what one rule can add to FPorts, which is an entry per port: a list of 1024 is
// filed, one of 1025 is not.
bool IsPortList(const Common::TRulePort& Port) {
  return !Port.Inverted() && Port.PortType() == Common::TRulePortType::ptSpecific &&
         Port.Ports().size() <= TCoreRuleIndex::MaxPortsFiled;
}

// The first key past a closed range, where the next piece begins. The highest key has none;
// wrapping round to 0 would cut the line in the wrong place.
std::optional<uint32_t> After(uint32_t Key) {
  if (Key == std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return Key + 1;
}
// Carries from the low half into the high one: {1, max} is followed by {2, 0}.
std::optional<TUInt128> After(const TUInt128& Key) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  if (Key.Lo != max) return TUInt128{Key.Hi, Key.Lo + 1};
  if (Key.Hi != max) return TUInt128{Key.Hi + 1, 0};
  return std::nullopt;
}

template <class K>
struct TRange {
  // Both ends belong to the range, and Rule is the rule's position in the list.
  K Lo;
  K Hi;
  int32_t Rule;
};

// Cuts the line at every range's ends; false when the table would hold more than MaxEntries.
template <class K, class T>
bool BuildRanges(const std::vector<TRange<K>>& Ranges, size_t MaxEntries, T& Table) {
  // With 10-20 for rule 0 and 15-30 for rule 1, Starts becomes 10, 15, 21, 31, Offsets 0, 1, 3, 4,
  // 4 and Rules 0, 0, 1, 1. Key 17 falls in the second piece and finds both rules; key 40 falls in
  // the last, which is empty.
  Table.Starts.clear();
  Table.Offsets.clear();
  Table.Rules.clear();
  if (Ranges.empty()) return true;
  std::vector<K>& starts = Table.Starts;
  for (const TRange<K>& r : Ranges) {
    starts.push_back(r.Lo);
    if (const auto after = After(r.Hi)) starts.push_back(*after);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  // Only keys already in starts are passed, so the lower bound is an exact hit.
  const auto piece = [&](const K& key) { return static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), key) - starts.begin()); };
  // The pieces [first, last) each range covers.
  std::vector<std::pair<size_t, size_t>> cover;
  cover.reserve(Ranges.size());
  std::vector<uint32_t> counts(starts.size() + 1, 0);
  size_t total = 0;
  for (const TRange<K>& r : Ranges) {
    const size_t first = piece(r.Lo);
    const auto after = After(r.Hi);
    // A range that ends at the highest key has no start after it and runs through the last piece.
    const size_t last = after ? piece(*after) : starts.size();
    cover.emplace_back(first, last);
    total += last - first;
    // Checked before the pieces are counted, so heavily overlapping ranges stop early. Offsets and
    // Rules are still empty here, which leaves only Starts to clear.
    if (total > MaxEntries) {
      Table.Starts.clear();
      return false;
    }
    for (size_t p = first; p < last; ++p) ++counts[p];
  }
  Table.Offsets.assign(starts.size() + 1, 0);
  for (size_t p = 0; p < starts.size(); ++p) Table.Offsets[p + 1] = Table.Offsets[p] + counts[p];
  Table.Rules.resize(total);
  // The next free slot of each piece, copied so that Offsets keeps pointing at the beginnings.
  std::vector<uint32_t> fill(Table.Offsets.begin(), Table.Offsets.end() - 1);
  // In rule order, so every piece's list is ascending.
  for (size_t i = 0; i < Ranges.size(); ++i)
    for (size_t p = cover[i].first; p < cover[i].second; ++p) Table.Rules[fill[p]++] = Ranges[i].Rule;
  return true;
}

}  // namespace

// The IP protocol counts only under an IPv4 or IPv6 EtherType, so whatever it holds for other
// frames has no effect. A value outside the cases takes nothing.
bool RuleProtocolMatches(TRuleProtocol Protocol, uint16_t etherType, uint8_t ip) noexcept {
  switch (Protocol) {
    case TRuleProtocol::rpAny:
      return true;
    case TRuleProtocol::rpIPv4Based:
      return etherType == EtherTypeIPv4;
    case TRuleProtocol::rpIPv4TCP:
      return etherType == EtherTypeIPv4 && ip == ProtocolTCP;
    case TRuleProtocol::rpIPv4UDP:
      return etherType == EtherTypeIPv4 && ip == ProtocolUDP;
    case TRuleProtocol::rpIPv4TCPUDP:
      return etherType == EtherTypeIPv4 && (ip == ProtocolTCP || ip == ProtocolUDP);
    case TRuleProtocol::rpIPv4AHESP:
      return etherType == EtherTypeIPv4 && (ip == ProtocolESP || ip == ProtocolAH);
    case TRuleProtocol::rpIPv4ICMP:
      return etherType == EtherTypeIPv4 && ip == ProtocolICMP;
    case TRuleProtocol::rpIPv4GRE:
      return etherType == EtherTypeIPv4 && ip == ProtocolGRE;
    case TRuleProtocol::rpIPv6Based:
      return etherType == EtherTypeIPv6;
    case TRuleProtocol::rpIPv6TCP:
      return etherType == EtherTypeIPv6 && ip == ProtocolTCP;
    case TRuleProtocol::rpIPv6UDP:
      return etherType == EtherTypeIPv6 && ip == ProtocolUDP;
    case TRuleProtocol::rpIPv6TCPUDP:
      return etherType == EtherTypeIPv6 && (ip == ProtocolTCP || ip == ProtocolUDP);
    case TRuleProtocol::rpIPv6AHESP:
      return etherType == EtherTypeIPv6 && (ip == ProtocolESP || ip == ProtocolAH);
    case TRuleProtocol::rpIPv6ICMP:
      return etherType == EtherTypeIPv6 && ip == ProtocolICMPv6;
    case TRuleProtocol::rpIPv6GRE:
      return etherType == EtherTypeIPv6 && ip == ProtocolGRE;
    case TRuleProtocol::rpPPPPoE:
      return etherType == EtherTypePPPoEDiscovery || etherType == EtherTypePPPoESession;
    case TRuleProtocol::rpARP:
      return etherType == EtherTypeARP;
  }
  return false;
}

// IPv4 uses 0 to 5 and IPv6 6 to 11, in the same order. The ICMP number is passed in because it
// differs by family: protocol 58 in an IPv4 frame is class 5, in an IPv6 frame class 8.
uint32_t TCoreRuleIndex::FrameClass(uint16_t EtherType, uint8_t IPProtocol) noexcept {
  const auto ipClass = [&](uint32_t base, uint8_t icmp) -> uint32_t {
    if (IPProtocol == ProtocolTCP) return base;
    if (IPProtocol == ProtocolUDP) return base + 1;
    if (IPProtocol == icmp) return base + 2;
    if (IPProtocol == ProtocolGRE) return base + 3;
    if (IPProtocol == ProtocolESP || IPProtocol == ProtocolAH) return base + 4;
    return base + 5;
  };
  if (EtherType == EtherTypeIPv4) return ipClass(0, ProtocolICMP);
  if (EtherType == EtherTypeIPv6) return ipClass(6, ProtocolICMPv6);
  if (EtherType == EtherTypePPPoEDiscovery || EtherType == EtherTypePPPoESession) return 12;
  if (EtherType == EtherTypeARP) return 13;
  return 14;
}

size_t TCoreRuleIndex::TAddrKeyHash::operator()(const TAddrKey& k) const noexcept {
  // The low bits of a product depend only on the low bits of its factors, so the shift below folds
  // higher bits down into them.
  uint64_t h = k.Hi * 0x9E3779B97F4A7C15ull ^ (k.Lo + k.Ver) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<size_t>(h ^ h >> 29);
}

bool TCoreRuleIndex::KeyOf(const General::TIPAddr& Addr, TAddrKey& Key) noexcept {
  // As TIPAddr::Equal compares: the family, then only that family's bytes.
  if (Addr.Ver == General::TAddrType::atIPv4) {
    Key = {0, Addr.V4Addr, 4};
    return true;
  }
  if (Addr.Ver == General::TAddrType::atIPv6) {
    Key = {Addr.V6Addr.Half(0), Addr.V6Addr.Half(1), 6};
    return true;
  }
  // Key is left unset here, so it may be used only after a true result.
  return false;
}

void TCoreRuleIndex::Clear() {
  FBuilt = false;
  FGates.clear();
  FExact.clear();
  FRanges4 = {};
  FRanges6 = {};
  FPorts.clear();
  FPortRules.clear();
  FOthers.clear();
  FCounts = {};
}

void TCoreRuleIndex::Build(const std::vector<const Common::TCommonRuleItem*>& Rules) {
  Clear();
  try {
    FGates.reserve(Rules.size());
    std::vector<TRange<uint32_t>> ranges4;
    std::vector<TRange<TUInt128>> ranges6;
    std::vector<int32_t> rangeRules;
    for (size_t i = 0; i < Rules.size(); ++i) {
      const Common::TCommonRuleItem& rule = *Rules[i];
      const int32_t index = static_cast<int32_t>(i);
      // The mask collects a bit for each class the protocol takes: TCP or UDP over IPv4 gives bits
      // 0 and 1, thus 3.
      TGate gate{rule.AdapterID(), 0, static_cast<uint8_t>(rule.Direction())};
      for (uint32_t c = 0; c < std::size(ClassSamples); ++c)
        if (RuleProtocolMatches(rule.Protocol(), ClassSamples[c].EtherType, ClassSamples[c].IPProtocol))
          gate.ClassMask |= 1u << c;
      // Pushed before any of the branches below leaves the loop, so FGates[i] belongs to rule i
      // wherever that rule is filed.
      FGates.push_back(gate);

      const TRuleAddr& srcAddr = rule.SrcAddr();
      const TRuleAddr& dstAddr = rule.DstAddr();
      // One such side is enough to keep the rule out of the tables, even when the other is a
      // single address.
      if (!PlainSide(srcAddr) || !PlainSide(dstAddr)) {
        FOthers.push_back(index);
        continue;
      }
      TAddrKey key;
      // One side will do, since a frame must satisfy both and Search looks up both of its ends.
      const TRuleAddr* single = IsSingleIP(srcAddr) ? &srcAddr : IsSingleIP(dstAddr) ? &dstAddr : nullptr;
      if (single != nullptr && KeyOf(single->GetIPAddr(), key)) {
        FExact[key].push_back(index);
        ++FCounts.Exact;
        continue;
      }
      const TRuleAddr* range = IsRange(srcAddr) ? &srcAddr : IsRange(dstAddr) ? &dstAddr : nullptr;
      if (range != nullptr) {
        const General::TIPAddr& lo = range->GetRangeStart();
        const General::TIPAddr& hi = range->GetRangeEnd();
        if (lo.Ver == General::TAddrType::atIPv4) {
          if (TCoreAddrIndex::IPv4Key(hi) < TCoreAddrIndex::IPv4Key(lo)) {
            FOthers.push_back(index);  // holds no address; left to its own test
            continue;
          }
          ranges4.push_back({TCoreAddrIndex::IPv4Key(lo), TCoreAddrIndex::IPv4Key(hi), index});
        } else {
          if (TCoreAddrIndex::IPv6Key(hi) < TCoreAddrIndex::IPv6Key(lo)) {
            FOthers.push_back(index);
            continue;
          }
          ranges6.push_back({TCoreAddrIndex::IPv6Key(lo), TCoreAddrIndex::IPv6Key(hi), index});
        }
        // Remembered apart so that these rules can still go to FOthers if the tables grow too
        // large.
        rangeRules.push_back(index);
        continue;
      }
      const Common::TRulePort* ports = IsPortList(rule.SrcPort()) ? &rule.SrcPort()
                                       : IsPortList(rule.DstPort()) ? &rule.DstPort()
                                                                    : nullptr;
      if (ports != nullptr) {
        // The starting value lies above every port, so a list that begins with port 0 has it filed
        // too.
        uint32_t previous = 0x10000;  // the list is sorted; a port named twice is filed once
        for (uint16_t port : ports->Ports()) {
          if (port == previous) continue;
          previous = port;
          FPorts[port].push_back(index);
        }
        FPortRules.push_back(index);
        ++FCounts.Port;
        continue;
      }
      FOthers.push_back(index);
    }
    // Both families share one allowance: if IPv4 takes 1,000,000 entries, 3,194,304 remain for
    // IPv6. If either fails, the ranges of both are given up.
    if (BuildRanges(ranges4, MaxRangeEntries, FRanges4) &&
        BuildRanges(ranges6, MaxRangeEntries - FRanges4.Rules.size(), FRanges6)) {
      FCounts.Range = rangeRules.size();
    } else {
      // Too many overlapping ranges to cut the line: their rules are tested for every frame.
      FRanges4 = {};
      FRanges6 = {};
      FOthers.insert(FOthers.end(), rangeRules.begin(), rangeRules.end());
      // The range rules were appended after the others, and Search needs the list ascending.
      std::sort(FOthers.begin(), FOthers.end());
    }
    FCounts.Others = FOthers.size();
    FBuilt = true;
  } catch (...) {
    Clear();
    throw;
  }
}

}  // namespace Core
