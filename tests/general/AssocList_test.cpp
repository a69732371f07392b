/*
 * Exercises a list of key and value pairs kept sorted by key, and its variant that holds objects
 * and may own them. The tests on plain values fix the key order, lookups, growth of capacity,
 * index checks and the notifications sent on each change. The ownership tests store Tracked
 * objects and read a death counter after each step, which shows exactly when the list frees a
 * value and when it leaves that to the caller.
 */
#include "general/AssocList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace General;

namespace {

// Counts its own destructions so tests can tell whether a list freed it.
struct Tracked {
  // Only a reference to the counter is kept, so the counter must be declared before the list or
  // object that uses it and outlive both.
  explicit Tracked(int& deaths, int tag = 0) : FDeaths(deaths), Tag(tag) {}
  ~Tracked() { ++FDeaths; }
  int& FDeaths;
  int Tag;
};

// Reads the keys by index, so the result shows the stored order, not the order in which they were
// added.
template <class L>
std::vector<uint32_t> Keys(const L& list) {
  std::vector<uint32_t> keys;
  for (int32_t i = 0; i < list.Count(); ++i) keys.push_back(list.KeyAt(i));
  return keys;
}

}  // namespace

// Keys go in as 5, 1, 3, and index 1 must then give 30, which shows that the values move along
// with their keys.
TEST(AssocList, KeepsKeysAscendingAndFindsEach) {
  TAssocList<uint32_t, int> list;
  list.Add(5, 50);
  list.Add(1, 10);
  list.Add(3, 30);
  EXPECT_EQ(Keys(list), (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(list.GetItem(1), 10);
  EXPECT_EQ(list.GetItem(3), 30);
  EXPECT_EQ(list.GetItem(5), 50);
  EXPECT_EQ(list.ValueAt(1), 30);
}

TEST(AssocList, LinearAndBisectionLookupsAgree) {
  // Below six entries the list scans, from six on it bisects: every key, every gap and both ends.
  // Unsigned keys take the branch-free bisection, signed ones the comparer's.
  auto check = [](auto key) {
    using K = decltype(key);
    // Sizes 1 to 12 lie on both sides of the switch at six entries. With n = 2 the keys are 10 and
    // 20, and the probes 15 and 25 hit the gap and the place past the end.
    for (int n = 1; n <= 12; ++n) {
      TAssocList<K, uint32_t> list;
      // Added from the highest key down, so each new entry has to be inserted at the front.
      for (int i = n - 1; i >= 0; --i) list.Add(static_cast<K>(10 * i + 10), static_cast<uint32_t>(i));
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(list.IndexOf(static_cast<K>(10 * i + 10)), i) << "n=" << n;
        EXPECT_EQ(list.IndexOf(static_cast<K>(10 * i + 15)), -1) << "n=" << n;
        EXPECT_EQ(list.GetItem(static_cast<K>(10 * i + 10)), static_cast<uint32_t>(i)) << "n=" << n;
      }
      // Both probes lie below the smallest key, 10.
      EXPECT_EQ(list.IndexOf(0), -1);
      EXPECT_EQ(list.IndexOf(5), -1);
    }
  };
  // Only the argument's type matters; its value is not read.
  check(uint32_t{});
  check(int32_t{});
}

TEST(AssocList, UnsignedKeysSortAsUnsigned) {
  TAssocList<uint32_t, int> list;
  // 2147483648 is the first value with the top bit set. Compared as signed it would be negative
  // and sort before 0.
  for (uint32_t k : {4294967295u, 1u, 2147483648u, 0u, 7u, 2147483647u}) list.Add(k, 1);
  EXPECT_EQ(Keys(list), (std::vector<uint32_t>{0, 1, 7, 2147483647u, 2147483648u, 4294967295u}));
  EXPECT_EQ(list.IndexOf(4294967295u), 5);
}

TEST(AssocList, MissingKeyGivesDefaultAndRemoveIgnoresIt) {
  TAssocList<uint32_t, const char*> list;
  list.Add(2, "two");
  // A missing key gives the value type's default, here a null pointer, so GetItem alone cannot
  // tell it from a stored null.
  EXPECT_EQ(list.GetItem(3), nullptr);
  EXPECT_EQ(list.IndexOf(3), -1);
  list.Remove(3);
  EXPECT_EQ(list.Count(), 1);
  list.Remove(2);
  EXPECT_EQ(list.Count(), 0);
}

TEST(AssocList, DuplicateKeyRaisesAndChangesNothing) {
  int added = 0;  // outlives the list, whose destruction still announces removals
  TAssocList<uint32_t, int> list;
  // The comparison counts as 1 for an addition and 0 for a removal, so a refused Add must leave
  // the count at 1.
  list.OnNotify = [&](auto&, const int&, TCollectionNotification a) { added += a == cnAdded; };
  list.Add(1, 10);
  try {
    list.Add(1, 20);
    FAIL() << "duplicate accepted";
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "Duplicates not allowed");
  }
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetItem(1), 10);
  EXPECT_EQ(added, 1);
}

