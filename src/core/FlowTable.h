#pragma once
// The hash table behind the engine's per-flow caches (rule match answers, connection tracking,
// inspected flows, and the host-name and port-mapping caches to come): open addressing with linear
// probing, entries held by value in one array, lookups that never allocate and never throw.
//
// A table holds at most MaxCapacity entries, fixed at construction. An insertion into a full
// table fails and is counted (FullCount), so that whoever owns the table can report it; nothing
// is evicted behind the caller's back. The slots are allocated in steps as the table fills, from
// Capacity up to MaxCapacity, because most tables (one per stream, say) stay small: a table whose
// initial and maximum capacities are equal allocates once, at construction, and never again.
// Growing moves every entry, so a pointer from Find or Insert holds only until the next insertion.
//
// Removal moves the entries after the removed one back along their probe chain (no tombstones), so
// that every chain stays unbroken and lookups stay as short as the load allows.
//
// The table takes no lock: its owner brackets every access with its own.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace Core {

// The hash of a key compared as its bytes (a record without hidden padding whose unused bytes are
// zero): its 64-bit words each multiplied by a constant of their own and added, which the processor
// does side by side, then mixed so that every bit of the sum reaches the low bits that pick a slot.
template <class K>
struct TFlowHash {
  static_assert(std::is_trivially_copyable_v<K>, "a flow key is hashed as its bytes");
  uint32_t operator()(const K& key) const noexcept {
    static constexpr uint64_t Factors[] = {0x9E3779B97F4A7C15u, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u,
                                           0xD6E8FEB86659FD93u, 0xFF51AFD7ED558CCDu, 0xC4CEB9FE1A85EC53u,
                                           0x94D049BB133111EBu, 0xBF58476D1CE4E5B9u};
    constexpr size_t Words = sizeof(K) / sizeof(uint64_t);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&key);
    uint64_t h = sizeof(K);
    for (size_t i = 0; i < Words; ++i) {
      uint64_t w;
      std::memcpy(&w, bytes + i * sizeof w, sizeof w);
      h += w * Factors[i % std::size(Factors)];
    }
    if constexpr (sizeof(K) % sizeof(uint64_t) != 0) {
      uint64_t w = 0;
      std::memcpy(&w, bytes + Words * sizeof w, sizeof(K) % sizeof(uint64_t));
      h += w * 0x2545F4914F6CDD1Du;
    }
    h ^= h >> 29;
    h *= 0xD6E8FEB86659FD93u;
    return static_cast<uint32_t>(h >> 32);
  }
};

// When an entry was made and last used, in the engine timer's seconds; differences wrap as the tick does.
struct TFlowUse {
  uint32_t LastUseTick = 0;
  uint32_t CreationTick = 0;

  void Start(uint32_t now) noexcept { LastUseTick = CreationTick = now; }
  void Touch(uint32_t now) noexcept { LastUseTick = now; }
  uint32_t IdleTime(uint32_t now) const noexcept { return now - LastUseTick; }
  uint32_t Age(uint32_t now) const noexcept { return now - CreationTick; }
  bool IsExpired(uint32_t now, uint32_t timeOut) const noexcept { return IdleTime(now) >= timeOut; }
};

template <class K, class V, class H = TFlowHash<K>>
class TFlowTable {
  static_assert(std::is_nothrow_default_constructible_v<V> && std::is_nothrow_move_assignable_v<V>,
                "entries are moved along their chains and reset on removal without failing");
  static_assert(std::is_trivially_copyable_v<K>, "keys are copied along their chains");

public:
  // The table allocates Capacity slots' worth now (raising std::bad_alloc when it cannot) and grows
  // to at most MaxCapacity entries later; a MaxCapacity below Capacity means Capacity.
  explicit TFlowTable(uint32_t Capacity = 0, uint32_t MaxCapacity = 0)
      : FMaxCapacity(MaxCapacity > Capacity ? MaxCapacity : Capacity) {
    if (Capacity > 0) Allocate(Capacity);
  }
  TFlowTable(const TFlowTable&) = delete;
  TFlowTable& operator=(const TFlowTable&) = delete;

  static uint32_t Hash(const K& Key) noexcept { return H{}(Key); }

  // Entries held.
  uint32_t Count() const noexcept { return FCount; }
  // Entries the table holds before it has to grow, and the most it ever holds.
  uint32_t Capacity() const noexcept { return FCapacity; }
  uint32_t MaxCapacity() const noexcept { return FMaxCapacity; }
  // Insertions refused since construction: the table was at its largest and full, or had no memory
  // to grow. Readable without the owner's lock.
  uint64_t FullCount() const noexcept { return FFull.load(std::memory_order_relaxed); }

  // The key's entry, or nullptr. Hash is Hash(Key).
  V* Find(const K& Key, uint32_t KeyHash) noexcept {
    const size_t slot = SlotOf(Key, KeyHash);
    return slot != NoSlot ? &FSlots[slot].Value : nullptr;
  }
  const V* Find(const K& Key, uint32_t KeyHash) const noexcept {
    return const_cast<TFlowTable*>(this)->Find(Key, KeyHash);
  }
  V* Find(const K& Key) noexcept { return Find(Key, Hash(Key)); }
  const V* Find(const K& Key) const noexcept { return Find(Key, Hash(Key)); }

