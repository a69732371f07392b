#pragma once
// The index over the rule list that a flow's first frame is matched through: which rules may take a
// frame, in list order, so that the search tests only those instead of walking every rule.
//
// Each rule is filed under one of its conditions that the frame's own fields decide alone and
// that cannot change without an edit of the rule: an exact address on either side (the frame's
// source and destination are both looked up, which covers a rule for both directions taken the
// other way round), else an address range, else its ports. A rule the index cannot file that way
// (any address on both sides and any port, an inverted side, a side naming a group or a domain
// name, whose verdicts change without the rule changing and whose tests have effects of their own)
// is a candidate for every frame. The rule's adapter, direction and protocol are kept beside, as a
// gate tested before the rule itself.
//
// The index only ever leaves out rules whose own test would fail on a condition it checks before
// anything with an effect (a stream, an inspection verdict, a learnt name marked as used), so the
// first candidate that matches is the first rule of the list that matches, and the search asks
// inspection exactly what the ordered scan asks. Switching a rule on or off, suspending a rate and
// changes of groups and names need no rebuild: the candidates are tested in full.

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/Rule.h"
#include "engine/AddrMatch.h"
#include "engine/Frame.h"

namespace Core {

// Whether a rule's protocol takes a frame of this EtherType (as on the wire) and IP protocol.
bool RuleProtocolMatches(Common::TRuleProtocol Protocol, uint16_t EtherType, uint8_t IPProtocol) noexcept;

class TCoreRuleIndex {
public:
  // Rules whose port list is longer than this are not filed under their ports.
  static constexpr size_t MaxPortsFiled = 1024;
  // Range index entries (rules times the pieces their ranges cut the line into) beyond which the
  // ranges are left to the rules tested for every frame.
  static constexpr size_t MaxRangeEntries = size_t{1} << 22;

  // Rebuilds the index from the rules in list order. Raises std::bad_alloc (the index is then empty
  // and Built is false).
  void Build(const std::vector<const Common::TCommonRuleItem*>& Rules);
  void Clear();
  bool Built() const { return FBuilt; }

  // Calls Test(index) for every rule that may take the frame, in list order, until one returns
  // true, and gives that index; -1 when none does. Frames without an IP header are offered every
  // rule whose gate lets them through.
  template <class F>
  int32_t Search(const TParsedFrame& Frame, F&& Test) const;

  // For checks: how many rules are filed under an address, a range, ports, or none of those.
  struct TCounts {
    size_t Exact = 0, Range = 0, Port = 0, Others = 0;
  };
  TCounts Counts() const { return FCounts; }

private:
  // A rule's adapter, direction and protocol, tested before the rule itself.
  struct TGate {
    uint32_t AdapterID;  // 0: any
    uint32_t ClassMask;  // bit FrameClass: the rule's protocol takes such frames
    uint8_t Direction;   // Common::TRuleDirection
  };
  // An address as a hash key: family and bytes, nothing else.
  struct TAddrKey {
    uint64_t Hi;
    uint64_t Lo;
    uint8_t Ver;
    bool operator==(const TAddrKey&) const = default;
  };
  struct TAddrKeyHash {
    size_t operator()(const TAddrKey& k) const noexcept;
  };
  // Ranges of one family cut into pieces at every range's ends; each piece lists the rules whose
  // range covers it.
  template <class K>
  struct TRangeTable {
    std::vector<K> Starts;               // the pieces' first keys, ascending
    std::vector<uint32_t> Offsets;       // into Rules; one more than Starts
    std::vector<int32_t> Rules;
    // The rules covering Key, or an empty span.
    const int32_t* Find(const K& Key, const int32_t*& End) const;
  };
  // Up to this many candidate lists meet in one search.
  static constexpr int MaxLists = 7;
  struct TList {
    const int32_t* Cur;
    const int32_t* End;
  };

  static uint32_t FrameClass(uint16_t EtherType, uint8_t IPProtocol) noexcept;
  static bool KeyOf(const General::TIPAddr& Addr, TAddrKey& Key) noexcept;
  bool GateLets(int32_t Rule, const TParsedFrame& Frame, uint32_t Class) const noexcept {
    const TGate& g = FGates[static_cast<size_t>(Rule)];
    if ((g.ClassMask >> Class & 1) == 0) return false;
    if (g.AdapterID != 0 && g.AdapterID != Frame.AdapterID) return false;
    if (g.Direction == static_cast<uint8_t>(Common::TRuleDirection::rdIn))
      return Frame.Direction == Platform::DirectionReceived;
    if (g.Direction == static_cast<uint8_t>(Common::TRuleDirection::rdOut))
      return Frame.Direction == Platform::DirectionSent;
    return true;
  }
  void AddExact(const TAddrKey& Key, const std::vector<int32_t>*& A, const std::vector<int32_t>*& B) const;

