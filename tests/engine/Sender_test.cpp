#include "engine/Sender.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "general/SysUtils.h"
#include "platform/MemoryDriver.h"
#include "support/Eventually.h"

using namespace Core;
using Platform::DirectionReceived;
using Platform::DirectionSent;
using Platform::INTERMEDIATE_BUFFER;
using Platform::MemoryDriver;
using Platform::TAdapterHandle;
using Platform::TDeliveredFrame;
using Platform::TDelivery;

namespace {

// A guard against a hang, never a speed goal: frames due are delivered long before it.
constexpr uint32_t HangGuardMs = 30000;

using TestSupport::Eventually;

// Whether the event is signalled, without taking the signal.
bool Signalled(const Platform::Event& event) {
  pollfd p{event.Handle(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// A frame that carries its number in its first four bytes and is 60 to 123 bytes long, so that
// order, contents and length can all be checked at the far end.
INTERMEDIATE_BUFFER Frame(uint32_t number, uint32_t direction = DirectionReceived, uint32_t ndisFlags = 0) {
  INTERMEDIATE_BUFFER frame;
  frame.Direction = direction;
  frame.NdisFlags = ndisFlags;
  frame.Length = 60 + number % 64;
  for (uint32_t i = 0; i < frame.Length; ++i) frame.Buffer[i] = static_cast<uint8_t>(number * 7 + i);
  std::memcpy(frame.Buffer, &number, sizeof number);
  return frame;
}

uint32_t NumberOf(const TDeliveredFrame& frame) {
  uint32_t number = 0;
  std::memcpy(&number, frame.Bytes.data(), sizeof number);
  return number;
}

// True when the delivered frame is exactly what Frame(number, ...) made.
bool IsFrame(const TDeliveredFrame& delivered, uint32_t number) {
  const INTERMEDIATE_BUFFER expected = Frame(number);
  return delivered.Bytes.size() == expected.Length &&
         std::memcmp(delivered.Bytes.data(), expected.Buffer, expected.Length) == 0;
}

std::vector<uint32_t> Numbers(const std::vector<TDeliveredFrame>& frames) {
  std::vector<uint32_t> numbers;
  for (const auto& f : frames) numbers.push_back(NumberOf(f));
  return numbers;
}

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> numbers;
  for (uint32_t n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

class SenderTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Driver.OpenFilterDriver());
    Platform::TMemoryAdapter adapter;
    adapter.Name = "eth0";
    Adapter = Driver.AddAdapter(adapter);
    ASSERT_NE(Adapter, 0u);
    Sender.AddAdapter(Adapter);
  }
  void TearDown() override { Driver.HoldSends(false); }

  TCoreFrameSenderThread& ToStack() { return Sender.Pair(Adapter)->ToStack(); }

  // Holds the to-stack sender inside the driver with frame 0 in hand, so that what is queued next
  // waits for the sender's next round.
  void HoldSenderInDriver() {
    Driver.HoldSends(true);
    ASSERT_TRUE(Sender.Send(Adapter, Frame(0)));
    ASSERT_TRUE(Driver.WaitSendsHeld(1, HangGuardMs));
  }

  std::vector<TDeliveredFrame> Delivered(size_t count, TDelivery where = TDelivery::ToStack) {
    EXPECT_TRUE(Driver.WaitDelivered(Adapter, where, count, HangGuardMs));
    return Driver.TakeDelivered(Adapter, where);
  }

  // Producers send frames numbered p * ProducerStride + i, even i received and odd i sent, each
  // through send(frame) until it is taken; every frame then arrives whole, and each producer's
  // frames in the order it sent them.
  static constexpr uint32_t Producers = 4, PerProducer = 20000, ProducerStride = 1000000;
  void RaceProducers(const std::function<bool(uint32_t p, uint32_t i, const INTERMEDIATE_BUFFER&)>& send) {
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < Producers; ++p) {
      producers.emplace_back([&send, p] {
        for (uint32_t i = 0; i < PerProducer; ++i) {
          const INTERMEDIATE_BUFFER frame = Frame(p * ProducerStride + i, i % 2 ? DirectionSent : DirectionReceived);
          while (!send(p, i, frame)) std::this_thread::yield();
        }
      });
    }
    for (auto& t : producers) t.join();
    for (TDelivery where : {TDelivery::ToStack, TDelivery::ToAdapter}) {
      const auto frames = Delivered(Producers * PerProducer / 2, where);
      ASSERT_EQ(frames.size(), Producers * PerProducer / 2);
      std::vector<uint32_t> next(Producers, where == TDelivery::ToStack ? 0 : 1);
      for (const auto& f : frames) {
        const uint32_t number = NumberOf(f), p = number / ProducerStride;
        ASSERT_LT(p, Producers);
        ASSERT_EQ(number % ProducerStride, next[p]);
        ASSERT_TRUE(IsFrame(f, number));
        next[p] += 2;
      }
    }
  }

  MemoryDriver Driver;  // outlives the sender that sends through it
  TCoreFrameSender Sender{Driver};
  TAdapterHandle Adapter = 0;
};

}  // namespace

