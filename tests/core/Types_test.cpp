/*
 * Checks the containers that own their objects (list, queue and keyed cache) by watching when
 * those objects are destroyed. List and queue tests use an object that writes its tag to a journal
 * as it dies, so one comparison proves both that it was freed and in which order. Cache tests read
 * time only from a timer stepped by hand, so expiry falls on exact ticks. That timer starts at
 * tick 1, and a reading of N means the jobs of tick N-1 have already run.
 */
#include "core/Types.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Timer.h"
#include "support/SteppedTimer.h"

using namespace Core;

namespace {

// The journal is held by reference and written in the destructor, so each test declares it before
// the container, which then dies first.
struct TTracked {
  TTracked(std::vector<int>& freed, int tag) : FFreed(freed), Tag(tag) {}
  ~TTracked() { FFreed.push_back(Tag); }
  std::vector<int>& FFreed;
  int Tag;
};

class TShortLived : public TCoreGenericCacheItem {
public:
  uint32_t GetTimeOut() const override { return 30; }
  int Value = 0;
};

// Alive is shared by the tests using this type, so its absolute values hold only if each test's
// cache frees its entries before the next test starts.
class TCountedEntry : public TCoreGenericCacheItem {
public:
  TCountedEntry() { ++Alive; }
  ~TCountedEntry() override { --Alive; }
  uint32_t GetTimeOut() const override { return 5; }
  static inline int Alive = 0;
};

// The engine timer, driven by hand: cache ages count its ticks.
class GenericCacheTest : public testing::Test {
protected:
  uint32_t Now() const { return Timer.Tick(); }

  TestSupport::SteppedTimer Timer;
};

}  // namespace

TEST(LockableGenericObjectList, OwnsItsObjects) {
  std::vector<int> freed;
  {
    TLockableGenericObjectList<TTracked> list;
    TLockGuard<decltype(list)> guard(list);
    for (int tag = 1; tag <= 4; ++tag) list.Add(std::make_unique<TTracked>(freed, tag));
    EXPECT_EQ(list.Count(), 4);
    EXPECT_EQ(list[2]->Tag, 3);

    list.Delete(0);
    EXPECT_EQ(freed, std::vector<int>{1});
    // With 1 deleted the list holds 2, 3, 4, so index 1 is tag 3. Remove returns the index the
    // object had, or -1.
    TTracked* three = list[1];
    EXPECT_EQ(list.Remove(three), 1);
    EXPECT_EQ(list.Remove(three), -1);  // no longer held
    EXPECT_EQ(list.Remove(list[0]), 0);
    EXPECT_EQ(freed, (std::vector<int>{1, 3, 2}));

    // Extract gives up ownership without destroying the object, so tag 4 is not in the journal
    // until the list that takes it back is destroyed.
    std::unique_ptr<TTracked> kept = list.Extract(list[0]);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(kept->Tag, 4);
    list.Insert(0, std::move(kept));
    list.Insert(0, std::make_unique<TTracked>(freed, 5));
    EXPECT_EQ(list[0]->Tag, 5);
  }
  // The list held 5, 4 at the end of the block and frees from front to back.
  EXPECT_EQ(freed, (std::vector<int>{1, 3, 2, 5, 4}));
}

TEST(LockableGenericObjectList, IndexesOutsideTheListRaise) {
  std::vector<int> freed;
  TLockableGenericObjectList<TTracked> list;
  list.Add(std::make_unique<TTracked>(freed, 1));
  EXPECT_THROW(list.Items(1), General::EArgumentOutOfRange);
  EXPECT_THROW(list.Items(-1), General::EArgumentOutOfRange);
  EXPECT_THROW(list.Delete(1), General::EArgumentOutOfRange);
  // The object handed to a failing Insert is freed, not leaked.
  EXPECT_THROW(list.Insert(2, std::make_unique<TTracked>(freed, 2)), General::EArgumentOutOfRange);
  // Only the rejected object is in the journal; tag 1 still sits in the list, unharmed by the
  // failed calls.
  EXPECT_EQ(freed, std::vector<int>{2});
  EXPECT_EQ(list.Count(), 1);
}

TEST(LockableGenericObjectList, LockIsReentrant) {
  TLockableGenericObjectList<TTracked> list;
  list.Lock();
  list.Lock();
  EXPECT_EQ(list.LockDepth(), 2);
  list.Unlock();
  EXPECT_EQ(list.LockDepth(), 1);
  list.Unlock();
}

TEST(LockableGenericObjectQueue, FirstInFirstOut) {
  std::vector<int> freed;
  TLockableGenericObjectQueue<TTracked> queue;
  EXPECT_EQ(queue.Dequeue(), nullptr);
  EXPECT_EQ(queue.Peek(), nullptr);
  for (int tag = 1; tag <= 5; ++tag) queue.Enqueue(std::make_unique<TTracked>(freed, tag));
  EXPECT_EQ(queue.Peek()->Tag, 1);
  EXPECT_EQ(queue.Dequeue()->Tag, 1);  // handed out, then freed by the caller

  // Taken out as a batch, the unfinished rest goes back ahead of what came meanwhile.
  auto batch = queue.DequeueAll();
  EXPECT_EQ(queue.Count(), 0);
  queue.Enqueue(std::make_unique<TTracked>(freed, 6));
  batch.pop_front();  // 2 done
  queue.Requeue(std::move(batch));
  // An empty queue yields null, which ends the loop. The batch was 2, 3, 4, 5; after the pop, 3,
  // 4, 5 go back in front of 6.
  std::vector<int> order;
  while (auto item = queue.Dequeue()) order.push_back(item->Tag);
  EXPECT_EQ(order, (std::vector<int>{3, 4, 5, 6}));

  queue.Enqueue(std::make_unique<TTracked>(freed, 7));
  // Tags 1 to 6 are in the journal by now; emptying it leaves only what Clear frees.
  freed.clear();
  queue.Clear();
  EXPECT_EQ(freed, std::vector<int>{7});
}

