#pragma once
// The cache of recent answers in front of the rule search (TCoreRuleList::FindRule): which rule a
// frame with the same identifying fields matched last time, or that none did.
//
// An answer is only a hint. The rule must still sit at the remembered index (a move may have put
// another one there) and must still match, and an earlier rule that might now take the frame must
// not have changed its mind; for "no rule", no rule at all. Rule list changes empty the cache or
// make its answers unused; besides that an answer is not used
//   - when a rule was switched on or off, or its rate (or a stream's quota rate) went into or out of
//     suspension, since the answer was stored: whoever switches a rule calls RulesSwitched;
//   - when an address group or its entries changed, or a host name was learnt, since the answer was
//     stored: an earlier rule's address test may now hold (TEngineContext::AddressVerdictsChanged
//     calls RulesSwitched);
//   - when an earlier rule asked inspection about the frame and the frame's flow is still undecided,
//     since a later frame of the flow may then make that rule match (such answers are not even
//     stored), or when the frame's verdict differs from the one the answer was drawn from.
// Answers are filed under the frame's identifying fields themselves, so frames whose hashes collide
// never share one.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/FlowTable.h"
#include "core/Lock.h"
#include "engine/Frame.h"

namespace Core {

static_assert(ParsedFrameKeySize % sizeof(uint64_t) == 0, "the identifying fields compare as whole words");

// A frame's identifying fields, the match cache's key.
struct TFrameKey {
  std::array<uint64_t, ParsedFrameKeySize / sizeof(uint64_t)> Words;

  static TFrameKey Of(const TParsedFrame& Frame) noexcept {
    TFrameKey key;
    std::memcpy(key.Words.data(), &Frame, ParsedFrameKeySize);
    return key;
  }
  bool operator==(const TFrameKey& other) const noexcept {
    // Word by word without early exit: equal fields are the rule, and a library call costs more.
    uint64_t diff = 0;
    for (size_t i = 0; i < Words.size(); ++i) diff |= Words[i] ^ other.Words[i];
    return diff == 0;
  }
};

// One remembered answer.
struct TCoreRuleCacheItem {
  // Seconds an answer may stay unused.
  static constexpr uint32_t TimeOut = 30;

  // RuleIndex of an answer that no rule takes such frames.
  static constexpr int32_t NoRule = -2;

  // The rule's index; NoRule; -1 while the answer holds none.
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
  TFlowUse Use;
};

// A packet thread's own copies of the answers it used last, in front of the shared cache: a frame
// of a flow the thread saw this second takes its answer without a lock or a write that other
// threads see. A copy is used only while it is as current as the shared answer would be (the same
// switch count, which every change of the list also steps); once a second it is held against the
// shared answer, which it keeps from the purge, and dropped when that is gone.
class TThreadRuleCache {
public:
  static constexpr uint32_t Slots = 1024;

  struct TSlot {
    TFrameKey Key;
    TCoreRuleCacheItem Answer;
    // The tick the shared answer was last found and touched.
    uint32_t Checked = 0;
    bool Used = false;
  };

  // The slot answers under Hash are kept in; made on first use (nullptr when there is no memory).
  TSlot* Slot(uint32_t Hash) noexcept {
    if (!FSlots) {
      try {
        FSlots = std::make_unique<TSlot[]>(Slots);
      } catch (const std::bad_alloc&) {
        return nullptr;  // the shared answers serve alone
      }
    }
    return &FSlots[Hash % Slots];
  }

private:
  std::unique_ptr<TSlot[]> FSlots;
};

class TCoreRuleCache : public TLockable {
public:
  // The cache is consulted and filled only for lists of more than this many rules; below that a
  // plain scan is cheaper.
  static constexpr int32_t RuleThreshold = 5;
  // Answers kept at most; a frame whose answer finds the cache full is only searched again next time.
  static constexpr uint32_t MaxAnswers = 1u << 17;
  // The answers are spread by their hashes over this many tables, each with a lock of its own, so
  // that packet threads looking up or storing answers at once seldom meet on one lock.
  static constexpr uint32_t Shards = 16;

  // Makes every answer stored so far unusable. The schedule refresh, the validity check and the
  // quota step call it (under the rule-list lock) after they switch a rule on or off or move a rate
  // into or out of suspension: an answer that skipped the rule must not outlive the switch. So do a
  // change of the address groups and a learnt host name, under no lock of this list. Cheap enough
  // to call for every switch; it takes no lock.
  void RulesSwitched() { FGeneration.fetch_add(1, std::memory_order_relaxed); }
  uint32_t Generation() const { return FGeneration.load(std::memory_order_relaxed); }

  // The hash of a frame's identifying fields, under which its answer is filed.
  static uint32_t Key(const TFrameKey& Fields) noexcept { return TTable::Hash(Fields); }

  // The lock of the table that files the answers under Hash. The packet threads hold it alone
  // around Find and Store; whoever holds the cache's own lock needs it not while no frame is
  // being matched (a test), and Clear and Purge take both.
  std::mutex& ShardLock(uint32_t Hash) noexcept { return Shard(Hash).Lock; }

  // The answer for exactly these fields, or nullptr. The caller holds the lock (see ShardLock).
  TCoreRuleCacheItem* Find(const TFrameKey& Fields, uint32_t Hash) noexcept { return Shard(Hash).Table.Find(Fields, Hash); }
  // The answer for the fields, found or made (a new one holds no rule). nullptr, and counted, when
  // the cache is full. The caller holds the lock (see ShardLock).
  TCoreRuleCacheItem* Store(const TFrameKey& Fields, uint32_t Hash) noexcept {
    bool created;
    return Store(Fields, Hash, created);
  }
  // The same; Created tells whether the answer was made.
  TCoreRuleCacheItem* Store(const TFrameKey& Fields, uint32_t Hash, bool& Created) noexcept {
    return Shard(Hash).Table.Insert(Fields, Hash, Created);
  }
  bool Remove(const TFrameKey& Fields) noexcept { return Shard(Key(Fields)).Table.Erase(Fields); }

  // The caller holds the cache's lock.
  int32_t Count() const {
    uint32_t count = 0;
    for (const TShard& shard : FShards) count += shard.Table.Count();
    return static_cast<int32_t>(count);
  }
  // Answers not stored because the cache was full.
  uint64_t FullCount() const {
    uint64_t full = 0;
    for (const TShard& shard : FShards) full += shard.Table.FullCount();
    return full;
  }
  // Takes the lock itself, like Purge.
  void Clear();
  // Frees every answer unused for its time-out at tick now; takes the lock itself.
  void Purge(uint32_t now);

private:
  using TTable = TFlowTable<TFrameKey, TCoreRuleCacheItem>;
  struct TShard {
    std::mutex Lock;
    TTable Table{0, MaxAnswers / Shards};
  };
  // By the high bits: the tables place answers by the low ones.
  TShard& Shard(uint32_t Hash) noexcept { return FShards[Hash >> 28]; }
  static_assert(Shards == 16, "Shard takes the hash's top four bits");

  std::atomic<uint32_t> FGeneration{0};
  std::array<TShard, Shards> FShards;
};

}  // namespace Core
