#include "platform/HighPerfTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

using Platform::THighPerfTimer;

namespace {

// Counts ticks and lets the test wait until a number of them has happened, without a time limit
// of its own: the test runner's time-out catches a timer that never fires.
class TickCounter {
public:
  void Tick() {
    std::lock_guard<std::mutex> guard(FLock);
    ++FCount;
    FChanged.notify_all();
  }
  void WaitFor(int count) {
    std::unique_lock<std::mutex> guard(FLock);
    FChanged.wait(guard, [&] { return FCount >= count; });
  }
  int Count() {
    std::lock_guard<std::mutex> guard(FLock);
    return FCount;
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FCount = 0;
};

}  // namespace

TEST(HighPerfTimer, PeriodNeverBelowTenMilliseconds) {
  struct Case {
    uint32_t requested, expected;
  };
  for (const Case& c : {Case{0, 10}, Case{1, 10}, Case{9, 10}, Case{10, 10}, Case{15, 15}, Case{2000, 2000}}) {
    THighPerfTimer timer([](THighPerfTimer&) {}, c.requested);
    EXPECT_EQ(timer.Period(), c.expected) << "requested " << c.requested;
  }
}

TEST(HighPerfTimer, FiresRepeatedlyAndHandsItselfToTheCallback) {
  TickCounter ticks;
  std::atomic<THighPerfTimer*> seen{nullptr};
  THighPerfTimer timer([&](THighPerfTimer& t) {
    seen = &t;
    ticks.Tick();
  });
  ticks.WaitFor(5);
  EXPECT_EQ(seen.load(), &timer);
}

TEST(HighPerfTimer, NoCallbackRunsAfterDestructionReturns) {
  // Each round frees a timer while it is ticking and then waits for a second timer to tick a few
  // times: a callback of the freed timer in that window would be a late one.
  std::atomic<int> late{0};
  for (int round = 0; round < 8; ++round) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    TickCounter ticks;
    auto timer = std::make_unique<THighPerfTimer>([&, destroyed](THighPerfTimer&) {
      if (destroyed->load()) ++late;
      ticks.Tick();
    });
    ticks.WaitFor(1 + round % 3);
    timer.reset();
    destroyed->store(true);

    TickCounter witness;
    THighPerfTimer other([&](THighPerfTimer&) { witness.Tick(); });
    witness.WaitFor(3);
  }
  EXPECT_EQ(late.load(), 0);
}

TEST(HighPerfTimer, DestructionWaitsForARunningCallback) {
  // The callback holds the tick open until the main thread has begun destroying the timer; the
  // destructor may only return once the callback has left.
  std::mutex lock;
  std::condition_variable changed;
  bool inCallback = false, destroying = false, callbackDone = false;
  auto timer = std::make_unique<THighPerfTimer>([&](THighPerfTimer&) {
    std::unique_lock<std::mutex> guard(lock);
    if (callbackDone) return;
    inCallback = true;
    changed.notify_all();
    changed.wait(guard, [&] { return destroying; });
    callbackDone = true;
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return inCallback; });
    destroying = true;
    changed.notify_all();
  }
  timer.reset();
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_TRUE(callbackDone);
}

TEST(HighPerfTimer, MayBeFreedByItsOwnCallback) {
  TickCounter ticks;
  std::mutex lock;
  std::unique_ptr<THighPerfTimer> timer;
  std::atomic<int> afterFree{0};
  std::atomic<bool> freed{false};
  {
    std::lock_guard<std::mutex> guard(lock);
    timer = std::make_unique<THighPerfTimer>([&](THighPerfTimer&) {
      if (freed) {
        ++afterFree;
        return;
      }
      std::unique_ptr<THighPerfTimer> self;
      {
        std::lock_guard<std::mutex> inner(lock);
        self = std::move(timer);
      }
      freed = true;
      self.reset();
      ticks.Tick();
    });
  }
  ticks.WaitFor(1);
  TickCounter witness;
  THighPerfTimer other([&](THighPerfTimer&) { witness.Tick(); });
  witness.WaitFor(3);
  EXPECT_EQ(afterFree.load(), 0);
}

TEST(HighPerfTimer, AFailingTickDoesNotStopTheTimer) {
  TickCounter ticks;
  THighPerfTimer timer([&](THighPerfTimer&) {
    ticks.Tick();
    throw std::runtime_error("tick failed");
  });
  ticks.WaitFor(3);
  EXPECT_GE(ticks.Count(), 3);
}
