/*
 * Exercises sorted associative containers keyed by unsigned integers: order, lookup, duplicate
 * handling, bounds, growth, ownership of stored objects and locking. Contents are read back by
 * index through a key-listing helper, so an expected vector checks order and completeness
 * together. Ownership is observed by counting destructor runs, and change announcements by a
 * subclass that logs them.
 */
#include "core/FastMap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "general/IPUtil.h"

using namespace Core;

namespace {

// Counts its destructions in an int belonging to the test, which must therefore outlive every
// instance; the tests declare that counter before the container.
struct Tracked {
  explicit Tracked(int& deaths, int tag = 0) : FDeaths(deaths), Tag(tag) {}
  ~Tracked() { ++FDeaths; }
  int& FDeaths;
  int Tag;
};

// Records the announcements of the base dictionary, which has no event of its own.
class TRecordingDictionary : public TFastDictionary<uint32_t, int> {
public:
  std::vector<std::pair<int, TCollectionNotification>> Events;

protected:
  void Notify(const int& value, TCollectionNotification action) override { Events.emplace_back(value, action); }
};

template <class D>
std::vector<uint64_t> Keys(const D& d) {
  // Widened to 64 bits so that one helper serves maps with 32-bit and 64-bit keys.
  std::vector<uint64_t> keys;
  for (int32_t i = 0; i < d.Count(); ++i) keys.push_back(d.KeyAt(i));
  return keys;
}

}  // namespace

TEST(FastDictionary, SortsUnsignedKeysAndFindsEach) {
  TFastDictionary<uint32_t, int> d;
  // The values straddle 2^31: a signed comparison would sort 2147483648 and 4294967295 before 0.
  const uint32_t keys[] = {5, 1, 3, 4294967295u, 2147483648u, 0, 2147483647u};
  for (uint32_t k : keys) d.Add(k, static_cast<int>(k % 1000));
  EXPECT_EQ(Keys(d), (std::vector<uint64_t>{0, 1, 3, 5, 2147483647u, 2147483648u, 4294967295u}));
  for (uint32_t k : keys) EXPECT_EQ(d.GetItem(k), static_cast<int>(k % 1000)) << k;
  // A small map is bisected as well; every gap misses.
  for (uint32_t k : {2u, 4u, 6u, 2147483646u, 4294967294u}) EXPECT_EQ(d.IndexOf(k), -1) << k;
}

TEST(FastDictionary, SixtyFourBitKeysAboveTheSignedRange) {
  TFastDictionary<uint64_t, int> d;
  d.Add(UINT64_MAX, 3);
  d.Add(1, 1);
  d.Add(uint64_t{1} << 63, 2);
  EXPECT_EQ(Keys(d), (std::vector<uint64_t>{1, uint64_t{1} << 63, UINT64_MAX}));
  EXPECT_EQ(d.GetItem(UINT64_MAX), 3);
}

TEST(FastDictionary, MissingRecordValueIsAllZero) {
  TFastDictionary<uint64_t, General::TIPAddr> d;
  General::TIPAddr a;
  // Non-zero bytes throughout, so anything left over from the removed entry would show in the
  // comparison below.
  std::memset(&a, 0xAB, sizeof(a));
  d.Add(7, a);
  d.Remove(7);
  const General::TIPAddr missing = d.GetItem(7);
  const uint8_t zero[sizeof(General::TIPAddr)] = {};
  EXPECT_EQ(std::memcmp(&missing, zero, sizeof(zero)), 0);
}