TEST(SenderBufferQueue, KeepsFramesWholeAndInOrderAcrossTheWrap) {
  TCoreFrameSenderThread::TBufferQueue queue(3);
  INTERMEDIATE_BUFFER out;
  uint32_t next = 1;
  // Three rounds push two and take two, so head and tail pass the end of the ring twice.
  for (int round = 0; round < 3; ++round) {
    queue.Push(Frame(next, DirectionSent, 0x80));
    queue.Push(Frame(next + 1));
    EXPECT_EQ(queue.Count(), 2u);
    for (uint32_t n : {next, next + 1}) {
      queue.Pop(out);
      const INTERMEDIATE_BUFFER expected = Frame(n);
      EXPECT_EQ(out.Length, expected.Length);
      EXPECT_EQ(std::memcmp(out.Buffer, expected.Buffer, expected.Length), 0);
      EXPECT_EQ(out.Direction, n == next ? DirectionSent : DirectionReceived);
      EXPECT_EQ(out.NdisFlags, n == next ? 0x80u : 0u);
    }
    next += 2;
  }
  EXPECT_EQ(queue.Count(), 0u);

  // A length past the buffer is cut to the buffer rather than read beyond it.
  INTERMEDIATE_BUFFER wild = Frame(9);
  wild.Length = 0xFFFFFFFF;
  queue.Push(wild);
  queue.Pop(out);
  EXPECT_EQ(out.Length, Platform::MaxFrameSize);
}

TEST(SenderBufferQueue, LentFramesStayPutWhileTheQueueFillsOrIsCleared) {
  // The sender reads lent records without the lock: nothing may overwrite them before Release,
  // neither producers filling the queue to its capacity nor a stop request clearing it.
  TCoreFrameSenderThread::TBufferQueue queue(3, 2);
  for (uint32_t n = 1; n <= 3; ++n) queue.Push(Frame(n));
  INTERMEDIATE_BUFFER* lent[4] = {};
  ASSERT_EQ(queue.Lend(lent, 4), 2u) << "never more than the lendable count";
  EXPECT_EQ(queue.Count(), 1u);
  for (uint32_t n = 4; n <= 5; ++n) queue.Push(Frame(n));  // the queue holds its capacity again
  EXPECT_EQ(queue.Count(), 3u);
  for (uint32_t i = 0; i < 2; ++i) {
    const INTERMEDIATE_BUFFER expected = Frame(i + 1);
    EXPECT_EQ(std::memcmp(lent[i]->Buffer, expected.Buffer, expected.Length), 0) << i;
  }
  queue.Release();
  INTERMEDIATE_BUFFER out;
  queue.Pop(out);
  const INTERMEDIATE_BUFFER third = Frame(3);
  EXPECT_EQ(std::memcmp(out.Buffer, third.Buffer, third.Length), 0);

  ASSERT_EQ(queue.Lend(lent, 2), 2u);
  const INTERMEDIATE_BUFFER fourth = Frame(4);
  queue.Clear();
  EXPECT_EQ(queue.Count(), 0u);
  for (uint32_t n = 6; n <= 8; ++n) queue.Push(Frame(n));
  EXPECT_EQ(std::memcmp(lent[0]->Buffer, fourth.Buffer, fourth.Length), 0) << "cleared, yet still the reader's";
  queue.Release();
  EXPECT_EQ(queue.Count(), 3u);
  queue.Pop(out);
  const INTERMEDIATE_BUFFER sixth = Frame(6);
  EXPECT_EQ(std::memcmp(out.Buffer, sixth.Buffer, sixth.Length), 0);
}

