/*
 * Learns host names for addresses along two separate paths. On the first, a frame is sorted by
 * port into the DNS or the ClientHello parser, and both end in SetName, which swaps the name
 * through the alias table before filing it; Match then answers from those entries, and Purge drops
 * the unused ones. One mutex guards entries and aliases together. On the second path, a thread
 * sweeps the rules' tracked streams, collects addresses under the rule-list lock, looks them up
 * without it and takes it again to hand out the names.
 */
#include "engine/HostNames.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/Types.h"
#include "core/Lock.h"
#include "engine/Context.h"
#include "engine/DNSMessage.h"
#include "engine/Rules.h"

namespace Core {

using General::TIPAddr;

namespace {

constexpr uint16_t DNSPort = 53;
constexpr uint16_t TLSPort = 443;

// The form names are kept in, as the DNS reader gives them: lower case, no trailing dot, bytes
// outside ASCII as "?". False when the name is too long to be a host name.
bool Normalise(std::string_view Name, char (&Out)[MaxHostNameLength + 1], std::string_view& Result) {
  // One trailing dot goes before the length is tested, so "Example.COM." becomes "example.com" and
  // the dot does not count against the limit. Result is a view into Out, without a terminator, so
  // the caller's buffer must outlive it.
  if (!Name.empty() && Name.back() == '.') Name.remove_suffix(1);
  if (Name.size() > MaxHostNameLength) return false;
  for (size_t i = 0; i < Name.size(); ++i) {
    const auto c = static_cast<unsigned char>(Name[i]);
    Out[i] = c >= 0x80 ? '?' : static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  Result = std::string_view(Out, Name.size());
  return true;
}

bool IPTracking(const TCoreRuleItem& Rule) {
  return Rule.Tracking() == Common::TRuleTracking::rtSrcIPAddr || Rule.Tracking() == Common::TRuleTracking::rtDstIPAddr;
}

// Every stream of the rules tracking IP addresses.
template <class F>
void ForEachTrackedStream(TCoreRuleList& Rules, F&& Visit) {
  // The caller holds the rule-list lock for the whole walk, since Visit receives streams by
  // reference.
  for (int32_t r = 0; r < Rules.Count(); ++r) {
    TCoreRuleItem& rule = *Rules.Items(r);
    if (!IPTracking(rule)) continue;
    TCoreRuleStreamList& streams = rule.Streams();
    for (int32_t s = 0; s < streams.Count(); ++s) Visit(*streams.ValueAt(s));
  }
}

}  // namespace

// ---- TCoreDNSCache ----

bool TCoreDNSCache::AddressKey(const TIPAddr& Addr, uint32_t& Key) noexcept {
  switch (Addr.Ver) {
    case General::TAddrType::atIPv4:
      Key = Addr.V4Addr;
      return true;
    case General::TAddrType::atIPv6:
      // ParseDNS hashes the 16 bytes of an AAAA record in the same way; if the two differed, Match
      // would miss names learnt from DNS.
      Key = Common::HashBytes(Addr.V6Addr.Bytes, sizeof(Addr.V6Addr.Bytes));
      return true;
    default:
      return false;
  }
}

bool TCoreDNSCache::LearnFromFrame(const TParsedFrame& Frame, const Platform::INTERMEDIATE_BUFFER& Buffer,
                                   uint32_t Now) {
  if ((Frame.Flags & PF_TRANSPORT) == 0) return false;
  const size_t length = std::min<size_t>(Buffer.Length, Platform::MaxFrameSize);
  // Without this test the subtraction below could wrap to a huge length. An offset equal to the
  // length passes and gives an empty payload.
  if (Frame.PayloadOffset > length) return false;
  const uint8_t* payload = Buffer.Buffer + Frame.PayloadOffset;
  const size_t payloadLength = length - Frame.PayloadOffset;
  if (Frame.Protocol == ProtocolUDP && (Frame.SrcPort == DNSPort || Frame.DstPort == DNSPort))
    return ParseDNS(payload, payloadLength, Now);
  // Only the client's direction is read, because the server name is in the message the client
  // sends.
  if (Frame.Protocol == ProtocolTCP && Frame.DstPort == TLSPort) return ParseClientHello(Frame, payload, payloadLength, Now);
  return false;
}

bool TCoreDNSCache::ParseDNS(const uint8_t* Message, size_t Length, uint32_t Now) {
  TDNSReader reader;
  if (!reader.Open(Message, Length)) return false;
  bool changed = false;
  // Held for the whole message, so an alias set by one record is there for the records after it.
  std::lock_guard guard(FLock);
  TDNSRecord record;
  while (reader.Next(record)) {
    switch (record.Type) {
      case DNSTypeA: {
        TIPAddr addr{};
        addr.Ver = General::TAddrType::atIPv4;
        std::memcpy(&addr.V4Addr, record.Address, 4);
        uint32_t key = 0;
        AddressKey(addr, key);
        // The |= form calls SetName for every record; a short-circuiting || would stop learning
        // after the first change.
        changed |= SetName(key, record.Name, record.TTL, Now);
        break;
      }
      case DNSTypeAAAA:
        changed |= SetName(Common::HashBytes(record.Address, 16), record.Name, record.TTL, Now);
        break;
      case DNSTypeCNAME:
      case DNSTypeDNAME:
        SetAlias(record.Target, record.Name);
        break;
      default:
        break;
    }
  }
  return changed;
}

bool TCoreDNSCache::ParseClientHello(const TParsedFrame& Frame, const uint8_t* Payload, size_t Length, uint32_t Now) {
  std::string_view sent;
  uint32_t key = 0;
  if (!ClientHelloServerName(Payload, Length, sent) || !AddressKey(Frame.DstAddr, key)) return false;
  char buffer[MaxHostNameLength + 1];
  std::string_view name;
  // Brings the name to the form the DNS reader uses, because alias keys and stored texts are
  // compared byte by byte.
  if (!Normalise(sent, buffer, name)) return false;
  std::lock_guard guard(FLock);
  return SetName(key, name, ServerNameTTL, Now);
}

bool TCoreDNSCache::SetName(uint32_t Key, std::string_view Name, uint32_t TTL, uint32_t Now) {
  const std::string_view name = ResolveAliasLocked(Name);
  const auto [it, created] = FEntries.try_emplace(Key);
  TEntry& entry = it->second;
  // Use and time-out are renewed before the name is compared, so a repeated answer prolongs the
  // entry yet returns false. A TTL of 300 gives 600; a TTL of 0 gives 0, and the next Purge
  // removes the entry.
  entry.LastUse = Now;
  entry.TimeOut = 2 * uint64_t{TTL};
  if (!created && entry.Text == name) return false;
  entry.Text.assign(name);
  entry.Name.SetAsString(entry.Text);
  return true;
}

void TCoreDNSCache::SetAlias(std::string_view Target, std::string_view Name) {
  // Resolving the owner first flattens chains: after a CNAME b and b CNAME c, both b and c map to
  // a, so one look-up is enough later. This depends on the records coming in that order.
  const std::string_view resolved = ResolveAliasLocked(Name);
  auto it = FAliases.find(Target);
  if (it != FAliases.end()) {
    if (it->second.Name != resolved) it->second.Name.assign(resolved);
    // Named again: the newest of all now.
    FAliasAge.splice(FAliasAge.end(), FAliasAge, it->second.Age);
    return;
  }
  // Added before the oldest goes, so a failure leaves the table as it was.
  FAliasAge.emplace_back();
  try {
    // The map entry and the age node point at each other, so the node is made first as a
    // placeholder and gets its iterator below. The resolved name is copied here, before the
    // eviction that might free the entry it views.
    it = FAliases.emplace(std::string(Target), TAlias{std::string(resolved), std::prev(FAliasAge.end())}).first;
  } catch (...) {
    FAliasAge.pop_back();
    throw;
  }
  FAliasAge.back() = it;
  // A call adds at most one alias, so removing one restores the bound. The limit is at least 1, so
  // the front is never the alias just added.
  if (FAliases.size() > FAliasLimit) {
    FAliases.erase(FAliasAge.front());
    FAliasAge.pop_front();
  }
}

std::string_view TCoreDNSCache::ResolveAliasLocked(std::string_view Name) const {
  // Follows a single step. The view may point into the table, so it is good only while the lock is
  // held and the entry is unchanged.
  const auto it = FAliases.find(Name);
  return it == FAliases.end() ? Name : std::string_view(it->second.Name);
}

std::string TCoreDNSCache::ResolveAlias(std::string_view Name) const {
  std::lock_guard guard(FLock);
  return std::string(ResolveAliasLocked(Name));
}

TLearntNameMatch TCoreDNSCache::Match(const TIPAddr& Addr, const Common::TDomainName& Domain, uint32_t Now) {
  uint32_t key = 0;
  if (!AddressKey(Addr, key)) return TLearntNameMatch::nmNoName;
  std::lock_guard guard(FLock);
  const auto it = FEntries.find(key);
  if (it == FEntries.end()) return TLearntNameMatch::nmNoName;
  // The time-out is not tested here: a name answers until Purge removes it, and each match
  // postpones that.
  it->second.LastUse = Now;
  return it->second.Name.IsSubdomainOf(Domain) ? TLearntNameMatch::nmAtOrBelow : TLearntNameMatch::nmElsewhere;
}

size_t TCoreDNSCache::Purge(uint32_t Now) {
  std::lock_guard guard(FLock);
  // The unsigned 32-bit difference stays right when the tick wraps: last use 4294967290 and now 10
  // give 16.
  return std::erase_if(FEntries, [Now](const auto& item) { return uint64_t{Now - item.second.LastUse} >= item.second.TimeOut; });
}

std::string TCoreDNSCache::NameOf(const TIPAddr& Addr) const {
  uint32_t key = 0;
  if (!AddressKey(Addr, key)) return {};
  std::lock_guard guard(FLock);
  const auto it = FEntries.find(key);
  // Returns a copy because the lock ends here, and leaves LastUse alone, so asking for a name does
  // not prolong it.
  return it == FEntries.end() ? std::string() : it->second.Text;
}

size_t TCoreDNSCache::Count() const {
  std::lock_guard guard(FLock);
  return FEntries.size();
}

size_t TCoreDNSCache::AliasCount() const {
  std::lock_guard guard(FLock);
  return FAliases.size();
}

// ---- reverse look-up ----

std::string ReverseLookup(const TIPAddr& Addr) {
  std::string name;
  if (!Addr.LookupHostName(name) || name == Addr.ToString()) return {};
  return name;
}

// ---- TCoreHostNameResolver ----

TCoreHostNameResolver::TCoreHostNameResolver(TEngineContext& Engine, TResolverOptions Options)
    : TWaitableThread(Engine.Logger()), FEngine(Engine), FOptions(std::move(Options)) {
  if (!FOptions.Lookup) FOptions.Lookup = ReverseLookup;
  // Started last, since the thread reads FOptions, including the default look-up set above.
  Start();
}

// The thread must end before the options it uses are destroyed.
TCoreHostNameResolver::~TCoreHostNameResolver() { Stop(); }

void TCoreHostNameResolver::Execute() {
  while (!Terminated()) {
    if (WaitForStop(FOptions.SweepIntervalMs)) return;
    // The pause doubles as the stop test: a stop request during it makes the callback return
    // false, which ends the sweep before the next look-up.
    UpdateNames(FEngine, FOptions.Lookup, [this] { return !WaitForStop(FOptions.LookupPauseMs); });
  }
}

size_t TCoreHostNameResolver::UpdateNames(TEngineContext& Engine,
                                          const std::function<std::string(const TIPAddr&)>& Lookup,
                                          const std::function<bool()>& Pause) {
  TCoreRuleList& rules = Engine.Rules();
  std::vector<TIPAddr> queue;
  {
    TLockGuard<TCoreRuleList> guard(rules);
    const uint32_t now = Engine.Tick();
    ForEachTrackedStream(rules, [&](TCoreRuleStreamItem& stream) {
      if (!stream.NeedsHostNameLookup(now)) return;
      // Several rules may track one address: it is looked up once.
      const TIPAddr& addr = stream.IPAddr();
      // Addresses are copied into the queue, so nothing in it refers to a stream once the lock is
      // released.
      if (std::none_of(queue.begin(), queue.end(), [&](const TIPAddr& a) { return TIPAddr::Equal(a, addr); }))
        queue.push_back(addr);
    });
  }
  size_t lookups = 0;
  for (const TIPAddr& addr : queue) {
    if (!Pause()) break;
    const std::string name = Lookup(addr);
    ++lookups;
    TLockGuard<TCoreRuleList> guard(rules);
    const uint32_t now = Engine.Tick();
    // The streams are walked afresh because rules and streams may have changed during the look-up.
    // The tick is read again for the same reason, and an empty name is handed on like any other.
    ForEachTrackedStream(rules, [&](TCoreRuleStreamItem& stream) {
      if (stream.NeedsHostNameLookup(now) && TIPAddr::Equal(stream.IPAddr(), addr)) stream.SetHostName(name, now);
    });
  }
  return lookups;
}

}  // namespace Core
