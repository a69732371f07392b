#pragma once
// The address and port conditions of rules and groups tested against one endpoint of a frame, and
// whether an endpoint is in an address group.
//
// A group may hold a whole country's address table, so its verdict does not walk the entries: each
// group keeps an index of its plain (not inverted) addresses, ranges and MACs, built whenever its
// entries change and searched by bisection. Only the entries an index cannot hold (inverted ones,
// the local host, domain names, nested groups) are tested one by one. Nested groups are followed
// to a fixed depth and never round a loop, so no group structure can exhaust the stack. None of
// these functions raises: they run on the packet threads for every frame.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "common/DomainName.h"
#include "common/Group.h"
#include "common/Rule.h"
#include "general/IPUtil.h"

namespace Core {

using General::THWAddr;
using General::TIPAddr;

class TCoreGroupItem;
class TCoreGroupList;
class TCoreLocalAddrList;
class TCoreLogger;
class TCoreTimer;

// How many groups deep membership follows groups inside groups (the outermost one counts). A group
// further down, or one already on the way down (a loop), counts as not containing the endpoint.
constexpr int32_t MaxGroupDepth = 16;

// What the learnt host names say about an address and a domain name.
enum class TLearntNameMatch : uint8_t {
  nmNoName,     // no name is known for the address
  nmAtOrBelow,  // the address's name is the domain or lies below it
  nmElsewhere,  // the address has a name outside the domain
};

// Looks up the name learnt for an address (and marks that name as used). Without one no address has
// a name, so a domain-name condition holds only when it is inverted. Called under whatever locks
// the matcher holds, so it may take only its own.
using TLearntNameLookup = std::function<TLearntNameMatch(const TIPAddr& addr, const Common::TDomainName& domain)>;

// The address tests of one engine: what they consult besides the condition (the group list, the
// machine's local addresses, the learnt host names) and the reports of broken group structures
// made so far. The engine context builds it on its parts and wires the learnt names in.
class TCoreAddrMatcher {
public:
  // Failures go to the logger (stderr alone without one). The groups' remembered verdicts last one
  // second of the clock (without one the tick stays 0). All outlive the matcher.
  TCoreAddrMatcher(TCoreGroupList& groups, TCoreLocalAddrList& localAddrs, TCoreLogger* logger,
                   const TCoreTimer* clock)
      : FGroups(groups), FLocalAddrs(localAddrs), FLogger(logger), FClock(clock) {}
  TCoreAddrMatcher(const TCoreAddrMatcher&) = delete;
  TCoreAddrMatcher& operator=(const TCoreAddrMatcher&) = delete;

  // Set while no frame is being matched (when the engine is built, or in a test).
  void SetLearntNameLookup(TLearntNameLookup lookup) { FLearntNames = std::move(lookup); }
  const TLearntNameLookup& LearntNameLookup() const { return FLearntNames; }

  // One address condition against one endpoint. For atGroup it takes the group list's lock itself;
  // a group that no longer exists matches nothing (whatever the condition's Inverted says) and is
  // reported once in the event log. Raises std::bad_alloc only when a group's address index must
  // be built and cannot be; a verdict or a report that finds no memory is merely not kept.
  bool TestAddr(const Common::TRuleAddr& cond, const TIPAddr& addr, const THWAddr& mac);

  // Whether the endpoint is in the group: at least one entry's own test holds. Groups of more than
  // five entries remember verdicts for the current second of the engine's tick. The caller holds
  // the group list's lock.
  bool GroupContains(TCoreGroupItem& group, const TIPAddr& addr, const THWAddr& mac);

  // Forgets which missing groups, loops and too deep nestings were reported, so that the next
  // occurrence is reported again. Called whenever the groups change.
  void ForgetGroupFaultReports();

  TCoreGroupList& Groups() const { return FGroups; }
  TCoreLocalAddrList& LocalAddrs() const { return FLocalAddrs; }
  TCoreLogger* Logger() const { return FLogger; }
  // The clock's tick; 0 without one.
  uint32_t Tick() const;

