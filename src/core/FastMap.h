#pragma once
// The engine's light sorted maps for per-frame lookups: unsigned integer keys in one ascending array,
// values in a parallel one, always bisected with plain unsigned comparison. No comparer object, no
// linear phase, no hashing and no allocation on lookup. Owning forms free their values on removal;
// lockable forms add a re-entrant lock that callers bracket every access with.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "general/AssocList.h"
#include "core/Lock.h"
#include "general/SysUtils.h"

namespace Core {

using General::cnAdded;
using General::cnRemoved;
using General::TCollectionNotification;

template <class K, class V>
  requires std::unsigned_integral<K>
class TFastDictionary {
  // The values sit in a std::vector, whose bool form hands out proxies instead of references.
  static_assert(!std::is_same_v<V, bool>, "use a one-byte value type instead of bool");

public:
  explicit TFastDictionary(int32_t capacity = 0) {
    if (capacity > 0) SetCapacity(capacity);
  }
  TFastDictionary(const TFastDictionary&) = delete;
  TFastDictionary& operator=(const TFastDictionary&) = delete;
  // Derived forms that act on removal clear in their own destructor, where their Notify still runs.
  virtual ~TFastDictionary() = default;

  int32_t Count() const { return FCount; }
  int32_t Capacity() const { return FCapacity; }

  // Ignores a capacity equal to the current one or below the number of entries.
  void SetCapacity(int32_t value) {
    if (value == FCapacity || value < FCount) return;
    FKeys.resize(static_cast<size_t>(value));
    FValues.resize(static_cast<size_t>(value));
    FCapacity = value;
  }

  int32_t IndexOf(K key) const {
    int32_t lo = 0, hi = FCount - 1;
    const K* keys = FKeys.data();
    while (lo <= hi) {
      const int32_t mid = (lo + hi) / 2;
      const K k = keys[mid];
      if (k == key) return mid;
      if (k < key)
        lo = mid + 1;
      else
        hi = mid - 1;
    }
    return -1;
  }

  bool ContainsKey(K key) const { return IndexOf(key) >= 0; }

  // The value, or a value-initialised V (nullptr, an all-zero record) when missing.
  V GetItem(K key) const {
    const int32_t i = IndexOf(key);
    return i >= 0 ? FValues[i] : V{};
  }

  K KeyAt(int32_t index) const {
    CheckIndex(index);
    return FKeys[index];
  }
  const V& ValueAt(int32_t index) const {
    CheckIndex(index);
    return FValues[index];
  }

  // Replaces the value of an existing key (the old value is announced as removed, the new as added) or
  // inserts a missing key at its sorted place.
  void SetItem(K key, const V& value) {
    const int32_t pos = InsertPosition(key);
    if (pos < FCount && FKeys[pos] == key) {
      V old = std::move(FValues[pos]);
      FValues[pos] = value;
      Notify(old, cnRemoved);
      Notify(FValues[pos], cnAdded);
      return;
    }
    InsertAt(pos, key, value);
    Notify(FValues[pos], cnAdded);
  }

  // Inserts; a duplicate key raises EListError and changes nothing.
  void Add(K key, const V& value) {
    const int32_t pos = Insert(key, value);
    Notify(FValues[pos], cnAdded);
  }

  void Remove(K key) {
    const int32_t i = IndexOf(key);
    if (i >= 0) Delete(i);
  }

  // Announces the removal first (an owning form frees the value there), then closes the gap.
  void Delete(int32_t index) {
    CheckIndex(index);
    Notify(FValues[index], cnRemoved);
    Erase(index);
  }

  // Removes every entry whose value pick selects, announcing each removal, in one pass that keeps the
  // others in key order; the capacity stays.
  template <class P>
  void DeleteIf(P pick) {
    int32_t kept = 0;
    for (int32_t i = 0; i < FCount; ++i) {
      if (pick(FValues[i])) {
        Notify(FValues[i], cnRemoved);
        continue;
      }
      if (kept != i) {
        FKeys[kept] = FKeys[i];
        FValues[kept] = std::move(FValues[i]);
      }
      ++kept;
    }
    for (int32_t i = kept; i < FCount; ++i) {
      FKeys[i] = K{};
      FValues[i] = V{};
    }
    FCount = kept;
  }

