#include "engine/AddrMatch.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <tuple>

#include "common/Types.h"
#include "engine/Groups.h"
#include "core/Logger.h"
#include "core/Timer.h"
#include "general/SysUtils.h"

namespace Core {

using Common::TGroupAddrItem;
using Common::TRuleAddr;
using Common::TRuleAddrType;

namespace {

using TGroupFault = TCoreAddrMatcher::TGroupFault;

// Logs the message unless this fault of these groups was logged already; the message is built only
// for the one report.
template <class F>
void ReportOnce(TCoreAddrMatcher& matcher, TGroupFault fault, uint32_t outerID, uint32_t innerID,
                F message) noexcept {
  try {
    if (!matcher.FirstReport(fault, outerID, innerID)) return;
    if (TCoreLogger* logger = matcher.Logger()) logger->Error(message());
  } catch (...) {
    // Runs for a frame: a report that cannot be made is not worth the frame.
  }
}

// The groups on the way from the condition being tested down to the group being scanned, and the
// matcher whose parts the tests consult.
struct TGroupPath {
  explicit TGroupPath(TCoreAddrMatcher& matcher) : Matcher(matcher), Now(matcher.Tick()) {}

  TCoreAddrMatcher& Matcher;
  // The tick the verdicts are remembered for.
  const uint32_t Now;
  const TCoreGroupItem* Groups[MaxGroupDepth];
  int32_t Depth = 0;
  // Set when a nested group was not followed (too deep, or a loop): a verdict that depends on it
  // is not remembered, since the same group reached by a shorter way could decide otherwise.
  bool Cut = false;

