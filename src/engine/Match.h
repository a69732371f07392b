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
#include <new>
#include <vector>

#include "engine/Frame.h"
#include "core/Types.h"

namespace Core {

static_assert(ParsedFrameKeySize % sizeof(uint64_t) == 0, "the identifying fields compare as whole words");

// One remembered answer. Aligned to the cache line, so that the fields a hit reads, the frame's
// identifying fields included, take two lines and no more.
class alignas(64) TCoreRuleCacheItem : public TCoreGenericCacheItem {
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

  // The entry's key in the cache, under which the cache's index finds it.
  uint32_t Key = 0;
  // Set through TCoreRuleCache::SetRuleIndex, which keeps the index's copy along.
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

  // Makes every answer stored so far unusable. The schedule refresh, the validity check and the
  // quota step call it (under the rule-list lock) after they switch a rule on or off or move a rate
  // into or out of suspension: an answer that skipped the rule must not outlive the switch. Cheap
  // enough to call for every switch; it takes no lock.
  void RulesSwitched() { FGeneration.fetch_add(1, std::memory_order_relaxed); }
  uint32_t Generation() const { return FGeneration.load(std::memory_order_relaxed); }

  // The key of a frame: the hash of its identifying fields.
  static uint32_t Key(const TParsedFrame& Frame);

  // The key's entry or nullptr, like GetItem, and in ruleIndex the entry's rule index as the index
  // holds it (see SetRuleIndex). The caller holds the lock.
  //
  // Every frame of a list of more than a handful of rules asks here, with keys in no order: the
  // sorted keys would take a dozen dependent steps through memory the processor rarely has at hand.
  // The keys are hashes already, so an index addressed by their low bits (open addressing, linear
  // probing, at most three quarters full) finds an entry with one probe as a rule. It holds every
  // entry made by Create; one added to the map some other way is found by the bisection once and
  // indexed then. The rule index comes with the index's slot, before the entry itself is at hand,
  // so that the search can go on to the rule and its stream while the entry is still on its way
  // from memory; the caller checks it against the entry's own.
  TCoreRuleCacheItem* Find(uint32_t key, int32_t& ruleIndex) {
    if (!FIndex.empty())
      for (uint32_t i = key & FIndexMask;; i = (i + 1) & FIndexMask) {
        const TSlot& slot = FIndex[i];
        if (slot.Item == nullptr) break;
        if (slot.Key == key) {
          ruleIndex = slot.RuleIndex;
          return slot.Item;
        }
      }
    TCoreRuleCacheItem* item = Search(key);
    if (item != nullptr) {
      IndexQuietly(key, item);
      ruleIndex = item->RuleIndex;
    }
    return item;
  }
  // Sets the entry's rule index, and the index's copy of it.
  void SetRuleIndex(TCoreRuleCacheItem* item, int32_t ruleIndex) {
    item->RuleIndex = ruleIndex;
    if (TSlot* slot = SlotOf(item)) slot->RuleIndex = ruleIndex;
  }
  // A new entry for a key the cache does not hold (Find gave nullptr); the caller holds the lock.
  // Raises std::bad_alloc when memory runs out: the cache is then as it was, or holds the new entry
  // without indexing it.
  TCoreRuleCacheItem* Create(uint32_t key) {
    auto created = std::make_unique<TCoreRuleCacheItem>();
    TCoreRuleCacheItem* item = created.get();
    Add(key, std::move(created));
    Index(key, item);
    return item;
  }
  // Takes the key's entry out, as the base does, and out of the index.
  std::unique_ptr<TCoreRuleCacheItem> Extract(uint32_t key) {
    std::unique_ptr<TCoreRuleCacheItem> item = Base::Extract(key);
    if (item != nullptr) Unindex(item.get());
    return item;
  }

protected:
  // Every removal passes here (purge, clear, replacement): the index must not keep the entry.
  void Notify(TCoreRuleCacheItem* const& value, TCollectionNotification action) override {
    if (action == cnRemoved && value != nullptr) Unindex(value);
    Base::Notify(value, action);
  }

private:
  struct TSlot {
    uint32_t Key;
    int32_t RuleIndex;
    TCoreRuleCacheItem* Item;  // nullptr: free
  };

  TSlot* SlotOf(const TCoreRuleCacheItem* item) {
    if (FIndex.empty()) return nullptr;
    for (uint32_t i = item->Key & FIndexMask;; i = (i + 1) & FIndexMask) {
      if (FIndex[i].Item == item) return &FIndex[i];
      if (FIndex[i].Item == nullptr) return nullptr;
    }
  }

  // Enters an entry of the map into the index under key (which the entry keeps, so that its removal
  // finds the slot). Raises std::bad_alloc when the index cannot grow.
  void Index(uint32_t key, TCoreRuleCacheItem* item) {
    if ((FIndexed + 1) * 4 > static_cast<int64_t>(FIndex.size()) * 3) Rehash(FIndex.empty() ? 64 : FIndex.size() * 2);
    item->Key = key;
    uint32_t i = key & FIndexMask;
    while (FIndex[i].Item != nullptr) i = (i + 1) & FIndexMask;
    FIndex[i] = {key, item->RuleIndex, item};
    ++FIndexed;
  }
  // For the frame path: without memory for a larger index the entry stays found by the bisection.
  void IndexQuietly(uint32_t key, TCoreRuleCacheItem* item) noexcept {
    try {
      Index(key, item);
    } catch (const std::bad_alloc&) {
    }
  }
  void Rehash(size_t size) {
    std::vector<TSlot> grown(size, TSlot{0, 0, nullptr});
    const uint32_t mask = static_cast<uint32_t>(size - 1);
    for (const TSlot& slot : FIndex)
      if (slot.Item != nullptr) {
        uint32_t i = slot.Key & mask;
        while (grown[i].Item != nullptr) i = (i + 1) & mask;
        grown[i] = slot;
      }
    FIndex.swap(grown);
    FIndexMask = mask;
  }
  // Removes the entry's slot, when it has one, and moves the slots after it that probed past it
  // back, so that no probe stops short of its entry.
  void Unindex(const TCoreRuleCacheItem* item) noexcept {
    if (FIndex.empty()) return;
    uint32_t hole = item->Key & FIndexMask;
    while (FIndex[hole].Item != item) {
      if (FIndex[hole].Item == nullptr) return;
      hole = (hole + 1) & FIndexMask;
    }
    for (uint32_t j = (hole + 1) & FIndexMask; FIndex[j].Item != nullptr; j = (j + 1) & FIndexMask) {
      const uint32_t home = FIndex[j].Key & FIndexMask;
      // The slot at j may fill the hole when the hole lies on its probe path, from home up to j.
      if (((j - home) & FIndexMask) >= ((j - hole) & FIndexMask)) {
        FIndex[hole] = FIndex[j];
        hole = j;
      }
    }
    FIndex[hole] = {0, 0, nullptr};
    --FIndexed;
  }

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
  std::vector<TSlot> FIndex;
  uint32_t FIndexMask = 0;
  int64_t FIndexed = 0;
};

}  // namespace Core