TEST_F(SenderTest, FramesQueuedWhileTheSenderIsBusyGoInFullBatches) {
  HoldSenderInDriver();
  // The producer is not held up by the driver call in progress.
  for (uint32_t n = 1; n <= 600; ++n) ASSERT_TRUE(Sender.Send(Adapter, Frame(n)));
  EXPECT_EQ(ToStack().Queued(), 600u);
  Driver.HoldSends(false);

  const auto frames = Delivered(601);
  EXPECT_EQ(Numbers(frames), Range(0, 600));
  for (const auto& f : frames) ASSERT_TRUE(IsFrame(f, NumberOf(f))) << NumberOf(f);
  EXPECT_EQ(Driver.SendBatches(Adapter, TDelivery::ToStack), (std::vector<uint32_t>{1, 256, 256, 88}));
}

TEST_F(SenderTest, FullQueueDropsFurtherFramesAndStillSignals) {
  HoldSenderInDriver();
  for (uint32_t n = 1; n <= SenderQueueCapacity; ++n) ASSERT_TRUE(Sender.Send(Adapter, Frame(n)));
  EXPECT_FALSE(Sender.Send(Adapter, Frame(SenderQueueCapacity + 1)));
  EXPECT_TRUE(Signalled(ToStack().DataEvent()));
  EXPECT_EQ(ToStack().Dropped(), 1u);
  EXPECT_EQ(ToStack().Queued(), SenderQueueCapacity);
  Driver.HoldSends(false);

  EXPECT_EQ(Numbers(Delivered(SenderQueueCapacity + 1)), Range(0, SenderQueueCapacity));
  std::vector<uint32_t> batches(1, 1);
  batches.insert(batches.end(), SenderQueueCapacity / 256, 256);
  batches.push_back(SenderQueueCapacity % 256);
  EXPECT_EQ(Driver.SendBatches(Adapter, TDelivery::ToStack), batches);

  // Once the sender has made room, frames are taken again.
  EXPECT_TRUE(Sender.Send(Adapter, Frame(20000)));
  EXPECT_EQ(Numbers(Delivered(1)), std::vector<uint32_t>{20000});
}

TEST_F(SenderTest, RemovalDiscardsQueuedFrames) {
  HoldSenderInDriver();
  for (uint32_t n = 1; n <= 5; ++n) ASSERT_TRUE(Sender.Send(Adapter, Frame(n)));
  TCoreFrameSenderThread& held = ToStack();
  // The removal waits for the held sender, so it runs beside the test; the thread stays alive
  // (and readable) until the hold is lifted.
  std::thread remover([&] { Sender.RemoveAdapter(Adapter); });
  EXPECT_TRUE(Eventually([&] { return held.Queued() == 0; }));
  Driver.HoldSends(false);
  remover.join();

  EXPECT_EQ(Sender.Count(), 0);
  EXPECT_EQ(Numbers(Driver.TakeDelivered(Adapter, TDelivery::ToStack)), std::vector<uint32_t>{0});
  EXPECT_EQ(Driver.SendBatches(Adapter, TDelivery::ToStack), std::vector<uint32_t>{1});
  // With the pair gone, frames for the adapter are dropped.
  EXPECT_FALSE(Sender.Send(Adapter, Frame(6)));
  EXPECT_EQ(Sender.DroppedUnknown(), 1u);
}