  // The key's entry, found or made. Created tells which; a new entry holds a default V. Gives
  // nullptr, and counts it, when the table is full and cannot grow.
  V* Insert(const K& Key, uint32_t KeyHash, bool& Created) noexcept {
    Created = false;
    size_t slot = FMask;  // not used before the first allocation
    if (FSlots != nullptr) {
      for (slot = KeyHash & FMask; FSlots[slot].Used; slot = (slot + 1) & FMask)
        if (FSlots[slot].Hash == KeyHash && FSlots[slot].Key == Key) return &FSlots[slot].Value;
    }
    if (FCount >= FCapacity) {
      if (!Grow()) {
        FFull.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
      }
      for (slot = KeyHash & FMask; FSlots[slot].Used;) slot = (slot + 1) & FMask;
    }
    TSlot& s = FSlots[slot];
    s.Hash = KeyHash;
    s.Used = true;
    s.Key = Key;
    ++FCount;
    Created = true;
    return &s.Value;
  }
  V* Insert(const K& Key, bool& Created) noexcept { return Insert(Key, Hash(Key), Created); }

  // Removes the key's entry; false when there is none.
  bool Erase(const K& Key) noexcept {
    const size_t slot = SlotOf(Key, Hash(Key));
    if (slot == NoSlot) return false;
    EraseSlot(slot);
    return true;
  }

  // Removes every entry for which Pick(key, value) is true; the number removed.
  template <class P>
  uint32_t EraseIf(P&& Pick) {
    if (FCount == 0) return 0;
    // From an empty slot on, so that no chain is cut by the start of the sweep: entries moved back
    // into the slot in hand are looked at there again, and none moves behind it.
    const size_t slots = FMask + 1;
    size_t start = 0;
    while (FSlots[start].Used) ++start;
    uint32_t erased = 0;
    for (size_t n = 1; n < slots;) {
      const size_t slot = (start + n) & FMask;
      TSlot& s = FSlots[slot];
      if (s.Used && Pick(static_cast<const K&>(s.Key), s.Value)) {
        EraseSlot(slot);
        ++erased;
      } else {
        ++n;
      }
    }
    return erased;
  }

  // Calls F(key, value) for every entry, in no particular order.
  template <class F>
  void ForEach(F&& Visit) const {
    if (FSlots == nullptr) return;
    for (size_t i = 0; i <= FMask; ++i)
      if (FSlots[i].Used) Visit(static_cast<const K&>(FSlots[i].Key), static_cast<const V&>(FSlots[i].Value));
  }
  template <class F>
  void ForEach(F&& Visit) {
    if (FSlots == nullptr) return;
    for (size_t i = 0; i <= FMask; ++i)
      if (FSlots[i].Used) Visit(static_cast<const K&>(FSlots[i].Key), FSlots[i].Value);
  }

  // Removes every entry; the slots stay allocated.
  void Clear() noexcept {
    if (FSlots == nullptr) return;
    for (size_t i = 0; i <= FMask; ++i)
      if (FSlots[i].Used) FSlots[i] = TSlot{};
    FCount = 0;
  }

private:
  struct TSlot {
    uint32_t Hash = 0;
    bool Used = false;
    V Value{};
    K Key{};
  };
  static constexpr size_t NoSlot = ~size_t{0};

  // At most three quarters of the slots in use: a lookup probes one or two slots as a rule.
  static size_t SlotsFor(uint32_t Capacity) { return std::bit_ceil(size_t{Capacity} + Capacity / 3 + 1); }

  void Allocate(uint32_t Capacity) {
    const size_t slots = SlotsFor(Capacity);
    FSlots = std::make_unique<TSlot[]>(slots);
    FMask = slots - 1;
    FCapacity = Capacity;
  }

  // Moves the entries into twice the slots, up to the largest capacity; false when the table is at
  // its largest or there is no memory (the table is then as it was).
  bool Grow() noexcept {
    if (FCapacity >= FMaxCapacity) return false;
    const uint32_t capacity =
        FCapacity >= FMaxCapacity / 2 ? FMaxCapacity : (FCapacity < MinGrowth ? MinGrowth : FCapacity * 2);
    std::unique_ptr<TSlot[]> old;
    const size_t oldSlots = FSlots != nullptr ? FMask + 1 : 0;
    try {
      old = std::move(FSlots);
      Allocate(capacity < FMaxCapacity ? capacity : FMaxCapacity);
    } catch (const std::bad_alloc&) {
      FSlots = std::move(old);
      return false;
    }
    for (size_t i = 0; i < oldSlots; ++i) {
      TSlot& from = old[i];
      if (!from.Used) continue;
      size_t slot = from.Hash & FMask;
      while (FSlots[slot].Used) slot = (slot + 1) & FMask;
      FSlots[slot] = std::move(from);
    }
    return true;
  }
  // A table that starts empty (one per stream, say) first takes room for two entries: most
  // streams track a connection or two.
  static constexpr uint32_t MinGrowth = 2;

  size_t SlotOf(const K& Key, uint32_t KeyHash) const noexcept {
    if (FSlots == nullptr) return NoSlot;
    for (size_t slot = KeyHash & FMask; FSlots[slot].Used; slot = (slot + 1) & FMask)
      if (FSlots[slot].Hash == KeyHash && FSlots[slot].Key == Key) return slot;
    return NoSlot;
  }

  // Empties the slot and moves back every entry after it whose chain runs through the hole.
  void EraseSlot(size_t Hole) noexcept {
    for (size_t next = (Hole + 1) & FMask; FSlots[next].Used; next = (next + 1) & FMask) {
      const size_t home = FSlots[next].Hash & FMask;
      // The entry may fill the hole when the hole lies on its probe path, from its home up to it.
      if (((next - home) & FMask) >= ((next - Hole) & FMask)) {
        FSlots[Hole] = std::move(FSlots[next]);
        Hole = next;
      }
    }
    FSlots[Hole] = TSlot{};
    --FCount;
  }

  std::unique_ptr<TSlot[]> FSlots;
  size_t FMask = 0;
  uint32_t FCount = 0;
  uint32_t FCapacity = 0;
  uint32_t FMaxCapacity;
  std::atomic<uint64_t> FFull{0};
};

}  // namespace Core
