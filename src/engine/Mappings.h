#pragma once
// Port mappings, mirrored in the table MAPPING. A rule with Mapped set sends the received frames it
// matches (on the ports of its MappingPort condition) to a service of this machine instead of their
// destination: to a local port, or to the mapping's own HTTP redirector, which answers every request
// with a redirect to the mapping's URL. The list remembers for 30 seconds where each client
// connection was headed, and puts that address and port back as the source of the replies this
// machine sends, so the client sees the peer it contacted.
//
// Locks: MapReceived takes the rule-list lock, the list's lock, the cache's lock and the MAC map's
// lock one after another, never nested (the dequeue thread calls it inside the rule-list lock it
// holds; the lock is re-entrant); ReverseSent takes the cache's lock only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/Mapping.h"
#include "core/Types.h"
#include "engine/Frame.h"
#include "general/IPUtil.h"
#include "platform/PacketDriver.h"

namespace Core {

class TEngineContext;

// The HTTP server of a mapping that redirects every request. The engine only starts and frees it;
// the HTTP server itself lives with the command server, whose controller supplies the factory.
class TMappingRedirector {
public:
  virtual ~TMappingRedirector() = default;  // stops listening and joins its threads
  // The first port the server is bound to; 0 when it has none.
  virtual uint16_t Port() const = 0;
};
// Starts a redirector that asks RedirectURL for its target on every request (from its own
// threads). Raises when it cannot listen.
using TMappingRedirectorFactory =
    std::function<std::unique_ptr<TMappingRedirector>(std::function<std::string()> RedirectURL)>;

class TCoreMappingItem : public Common::TCommonMappingItem {
public:
  TCoreMappingItem() = default;
  ~TCoreMappingItem() override;

  // The redirector's threads read the URL while a command may change it.
  std::string GetRedirectURL() const override;
  void SetRedirectURL(const std::string& value) override;

  // The port this item's redirector listens on; 0 while it has none.
  uint16_t RedirectPort() const { return FRedirectPort.load(std::memory_order_relaxed); }

  // Starts the item's redirector (every item has one, whatever its type, so a change of type needs no
  // restart); RedirectPort := its port. A redirector the item had is stopped first. A factory that
  // fails leaves the item without one (RedirectPort 0) and raises.
  void StartRedirector(const TMappingRedirectorFactory& Factory);
  void StopRedirector() noexcept;

private:
  mutable std::mutex FURLLock;
  std::atomic<uint16_t> FRedirectPort{0};
  std::unique_ptr<TMappingRedirector> FRedirector;
};

// Where a client connection was headed before its frames were mapped.
class TCoreMappingCacheItem : public TCoreGenericCacheItem {
public:
  static constexpr uint32_t TimeOut = 30;
  uint32_t GetTimeOut() const override { return TimeOut; }

  // The client the entry belongs to: two clients whose keys collide must not share a destination.
  General::TIPAddr ClientAddr{};
  uint16_t ClientPort = 0;
  General::TIPAddr OrigDstAddr{};
  uint16_t OrigDstPort = 0;
  // The port the connection was handed to: only what the local service sends from it is its reply.
  uint16_t TargetPort = 0;
};

class TCoreMappingCache : public TCoreGenericAssocCache<uint32_t, TCoreMappingCacheItem> {};

// The 32-bit hash of a zero-filled 24-byte block: the client's address (20 bytes), then its port.
uint32_t MappingClientKey(const General::TIPAddr& Addr, uint16_t Port) noexcept;

class TCoreMappingList : public TCoreManagedObjectList<TCoreMappingItem> {
public:
  // The rows live in the engine's database; the rules, the MAC map, the clock and the event log are
  // the engine's, which outlives the list.
  explicit TCoreMappingList(TEngineContext& Engine);
  ~TCoreMappingList() override;

  std::string GetTableName() const override { return "MAPPING"; }

  // The mapping with the ID, or nullptr; never raises. The caller holds the lock.
  TCoreMappingItem* Find(uint32_t id) const { return IDIndex().GetItem(id); }

  // Every item gets its redirector from the factory: those in the list now and every item added
  // later. An empty factory stops them all. A redirector that cannot start is logged and leaves its
  // item without one (its redirect mapping then leaves frames as they are). Takes the lock.
  void SetRedirectorFactory(TMappingRedirectorFactory Factory);

  // Destination NAT of a received frame that passed under the rule with RuleID (0: none): when that
  // rule is mapped and the frame's TCP or UDP destination port passes its MappingPort condition,
  // the frame goes to this machine's address on the adapter with AdapterMAC (the all-zero address
  // when it has none of the family) at the mapping's target port, and the client's entry in the
  // cache (made when missing) is touched and remembers the destination it wanted. Only received
  // frames are looked at, and only while the list is not empty. A rule or mapping that is gone, and
  // a redirect mapping whose redirector does not run, leave the frame as it is.
  void MapReceived(const General::THWAddr& AdapterMAC, uint32_t RuleID, Platform::INTERMEDIATE_BUFFER& Buffer);

  // Source rewrite of a frame this machine sends (Frame is Buffer's parse): when the client it goes
  // to has an entry and the frame comes from the port the client's connection was handed to (a
  // client socket may talk to other servers too), the frame's source becomes the address and port
  // the client contacted, in Frame
  // and in the buffer. The entry is not touched: only the client's own frames keep it alive, and an
  // entry idle for its time-out counts as gone even before the purge takes it. Only
  // frames with ports are looked at, and only while the list is not empty.
  void ReverseSent(TParsedFrame& Frame, Platform::INTERMEDIATE_BUFFER& Buffer);

  // Whether the list holds any mapping; read without a lock on every frame.
  bool HasMappings() const noexcept { return FHasMappings.load(std::memory_order_relaxed); }

  TCoreMappingCache& Cache() { return FCache; }

protected:
  // NAME, then MAPPING_TYPE, LOCAL_PORT and REDIRECT_URL.
  void DescribeColumns(TColumns<TCoreMappingItem>& columns) override;
  void ItemChanged(TCoreMappingItem* item, TItemChangeKind kind) override;

private:
  TEngineContext& FEngine;
  TMappingRedirectorFactory FFactory;
  std::atomic<bool> FHasMappings{false};
  TCoreMappingCache FCache;
};

}  // namespace Core
