/*
 * Pins down how events signal, reset and time out, alone and in lists. Zero-length waits probe the
 * state without blocking, and since a successful wait on an auto-reset event uses up its signal,
 * the order of the checks matters. The threaded tests pair a work event with a stop event and join
 * their workers before the final counts are read.
 */
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using Platform::Event;

// Two waits in a row tell the kinds apart: auto-reset gives true then false, manual-reset gives
// true twice. Signals are a state and not a count, so three sets of an auto-reset event still
// yield one successful wait.
TEST(Event, ResetBehaviours) {
  struct Case {
    const char* name;
    bool manual;
    bool initial;
    // Results of Wait(0) after the set-up, twice in a row.
    bool first, second;
    int sets;
  } cases[] = {
      {"auto, not signalled", false, false, false, false, 0},
      {"auto, initially signalled", false, true, true, false, 0},
      {"auto, set once", false, false, true, false, 1},
      {"auto, set three times releases one wait", false, false, true, false, 3},
      {"manual, not signalled", true, false, false, false, 0},
      {"manual, initially signalled", true, true, true, true, 0},
      {"manual, set twice stays signalled", true, false, true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event e(c.manual, c.initial);
    EXPECT_EQ(e.ManualReset(), c.manual);
    for (int i = 0; i < c.sets; ++i) {
      e.Set();
    }
    EXPECT_EQ(e.Wait(0), c.first);
    EXPECT_EQ(e.Wait(0), c.second);
  }
}

TEST(Event, ResetClearsBothKinds) {
  for (bool manual : {false, true}) {
    Event e(manual, true);
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
    e.Reset();  // resetting a clear event is harmless
    e.Set();
    EXPECT_TRUE(e.Wait(0));
  }
}

TEST(Event, WaitTimesOut) {
  Event e;
  EXPECT_FALSE(e.Wait(20));
  Event m(true);
  EXPECT_EQ(Event::WaitAny({&e, &m}, 20), Event::WaitTimeout);
}

TEST(Event, WaitAnyGivesTheLowestSignalledAndTakesOnlyThat) {
  Event a, b, c, manual(true);
  b.Set();
  c.Set();
  // With b and c set, the first call returns index 1 and takes b, the second returns 2 and takes
  // c, and the third finds nothing left.
  EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 0), 1);
  EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 0), 2);  // c kept its signal while b was taken
  EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 0), Event::WaitTimeout);

  manual.Set();
  a.Set();
  EXPECT_EQ(Event::WaitAny({&manual, &a}, 0), 0);
  EXPECT_EQ(Event::WaitAny({&manual, &a}, 0), 0);  // a manual-reset event is not taken
  manual.Reset();
  // The signal of a has survived both earlier calls, because the manual event stood before it in
  // the list and won each time.
  EXPECT_EQ(Event::WaitAny({&manual, &a}, 0), 1);
}

TEST(Event, WaitAnyRejectsBadLists) {
  Event e;
  EXPECT_THROW(Event::WaitAny(std::span<Event* const>(), 0), std::invalid_argument);
  EXPECT_THROW(Event::WaitAny({&e, nullptr}, 0), std::invalid_argument);
  std::vector<Event*> tooMany(Event::MaxWaitObjects + 1, &e);
  EXPECT_THROW(Event::WaitAny(tooMany, 0), std::invalid_argument);
}

TEST(Event, SetFromAnotherThreadWakesAnInfiniteWait) {
  Event work, stop;
  std::atomic<int> handled{0};
  std::thread worker([&] {
    for (;;) {
      // The stop event comes first, so it wins when both are signalled.
      int which = Event::WaitAny({&stop, &work});
      if (which == 0) {
        return;
      }
      handled.fetch_add(1);
    }
  });
  work.Set();
  // Stopping before the work is handled could end the thread with a count of 0, since stop has the
  // lower index.
  while (handled.load() == 0) {
    std::this_thread::yield();
  }
  stop.Set();
  worker.join();
  EXPECT_GE(handled.load(), 1);
}

// Every Set of an auto-reset event releases exactly one waiter: with several threads waiting,
// the number of wake-ups equals the number of sets once they are all consumed.
TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  Event e;
  // Manual reset lets a single Set release all four threads; an auto-reset event would let one out
  // and leave the joins waiting.
  Event stop(true);
  std::mutex lock;
  std::condition_variable woke;
  int wakeups = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (Event::WaitAny({&stop, &e}) == 1) {
        std::lock_guard<std::mutex> guard(lock);
        ++wakeups;
        woke.notify_all();
      }
    });
  }
  const int sets = 200;
  for (int i = 1; i <= sets; ++i) {
    e.Set();
    std::unique_lock<std::mutex> guard(lock);
    // Waiting for each wake-up before the next Set keeps signals from merging. The test is >= so
    // that a surplus wake-up ends the wait and shows in the comparison below instead of hanging.
    woke.wait(guard, [&] { return wakeups >= i; });
    EXPECT_EQ(wakeups, i);
  }
  stop.Set();
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(wakeups, sets);
  EXPECT_FALSE(e.Wait(0));
}

TEST(Event, HandlePollsReadableWhileSignalled) {
  Event e;
  pollfd p{e.Handle(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  e.Set();
  EXPECT_EQ(poll(&p, 1, 0), 1);
  // Polling leaves the signal in place; taking it is what makes the handle unreadable again.
  EXPECT_TRUE(e.TryTake());
  EXPECT_FALSE(e.TryTake());
  EXPECT_EQ(poll(&p, 1, 0), 0);
}
