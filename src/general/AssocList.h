#pragma once
// Sorted key/value maps used instead of hash tables: the keys sit ascending in one array, the values
// in a parallel one, and lookups bisect the keys (a short list is scanned, which is cheaper). Every
// change is announced through Notify, which owning lists use to free their values and observers
// (such as a list's ID index) hook through OnNotify.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "general/SysUtils.h"

namespace General {

enum TCollectionNotification { cnAdded, cnRemoved };

// The default order of a key type: negative, zero or positive like a three-way comparison.
// Unsigned keys therefore sort as unsigned numbers (0xFFFFFFFF after 1).
template <class K>
struct TDefaultComparer {
  int operator()(const K& a, const K& b) const {
    if (a < b) return -1;
    if (b < a) return 1;
    return 0;
  }
};

// Next capacity of a full container: small lists grow by 4, medium ones by 16, large ones by a quarter.
inline int32_t GrowCapacity(int32_t capacity) {
  if (capacity > 64) return capacity + capacity / 4;
  if (capacity < 9) return capacity + 4;
  return capacity + 16;
}

// A map of K to V, where V is a plain value or a non-owning pointer. No lock: the owner serialises access.
template <class K, class V, class Compare = TDefaultComparer<K>>
class TAssocList {
  // The values sit in a std::vector, whose bool form hands out proxies instead of references.
  static_assert(!std::is_same_v<V, bool>, "use a one-byte value type instead of bool");

public:
  using TNotifyEvent = std::function<void(TAssocList& sender, const V& value, TCollectionNotification action)>;

  explicit TAssocList(int32_t capacity = 0) {
    if (capacity > 0) SetCapacity(capacity);
  }
  TAssocList(const TAssocList&) = delete;
  TAssocList& operator=(const TAssocList&) = delete;
  virtual ~TAssocList() {
    // Only the base's Notify is reachable here; derived classes that act on removal clear in their own destructor.
    if (FCapacity > 0) Clear();
  }

  int32_t Count() const { return FCount; }
  int32_t Capacity() const { return FCapacity; }

  // Ignores a capacity equal to the current one or below the number of entries.
  void SetCapacity(int32_t value) {
    if (value == FCapacity || value < FCount) return;
    FKeys.resize(static_cast<size_t>(value));
    FValues.resize(static_cast<size_t>(value));
    FCapacity = value;
  }

  // The index of key, or -1.
  int32_t IndexOf(const K& key) const {
    if (FCount < 6) {
      for (int32_t i = 0; i < FCount; ++i)
        if (FComparer(FKeys[i], key) == 0) return i;
      return -1;
    }
    if constexpr (PlainUnsignedKeys) {
      // Per-frame lookups (a rule's streams among thousands) land on random keys, where a branch on
      // every comparison would mispredict about every other step: the halves are chosen by a
      // conditional move instead, and equality is tested once at the end.
      const K* keys = FKeys.data();
      const K* base = keys;
      for (size_t n = static_cast<size_t>(FCount); n > 1;) {
        const size_t half = n / 2;
        base = base[half] < key ? base + half : base;
        n -= half;
      }
      base += *base < key;
      const int32_t i = static_cast<int32_t>(base - keys);
      return i < FCount && *base == key ? i : -1;
    }
    const int32_t i = InsertPosition(key);
    return i < FCount && FComparer(FKeys[i], key) == 0 ? i : -1;
  }

  bool ContainsKey(const K& key) const { return IndexOf(key) >= 0; }

  // The value stored under key; a default value (nullptr for pointers) when missing.
  V GetItem(const K& key) const {
    const int32_t i = IndexOf(key);
    return i >= 0 ? FValues[i] : V{};
  }

  const K& KeyAt(int32_t index) const {
    CheckIndex(index);
    return FKeys[index];
  }
  const V& ValueAt(int32_t index) const {
    CheckIndex(index);
    return FValues[index];
  }

  // Inserts at the key's sorted place. A duplicate key raises EListError and leaves the list unchanged.
  void Add(const K& key, const V& value) {
    const int32_t i = Insert(key, value);
    Notify(FValues[i], cnAdded);
  }

  // Removes the key's entry when present.
  void Remove(const K& key) {
    const int32_t i = IndexOf(key);
    if (i >= 0) RemoveAt(i);
  }

  // Announces the removal first (an owning list frees the value there), then closes the gap.
  void RemoveAt(int32_t index) {
    CheckIndex(index);
    Notify(FValues[index], cnRemoved);
    Erase(index);
  }

