#include "engine/ConnTrack.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace Core {

namespace {

// The address's 32-bit words as stored (network order read natively), added up.
uint32_t AddressWordSum(const General::TIPAddr& Addr) {
  if (Addr.Ver == General::TAddrType::atIPv4) return Addr.V4Addr;
  if (Addr.Ver != General::TAddrType::atIPv6) return 0;
  uint32_t words[4];
  std::memcpy(words, Addr.V6Addr.Bytes, sizeof(words));
  return words[0] + words[1] + words[2] + words[3];
}

// The family and the bytes that family uses, every other byte zero, so that equal addresses are
// equal bytes whatever the rest of the record held.
General::TIPAddr Canonical(const General::TIPAddr& Addr) {
  General::TIPAddr result{};
  if (Addr.Ver == General::TAddrType::atIPv4) {
    result.Ver = Addr.Ver;
    result.V4Addr = Addr.V4Addr;
  } else if (Addr.Ver == General::TAddrType::atIPv6) {
    result.Ver = Addr.Ver;
    result.V6Addr = Addr.V6Addr;
  }
  return result;
}

}  // namespace

uint32_t ConnectionKey(const TParsedFrame& Frame) {
  uint32_t key = 0;
  if (Frame.SrcAddr.Ver == Frame.DstAddr.Ver) key = AddressWordSum(Frame.SrcAddr) + AddressWordSum(Frame.DstAddr);
  return key + Frame.SrcPort + Frame.DstPort;
}

TCoreConnTrackFlow TCoreConnTrackFlow::Of(const TParsedFrame& Frame) {
  const General::TIPAddr src = Canonical(Frame.SrcAddr), dst = Canonical(Frame.DstAddr);
  int order = std::memcmp(&src, &dst, sizeof(src));
  if (order == 0) order = Frame.SrcPort < Frame.DstPort ? -1 : Frame.SrcPort > Frame.DstPort ? 1 : 0;
  const bool srcFirst = order <= 0;

  TCoreConnTrackFlow flow{};
  flow.AddrA = srcFirst ? src : dst;
  flow.AddrB = srcFirst ? dst : src;
  flow.PortA = srcFirst ? Frame.SrcPort : Frame.DstPort;
  flow.PortB = srcFirst ? Frame.DstPort : Frame.SrcPort;
  flow.Protocol = Frame.Protocol;
  flow.FromFrame = 1;
  return flow;
}

TCoreRuleConnTrackItem* TCoreRuleConnTrackCache::Find(uint32_t Key, const TCoreConnTrackFlow& Flow, uint32_t& Vacant,
                                                      uint32_t& VacantProbe) const {
  VacantProbe = FProbeDepth;
  Vacant = 0;
  uint32_t place = Key;
  // Not stopping at an empty place: the connection may sit beyond one that a purge emptied.
  for (uint32_t probe = 0; probe < FProbeDepth; ++probe, place += ProbeStride) {
    TCoreRuleConnTrackItem* item = GetItem(place);
    if (item == nullptr) {
      if (VacantProbe == FProbeDepth) {
        VacantProbe = probe;
        Vacant = place;
      }
    } else if (item->FFlow == Flow) {
      return item;
    }
  }
  return nullptr;
}

TCoreRuleConnTrackItem* TCoreRuleConnTrackCache::Track(uint32_t Key, const TCoreConnTrackFlow& Flow, uint64_t Size) {
  TLockGuard<TCoreRuleConnTrackCache> guard(*this);
  uint32_t place, probe;
  TCoreRuleConnTrackItem* item = Find(Key, Flow, place, probe);
  if (item == nullptr) {
    if (probe == FProbeDepth) {
      // Every place walked so far is taken: the next free one further down the sequence. Places
      // there may hold entries of other keys' sequences, so this can go more than one step.
      place = Key + probe * ProbeStride;
      while (GetItem(place) != nullptr) {
        ++probe;
        place += ProbeStride;
      }
      FProbeDepth = probe + 1;
    }
    auto created = std::make_unique<TCoreRuleConnTrackItem>();
    created->FFlow = Flow;
    created->FProbe = probe;
    item = created.get();
    Add(place, std::move(created));
  }
  item->Touch(Size);
  return item;
}

void TCoreRuleConnTrackCache::Purge() {
  TLockGuard<TCoreRuleConnTrackCache> guard(*this);
  Base::Purge();
  // Lookups need to walk only as deep as the entries that are left.
  uint32_t depth = 0;
  for (int32_t i = 0; i < Count(); ++i) depth = std::max(depth, FValues[i]->FProbe + 1);
  FProbeDepth = depth;
}

}  // namespace Core