TEST(FastDictionary, DuplicateAddRaisesSetItemReplaces) {
  TRecordingDictionary d;
  d.Add(1, 10);
  try {
    d.Add(1, 11);
    FAIL() << "duplicate accepted";
  } catch (const General::EListError& e) {
    EXPECT_STREQ(e.what(), "Duplicates not allowed");
  }
  EXPECT_EQ(d.GetItem(1), 10);
  d.SetItem(1, 12);  // replaces: old removed, new added
  d.SetItem(0, 5);   // inserts in order
  EXPECT_EQ(Keys(d), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(d.GetItem(1), 12);
  using E = std::pair<int, TCollectionNotification>;
  // The refused Add of 11 leaves no event, and a replacement announces the removal before the
  // addition.
  EXPECT_EQ(d.Events, (std::vector<E>{{10, cnAdded}, {10, cnRemoved}, {12, cnAdded}, {5, cnAdded}}));
}

TEST(FastDictionary, GrowthAndRemovalBounds) {
  TFastDictionary<uint32_t, int> d;
  for (uint32_t k = 0; k < 9; ++k) d.Add(k * 2, 0);
  EXPECT_EQ(d.Capacity(), 12);
  // Nine entries have indexes 0 to 8, so these are the nearest invalid ones on either side.
  for (int32_t index : {-1, 9}) {
    try {
      d.Delete(index);
      FAIL() << index;
    } catch (const General::EArgumentOutOfRange& e) {
      EXPECT_STREQ(e.what(), "Argument out of range");
    }
  }
  // Delete takes an index and Remove a key: here index 0 holds key 0, while Remove(8) drops the
  // key 8, stored fifth at the start.
  d.Delete(0);
  d.Remove(8);
  d.Remove(9);  // absent: nothing happens
  EXPECT_EQ(Keys(d), (std::vector<uint64_t>{2, 4, 6, 10, 12, 14, 16}));
  d.Clear();
  EXPECT_EQ(d.Count(), 0);
  // Clear drops the entries but keeps the allocated room.
  EXPECT_EQ(d.Capacity(), 12);
}

TEST(FastObjectDictionary, FreesOnEveryRemovalAndReplacement) {
  int deaths = 0;
  {
    TFastObjectDictionary<uint32_t, Tracked> d;
    EXPECT_TRUE(d.OwnsObjects());
    for (uint32_t k = 1; k <= 5; ++k) d.Add(k, std::make_unique<Tracked>(deaths, static_cast<int>(k)));
    d.Remove(1);
    // With key 1 gone, index 0 is key 2.
    d.Delete(0);
    EXPECT_EQ(deaths, 2);
    d.SetItem(3, std::make_unique<Tracked>(deaths, 33));
    EXPECT_EQ(deaths, 3);
    EXPECT_EQ(d.GetItem(3)->Tag, 33);
    std::unique_ptr<Tracked> taken = d.Extract(4);
    EXPECT_EQ(taken->Tag, 4);
    EXPECT_EQ(deaths, 3);
    d.Clear();
    // Clear frees keys 3 and 5; key 4 was extracted and still belongs to the caller.
    EXPECT_EQ(deaths, 5);
    d.Add(9, std::make_unique<Tracked>(deaths));
  }
  EXPECT_EQ(deaths, 7);  // the extracted value and the one left at destruction
}

TEST(FastObjectDictionary, DuplicateLeavesTheValueWithTheCaller) {
  int deaths = 0;
  TFastObjectDictionary<uint32_t, Tracked> d;
  d.Add(1, std::make_unique<Tracked>(deaths, 1));
  auto again = std::make_unique<Tracked>(deaths, 2);
  EXPECT_THROW(d.Add(1, std::move(again)), General::EListError);
  // std::move is just a cast, so the pointer survives if Add throws before taking it over. A
  // by-value parameter would have emptied it and freed the object.
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(deaths, 0);
}

TEST(FastObjectDictionary, NotOwningFreesNothing) {
  int deaths = 0;
  // Lives on the stack, so a container that deleted it would be an error, not just a wrong count.
  // The inner block brings the container's destructor under the check too.
  Tracked a(deaths);
  {
    TFastObjectDictionary<uint32_t, Tracked> d;
    d.SetOwnsObjects(false);
    d.Add(1, std::unique_ptr<Tracked>(&a));
    d.Clear();
    d.Add(1, std::unique_ptr<Tracked>(&a));
  }
  EXPECT_EQ(deaths, 0);
}

TEST(LockableAssocList, LockIsReentrantAndSerialisesWriters) {
  TLockableAssocObjectList<uint32_t, int> list;
  {
    TLockGuard outer(list);
    // Same thread, second lock: without re-entrancy this line would not get through.
    TLockGuard inner(list);
    EXPECT_EQ(list.LockDepth(), 2);
    list.Add(1, std::make_unique<int>(1));
  }
  EXPECT_EQ(list.LockDepth(), 0);

  // Writers from several threads, each under the lock, lose no entry.
  TLockableAssocList<uint64_t, uint64_t> shared;
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t)
    threads.emplace_back([&shared, t] {
      for (uint64_t i = 0; i < 500; ++i) {
        TLockGuard guard(shared);
        // Each thread has its own key range, 0 to 499, 1000 to 1499 and so on, so no Add meets a
        // duplicate; an exception escaping a thread would end the process.
        shared.Add(t * 1000 + i, i);
      }
    });
  for (auto& th : threads) th.join();
  TLockGuard guard(shared);
  EXPECT_EQ(shared.Count(), 2000);
  // Strictly increasing neighbours prove both the order and the absence of duplicates.
  for (int32_t i = 1; i < shared.Count(); ++i) EXPECT_LT(shared.KeyAt(i - 1), shared.KeyAt(i));
}
