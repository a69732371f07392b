#include "core/FlowTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Core;

namespace {

// Puts a key where the test wants it: the key's upper half is its hash, so keys with the same upper
// half share a probe chain, and an upper half of 0xFFFF starts the chain at the last slot.
struct TPlacedHash {
  uint32_t operator()(uint32_t key) const noexcept { return key >> 16 == 0xFFFF ? 0xFFFFFFFFu : key >> 16; }
};

struct TValue {
  int Tag = 0;
  std::shared_ptr<int> Held;  // shows whether a removed entry let go of what it held
};

using TTable = TFlowTable<uint32_t, TValue, TPlacedHash>;

constexpr uint32_t Home(uint32_t slot, uint32_t n) { return slot << 16 | n; }
constexpr uint32_t AtEnd(uint32_t n) { return 0xFFFF0000u | n; }

TValue* Put(TTable& table, uint32_t key, int tag) {
  bool created = false;
  TValue* value = table.Insert(key, created);
  if (value != nullptr) value->Tag = tag;
  return value;
}

// Every key of the model is found with its tag, and the table holds nothing else.
void ExpectHolds(TTable& table, const std::map<uint32_t, int>& model) {
  EXPECT_EQ(table.Count(), model.size());
  for (const auto& [key, tag] : model) {
    const TValue* value = table.Find(key);
    ASSERT_NE(value, nullptr) << std::hex << key;
    EXPECT_EQ(value->Tag, tag) << std::hex << key;
  }
  size_t visited = 0;
  table.ForEach([&](uint32_t key, const TValue& value) {
    ++visited;
    auto it = model.find(key);
    ASSERT_NE(it, model.end()) << std::hex << key;
    EXPECT_EQ(value.Tag, it->second);
  });
  EXPECT_EQ(visited, model.size());
}

}  // namespace

TEST(FlowTable, ChainsStayWholeThroughErasure) {
  // Each case fills a table of 12 entries, then erases some; every key left must still be found.
  struct TCase {
    const char* name;
    std::vector<uint32_t> inserted;
    std::vector<uint32_t> erased;
  } cases[] = {
      {"one chain, its first entry out", {Home(3, 1), Home(3, 2), Home(3, 3)}, {Home(3, 1)}},
      {"one chain, its middle entry out", {Home(3, 1), Home(3, 2), Home(3, 3)}, {Home(3, 2)}},
      {"two chains run into each other",
       {Home(3, 1), Home(3, 2), Home(4, 1), Home(3, 3), Home(4, 2)},
       {Home(3, 1), Home(4, 1)}},
      {"an entry already at home stays", {Home(3, 1), Home(3, 2), Home(5, 1)}, {Home(3, 1)}},
      {"a chain wrapping past the last slot", {AtEnd(1), AtEnd(2), AtEnd(3), Home(0, 1), Home(1, 1)}, {AtEnd(1)}},
      {"the wrapped part of a chain out", {AtEnd(1), AtEnd(2), AtEnd(3), Home(0, 1)}, {AtEnd(3), AtEnd(2)}},
      {"every entry out", {Home(3, 1), Home(3, 2), AtEnd(1)}, {Home(3, 2), AtEnd(1), Home(3, 1)}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTable table(12);
    std::map<uint32_t, int> model;
    int tag = 0;
    for (uint32_t key : c.inserted) {
      ASSERT_NE(Put(table, key, ++tag), nullptr);
      model[key] = tag;
    }
    ExpectHolds(table, model);
    for (uint32_t key : c.erased) {
      EXPECT_TRUE(table.Erase(key));
      EXPECT_FALSE(table.Erase(key)) << "erased twice";
      model.erase(key);
      ExpectHolds(table, model);
    }
    EXPECT_EQ(table.Find(c.erased.front()), nullptr);
  }
}

TEST(FlowTable, AgreesWithAMapThroughRandomChanges) {
  // Few homes, so that chains are long, cross each other and wrap; a small largest capacity, so
  // that insertions also find the table full.
  std::mt19937 random(11);
  TTable table(0, 40);
  std::map<uint32_t, int> model;
  uint64_t refused = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t slot = random() % 8;
    const uint32_t key = (slot == 7 ? 0xFFFF0000u : slot << 16) | (random() % 12);
    switch (random() % 8) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        bool created = false;
        TValue* value = table.Insert(key, created);
        if (value == nullptr) {
          ASSERT_EQ(model.size(), 40u);
          ASSERT_EQ(model.count(key), 0u);
          ++refused;
          break;
        }
        EXPECT_EQ(created, model.count(key) == 0);
        value->Tag = step;
        model[key] = step;
        break;
      }
      case 5:
      case 6:
        EXPECT_EQ(table.Erase(key), model.erase(key) == 1);
        break;
      case 7: {
        const uint32_t odd = random() % 2, upper = key >> 16;
        const auto pick = [&](uint32_t k) { return k % 2 == odd && k >> 16 == upper; };
        const uint32_t erased = table.EraseIf([&](uint32_t k, const TValue&) { return pick(k); });
        uint32_t expected = 0;
        for (auto it = model.begin(); it != model.end();)
          if (pick(it->first)) {
            it = model.erase(it);
            ++expected;
          } else {
            ++it;
          }
        EXPECT_EQ(erased, expected);
        break;
      }
    }
    if (step % 97 == 0) ExpectHolds(table, model);
    if (testing::Test::HasFailure()) FAIL() << "step " << step;
  }
  ExpectHolds(table, model);
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(table.FullCount(), refused);
}

