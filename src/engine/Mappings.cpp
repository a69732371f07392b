#include "engine/Mappings.h"

#include <cstring>
#include <exception>
#include <utility>

#include "common/Types.h"
#include "core/Lock.h"
#include "engine/AddrMatch.h"
#include "engine/Context.h"
#include "engine/HWMap.h"
#include "engine/Rules.h"

namespace Core {

// ---- the item ----

TCoreMappingItem::~TCoreMappingItem() { StopRedirector(); }

std::string TCoreMappingItem::GetRedirectURL() const {
  std::lock_guard<std::mutex> guard(FURLLock);
  return TCommonMappingItem::GetRedirectURL();
}

void TCoreMappingItem::SetRedirectURL(const std::string& value) {
  std::lock_guard<std::mutex> guard(FURLLock);
  TCommonMappingItem::SetRedirectURL(value);
}

void TCoreMappingItem::StartRedirector(const TMappingRedirectorFactory& Factory) {
  StopRedirector();
  if (!Factory) return;
  FRedirector = Factory([this] { return GetRedirectURL(); });
  FRedirectPort.store(FRedirector ? FRedirector->Port() : 0, std::memory_order_relaxed);
}

void TCoreMappingItem::StopRedirector() noexcept {
  FRedirectPort.store(0, std::memory_order_relaxed);
  FRedirector.reset();
}

// ---- the cache ----

uint32_t MappingClientKey(const General::TIPAddr& Addr, uint16_t Port) noexcept {
  static_assert(sizeof(General::TIPAddr) == 20);
  uint8_t block[24] = {};
  std::memcpy(block, &Addr, sizeof(Addr));
  std::memcpy(block + sizeof(Addr), &Port, sizeof(Port));
  return Common::HashBytes(block, sizeof(block));
}

// ---- the list ----

TCoreMappingList::TCoreMappingList(TEngineContext& Engine) : TCoreManagedObjectList(Engine.DB()), FEngine(Engine) {}

TCoreMappingList::~TCoreMappingList() {
  // The redirectors ask their items for the URL until they have stopped: stop them while every item
  // still stands.
  for (const auto& item : *this) item->StopRedirector();
}

void TCoreMappingList::DescribeColumns(TColumns<TCoreMappingItem>& columns) {
  using M = TCoreMappingItem;
  TCoreManagedObjectList::DescribeColumns(columns);
  columns.Enum("MAPPING_TYPE", &M::MappingType, &M::SetMappingType);
  columns.Integer("LOCAL_PORT", &M::LocalPort, &M::SetLocalPort);
  columns.Text("REDIRECT_URL", &M::GetRedirectURL, &M::SetRedirectURL);
}

void TCoreMappingList::SetRedirectorFactory(TMappingRedirectorFactory Factory) {
  TLockGuard<TCoreMappingList> guard(*this);
  FFactory = std::move(Factory);
  for (const auto& item : *this) {
    if (FFactory)
      ItemChanged(item.get(), TItemChangeKind::ckAdded);
    else
      item->StopRedirector();
  }
}

void TCoreMappingList::ItemChanged(TCoreMappingItem* item, TItemChangeKind kind) {
  // Kept in step with every item that comes or goes rather than once a change is complete: a load
  // that stops at an unreadable row keeps the items read before it without completing, and those
  // must act on frames all the same. An item that goes has left the list when it is announced.
  if (kind == TItemChangeKind::ckRemoved || kind == TItemChangeKind::ckExtracted)
    FHasMappings.store(this->Count() > 0, std::memory_order_relaxed);
  if (kind != TItemChangeKind::ckAdded) return;
  FHasMappings.store(true, std::memory_order_relaxed);
  if (!FFactory) return;
  try {
    item->StartRedirector(FFactory);
  } catch (const std::exception& e) {
    FEngine.Log("The redirector of mapping \"" + item->Name() + "\" cannot start: " + e.what(),
                Common::TLogItemSeverity::isError);
  }
}

void TCoreMappingList::MapReceived(const General::THWAddr& AdapterMAC, uint32_t RuleID,
                                   Platform::INTERMEDIATE_BUFFER& Buffer) {
  if (Buffer.Direction != Platform::DirectionReceived || RuleID == 0 || !HasMappings()) return;

  TParsedFrame frame;
  uint32_t mappingID = 0;
  {
    TCoreRuleList& rules = FEngine.Rules();
    TLockGuard<TCoreRuleList> guard(rules);
    const TCoreRuleItem* rule = rules.IDIndex().GetItem(RuleID);
    if (rule == nullptr || !rule->Mapped()) return;
    ParseFrame(frame, Buffer);
    // Only a connection to a port can be taken over by a local service and answered back; anything
    // else (ICMP, a later fragment) would get a reply from the wrong address.
    if ((frame.Flags & PF_TRANSPORT) == 0 || !TestPort(rule->MappingPort(), frame.DstPort)) return;
    mappingID = rule->MappingID();
  }

  uint16_t targetPort = 0;
  {
    TLockGuard<TCoreMappingList> guard(*this);
    const TCoreMappingItem* mapping = Find(mappingID);
    if (mapping == nullptr) return;
    targetPort = mapping->MappingType() == Common::TMappingType::mtLocalPort ? mapping->LocalPort()
                                                                              : mapping->RedirectPort();
  }
  // Port 0 reaches nothing: a redirect mapping whose redirector is not running leaves the frame alone.
  if (targetPort == 0) return;

  {
    TLockGuard<TCoreMappingCache> guard(FCache);
    const uint32_t key = MappingClientKey(frame.SrcAddr, frame.SrcPort);
    // A connection the cache has no room for is left to its destination: its replies could not be
    // given their source back.
    TStateBudget& budget = FEngine.StateBudget();
    if (static_cast<uint32_t>(FCache.Count()) >= budget.Limit(TStateBudget::bpMappedConnections) &&
        !FCache.ContainsKey(key)) {
      budget.NoteReached(TStateBudget::bpMappedConnections);
      return;
    }
    TCoreMappingCacheItem* entry = FCache.GetOrCreate(key, FEngine.Tick());
    entry->Touch(FEngine.Tick());
    entry->ClientAddr = frame.SrcAddr;
    entry->ClientPort = frame.SrcPort;
    entry->OrigDstAddr = frame.DstAddr;
    entry->OrigDstPort = frame.DstPort;
    entry->TargetPort = targetPort;
  }

  General::TIPAddr local{};
  {
    THWMap& map = FEngine.HWMap();
    TLockGuard<THWMap> guard(map);
    local = map.Lookup(AdapterMAC, frame.DstAddr.Ver);
  }
  // The map gives an all-zero record for an adapter without an address of the family, and that
  // record reads as IPv4: the frame goes to the all-zero address of its own family, since a
  // destination of another family than the source leaves the transport checksum without its
  // pseudo-header.
  if (local.Ver != frame.DstAddr.Ver) {
    local = General::TIPAddr{};
    local.Ver = frame.DstAddr.Ver;
  }

  TParsedFrame mapped = frame;
  mapped.DstMAC = AdapterMAC;
  mapped.DstAddr = local;
  mapped.DstPort = targetPort;
  RebuildFrame(Buffer, mapped);
}

void TCoreMappingList::ReverseSent(TParsedFrame& Frame, Platform::INTERMEDIATE_BUFFER& Buffer) {
  if ((Frame.Flags & PF_TRANSPORT) == 0 || !HasMappings()) return;
  {
    TLockGuard<TCoreMappingCache> guard(FCache);
    const TCoreMappingCacheItem* entry = FCache.GetItem(MappingClientKey(Frame.DstAddr, Frame.DstPort));
    if (entry == nullptr || entry->ClientPort != Frame.DstPort || !(entry->ClientAddr == Frame.DstAddr)) return;
    // Another server's answer to the same client port (UDP sockets talk to many) stays as it is.
    if (entry->TargetPort != Frame.SrcPort) return;
    // The purge comes only every 30 seconds: an entry past its time is gone already for the client.
    if (entry->IsExpired(FEngine.Tick())) return;
    Frame.SrcAddr = entry->OrigDstAddr;
    Frame.SrcPort = entry->OrigDstPort;
  }
  RebuildFrame(Buffer, Frame);
}

}  // namespace Core