TEST_F(SenderTest, DirectionChoosesTheWay) {
  struct Case {
    const char* name;
    uint32_t direction;
    uint32_t ndisFlags;
    TDelivery where;
  } cases[] = {
      {"received goes up the stack", DirectionReceived, 0, TDelivery::ToStack},
      {"re-injected received frame keeps its flag", DirectionReceived, Platform::NdisFlagReinjected,
       TDelivery::ToStack},
      {"sent goes out of the adapter", DirectionSent, 0, TDelivery::ToAdapter},
      {"no direction goes out of the adapter", 0, 0, TDelivery::ToAdapter},
      {"both directions go out of the adapter", DirectionSent | DirectionReceived, 0, TDelivery::ToAdapter},
  };
  uint32_t number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Sender.Send(Adapter, Frame(++number, c.direction, c.ndisFlags)));
    const auto frames = Delivered(1, c.where);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(IsFrame(frames[0], number));
    EXPECT_EQ(frames[0].Direction, c.direction);
    EXPECT_EQ(frames[0].NdisFlags, c.ndisFlags);
    EXPECT_FALSE(frames[0].PassedBy);
  }
  EXPECT_TRUE(Driver.TakeDelivered(Adapter, TDelivery::ToStack).empty());
  EXPECT_TRUE(Driver.TakeDelivered(Adapter, TDelivery::ToAdapter).empty());
}

TEST_F(SenderTest, UnknownAdapterDropsTheFrame) {
  EXPECT_FALSE(Sender.Send(Adapter + 1, Frame(1)));
  EXPECT_EQ(Sender.DroppedUnknown(), 1u);
  Sender.RemoveAdapter(Adapter + 1);  // removing what is not there changes nothing
  EXPECT_EQ(Sender.Count(), 1);
  // The one frame that was sent afterwards is the only one delivered anywhere.
  ASSERT_TRUE(Sender.Send(Adapter, Frame(2)));
  EXPECT_EQ(Numbers(Delivered(1)), std::vector<uint32_t>{2});
  EXPECT_TRUE(Driver.TakeDelivered(Adapter, TDelivery::ToAdapter).empty());
}

TEST_F(SenderTest, SecondPairForAHandleIsRefused) {
  TCoreFrameSenderThreadPair* first = Sender.Pair(Adapter);
  EXPECT_THROW(Sender.AddAdapter(Adapter), General::EListError);
  EXPECT_EQ(Sender.Pair(Adapter), first);
  ASSERT_TRUE(Sender.Send(Adapter, Frame(1, DirectionSent)));
  EXPECT_EQ(Numbers(Delivered(1, TDelivery::ToAdapter)), std::vector<uint32_t>{1});
}

TEST_F(SenderTest, DriverFailuresAreIgnored) {
  Driver.SetFailing(Platform::TDriverCall::SendPacketsToMstcp, true);
  // The failed calls empty the queue all the same, and the sender goes on serving it.
  for (uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(Sender.Send(Adapter, Frame(n)));
  ASSERT_TRUE(Eventually([&] { return ToStack().Queued() == 0; }));
  ASSERT_TRUE(Sender.Send(Adapter, Frame(4)));
  ASSERT_TRUE(Eventually([&] { return ToStack().Queued() == 0; }));
  EXPECT_FALSE(ToStack().Finished());
  // The other way of the adapter is not touched by it.
  ASSERT_TRUE(Sender.Send(Adapter, Frame(5, DirectionSent)));
  EXPECT_EQ(Numbers(Delivered(1, TDelivery::ToAdapter)), std::vector<uint32_t>{5});
  EXPECT_TRUE(Driver.TakeDelivered(Adapter, TDelivery::ToStack).empty());
}

TEST_F(SenderTest, ConcurrentProducersLoseNoFrame) {
  // Producers race the sender threads of both directions; a lost wake leaves frames behind. A
  // producer that finds the queue full offers the frame again.
  RaceProducers([this](uint32_t, uint32_t, const INTERMEDIATE_BUFFER& frame) { return Sender.Send(Adapter, frame); });
}

TEST_F(SenderTest, RemovalWhileProducersSend) {
  // Producers that go on offering frames while the pair goes find it either there or gone, never
  // half freed (the sanitizer builds watch this one); once it is gone every frame is refused.
  constexpr uint32_t OffersAfterRemoval = 2000;
  std::atomic<bool> removed{false};
  std::atomic<uint32_t> takenAfterRemoval{0};
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (uint32_t i = 0, after = 0; after < OffersAfterRemoval; ++i) {
        const bool gone = removed.load();
        const bool taken = Sender.Send(Adapter, Frame(i, p % 2 ? DirectionSent : DirectionReceived));
        if (gone) {
          ++after;
          if (taken) ++takenAfterRemoval;
        }
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return Driver.SendBatches(Adapter, TDelivery::ToStack).size() > 2; }));
  Sender.RemoveAdapter(Adapter);
  removed.store(true);
  for (auto& t : producers) t.join();
  EXPECT_EQ(Sender.Pair(Adapter), nullptr);
  EXPECT_EQ(takenAfterRemoval.load(), 0u);
  EXPECT_GE(Sender.DroppedUnknown(), 3 * OffersAfterRemoval);
}