  // Removes every entry, last first; the capacity stays.
  void Clear() {
    while (FCount > 0) {
      --FCount;
      V value = std::move(FValues[FCount]);
      FValues[FCount] = V{};
      Notify(value, cnRemoved);
    }
  }

protected:
  virtual void Notify(const V& /*value*/, TCollectionNotification /*action*/) {}

  // The first index whose key is not below key, or FCount.
  int32_t InsertPosition(K key) const {
    int32_t lo = 0, hi = FCount - 1;
    while (lo <= hi) {
      const int32_t mid = (lo + hi) / 2;
      if (FKeys[mid] < key)
        lo = mid + 1;
      else
        hi = mid - 1;
    }
    return hi + 1;
  }

  int32_t Insert(K key, const V& value) {
    const int32_t pos = InsertPosition(key);
    if (pos < FCount && FKeys[pos] == key) throw General::EListError("Duplicates not allowed");
    InsertAt(pos, key, value);
    return pos;
  }

  void InsertAt(int32_t pos, K key, const V& value) {
    if (FCount == FCapacity) SetCapacity(General::GrowCapacity(FCapacity));
    std::move_backward(FKeys.begin() + pos, FKeys.begin() + FCount, FKeys.begin() + FCount + 1);
    std::move_backward(FValues.begin() + pos, FValues.begin() + FCount, FValues.begin() + FCount + 1);
    FKeys[pos] = key;
    FValues[pos] = value;
    ++FCount;
  }

  void Erase(int32_t index) {
    std::move(FKeys.begin() + index + 1, FKeys.begin() + FCount, FKeys.begin() + index);
    std::move(FValues.begin() + index + 1, FValues.begin() + FCount, FValues.begin() + index);
    --FCount;
    FKeys[FCount] = K{};
    FValues[FCount] = V{};
  }

  void CheckIndex(int32_t index) const {
    if (index < 0 || index >= FCount) throw General::EArgumentOutOfRange("Argument out of range");
  }

  int32_t FCapacity = 0;
  std::vector<K> FKeys;
  std::vector<V> FValues;
  int32_t FCount = 0;
};

// A dictionary that owns its values while OwnsObjects is true: Remove, Delete, Clear, SetItem over a
// value and destruction free them.
template <class K, class T>
class TFastObjectDictionary : public TFastDictionary<K, T*> {
  using Base = TFastDictionary<K, T*>;

public:
  explicit TFastObjectDictionary(int32_t capacity = 0) : Base(capacity) {}
  ~TFastObjectDictionary() override { Base::Clear(); }

  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool value) { FOwnsObjects = value; }

  T* GetItem(K key) const { return Base::GetItem(key); }
  T* ValueAt(int32_t index) const { return Base::ValueAt(index); }

  // Takes the value over. On a duplicate key EListError is raised, nothing changes and the caller keeps it.
  void Add(K key, std::unique_ptr<T>&& value) {
    Base::Insert(key, value.get());
    T* stored = value.release();
    this->Notify(stored, cnAdded);
  }

  // Takes the value over; the value it replaces is freed.
  void SetItem(K key, std::unique_ptr<T>&& value) {
    if (value != nullptr && Base::GetItem(key) == value.get()) {
      value.release();  // already stored under this key: nothing to replace
      return;
    }
    Base::SetItem(key, value.get());
    value.release();
  }

  // Removes the key's entry and hands its value back without freeing it; nullptr when missing.
  std::unique_ptr<T> Extract(K key) {
    const int32_t i = Base::IndexOf(key);
    if (i < 0) return nullptr;
    std::unique_ptr<T> result(this->FValues[i]);
    Base::Erase(i);
    return result;
  }

protected:
  void Notify(T* const& value, TCollectionNotification action) override {
    if (action == cnRemoved && FOwnsObjects) delete value;
  }

private:
  bool FOwnsObjects = true;
};

// A dictionary shared between threads. Its operations take no lock themselves: every access from outside
// the owning thread is bracketed by Lock/Unlock (or a TLockGuard), and one thread may lock again.
template <class K, class V>
class TLockableAssocList : public TFastDictionary<K, V>, public TLockable {
public:
  TLockableAssocList() : TFastDictionary<K, V>(0) {}
};

template <class K, class T>
class TLockableAssocObjectList : public TFastObjectDictionary<K, T>, public TLockable {
public:
  TLockableAssocObjectList() : TFastObjectDictionary<K, T>(0) {}
};

}  // namespace Core