TEST(FlowTable, AFullTableRefusesNewKeysAndCountsThem) {
  struct TCase {
    const char* name;
    uint32_t capacity, maxCapacity;
  } cases[] = {{"allocated at once", 5, 5}, {"grown in steps", 0, 5}, {"never allocated", 0, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTable table(c.capacity, c.maxCapacity);
    for (uint32_t i = 0; i < c.maxCapacity; ++i) ASSERT_NE(Put(table, Home(i % 2, i), static_cast<int>(i)), nullptr);
    EXPECT_EQ(table.Count(), c.maxCapacity);
    EXPECT_EQ(table.Capacity(), c.maxCapacity);

    EXPECT_EQ(Put(table, Home(9, 9), 9), nullptr);
    EXPECT_EQ(Put(table, Home(9, 10), 10), nullptr);
    EXPECT_EQ(table.FullCount(), 2u);
    EXPECT_EQ(table.Find(Home(9, 9)), nullptr);
    if (c.maxCapacity == 0) continue;
    // A key it holds is still found by Insert, without counting.
    bool created = true;
    EXPECT_NE(table.Insert(Home(0, 0), created), nullptr);
    EXPECT_FALSE(created);
    EXPECT_EQ(table.FullCount(), 2u);
    // Room again once an entry goes.
    EXPECT_TRUE(table.Erase(Home(1, 1)));
    EXPECT_NE(Put(table, Home(9, 9), 9), nullptr);
    EXPECT_EQ(table.FullCount(), 2u);
  }
}

TEST(FlowTable, EntriesKeepTheirValuesWhileTheTableGrows) {
  TTable table(0, 1000);
  std::map<uint32_t, int> model;
  for (uint32_t i = 0; i < 1000; ++i) {
    const uint32_t key = Home(i % 50, i);  // 50 homes, chains of 20
    ASSERT_NE(Put(table, key, static_cast<int>(i)), nullptr) << i;
    model[key] = static_cast<int>(i);
    if (i == 7 || i == 8 || i == 500) ExpectHolds(table, model);
  }
  ExpectHolds(table, model);
  EXPECT_EQ(table.Capacity(), 1000u);
  EXPECT_EQ(table.FullCount(), 0u);
}

TEST(FlowTable, RemovedEntriesLetGoOfWhatTheyHeld) {
  auto held = std::make_shared<int>(1);
  TTable table(8);
  for (uint32_t i = 0; i < 6; ++i) Put(table, Home(2, i), 0)->Held = held;
  EXPECT_EQ(held.use_count(), 7);
  table.Erase(Home(2, 0));  // the others move back along the chain, and keep theirs
  EXPECT_EQ(held.use_count(), 6);
  table.EraseIf([](uint32_t key, const TValue&) { return key % 2 == 1; });
  EXPECT_EQ(held.use_count(), 3);
  table.Clear();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(table.Count(), 0u);
  // A slot used before starts from a fresh value.
  bool created = false;
  TValue* value = table.Insert(Home(2, 1), created);
  EXPECT_TRUE(created);
  EXPECT_EQ(value->Held, nullptr);
  EXPECT_EQ(value->Tag, 0);
}

TEST(FlowTable, ExpiryCountsIdleSecondsAcrossTheWrapOfTheTick) {
  struct TCase {
    uint32_t lastUse, now;
    bool expired;
  } cases[] = {
      {100, 129, false}, {100, 130, true},  // idle for exactly the time-out is expired
      {0xFFFFFFF0u, 13, false}, {0xFFFFFFF0u, 14, true},  // the tick wrapped meanwhile
      {100, 100, false},
  };
  TFlowTable<uint32_t, TFlowUse> table(8);
  uint32_t key = 0;
  for (const TCase& c : cases) {
    bool created;
    table.Insert(key++, created)->Start(c.lastUse);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const TFlowUse* use = table.Find(static_cast<uint32_t>(i));
    EXPECT_EQ(use->IsExpired(cases[i].now, 30), cases[i].expired);
    EXPECT_EQ(use->Age(cases[i].now), cases[i].now - cases[i].lastUse);
  }
  // The purge pattern: entries idle for the time-out go, the others stay.
  TFlowTable<uint32_t, TFlowUse> cache(0, 100);
  for (uint32_t i = 0; i < 100; ++i) {
    bool created;
    cache.Insert(i, created)->Start(i);
  }
  cache.Find(3)->Touch(90);
  EXPECT_EQ(cache.EraseIf([](uint32_t, const TFlowUse& use) { return use.IsExpired(100, 30); }), 70u);
  EXPECT_EQ(cache.Count(), 30u);
  EXPECT_NE(cache.Find(3), nullptr);
  EXPECT_EQ(cache.Find(70), nullptr);
  EXPECT_NE(cache.Find(71), nullptr);
}