  // Removes every entry, last first; the capacity stays.
  void Clear() {
    // The count drops before each announcement, so an observer that throws leaves a consistent list.
    while (FCount > 0) {
      --FCount;
      V value = std::move(FValues[FCount]);
      FValues[FCount] = V{};
      Notify(value, cnRemoved);
    }
  }

  TNotifyEvent OnNotify;

protected:
  virtual void Notify(const V& value, TCollectionNotification action) {
    if (OnNotify) OnNotify(*this, value, action);
  }

  // The first index whose key is not below key, or FCount.
  int32_t InsertPosition(const K& key) const {
    int32_t lo = 0, hi = FCount - 1;
    while (lo <= hi) {
      const int32_t mid = (lo + hi) / 2;
      if (FComparer(FKeys[mid], key) < 0)
        lo = mid + 1;
      else
        hi = mid - 1;
    }
    return hi + 1;
  }

  // Stores the entry without announcing it; returns its index.
  int32_t Insert(const K& key, const V& value) {
    const int32_t pos = InsertPosition(key);
    if (pos < FCount && FComparer(FKeys[pos], key) == 0) throw EListError("Duplicates not allowed");
    if (FCount == FCapacity) SetCapacity(GrowCapacity(FCapacity));
    // One block move per array (a plain memmove for plain keys and pointers): a list of thousands
    // grows by one entry at a time when each frame of a new sender adds one.
    std::move_backward(FKeys.begin() + pos, FKeys.begin() + FCount, FKeys.begin() + FCount + 1);
    std::move_backward(FValues.begin() + pos, FValues.begin() + FCount, FValues.begin() + FCount + 1);
    FKeys[pos] = key;
    FValues[pos] = value;
    ++FCount;
    return pos;
  }

  // Closes the gap at index without announcing anything.
  void Erase(int32_t index) {
    std::move(FKeys.begin() + index + 1, FKeys.begin() + FCount, FKeys.begin() + index);
    std::move(FValues.begin() + index + 1, FValues.begin() + FCount, FValues.begin() + index);
    --FCount;
    FKeys[FCount] = K{};
    FValues[FCount] = V{};
  }

  void CheckIndex(int32_t index) const {
    if (index < 0 || index >= FCount) throw EArgumentOutOfRange("Argument out of range");
  }

  // Keys compared as plain unsigned numbers, which the lookup may do without the comparer.
  static constexpr bool PlainUnsignedKeys =
      std::is_integral_v<K> && std::is_unsigned_v<K> && std::is_same_v<Compare, TDefaultComparer<K>>;

  Compare FComparer{};
  int32_t FCapacity = 0;
  std::vector<K> FKeys;
  std::vector<V> FValues;
  int32_t FCount = 0;
};

// A map that owns its values: removal, Clear and destruction free them while OwnsObjects is true.
// With OwnsObjects false the list frees nothing, and values must be taken back with Extract.
template <class K, class T, class Compare = TDefaultComparer<K>>
class TAssocObjectList : public TAssocList<K, T*, Compare> {
  using Base = TAssocList<K, T*, Compare>;

public:
  explicit TAssocObjectList(int32_t capacity = 0) : Base(capacity) {}
  ~TAssocObjectList() override { Base::Clear(); }

  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool value) { FOwnsObjects = value; }

  // Takes the value over. On a duplicate key EListError is raised, nothing changes and the caller
  // keeps the value.
  void Add(const K& key, std::unique_ptr<T>&& value) {
    Base::Insert(key, value.get());
    T* stored = value.release();
    Notify(stored, cnAdded);
  }

  T* GetItem(const K& key) const { return Base::GetItem(key); }
  T* ValueAt(int32_t index) const { return Base::ValueAt(index); }

  // Removes the key's entry and hands its value to the caller without freeing it; nullptr when missing.
  std::unique_ptr<T> Extract(const K& key) {
    const int32_t i = Base::IndexOf(key);
    if (i < 0) return nullptr;
    std::unique_ptr<T> result(this->FValues[i]);
    Base::Erase(i);
    // Observers learn that the entry left; the owning step of Notify is skipped on purpose.
    Base::Notify(result.get(), cnRemoved);
    return result;
  }

protected:
  void Notify(T* const& value, TCollectionNotification action) override {
    Base::Notify(value, action);
    if (action == cnRemoved && FOwnsObjects) delete value;
  }

private:
  bool FOwnsObjects = true;
};

}  // namespace General
