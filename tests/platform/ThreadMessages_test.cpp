#include "platform/ThreadMessages.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <thread>
#include <vector>

using Platform::Event;
using Platform::ThreadMessage;
using Platform::ThreadMessageQueue;

namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

TEST(ThreadMessageQueue, MessagePostedBeforeTheThreadRunsWaitsForIt) {
  ThreadMessageQueue queue;
  EXPECT_TRUE(queue.Empty());
  EXPECT_FALSE(Readable(queue.Handle()));
  queue.Post(1025);
  queue.Post(7, 0xFFFFFFFFFFFFFFFFull, -5);
  EXPECT_TRUE(Readable(queue.Handle()));

  std::vector<ThreadMessage> taken;
  std::thread owner([&] {
    Event stop;
    if (Event::WaitAny({&stop, &queue.Signal()}) == 1) queue.TakeAll(taken);
  });
  owner.join();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].Message, 1025u);
  EXPECT_EQ(taken[0].WParam, 0u);
  EXPECT_EQ(taken[0].LParam, 0);
  EXPECT_EQ(taken[1].Message, 7u);
  EXPECT_EQ(taken[1].WParam, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(taken[1].LParam, -5);
  EXPECT_TRUE(queue.Empty());
  EXPECT_FALSE(Readable(queue.Handle()));
}

TEST(ThreadMessageQueue, SignalledExactlyWhileMessagesWait) {
  ThreadMessageQueue queue;
  Event packets, stop;
  std::vector<ThreadMessage> taken{{99, 0, 0}};  // whatever the caller held is replaced
  queue.TakeAll(taken);
  EXPECT_TRUE(taken.empty());

  queue.Post(1);
  // A wait on the packet and stop events beside the queue finds the queue, and finds it again:
  // the wait does not take the signal, only TakeAll does.
  EXPECT_EQ(Event::WaitAny({&packets, &stop, &queue.Signal()}, 0), 2);
  EXPECT_EQ(Event::WaitAny({&packets, &stop, &queue.Signal()}, 0), 2);
  queue.Post(2);
  queue.TakeAll(taken);
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(Event::WaitAny({&packets, &stop, &queue.Signal()}, 0), Event::WaitTimeout);
  // Posting after a take signals again.
  queue.Post(3);
  EXPECT_TRUE(Readable(queue.Handle()));
  queue.TakeAll(taken);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].Message, 3u);
}

TEST(ThreadMessageQueue, NoMessageOfManyPostersIsLost) {
  constexpr uint32_t Posters = 4, PerPoster = 5000;
  ThreadMessageQueue queue;
  std::vector<std::thread> posters;
  for (uint32_t p = 0; p < Posters; ++p) {
    posters.emplace_back([&queue, p] {
      for (uint32_t i = 0; i < PerPoster; ++i) queue.Post(p, i);
    });
  }
  // Each poster's messages arrive complete and in its order; a lost wake would leave the owner
  // waiting for good.
  std::vector<uint64_t> next(Posters, 0);
  std::vector<ThreadMessage> taken;
  uint32_t received = 0;
  while (received < Posters * PerPoster) {
    ASSERT_TRUE(queue.Signal().Wait(30000));
    queue.TakeAll(taken);
    EXPECT_FALSE(taken.empty());
    for (const auto& m : taken) {
      ASSERT_LT(m.Message, Posters);
      ASSERT_EQ(m.WParam, next[m.Message]++);
    }
    received += static_cast<uint32_t>(taken.size());
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(queue.Empty());
  EXPECT_FALSE(Readable(queue.Handle()));
}