  bool FBuilt = false;
  std::vector<TGate> FGates;
  std::unordered_map<TAddrKey, std::vector<int32_t>, TAddrKeyHash> FExact;
  TRangeTable<uint32_t> FRanges4;
  TRangeTable<TUInt128> FRanges6;
  std::unordered_map<uint16_t, std::vector<int32_t>> FPorts;
  // Every rule filed under ports: all of them may take a frame without ports.
  std::vector<int32_t> FPortRules;
  std::vector<int32_t> FOthers;
  TCounts FCounts;
};

template <class K>
const int32_t* TCoreRuleIndex::TRangeTable<K>::Find(const K& Key, const int32_t*& End) const {
  End = nullptr;
  const auto it = std::upper_bound(Starts.begin(), Starts.end(), Key);
  if (it == Starts.begin()) return nullptr;
  const size_t piece = static_cast<size_t>(it - Starts.begin()) - 1;
  End = Rules.data() + Offsets[piece + 1];
  return Rules.data() + Offsets[piece];
}

template <class F>
int32_t TCoreRuleIndex::Search(const TParsedFrame& Frame, F&& Test) const {
  const uint32_t frameClass = FrameClass(Frame.EtherType, Frame.Protocol);
  if ((Frame.Flags & PF_IP) == 0) {
    // No address test runs on such a frame: every rule is a candidate, the gate still holds.
    for (int32_t i = 0; i < static_cast<int32_t>(FGates.size()); ++i)
      if (GateLets(i, Frame, frameClass) && Test(i)) return i;
    return -1;
  }
  TList lists[MaxLists];
  int n = 0;
  const auto add = [&](const int32_t* begin, const int32_t* end) {
    if (begin != nullptr && begin != end) lists[n++] = {begin, end};
  };
  const auto addVector = [&](const std::vector<int32_t>& v) { add(v.data(), v.data() + v.size()); };

  TAddrKey src, dst;
  const bool srcKey = KeyOf(Frame.SrcAddr, src);
  const bool dstKey = KeyOf(Frame.DstAddr, dst);
  if (!FExact.empty()) {
    if (srcKey)
      if (auto it = FExact.find(src); it != FExact.end()) addVector(it->second);
    if (dstKey && !(srcKey && src == dst))
      if (auto it = FExact.find(dst); it != FExact.end()) addVector(it->second);
  }
  const auto addRanges = [&](const General::TIPAddr& addr) {
    const int32_t* end;
    if (addr.Ver == General::TAddrType::atIPv4 && !FRanges4.Starts.empty()) {
      const int32_t* begin = FRanges4.Find(TCoreAddrIndex::IPv4Key(addr), end);
      add(begin, end);
    } else if (addr.Ver == General::TAddrType::atIPv6 && !FRanges6.Starts.empty()) {
      const int32_t* begin = FRanges6.Find(TCoreAddrIndex::IPv6Key(addr), end);
      add(begin, end);
    }
  };
  addRanges(Frame.SrcAddr);
  addRanges(Frame.DstAddr);
  if ((Frame.Flags & PF_TRANSPORT) == 0) {
    // No port test runs on such a frame.
    addVector(FPortRules);
  } else if (!FPorts.empty()) {
    if (auto it = FPorts.find(Frame.SrcPort); it != FPorts.end()) addVector(it->second);
    if (Frame.DstPort != Frame.SrcPort)
      if (auto it = FPorts.find(Frame.DstPort); it != FPorts.end()) addVector(it->second);
  }
  addVector(FOthers);

  // The lists in step, lowest index first; a rule in two lists (a range holding both ends) is
  // offered once.
  int32_t last = -1;
  while (n > 0) {
    int best = 0;
    for (int k = 1; k < n; ++k)
      if (*lists[k].Cur < *lists[best].Cur) best = k;
    const int32_t rule = *lists[best].Cur;
    if (++lists[best].Cur == lists[best].End) lists[best] = lists[--n];
    if (rule == last) continue;
    last = rule;
    if (GateLets(rule, Frame, frameClass) && Test(rule)) return rule;
  }
  return -1;
}

}  // namespace Core