TEST_F(GenericCacheTest, AnEntryExpiresAfterItsTimeOutOfIdleSeconds) {
  Timer.StepTo(100);
  TShortLived idle, touched;
  idle.Start(Now());
  touched.Start(Now());
  EXPECT_EQ(idle.CreationTick(), 100u);
  Timer.StepTo(120);
  touched.Touch(Now());
  // At 129 the idle time is 129 - 100 = 29, below the limit of 30; at 130 it reaches 30 and the
  // entry expires, so the limit itself counts as expired.
  Timer.StepTo(129);
  EXPECT_FALSE(idle.IsExpired(Now()));
  EXPECT_EQ(idle.GetIdleTime(Now()), 29u);
  Timer.StepTo(130);
  EXPECT_TRUE(idle.IsExpired(Now()));
  EXPECT_FALSE(touched.IsExpired(Now()));
  Timer.StepTo(149);
  EXPECT_FALSE(touched.IsExpired(Now()));
  // Age runs from creation (149 - 100 = 49), while expiry runs from the touch at 120 and so falls
  // at 150.
  EXPECT_EQ(touched.GetAge(Now()), 49u);
  Timer.StepTo(150);
  EXPECT_TRUE(touched.IsExpired(Now()));
}

TEST_F(GenericCacheTest, GetOrCreateAddsOneEntryPerKey) {
  TCoreGenericAssocCache<uint32_t, TShortLived> cache;
  TLockGuard<decltype(cache)> guard(cache);
  TShortLived* first = cache.GetOrCreate(7, Now());
  first->Value = 42;
  Timer.StepTo(10);
  EXPECT_EQ(cache.GetOrCreate(7, Now()), first);
  // A hit returns the existing entry and leaves its creation tick at 1, although the clock now
  // reads 10.
  EXPECT_EQ(first->CreationTick(), 1u);
  TShortLived* second = cache.GetOrCreate(3, Now());
  EXPECT_EQ(second->CreationTick(), 10u);
  EXPECT_EQ(cache.Count(), 2);
  // Key 3 was added after 7 but comes first, because positions follow key order.
  EXPECT_EQ(cache.KeyAt(0), 3u);
}

TEST_F(GenericCacheTest, PurgeFreesExpiredEntriesAndKeepsTheRestInKeyOrder) {
  TCoreGenericAssocCache<uint32_t, TCountedEntry> cache;
  {
    TLockGuard<decltype(cache)> guard(cache);
    for (uint32_t key : {50u, 10u, 40u, 20u, 30u}) cache.GetOrCreate(key, Now());
  }
  const int32_t capacity = cache.Capacity();
  Timer.StepTo(4);
  cache.Purge(Now());  // nothing has been idle 5 seconds yet
  EXPECT_EQ(cache.Count(), 5);
  EXPECT_EQ(TCountedEntry::Alive, 5);

  {
    TLockGuard<decltype(cache)> guard(cache);
    // Touched at tick 4, these two are idle for only 2 seconds at tick 6, while the others,
    // untouched since tick 1, reach 5 and go. At tick 9 these two reach 5 as well.
    cache.GetItem(20)->Touch(Now());
    cache.GetItem(50)->Touch(Now());
  }
  Timer.StepTo(6);
  cache.Purge(Now());
  EXPECT_EQ(TCountedEntry::Alive, 2);
  ASSERT_EQ(cache.Count(), 2);
  EXPECT_EQ(cache.KeyAt(0), 20u);
  EXPECT_EQ(cache.KeyAt(1), 50u);
  EXPECT_EQ(cache.GetItem(10), nullptr);
  // Purging lowers the count but keeps the storage already reserved.
  EXPECT_EQ(cache.Capacity(), capacity);

  Timer.StepTo(9);
  cache.Purge(Now());
  EXPECT_EQ(cache.Count(), 0);
  EXPECT_EQ(TCountedEntry::Alive, 0);
}

TEST_F(GenericCacheTest, PurgeRunsAsATimerJob) {
  TCoreGenericAssocCache<uint32_t, TCountedEntry> cache;
  // The job keeps a reference to the local cache and stays registered, so the timer must not be
  // stepped once the cache is gone.
  Timer.Timer().Register("TCoreGenericAssocCache", [&] { cache.Purge(Now()); }, 5);
  {
    TLockGuard<decltype(cache)> guard(cache);
    cache.GetOrCreate(1, Now());
  }
  // The entry dates from tick 1: the run at 5 finds it idle for 4 seconds, the run at 10 for 9. An
  // entry can thus outlive its time-out until the next run.
  Timer.StepTo(6);  // the job ran at tick 5, one second too early for the entry
  EXPECT_EQ(cache.Count(), 1);
  Timer.StepTo(11);  // and again at 10
  EXPECT_EQ(cache.Count(), 0);
}
