#pragma once
// The TCP and UDP connections a stream has seen in the last few seconds: their number is the
// stream's count of live connections, an entry's age is its connection's duration, and its bytes
// feed the connection penalties.

#include <cstdint>

#include "engine/Frame.h"
#include "engine/Types.h"

namespace Core {

// The same 32-bit key for both directions of a TCP or UDP connection: the sum of the address words
// (the one word of each IPv4 address, the four of each IPv6 address; nothing when the families
// differ) and both ports, wrapping. Meant for frames with ports (PF_TRANSPORT).
uint32_t ConnectionKey(const TParsedFrame& Frame);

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

private:
  uint64_t FBytes = 0;
};

// One stream's connections keyed by ConnectionKey; owns its entries.
class TCoreRuleConnTrackCache : public TCoreGenericAssocCache<uint32_t, TCoreRuleConnTrackItem> {
public:
  // Counts a frame of Size bytes on the connection of Key, starting the entry when there is none.
  // Takes the cache's lock itself.
  TCoreRuleConnTrackItem* Track(uint32_t Key, uint64_t Size) {
    TLockGuard<TCoreRuleConnTrackCache> guard(*this);
    TCoreRuleConnTrackItem* item = GetOrCreate(Key);
    item->Touch(Size);
    return item;
  }
};

}  // namespace Core
