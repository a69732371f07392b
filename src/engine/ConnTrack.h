#pragma once
// The TCP and UDP connections a stream has seen in the last few seconds: their number is the
// stream's count of live connections, an entry's age is its connection's duration, and its bytes
// feed the connection penalties.

#include <atomic>
#include <cstdint>

#include "core/FlowTable.h"
#include "core/Lock.h"
#include "engine/Flow.h"
#include "engine/Frame.h"
#include "engine/StateBudget.h"

namespace Core {

// One connection's entry: when it began and was last seen, in the engine timer's seconds, and the
// bytes it carried.
class TCoreRuleConnTrackItem {
public:
  // A connection idle this many seconds is over.
  static constexpr uint32_t TimeOut = 5;
  uint32_t GetTimeOut() const { return TimeOut; }

  // Seconds since the last frame, and since the first, at tick now.
  uint32_t GetIdleTime(uint32_t now) const { return FUse.IdleTime(now); }
  uint32_t GetAge(uint32_t now) const { return FUse.Age(now); }
  uint32_t LastUseTick() const { return FUse.LastUseTick; }
  uint32_t CreationTick() const { return FUse.CreationTick; }
  // Bytes counted on the connection since the entry was created.
  uint64_t Bytes() const { return FBytes; }

private:
  friend class TCoreRuleConnTrackCache;

  TFlowUse FUse;
  uint64_t FBytes = 0;
};

// One stream's connections, one entry per connection, found by the connection's whole flow (both
// directions as one): connections whose 32-bit connection keys collide keep entries of their own.
// Count() is therefore the number of live connections, and a frame of a known connection
// allocates nothing.
class TCoreRuleConnTrackCache : public TLockable {
public:
  TCoreRuleConnTrackCache() = default;
  ~TCoreRuleConnTrackCache();
  TCoreRuleConnTrackCache(const TCoreRuleConnTrackCache&) = delete;
  TCoreRuleConnTrackCache& operator=(const TCoreRuleConnTrackCache&) = delete;

  // The budget the entries are counted in from now on (those there already move to it); nullptr:
  // none. Takes the lock itself.
  void SetBudget(TStateBudget* Budget) noexcept;

  // Connections one stream tracks at most; a connection beyond them is not counted (FullCount).
  static constexpr uint32_t MaxConnections = 1u << 16;

  // Counts a frame of Size bytes on the frame's connection, starting its entry when there is none.
  // Takes the cache's lock itself. nullptr when the connection is new and the cache is full.
  TCoreRuleConnTrackItem* Track(const TParsedFrame& Frame, uint64_t Size, uint32_t now) noexcept;

  // The frame's connection entry, or nullptr. The caller holds the lock.
  TCoreRuleConnTrackItem* Find(const TParsedFrame& Frame) noexcept {
    return FTable.Find(FlowOf(Frame, TFlowForm::ffEitherWay));
  }

  // Frees every entry idle for its time-out at tick now, keeps the others; takes the lock itself.
  void Purge(uint32_t now);

  int32_t Count() const { return static_cast<int32_t>(FTable.Count()); }
  // Connections that found the cache full, or the budget's connections all taken.
  uint64_t FullCount() const { return FTable.FullCount() + FRefused.load(std::memory_order_relaxed); }

private:
  TStateBudget* FBudget = nullptr;
  std::atomic<uint64_t> FRefused{0};
  // A stream that never tracks a connection allocates nothing.
  TFlowTable<TFlowKey, TCoreRuleConnTrackItem> FTable{0, MaxConnections};
};

}  // namespace Core