// ---- frames a packet thread sends itself where the queue is idle ----

TEST_F(SenderTest, AFrameForAnIdleQueueIsInTheDriverWhenSendAtOnceReturns) {
  for (uint32_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(Sender.SendAtOnce(Adapter, Frame(n)));
    // No wait for the sender thread: the calling thread handed it over.
    const auto frames = Driver.TakeDelivered(Adapter, TDelivery::ToStack);
    ASSERT_EQ(Numbers(frames), std::vector<uint32_t>{n});
    EXPECT_TRUE(IsFrame(frames[0], n));
  }
  ASSERT_TRUE(Sender.SendAtOnce(Adapter, Frame(4, DirectionSent)));
  EXPECT_EQ(Numbers(Driver.TakeDelivered(Adapter, TDelivery::ToAdapter)), std::vector<uint32_t>{4});
  EXPECT_EQ(ToStack().Queued(), 0u);
}

TEST_F(SenderTest, SendAtOnceQueuesBehindABatchInTheDriver) {
  HoldSenderInDriver();  // the sender thread has frame 0 in the driver
  ASSERT_TRUE(Sender.SendAtOnce(Adapter, Frame(1)));  // returns at once: queued, not held
  ASSERT_TRUE(Sender.Send(Adapter, Frame(2)));
  ASSERT_TRUE(Sender.SendAtOnce(Adapter, Frame(3)));
  EXPECT_EQ(ToStack().Queued(), 3u);
  Driver.HoldSends(false);
  EXPECT_EQ(Numbers(Delivered(4)), Range(0, 3));
  EXPECT_EQ(Driver.SendBatches(Adapter, TDelivery::ToStack), (std::vector<uint32_t>{1, 3}));
}

TEST_F(SenderTest, FramesQueuedWhileAProducerSendsItselfWaitForItsFrame) {
  // A producer's own frame is held in the driver; what others offer meanwhile is queued, and the
  // sender thread, although woken for it, leaves it until that frame is through, then sends it.
  Driver.HoldSends(true);
  std::thread producer([this] { EXPECT_TRUE(Sender.SendAtOnce(Adapter, Frame(1))); });
  ASSERT_TRUE(Driver.WaitSendsHeld(1, HangGuardMs));
  ASSERT_TRUE(Sender.Send(Adapter, Frame(2)));
  ASSERT_TRUE(Sender.SendAtOnce(Adapter, Frame(3)));
  EXPECT_EQ(ToStack().Queued(), 2u);
  Driver.HoldSends(false);
  producer.join();
  EXPECT_EQ(Numbers(Delivered(3)), Range(1, 3));
  EXPECT_EQ(Driver.SendBatches(Adapter, TDelivery::ToStack), (std::vector<uint32_t>{1, 2}));
}

TEST_F(SenderTest, ProducersMixingQueuedAndOwnSendsKeepTheirOrderAndLoseNoFrame) {
  // Producers alternate between queueing and sending themselves, racing the sender threads of both
  // directions: each producer's frames arrive in its order (none overtakes one queued before it),
  // and a wake lost between a producer's own send and the sender thread leaves frames behind.
  RaceProducers([this](uint32_t p, uint32_t i, const INTERMEDIATE_BUFFER& frame) {
    // Runs of each kind, of varying length, so both meet idle and busy queues.
    const bool atOnce = (i / (p + 2)) % 2 == 0;
    return atOnce ? Sender.SendAtOnce(Adapter, frame) : Sender.Send(Adapter, frame);
  });
}

