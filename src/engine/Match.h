#pragma once
// The cache of recent answers in front of the rule search (TCoreRuleList::FindRule): which rule a
// frame with the same identifying fields matched last time.
//
// An answer is only a hint. The rule must still sit at the remembered index (a move may have put
// another one there) and must still match, and an earlier rule that might now take the frame must
// not have changed its mind. Rule list changes empty the cache; besides that an answer is not used
//   - when a rule was switched on or off, or its rate (or a stream's quota rate) went into or out of
//     suspension, since the answer was stored: whoever switches a rule calls RulesSwitched;
//   - when an earlier rule asked inspection about the frame and the frame's flow is still undecided,
//     since a later frame of the flow may then make that rule match (such answers are not even
//     stored), or when the frame's verdict differs from the one the answer was drawn from.
// The answer keeps the frame's identifying fields themselves, so frames whose hashes collide never
// share one.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/Frame.h"
#include "engine/Types.h"

namespace Core {

static_assert(ParsedFrameKeySize % sizeof(uint64_t) == 0, "the identifying fields compare as whole words");

class TCoreRuleCacheItem : public TCoreGenericCacheItem {
public:
  uint32_t GetTimeOut() const override { return 30; }

  // Whether the entry was stored for exactly this frame's identifying fields.
  bool Holds(const TParsedFrame& Frame) const {
    // Word by word without early exit: equal fields are the rule, and a library call costs more.
    uint64_t diff = 0;
    const auto* frame = reinterpret_cast<const uint8_t*>(&Frame);
    for (size_t i = 0; i < ParsedFrameKeySize; i += sizeof(uint64_t)) {
      uint64_t a, b;
      std::memcpy(&a, Fields.data() + i, sizeof a);
      std::memcpy(&b, frame + i, sizeof b);
      diff |= a ^ b;
    }
    return diff == 0;
  }

  // The entry's key in the cache, read by the cache's table of recent entries.
  uint32_t Key = 0;
  int32_t RuleIndex = -1;
  uint32_t RuleID = 0;
  // The cache's switch count when the answer was stored.
  uint32_t Generation = 0;
  // A rule before the answer asked inspection about the frame, and the answer it got: the answer
  // holds only for frames whose flow is decided on the same protocol, while the same protocols are
  // enabled. Frames of one flow may differ: one too short to inspect gets no protocol.
  bool Inspected = false;
  uint8_t AppProtocol = 0;
  uint32_t DPIGeneration = 0;
  // The frame's identifying fields.
  std::array<uint8_t, ParsedFrameKeySize> Fields{};
};

class TCoreRuleCache : public TCoreGenericAssocCache<uint32_t, TCoreRuleCacheItem> {
  using Base = TCoreGenericAssocCache<uint32_t, TCoreRuleCacheItem>;

public:
  // The cache is consulted and filled only for lists of more than this many rules; below that a
  // plain scan is cheaper.
  static constexpr int32_t RuleThreshold = 5;

  TCoreRuleCache() : FSlots(SlotCount, nullptr) {}

  // Makes every answer stored so far unusable. The schedule refresh, the validity check and the
  // quota step call it (under the rule-list lock) after they switch a rule on or off or move a rate
  // into or out of suspension: an answer that skipped the rule must not outlive the switch. Cheap
  // enough to call for every switch; it takes no lock.
  void RulesSwitched() { FGeneration.fetch_add(1, std::memory_order_relaxed); }
  uint32_t Generation() const { return FGeneration.load(std::memory_order_relaxed); }

  // The key of a frame: the hash of its identifying fields.
  static uint32_t Key(const TParsedFrame& Frame);

  // The key's entry or nullptr, like GetItem, but mostly without searching: a table indexed by the
  // key's low bits remembers the entry last found or stored there. The caller holds the lock.
  TCoreRuleCacheItem* Find(uint32_t key) {
    TCoreRuleCacheItem*& slot = FSlots[key & (SlotCount - 1)];
    if (slot != nullptr && slot->Key == key) return slot;
    TCoreRuleCacheItem* item = Search(key);
    if (item != nullptr) {
      item->Key = key;
      slot = item;
    }
    return item;
  }
  // The key's entry, created when missing. The caller holds the lock.
  TCoreRuleCacheItem* Store(uint32_t key) {
    TCoreRuleCacheItem* item = GetOrCreate(key);
    item->Key = key;
    FSlots[key & (SlotCount - 1)] = item;
    return item;
  }

  // Takes the key's entry out, as the base does, and out of the table.
  std::unique_ptr<TCoreRuleCacheItem> Extract(uint32_t key) {
    TCoreRuleCacheItem*& slot = FSlots[key & (SlotCount - 1)];
    if (slot != nullptr && slot->Key == key) slot = nullptr;
    return Base::Extract(key);
  }

protected:
  // Every removal passes here (purge, clear, replacement): the table must not keep the entry.
  void Notify(TCoreRuleCacheItem* const& value, TCollectionNotification action) override {
    if (action == cnRemoved && value != nullptr) {
      TCoreRuleCacheItem*& slot = FSlots[value->Key & (SlotCount - 1)];
      if (slot == value) slot = nullptr;
    }
    Base::Notify(value, action);
  }

private:
  static constexpr uint32_t SlotCount = 16384;

  // The bisection of the sorted keys, choosing its halves without branching (a search among
  // random keys would mispredict about every other branch).
  TCoreRuleCacheItem* Search(uint32_t key) const {
    if (FCount == 0) return nullptr;
    const uint32_t* keys = FKeys.data();
    const uint32_t* base = keys;
    for (size_t n = static_cast<size_t>(FCount); n > 1;) {
      const size_t half = n / 2;
      base = base[half] < key ? base + half : base;
      n -= half;
    }
    base += *base < key;
    const ptrdiff_t i = base - keys;
    return i < FCount && *base == key ? FValues[static_cast<size_t>(i)] : nullptr;
  }

  std::atomic<uint32_t> FGeneration{0};
  std::vector<TCoreRuleCacheItem*> FSlots;
};

}  // namespace Core
