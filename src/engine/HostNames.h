#pragma once
// Names for addresses, from two sources.
//
// TCoreDNSCache learns which host name an address belongs to by watching traffic: the records of
// DNS answers and the server name a TLS client sends when it connects to port 443. Domain-name
// conditions of rules and groups match through it. A name lasts twice its record's time to live
// after the last answer that gave it (an hour's TTL for a TLS server name), counted in 64 bits so a
// huge TTL never wraps into a short life. CNAME and DNAME records fill an alias table, so an address
// is known by the name the client asked for rather than by the name its record belongs to; the table
// keeps the newest MaxAliases entries, the oldest going first, since any sender of DNS answers
// could otherwise fill it without end.
//
// TCoreHostNameResolver gives the streams of rules that track IP addresses a host name by reverse
// look-up for display, on a thread of its own: a look-up may wait seconds for a name server, which
// no packet thread may do.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/DomainName.h"
#include "core/Thread.h"
#include "engine/AddrMatch.h"
#include "engine/Frame.h"
#include "general/IPUtil.h"

namespace Core {

class TEngineContext;

// Names learnt from TLS live as long as a DNS record with this TTL.
constexpr uint32_t ServerNameTTL = 3600;
// The alias table's bound.
constexpr size_t MaxAliases = 10000;

class TCoreDNSCache {
public:
  explicit TCoreDNSCache(size_t AliasLimit = MaxAliases) : FAliasLimit(AliasLimit == 0 ? 1 : AliasLimit) {}
  TCoreDNSCache(const TCoreDNSCache&) = delete;
  TCoreDNSCache& operator=(const TCoreDNSCache&) = delete;

  // The key an address is filed under: an IPv4 address's value as stored, the hash of an IPv6
  // address's 16 bytes. False for an address of neither family (it has no entry).
  static bool AddressKey(const General::TIPAddr& Addr, uint32_t& Key) noexcept;

  // Learns from a frame that has ports: a UDP frame from or to port 53 as a DNS message, a TCP frame
  // to port 443 as a TLS ClientHello. Now is the engine's tick. True when an address got a name
  // or another name than before (earlier match answers may no longer hold). Raises only
  // std::bad_alloc (nothing is then learnt from the rest of the frame).
  bool LearnFromFrame(const TParsedFrame& Frame, const Platform::INTERMEDIATE_BUFFER& Buffer, uint32_t Now);
  // The DNS answer's A and AAAA records name their addresses; its CNAME and DNAME records fill
  // the alias table; in message order. True as LearnFromFrame.
  bool ParseDNS(const uint8_t* Message, size_t Length, uint32_t Now);
  // A ClientHello's server name names the frame's destination address. True as LearnFromFrame.
  bool ParseClientHello(const TParsedFrame& Frame, const uint8_t* Payload, size_t Length, uint32_t Now);

  // What the name learnt for the address says about the domain; a name found is marked as used.
  TLearntNameMatch Match(const General::TIPAddr& Addr, const Common::TDomainName& Domain, uint32_t Now);

  // Frees the names unused for their time-out (2 x TTL seconds) or longer. Returns how many went.
  size_t Purge(uint32_t Now);

  // The alias table's entry for the name (lower case), or the name itself.
  std::string ResolveAlias(std::string_view Name) const;
  // The name learnt for the address; empty when none.
  std::string NameOf(const General::TIPAddr& Addr) const;
  size_t Count() const;
  size_t AliasCount() const;

private:
  struct TEntry {
    std::string Text;
    Common::TDomainName Name;
    uint32_t LastUse = 0;
    uint64_t TimeOut = 0;  // 2 x TTL, which needs 33 bits
  };
  struct TAlias;
  using TAliasMap = std::map<std::string, TAlias, std::less<>>;
  struct TAlias {
    std::string Name;
    std::list<TAliasMap::iterator>::iterator Age;
  };

  // Under the lock. Names are in the form the DNS reader gives them (lower case, no trailing dot,
  // "?" for bytes outside ASCII). True when the address's name changed.
  bool SetName(uint32_t Key, std::string_view Name, uint32_t TTL, uint32_t Now);
  void SetAlias(std::string_view Target, std::string_view Name);
  std::string_view ResolveAliasLocked(std::string_view Name) const;

  mutable std::mutex FLock;
  std::unordered_map<uint32_t, TEntry> FEntries;
  const size_t FAliasLimit;
  TAliasMap FAliases;
  std::list<TAliasMap::iterator> FAliasAge;  // oldest first
};

// The name a reverse look-up finds for an address; empty when it finds none or only the
// address's own text.
std::string ReverseLookup(const General::TIPAddr& Addr);

struct TResolverOptions {
  // Between sweeps, and between two look-ups of a sweep.
  uint32_t SweepIntervalMs = 60000;
  uint32_t LookupPauseMs = 1000;
  // ReverseLookup when empty.
  std::function<std::string(const General::TIPAddr&)> Lookup;
};

class TCoreHostNameResolver final : public TWaitableThread {
public:
  // Starts the thread; it sweeps once every SweepIntervalMs.
  explicit TCoreHostNameResolver(TEngineContext& Engine, TResolverOptions Options = {});
  ~TCoreHostNameResolver() override;

  // One sweep: under the rule-list lock the addresses of the streams that need a name are taken
  // from every rule tracking source or destination IP addresses; then, one at a time and without
  // the lock, each is looked up, and under the lock the name goes to every stream of those rules
  // that still needs one and has that address. Pause runs before each look-up and ends the sweep
  // when it returns false. Returns the number of look-ups made.
  static size_t UpdateNames(TEngineContext& Engine, const std::function<std::string(const General::TIPAddr&)>& Lookup,
                            const std::function<bool()>& Pause);

protected:
  void Execute() override;

private:
  TEngineContext& FEngine;
  TResolverOptions FOptions;
};

}  // namespace Core