TEST(AssocList, GrowsInFixedSteps) {
  TAssocList<uint32_t, int> list;
  std::vector<int32_t> capacities;
  // A capacity is noted only when it changes. The steps are 4 up to 12, then 16 up to 76, then a
  // quarter of the capacity rounded down: 76 + 19 = 95, 95 + 23 = 118, 118 + 29 = 147. The last
  // add, the 119th, finds 118 slots full and forces the step to 147.
  for (uint32_t k = 0; k < 119; ++k) {
    list.Add(k, 0);
    if (capacities.empty() || capacities.back() != list.Capacity()) capacities.push_back(list.Capacity());
    if (k == 7) {
      EXPECT_EQ(list.Capacity(), 8);
    }
    if (k == 8) {
      EXPECT_EQ(list.Capacity(), 12);  // the ninth add
    }
  }
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147}));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  // Clear drops the entries but keeps the storage for reuse.
  EXPECT_EQ(list.Capacity(), 147);
}

TEST(AssocList, SetCapacityIgnoresValuesBelowCount) {
  TAssocList<uint32_t, int> list(10);
  EXPECT_EQ(list.Capacity(), 10);
  for (uint32_t k = 0; k < 5; ++k) list.Add(k, 0);
  // Four slots cannot hold the five entries, so the call has no effect; five is just enough and
  // trims the spare slots.
  list.SetCapacity(4);
  EXPECT_EQ(list.Capacity(), 10);
  list.SetCapacity(5);
  EXPECT_EQ(list.Capacity(), 5);
  // The sixth entry meets a full list of five and grows it by four, to 9.
  list.Add(9, 9);
  EXPECT_EQ(list.Capacity(), 9);
}

TEST(AssocList, IndexOutsideBoundsRaises) {
  TAssocList<uint32_t, int> list;
  list.Add(1, 1);
  list.Add(2, 2);
  // With two entries only 0 and 1 are valid; 2 is the first index past the end.
  for (int32_t index : {-1, 2, 100}) {
    try {
      list.RemoveAt(index);
      FAIL() << index;
    } catch (const EArgumentOutOfRange& e) {
      EXPECT_STREQ(e.what(), "Argument out of range");
    }
    EXPECT_THROW(list.KeyAt(index), EArgumentOutOfRange);
    EXPECT_THROW(list.ValueAt(index), EArgumentOutOfRange);
  }
  EXPECT_EQ(list.Count(), 2);
  list.RemoveAt(0);
  EXPECT_EQ(Keys(list), (std::vector<uint32_t>{2}));
}

TEST(AssocList, AnnouncesEveryChangeClearLastFirst) {
  std::vector<std::string> events;
  TAssocList<uint32_t, int> list;
  list.OnNotify = [&](TAssocList<uint32_t, int>& sender, const int& v, TCollectionNotification a) {
    EXPECT_EQ(&sender, &list);
    events.push_back((a == cnAdded ? "+" : "-") + std::to_string(v));
  };
  list.Add(2, 20);
  list.Add(1, 10);
  list.Add(3, 30);
  list.Remove(1);
  list.Clear();
  // Additions are announced in the order of the calls, not of the keys. After key 1 is removed,
  // keys 2 and 3 remain, and Clear starts from the end, so 30 goes before 20.
  EXPECT_EQ(events, (std::vector<std::string>{"+20", "+10", "+30", "-10", "-30", "-20"}));
}