  // A broken group structure, reported once: which fault, the outer group (0: a rule), the inner
  // one. False when it was reported already. Runs only when a structure is broken, so its lock
  // stays off the normal frame path.
  enum class TGroupFault : uint8_t { gfMissing, gfLoop, gfTooDeep };
  bool FirstReport(TGroupFault fault, uint32_t outerID, uint32_t innerID);

private:
  TCoreGroupList& FGroups;
  TCoreLocalAddrList& FLocalAddrs;
  TCoreLogger* const FLogger;
  const TCoreTimer* const FClock;
  TLearntNameLookup FLearntNames;
  std::mutex FReportLock;
  std::set<std::tuple<TGroupFault, uint32_t, uint32_t>> FReported;
};

// One port condition against a port in host order.
bool TestPort(const Common::TRulePort& cond, uint16_t port) noexcept;

// An unsigned 128-bit number (an IPv6 address in host order) that orders high half first.
struct TUInt128 {
  uint64_t Hi;
  uint64_t Lo;
  friend auto operator<=>(const TUInt128&, const TUInt128&) = default;
};

// Closed intervals [Lo, Hi] of keys, each naming the entry it came from. An interval inside
// another one adds nothing and is left out when the index is built; what stays is ordered by both
// ends at once, so one bisection finds the only interval that can hold a key.
template <class K>
class TCoreSpanIndex {
public:
  struct TSpan {
    K Lo;
    K Hi;
    int32_t Entry;
  };

  // Replaces the content. Intervals whose Hi is below their Lo are empty and are dropped.
  void Assign(std::vector<TSpan> spans) {
    Clear();
    std::erase_if(spans, [](const TSpan& s) { return s.Hi < s.Lo; });
    // For equal starts the wider interval first, and of equal ones the earlier entry: the rest of
    // such a run is covered by its first member.
    std::sort(spans.begin(), spans.end(), [](const TSpan& a, const TSpan& b) {
      if (a.Lo != b.Lo) return a.Lo < b.Lo;
      if (a.Hi != b.Hi) return b.Hi < a.Hi;
      return a.Entry < b.Entry;
    });
    FLo.reserve(spans.size());
    FHi.reserve(spans.size());
    FEntry.reserve(spans.size());
    for (const TSpan& s : spans) {
      if (!FHi.empty() && s.Hi <= FHi.back()) continue;  // covered by the interval kept before it
      FLo.push_back(s.Lo);
      FHi.push_back(s.Hi);
      FEntry.push_back(s.Entry);
    }
  }

  void Clear() {
    FLo.clear();
    FHi.clear();
    FEntry.clear();
  }

  // The entry of an interval that holds the key; -1 when none does. Of the intervals starting at
  // or below the key the last one reaches furthest, so it alone decides.
  int32_t Find(const K& key) const {
    const auto it = std::upper_bound(FLo.begin(), FLo.end(), key);
    if (it == FLo.begin()) return -1;
    const size_t k = static_cast<size_t>(it - FLo.begin()) - 1;
    return key <= FHi[k] ? FEntry[k] : -1;
  }

  // The intervals kept.
  size_t Count() const { return FLo.size(); }

private:
  std::vector<K> FLo;
  std::vector<K> FHi;
  std::vector<int32_t> FEntry;
};

// The index of one group's entries: single addresses and ranges of each family and single MACs
// that are not inverted, plus the positions of the entries that have to be tested one by one.
class TCoreAddrIndex {
public:
  // Rebuilds the index from the entries as they are now.
  void Build(const Common::TGroupAddrList& entries);
  void Clear();

  // The position of an indexed entry that holds for the endpoint; -1 when none does.
  int32_t Find(const TIPAddr& addr, const THWAddr& mac) const;
  // The positions of the entries the index cannot answer for, in list order.
  const std::vector<int32_t>& Others() const { return FOthers; }
  // The number of entries the index was built from; -1 before the first build.
  int32_t BuiltCount() const { return FBuiltCount; }

  size_t IPv4Count() const { return FIPv4.Count(); }
  size_t IPv6Count() const { return FIPv6.Count(); }
  size_t MACCount() const { return FMAC.Count(); }

  // The keys the intervals are ordered by.
  static uint32_t IPv4Key(const TIPAddr& addr) { return General::ByteSwap32(addr.V4Addr); }
  static TUInt128 IPv6Key(const TIPAddr& addr) {
    return {General::ByteSwap64(addr.V6Addr.Half(0)), General::ByteSwap64(addr.V6Addr.Half(1))};
  }

private:
  TCoreSpanIndex<uint32_t> FIPv4;
  TCoreSpanIndex<TUInt128> FIPv6;
  TCoreSpanIndex<uint64_t> FMAC;
  std::vector<int32_t> FOthers;
  int32_t FBuiltCount = -1;
};

}  // namespace Core
