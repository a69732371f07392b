#include "engine/Match.h"

#include <mutex>
#include <new>

#include "common/Types.h"
#include "core/Timer.h"
#include "engine/AddrMatch.h"
#include "engine/Context.h"
#include "engine/DPI.h"
#include "engine/RuleIndex.h"
#include "engine/Rules.h"
#include "engine/ThreadContext.h"

namespace Core {

using Common::TRuleDirection;
using Common::TRuleIPHeadMatchKind;
using Common::TRuleProtocol;

namespace {

bool ProtocolMatches(TRuleProtocol Protocol, const TParsedFrame& Frame) {
  return RuleProtocolMatches(Protocol, Frame.EtherType, Frame.Protocol);
}

bool IPHeadMatches(const Common::TRuleIPHeadMatch& Cond, const TParsedFrame& Frame) {
  if (Cond.Kind() == TRuleIPHeadMatchKind::mkNoIPHead) return true;
  if ((Frame.Flags & PF_IP) == 0) return false;
  switch (Cond.Kind()) {
    case TRuleIPHeadMatchKind::mkDiffServ:
      return Cond.Matches(static_cast<uint8_t>(Frame.TrafficClass >> 2));
    case TRuleIPHeadMatchKind::mkHopLimit:
      return Cond.Matches(Frame.TTL);
    case TRuleIPHeadMatchKind::mkProtocol:
      return Cond.Matches(Frame.Protocol);
    case TRuleIPHeadMatchKind::mkNoIPHead:
      break;
  }
  return true;
}

// TestAddr and TestPort, with the common "any" conditions answered here without a call.
inline bool AddrHolds(TCoreAddrMatcher& Matcher, const Common::TRuleAddr& Cond, const General::TIPAddr& Addr,
                      const General::THWAddr& MAC) {
  return Cond.AddrType() == Common::TRuleAddrType::atAny || Matcher.TestAddr(Cond, Addr, MAC);
}
inline bool PortHolds(const Common::TRulePort& Cond, uint16_t Port) {
  return Cond.PortType() == Common::TRulePortType::ptAny || TestPort(Cond, Port);
}

// Whether the rules before a remembered answer would decide on the frame as they did on the one
// the answer was drawn from, as far as inspection goes.
bool InspectionAgrees(TPacketThreadContext& Thread, const TCoreRuleCacheItem& Item, uint32_t DPIGeneration,
                      const TParsedFrame& Frame, const Platform::INTERMEDIATE_BUFFER& Buffer) {
  if (!Item.Inspected) return true;
  if (Item.DPIGeneration != DPIGeneration) return false;
  TDPIEngine* dpi = Thread.Engine().DPI();
  if (dpi == nullptr) return false;
  const TDPIEngine::TDPIVerdict verdict = dpi->Inspect(*Thread.DPIModule(), Frame, Buffer);
  return verdict.Final && verdict.AppProtocol == Item.AppProtocol;
}

}  // namespace

void TCoreRuleCache::Clear() {
  TLockGuard<TCoreRuleCache> guard(*this);
  // The packet threads' copies go with the answers.
  RulesSwitched();
  for (TShard& shard : FShards) {
    std::lock_guard<std::mutex> shardGuard(shard.Lock);
    shard.Table.Clear();
  }
}

void TCoreRuleCache::Purge(uint32_t now) {
  TLockGuard<TCoreRuleCache> guard(*this);
  for (TShard& shard : FShards) {
    std::lock_guard<std::mutex> shardGuard(shard.Lock);
    shard.Table.EraseIf([now](const TFrameKey&, const TCoreRuleCacheItem& item) {
      return item.Use.IsExpired(now, TCoreRuleCacheItem::TimeOut);
    });
  }
}

// ---- one rule ----

bool TCoreRuleItem::MatchFrame(TPacketThreadContext& Thread, const TParsedFrame& Frame,
                               const Platform::INTERMEDIATE_BUFFER& Buffer, TCoreRuleStreamItem*& Stream) {
  if (!FEnabled || FRateValue.IsSuspended()) return false;
  if (FAdapterID != 0 && FAdapterID != Frame.AdapterID) return false;
  switch (FDirection) {
    case TRuleDirection::rdIn:
      if (Frame.Direction != Platform::DirectionReceived) return false;
      break;
    case TRuleDirection::rdOut:
      if (Frame.Direction != Platform::DirectionSent) return false;
      break;
    case TRuleDirection::rdAny:
      break;
  }
  if (!ProtocolMatches(FProtocol, Frame)) return false;

  // A frame without an IP header skips the address tests, one without ports the port tests.
  const bool hasAddrs = (Frame.Flags & PF_IP) != 0;
  const bool hasPorts = (Frame.Flags & PF_TRANSPORT) != 0;
  TCoreAddrMatcher& matcher = Thread.Engine().Matcher();
  bool forward = !hasAddrs || (AddrHolds(matcher, FSrcAddr, Frame.SrcAddr, Frame.SrcMAC) &&
                               AddrHolds(matcher, FDstAddr, Frame.DstAddr, Frame.DstMAC));
  if (forward && hasPorts) forward = PortHolds(FSrcPort, Frame.SrcPort) && PortHolds(FDstPort, Frame.DstPort);
  if (!forward) {
    // Only a rule for both directions takes the frame the other way round.
    if (FDirection != TRuleDirection::rdAny) return false;
    if (hasAddrs && !(AddrHolds(matcher, FSrcAddr, Frame.DstAddr, Frame.DstMAC) &&
                      AddrHolds(matcher, FDstAddr, Frame.SrcAddr, Frame.SrcMAC)))
      return false;
    if (hasPorts && !(PortHolds(FSrcPort, Frame.DstPort) && PortHolds(FDstPort, Frame.SrcPort))) return false;
  }

  if (FHWAddrMatch.Kind() == Common::TRuleHWAddrMatchKind::mkEnabled && !FHWAddrMatch.Matches(Frame.SrcMAC) &&
      !FHWAddrMatch.Matches(Frame.DstMAC))
    return false;
  if (!IPHeadMatches(FIPHeadMatch, Frame)) return false;
  if (FDPIMask != 0) {
    TDPIEngine* dpi = Thread.Engine().DPI();
    if (!hasAddrs || dpi == nullptr || !dpi->Match(*Thread.DPIModule(), Frame, Buffer, FDPIMask)) return false;
  }

  TCoreRuleStreamItem* stream;
  if (Thread.KeepsFrameLocks()) {
    Thread.HoldFrameLock(*this);
    stream = GetStream(Thread, Frame);
  } else {
    std::lock_guard<std::mutex> guard(FFrameLock);
    stream = GetStream(Thread, Frame);
  }
  if (stream == nullptr) {
    ++Thread.Counters().NoMemory;  // no memory for a new stream: the frame is not this rule's
    return false;
  }
  // A quota rule's stream carries the rate in force itself; suspended there, only this stream skips the rule.
  const Common::TRuleRateValue& rate = FRateType == Common::TRuleRateType::rtQuota ? stream->RateValue() : FRateValue;
  if (rate.IsSuspended()) return false;
  Stream = stream;
  return true;
}

// ---- the frame locks a packet thread keeps ----

void TPacketThreadContext::HoldFrameLock(TCoreRuleItem& Rule) {
  if (FHeldRule == &Rule) return;
  ReleaseFrameLock();
  Rule.FrameLock().lock();
  FHeldRule = &Rule;
}

void TPacketThreadContext::ReleaseFrameLock() noexcept {
  if (FHeldRule == nullptr) return;
  FHeldRule->FrameLock().unlock();
  FHeldRule = nullptr;
}

// ---- the search ----

int32_t TCoreRuleList::FindRule(TPacketThreadContext& Thread, const TParsedFrame& Frame,
                                const Platform::INTERMEDIATE_BUFFER& Buffer, TCoreRuleStreamItem*& Stream) noexcept {
  // The packet thread's boundary: whatever goes wrong while matching one frame is counted there
  // and leaves the frame unmatched, never ends the thread.
  try {
    return SearchRules(Thread, Frame, Buffer, Stream);
  } catch (const std::bad_alloc&) {
    ++Thread.Counters().NoMemory;
  } catch (...) {
    ++Thread.Counters().Failed;
  }
  return -1;
}

const TCoreRuleIndex& TCoreRuleList::RuleIndex() {
  if (FIndexStale.load(std::memory_order_acquire)) {
    // The list cannot change meanwhile (whoever changes it holds its lock exclusively), but other
    // packet threads may be here at once: one builds, the others wait for it.
    std::lock_guard<std::mutex> guard(FIndexLock);
    if (FIndexStale.load(std::memory_order_relaxed)) {
      std::vector<const Common::TCommonRuleItem*> rules;
      try {
        rules.reserve(static_cast<size_t>(Count()));
        for (const auto& rule : *this) rules.push_back(rule.get());
        FIndex.Build(rules);
        FIndexStale.store(false, std::memory_order_release);
      } catch (const std::bad_alloc&) {
        // Left unbuilt: the search scans, and the next one tries again.
      }
    }
  }
  return FIndex;
}

int32_t TCoreRuleList::MatchUncached(TPacketThreadContext& Thread, const TParsedFrame& Frame,
                                     const Platform::INTERMEDIATE_BUFFER& Buffer, TCoreRuleStreamItem*& Stream,
                                     TRuleSearch How) {
  bool inspected;
  return FirstMatch(Thread, Frame, Buffer, Stream, How, inspected);
}

int32_t TCoreRuleList::FirstMatch(TPacketThreadContext& Thread, const TParsedFrame& Frame,
                                  const Platform::INTERMEDIATE_BUFFER& Buffer, TCoreRuleStreamItem*& Stream,
                                  TRuleSearch How, bool& Inspected) {
  // Whether inspection had been asked about the frame before the rule tested: then the rules
  // before it may have decided by the frame's flow.
  const auto test = [&](int32_t i) {
    Inspected = Frame.DPIState != 0;
    return Items(i)->MatchFrame(Thread, Frame, Buffer, Stream);
  };
  int32_t found = -1;
  const TCoreRuleIndex* index = How == TRuleSearch::rsIndex ? &RuleIndex() : nullptr;
  if (index != nullptr && index->Built()) {
    found = index->Search(Frame, test);
  } else {
    const int32_t count = Count();
    for (int32_t i = 0; i < count && found < 0; ++i)
      if (test(i)) found = i;
  }
  if (found < 0) Inspected = Frame.DPIState != 0;
  return found;
}

int32_t TCoreRuleList::SearchRules(TPacketThreadContext& Thread, const TParsedFrame& Frame,
                                   const Platform::INTERMEDIATE_BUFFER& Buffer, TCoreRuleStreamItem*& Stream) {
  const int32_t count = Count();
  if (count <= TCoreRuleCache::RuleThreshold) {
    for (int32_t i = 0; i < count; ++i)
      if (Items(i)->MatchFrame(Thread, Frame, Buffer, Stream)) return i;
    return -1;
  }

  const TFrameKey fields = TFrameKey::Of(Frame);
  const uint32_t hash = TCoreRuleCache::Key(fields);
  const uint32_t now = FEngine.Tick();
  // The cache is locked (the answer's shard of it) only to read an answer and to store one: packet
  // threads search at once, and a list change (which empties the cache) waits for them all.
  const uint32_t generation = FMatchCache.Generation();
  // Read before any rule asks inspection, so that a change of the enabled protocols during the
  // search leaves the answer stored below already stale.
  const TDPIEngine* dpi = FEngine.DPI();
  const uint32_t dpiGeneration = dpi != nullptr ? dpi->EnabledGeneration() : 0;
  TCoreRuleCacheItem answer;
  bool answered = false;
  TThreadRuleCache::TSlot* const copy = Thread.RuleAnswers().Slot(hash);
  if (copy != nullptr && copy->Used && copy->Answer.Generation == generation && copy->Checked == now &&
      copy->Key == fields) {
    answer = copy->Answer;
    answered = true;
  } else {
    std::lock_guard<std::mutex> guard(FMatchCache.ShardLock(hash));
    if (TCoreRuleCacheItem* hit = FMatchCache.Find(fields, hash); hit != nullptr && hit->Generation == generation) {
      answer = *hit;
      answered = true;
      hit->Use.Touch(now);
      if (copy != nullptr) *copy = {fields, answer, now, true};
    }
  }
  if (answered) {
    const int32_t cachedIndex = answer.RuleIndex;
    if (cachedIndex == TCoreRuleCacheItem::NoRule) {
      // No rule took the flow, and none has changed its mind since.
      if (InspectionAgrees(Thread, answer, dpiGeneration, Frame, Buffer)) return -1;
    } else if (cachedIndex >= 0 && cachedIndex < count) {
      TCoreRuleItem* rule = Items(cachedIndex);
      if (rule->ID() == answer.RuleID && InspectionAgrees(Thread, answer, dpiGeneration, Frame, Buffer) &&
          rule->MatchFrame(Thread, Frame, Buffer, Stream))
        return cachedIndex;
    }
    // Not trusted: the search below replaces it.
  }

  // A rule that would have taken the frame but found no memory for its stream said no for want of
  // memory, not by its conditions: nothing drawn from such a search is remembered.
  const uint64_t noMemory = Thread.Counters().NoMemory;
  bool inspected = false;
  const int32_t found = FirstMatch(Thread, Frame, Buffer, Stream, TRuleSearch::rsIndex, inspected);
  if (inspected && (Frame.DPIState & TDPIEngine::DPIStateFinal) == 0) return found;
  if (Thread.Counters().NoMemory != noMemory) return found;
  std::lock_guard<std::mutex> guard(FMatchCache.ShardLock(hash));
  bool created = false;
  // A full cache only costs the next frame its shortcut.
  if (TCoreRuleCacheItem* item = FMatchCache.Store(fields, hash, created)) {
    item->RuleIndex = found >= 0 ? found : TCoreRuleCacheItem::NoRule;
    item->RuleID = found >= 0 ? Items(found)->ID() : 0;
    item->Generation = generation;
    item->Inspected = inspected;
    item->AppProtocol = Frame.DPIProtocol;
    item->DPIGeneration = dpiGeneration;
    if (created) item->Use.Start(now);
    item->Use.Touch(now);
    if (TThreadRuleCache::TSlot* copy = Thread.RuleAnswers().Slot(hash)) *copy = {fields, *item, now, true};
  }
  return found;
}

}  // namespace Core