  bool Holds(const TCoreGroupItem* group) const {
    for (int32_t i = 0; i < Depth; ++i)
      if (Groups[i] == group) return true;
    return false;
  }
};

bool TestAddrOn(const TRuleAddr& cond, const TIPAddr& addr, const THWAddr& mac, TGroupPath& path);
bool GroupContainsOn(TCoreGroupItem& group, const TIPAddr& addr, const THWAddr& mac, TGroupPath& path);

bool TestLocalHost(TCoreLocalAddrList& local, const TIPAddr& addr) {
  TLockGuard<TCoreLocalAddrList> guard(local);
  for (const TIPAddr& own : local)
    if (TIPAddr::Equal(own, addr)) return true;
  return false;
}

// The group named by an atGroup condition, followed from the innermost group on the path (or from
// a rule when the path is empty).
bool TestGroup(const TRuleAddr& cond, const TIPAddr& addr, const THWAddr& mac, TGroupPath& path) {
  TCoreGroupList& groups = path.Matcher.Groups();
  TLockGuard<TCoreGroupList> guard(groups);
  const uint32_t outerID = path.Depth > 0 ? path.Groups[path.Depth - 1]->ID() : 0;
  const uint32_t id = cond.GetGroupID();
  TCoreGroupItem* group = groups.FindGroup(id);
  if (group == nullptr) {
    ReportOnce(path.Matcher, TGroupFault::gfMissing, outerID, id, [&] {
      if (outerID == 0)
        return General::Format(
            "A rule refers to address group %u, which does not exist; that address condition matches nothing", id);
      return General::Format(
          "Address group %u refers to address group %u, which does not exist; that entry matches nothing", outerID, id);
    });
    return false;
  }
  if (path.Holds(group)) {
    path.Cut = true;
    ReportOnce(path.Matcher, TGroupFault::gfLoop, outerID, id, [&] {
      return General::Format(
          "Address group %u leads back to address group %u through nested groups; the loop is not followed", outerID,
          id);
    });
    return cond.Inverted();
  }
  if (path.Depth >= MaxGroupDepth) {
    path.Cut = true;
    ReportOnce(path.Matcher, TGroupFault::gfTooDeep, outerID, id, [&] {
      return General::Format(
          "Address group %u is nested more than %d groups deep below address group %u; it is not followed", id,
          MaxGroupDepth, path.Groups[0]->ID());
    });
    return cond.Inverted();
  }
  path.Groups[path.Depth++] = group;
  const bool contained = GroupContainsOn(*group, addr, mac, path);
  --path.Depth;
  return contained != cond.Inverted();
}

bool TestAddrOn(const TRuleAddr& cond, const TIPAddr& addr, const THWAddr& mac, TGroupPath& path) {
  const bool inverted = cond.Inverted();
  switch (cond.AddrType()) {
    case TRuleAddrType::atAny:
      return true;
    case TRuleAddrType::atLocalHost:
      return TestLocalHost(path.Matcher.LocalAddrs(), addr) != inverted;
    case TRuleAddrType::atSingleIPv4:
    case TRuleAddrType::atSingleIPv6:
      return TIPAddr::Equal(addr, cond.GetIPAddr()) != inverted;
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6:
      return addr.InRange(cond.GetRangeStart(), cond.GetRangeEnd()) != inverted;
    case TRuleAddrType::atSingleHW:
      return THWAddr::Equal(mac, cond.GetHWAddr()) != inverted;
    case TRuleAddrType::atGroup:
      return TestGroup(cond, addr, mac, path);
    case TRuleAddrType::atDomainName: {
      const TLearntNameLookup& lookup = path.Matcher.LearntNameLookup();
      if (!lookup) return inverted;
      switch (lookup(addr, cond.GetDomainName())) {
        case TLearntNameMatch::nmAtOrBelow:
          return !inverted;
        case TLearntNameMatch::nmElsewhere:
          return inverted;
        case TLearntNameMatch::nmNoName:
          break;
      }
      return inverted;
    }
  }
  return inverted;
}

uint32_t EndpointKey(const TIPAddr& addr, const THWAddr& mac) {
  return Common::HashBytes(&addr, sizeof(addr)) ^ Common::HashBytes(&mac, sizeof(mac));
}

bool SameEndpoint(const TCoreGroupItemCacheItem& item, const TIPAddr& addr, const THWAddr& mac) {
  return std::memcmp(&item.Addr, &addr, sizeof(addr)) == 0 && std::memcmp(&item.MAC, &mac, sizeof(mac)) == 0;
}

// The verdict remembered this second for the endpoint: 1 contained, 0 not, -1 nothing usable.
int CachedVerdict(TCoreGroupItem& group, uint32_t key, const TIPAddr& addr, const THWAddr& mac, TGroupPath& path) {
  int32_t index;
  {
    TCoreGroupItemCache& cache = group.MatchCache();
    TLockGuard<TCoreGroupItemCache> guard(cache);
    const TCoreGroupItemCacheItem* item = cache.GetItem(key);
    if (item == nullptr || item->GetIdleTime(path.Now) != 0 || !SameEndpoint(*item, addr, mac)) return -1;
    index = item->Index;
  }
  if (index < 0) return 0;
  // The entry that held then is only a hint: it must hold now, and be there at all.
  if (index >= group.Items().Count()) return -1;
  return TestAddrOn(*group.Items()[index], addr, mac, path) ? 1 : -1;
}

void StoreVerdict(TCoreGroupItem& group, uint32_t key, int32_t index, const TIPAddr& addr, const THWAddr& mac,
                  uint32_t now) noexcept {
  TCoreGroupItemCache& cache = group.MatchCache();
  TLockGuard<TCoreGroupItemCache> guard(cache);
  TCoreGroupItemCacheItem* item;
  try {
    item = cache.GetOrCreate(key, now);
  } catch (const std::bad_alloc&) {
    return;  // only the next frame's shortcut is lost
  }
  item->Index = index;
  item->Addr = addr;
  item->MAC = mac;
  item->Touch(now);
}

bool GroupContainsOn(TCoreGroupItem& group, const TIPAddr& addr, const THWAddr& mac, TGroupPath& path) {
  const Common::TGroupAddrList& entries = group.Items();
  if (group.AddrIndex().BuiltCount() != entries.Count()) group.EntriesChanged();

  // Whether this group's verdict rests on a nested group that was not followed.
  const bool cutBefore = path.Cut;
  path.Cut = false;
  const bool useCache = entries.Count() > TCoreGroupItem::CacheThreshold;
  uint32_t key = 0;
  int32_t found = -1;
  int cached = -1;
  if (useCache) {
    key = EndpointKey(addr, mac);
    cached = CachedVerdict(group, key, addr, mac, path);
  }
  if (cached < 0) {
    found = group.AddrIndex().Find(addr, mac);
    if (found < 0)
      for (int32_t i : group.AddrIndex().Others())
        if (TestAddrOn(*entries[i], addr, mac, path)) {
          found = i;
          break;
        }
    if (useCache && !path.Cut) StoreVerdict(group, key, found, addr, mac, path.Now);
  }
  path.Cut = path.Cut || cutBefore;
  return cached >= 0 ? cached == 1 : found >= 0;
}

}  // namespace

bool TCoreAddrMatcher::TestAddr(const TRuleAddr& cond, const TIPAddr& addr, const THWAddr& mac) {
  TGroupPath path(*this);
  return TestAddrOn(cond, addr, mac, path);
}

bool TestPort(const Common::TRulePort& cond, uint16_t port) noexcept {
  if (cond.PortType() == Common::TRulePortType::ptAny) return true;
  const Common::TRulePort::TPortList& ports = cond.Ports();
  return std::binary_search(ports.begin(), ports.end(), port) != cond.Inverted();
}

bool TCoreAddrMatcher::GroupContains(TCoreGroupItem& group, const TIPAddr& addr, const THWAddr& mac) {
  TGroupPath path(*this);
  path.Groups[path.Depth++] = &group;
  return GroupContainsOn(group, addr, mac, path);
}

void TCoreAddrMatcher::ForgetGroupFaultReports() {
  std::lock_guard<std::mutex> guard(FReportLock);
  FReported.clear();
}

uint32_t TCoreAddrMatcher::Tick() const { return FClock != nullptr ? FClock->Tick() : 0; }

bool TCoreAddrMatcher::FirstReport(TGroupFault fault, uint32_t outerID, uint32_t innerID) {
  std::lock_guard<std::mutex> guard(FReportLock);
  return FReported.emplace(fault, outerID, innerID).second;
}

// ---- the index ----

void TCoreAddrIndex::Clear() {
  FIPv4.Clear();
  FIPv6.Clear();
  FMAC.Clear();
  FOthers.clear();
  FBuiltCount = -1;
}

void TCoreAddrIndex::Build(const Common::TGroupAddrList& entries) {
  std::vector<TCoreSpanIndex<uint32_t>::TSpan> v4;
  std::vector<TCoreSpanIndex<TUInt128>::TSpan> v6;
  std::vector<TCoreSpanIndex<uint64_t>::TSpan> macs;
  FOthers.clear();

  // An interval of one family: both ends of the family the endpoint must have. A range whose ends
  // differ in family holds no address and is left out.
  auto addSpan = [&](const TIPAddr& lo, const TIPAddr& hi, int32_t entry) {
    if (lo.Ver != hi.Ver) return;
    if (lo.Ver == General::TAddrType::atIPv4)
      v4.push_back({IPv4Key(lo), IPv4Key(hi), entry});
    else if (lo.Ver == General::TAddrType::atIPv6)
      v6.push_back({IPv6Key(lo), IPv6Key(hi), entry});
  };

  for (int32_t i = 0; i < entries.Count(); ++i) {
    const TGroupAddrItem& entry = *entries[i];
    if (entry.Inverted()) {
      FOthers.push_back(i);
      continue;
    }
    switch (entry.AddrType()) {
      case TRuleAddrType::atSingleIPv4:
      case TRuleAddrType::atSingleIPv6:
        addSpan(entry.GetIPAddr(), entry.GetIPAddr(), i);
        break;
      case TRuleAddrType::atRangeIPv4:
      case TRuleAddrType::atRangeIPv6:
        addSpan(entry.GetRangeStart(), entry.GetRangeEnd(), i);
        break;
      case TRuleAddrType::atSingleHW: {
        const uint64_t mac = entry.GetHWAddr().ToUInt64();
        macs.push_back({mac, mac, i});
        break;
      }
      default:
        FOthers.push_back(i);
        break;
    }
  }
  FIPv4.Assign(std::move(v4));
  FIPv6.Assign(std::move(v6));
  FMAC.Assign(std::move(macs));
  FBuiltCount = entries.Count();
}

int32_t TCoreAddrIndex::Find(const TIPAddr& addr, const THWAddr& mac) const {
  int32_t found = -1;
  if (addr.Ver == General::TAddrType::atIPv4)
    found = FIPv4.Find(IPv4Key(addr));
  else if (addr.Ver == General::TAddrType::atIPv6)
    found = FIPv6.Find(IPv6Key(addr));
  if (found < 0 && FMAC.Count() > 0) found = FMAC.Find(mac.ToUInt64());
  return found;
}

}  // namespace Core
