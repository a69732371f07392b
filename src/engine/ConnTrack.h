#pragma once
// The TCP and UDP connections a stream has seen in the last few seconds: their number is the
// stream's count of live connections, an entry's age is its connection's duration, and its bytes
// feed the connection penalties.

#include <cstdint>
#include <cstring>

#include "engine/Frame.h"
#include "core/Types.h"

namespace Core {

// The same 32-bit key for both directions of a TCP or UDP connection: the sum of the address words
// (the one word of each IPv4 address, the four of each IPv6 address; nothing when the families
// differ) and both ports, wrapping. Meant for frames with ports (PF_TRANSPORT).
uint32_t ConnectionKey(const TParsedFrame& Frame);

// What tells one connection from another: protocol and both endpoints. The endpoints are held in
// a fixed order (the lower address and port first), so both directions of a connection give the
// same record. Every byte is set, so two records compare as bytes.
struct TCoreConnTrackFlow {
  General::TIPAddr AddrA;  // the lower endpoint: only the family and the address bytes of that family
  General::TIPAddr AddrB;
  uint16_t PortA;
  uint16_t PortB;
  uint8_t Protocol;
  // 1 for a flow taken from a frame, 0 for one known by its key alone, so the two never meet.
  uint8_t FromFrame;
  uint8_t Reserved[2];

  // The frame's connection, the same for both of its directions.
  static TCoreConnTrackFlow Of(const TParsedFrame& Frame);

  bool operator==(const TCoreConnTrackFlow& other) const { return std::memcmp(this, &other, sizeof(*this)) == 0; }
};
static_assert(sizeof(TCoreConnTrackFlow) == 48, "a flow is compared as its bytes: no hidden padding");

class TCoreRuleConnTrackCache;

class TCoreRuleConnTrackItem : public TCoreGenericCacheItem {
public:
  // A connection idle this many seconds is over.
  uint32_t GetTimeOut() const override { return 5; }

  using TCoreGenericCacheItem::Touch;
  // A frame of Size bytes on the connection: it is in use now and has carried Size bytes more.
  void Touch(uint64_t Size) {
    Touch();
    FBytes += Size;
  }

  // Bytes counted on the connection since the entry was created.
  uint64_t Bytes() const { return FBytes; }
  // The connection the entry belongs to.
  const TCoreConnTrackFlow& Flow() const { return FFlow; }

private:
  friend class TCoreRuleConnTrackCache;

  uint64_t FBytes = 0;
  TCoreConnTrackFlow FFlow{};
  // Which place of its key's probe sequence the entry sits in (0: under the key itself).
  uint32_t FProbe = 0;
};

// One stream's connections, one entry per connection, owning its entries.
//
// Entries sit under their connection key. Connections whose keys collide (the key is a sum, so
// different endpoints can give the same one) each get an entry of their own: a connection whose
// key is taken by another goes to the next free place of its key's probe sequence, key + i × a large
// odd stride, which neighbouring keys (consecutive client ports) never reach. Lookups compare the
// whole flow and walk the sequence as deep as any entry of the cache was ever placed, past places
// that a purge has emptied, so a purge never hides a connection behind a gap. Count() is therefore
// the number of live connections, and a lookup of a known connection allocates nothing.
class TCoreRuleConnTrackCache : public TCoreGenericAssocCache<uint32_t, TCoreRuleConnTrackItem> {
  using Base = TCoreGenericAssocCache<uint32_t, TCoreRuleConnTrackItem>;

public:
  // Steps between the places of one key's probe sequence: odd, so a sequence visits every key
  // before it repeats, and far from 1, so the sequences of neighbouring keys stay apart.
  static constexpr uint32_t ProbeStride = 0x9E3779B9u;

  // Counts a frame of Size bytes on the frame's connection, starting its entry when there is none.
  // Takes the cache's lock itself.
  TCoreRuleConnTrackItem* Track(const TParsedFrame& Frame, uint64_t Size) {
    return Track(ConnectionKey(Frame), TCoreConnTrackFlow::Of(Frame), Size);
  }

  // The frame's connection entry, or nullptr. The caller holds the lock.
  TCoreRuleConnTrackItem* Find(const TParsedFrame& Frame) const {
    uint32_t vacant, depth;
    return Find(ConnectionKey(Frame), TCoreConnTrackFlow::Of(Frame), vacant, depth);
  }

  // Frees every entry idle for its time-out, keeps the others; takes the lock itself.
  void Purge();

  // How deep lookups walk the probe sequences: one more than the deepest place in use.
  uint32_t ProbeDepth() const { return FProbeDepth; }

private:
  // Entries are made only with their flow.
  using Base::GetOrCreate;

  TCoreRuleConnTrackItem* Track(uint32_t Key, const TCoreConnTrackFlow& Flow, uint64_t Size);
  // The flow's entry, or nullptr; then Vacant is the first free place within the depth walked and
  // VacantProbe its place in the sequence (VacantProbe == FProbeDepth when there is none).
  TCoreRuleConnTrackItem* Find(uint32_t Key, const TCoreConnTrackFlow& Flow, uint32_t& Vacant,
                               uint32_t& VacantProbe) const;

  uint32_t FProbeDepth = 0;
};

}  // namespace Core