// ---- sends bracketed as one batch ----

TEST_F(SenderTest, BracketedSendsWakeTheSenderOnceAtTheOutermostEnd) {
  // Nothing wakes the idle sender until the outermost EndSends; then the whole run goes in one batch.
  Sender.BeginSends();
  Sender.BeginSends();
  for (uint32_t n = 0; n < 40; ++n) ASSERT_TRUE(Sender.Send(Adapter, Frame(n, n % 2 ? DirectionSent : DirectionReceived)));
  Sender.EndSends();
  EXPECT_FALSE(Signalled(ToStack().DataEvent()));
  EXPECT_FALSE(Signalled(Sender.Pair(Adapter)->ToAdapter().DataEvent()));
  EXPECT_EQ(ToStack().Queued(), 20u);
  Sender.EndSends();

  std::vector<uint32_t> received, sent;
  for (uint32_t n = 0; n < 40; n += 2) received.push_back(n);
  for (uint32_t n = 1; n < 40; n += 2) sent.push_back(n);
  EXPECT_EQ(Numbers(Delivered(20)), received);
  EXPECT_EQ(Numbers(Delivered(20, TDelivery::ToAdapter)), sent);
  EXPECT_EQ(Driver.SendBatches(Adapter, TDelivery::ToStack), std::vector<uint32_t>{20});
}

TEST_F(SenderTest, BracketedSendsOfAnAdapterRemovedMeanwhileEndQuietly) {
  // The wake owed to a removed pair is not given to freed memory (the sanitizer build watches it),
  // and a pair made again for the handle starts clean.
  Sender.BeginSends();
  ASSERT_TRUE(Sender.Send(Adapter, Frame(1)));
  Sender.RemoveAdapter(Adapter);
  Sender.AddAdapter(Adapter);
  Sender.EndSends();
  ASSERT_TRUE(Sender.Send(Adapter, Frame(2)));
  EXPECT_EQ(Numbers(Delivered(1)), std::vector<uint32_t>{2});
}

TEST_F(SenderTest, BracketedSendsLoseNoFrameBesideOtherProducers) {
  // Producers bracketing runs of frames race those that do not: a wake one of them postpones is
  // counted on by the others' frames, so it must come at EndSends.
  RaceProducers([this](uint32_t p, uint32_t i, const INTERMEDIATE_BUFFER& frame) {
    if (p % 2 == 0) return Sender.Send(Adapter, frame);
    if (i % 16 == 0) Sender.BeginSends();
    const bool taken = p == 1 ? Sender.Send(Adapter, frame) : Sender.SendAtOnce(Adapter, frame);
    if (i % 16 == 15 || i + 1 == PerProducer || !taken) Sender.EndSends();
    return taken;
  });
}

// ---- the lock of the sender pairs ----

TEST(SenderReaderSlotsLock, ReadersHoldItTogether) {
  TReaderSlotsLock lock;
  std::shared_lock<TReaderSlotsLock> held(lock);
  std::atomic<bool> alsoHeld{false};
  std::thread other([&] {
    std::shared_lock<TReaderSlotsLock> second(lock);
    alsoHeld = true;
  });
  EXPECT_TRUE(Eventually([&] { return alsoHeld.load(); }));
  held.unlock();
  other.join();
}

TEST(SenderReaderSlotsLock, ReadersSeeAWritersChangeWhole) {
  // A writer changes two plain values in step; a reader that overlapped the writer would see them
  // apart (and the thread sanitizer would see the race). More readers than a slot each, so readers
  // also share slots.
  TReaderSlotsLock lock;
  uint64_t first = 0, second = 0;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> apart{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 70; ++r) {
    readers.emplace_back([&] {
      do {
        std::shared_lock<TReaderSlotsLock> held(lock);
        if (first != second) ++apart;
        ++reads;
      } while (!done.load());
    });
  }
  for (uint64_t n = 1; n <= 2000; ++n) {
    std::unique_lock<TReaderSlotsLock> held(lock);
    first = n;
    second = n;
  }
  EXPECT_TRUE(Eventually([&] { return reads.load() > 70; }));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(apart.load(), 0u);
  EXPECT_EQ(first, 2000u);
}