TEST(AssocList, StringKeysUseTheirOwnOrder) {
  TAssocList<std::string, int> list;
  // Seven keys are enough for the lookup to bisect. In order they run alpha, bravo, charlie,
  // delta, echo, which puts "echo" at index 4.
  for (const char* k : {"delta", "alpha", "charlie", "bravo", "echo", "foxtrot", "golf"}) list.Add(k, 1);
  EXPECT_EQ(list.KeyAt(0), "alpha");
  EXPECT_EQ(list.KeyAt(6), "golf");
  EXPECT_EQ(list.IndexOf("echo"), 4);
  // Lookup is case-sensitive.
  EXPECT_EQ(list.IndexOf("Echo"), -1);
}

TEST(AssocObjectList, OwningListFreesOnEveryRemoval) {
  int deaths = 0;
  {
    TAssocObjectList<uint32_t, Tracked> list;
    EXPECT_TRUE(list.OwnsObjects());
    for (uint32_t k = 1; k <= 6; ++k) list.Add(k, std::make_unique<Tracked>(deaths, static_cast<int>(k)));
    EXPECT_EQ(list.GetItem(4)->Tag, 4);
    EXPECT_EQ(list.GetItem(7), nullptr);
    list.Remove(1);
    EXPECT_EQ(deaths, 1);
    // Key 1 is already gone, so index 0 now holds key 2. Clear then frees the remaining four,
    // which makes six deaths.
    list.RemoveAt(0);
    EXPECT_EQ(deaths, 2);
    list.Clear();
    EXPECT_EQ(deaths, 6);
    list.Add(1, std::make_unique<Tracked>(deaths));
    list.Add(2, std::make_unique<Tracked>(deaths));
  }
  EXPECT_EQ(deaths, 8);  // destruction frees what is left
}

TEST(AssocObjectList, NonOwningClearFreesNothing) {
  int deaths = 0;
  // These objects live on the stack, so a list that deleted them would corrupt the program;
  // ownership is therefore switched off before the first Add.
  Tracked a(deaths), b(deaths);
  {
    TAssocObjectList<uint32_t, Tracked> list;
    list.SetOwnsObjects(false);
    list.Add(1, std::unique_ptr<Tracked>(&a));
    list.Add(2, std::unique_ptr<Tracked>(&b));
    list.Clear();
    EXPECT_EQ(deaths, 0);
    // Filled again so that the list's destructor, and not just Clear, runs with an entry it must
    // not free.
    list.Add(1, std::unique_ptr<Tracked>(&a));
  }
  EXPECT_EQ(deaths, 0);
  // The plain map of pointers never frees either.
  {
    TAssocList<uint32_t, Tracked*> list;
    list.Add(1, &a);
    list.Clear();
  }
  EXPECT_EQ(deaths, 0);
}

TEST(AssocObjectList, DuplicateLeavesTheValueWithTheCaller) {
  int deaths = 0;
  TAssocObjectList<uint32_t, Tracked> list;
  list.Add(1, std::make_unique<Tracked>(deaths, 1));
  auto second = std::make_unique<Tracked>(deaths, 2);
  // std::move only casts; Add must find the duplicate before it takes the pointer over. Then
  // second still holds its object, and the caller remains its owner.
  EXPECT_THROW(list.Add(1, std::move(second)), EListError);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Tag, 2);
  EXPECT_EQ(list.GetItem(1)->Tag, 1);
  EXPECT_EQ(deaths, 0);
}

TEST(AssocObjectList, ExtractHandsTheValueBack) {
  int deaths = 0;
  int removed = 0;
  TAssocObjectList<uint32_t, Tracked> list;
  list.OnNotify = [&](auto&, Tracked* const&, TCollectionNotification a) { removed += a == cnRemoved; };
  list.Add(1, std::make_unique<Tracked>(deaths, 1));
  list.Add(2, std::make_unique<Tracked>(deaths, 2));
  // Extract announces a removal like Remove does, but passes ownership to the caller instead of
  // freeing, so deaths stays at 0 while removed becomes 1.
  std::unique_ptr<Tracked> taken = list.Extract(1);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->Tag, 1);
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(list.Count(), 1);
  // A key that is no longer there gives a null pointer and raises nothing.
  EXPECT_EQ(list.Extract(1), nullptr);
}
