// The packet path as a whole:
// - classify + forward: frames per second through ClassifyBatch as the packet thread runs it on
//   every batch it reads (parse, rule search, counting) and the hand-off to the adapter's frame
//   sender, at 0, 100 and 1,000 rules of which only the last
//   takes the frames, with the match cache warm (a few flows) and cold (every frame another flow),
//   on one packet thread and on four at once (they hold the rule-list lock shared); and at 1,000
//   rules with the frames forwarded or blocked (the classification without the senders), the
//   adapters' frames on one rule or each adapter's on a rule of its own. The senders pass
//   their frames to a driver that drops them, so the figure is the engine's own.
// - dequeue: one release run with 1,000 and 100,000 streams of which 1 % hold a queued frame, with
//   the frames' forwarding, against a walk of every stream forwarding under the lock (a run as it
//   was made before), in the same run of the program. The lock is held for the whole of the latter,
//   and for all of the former but the forwarding (BM_DequeueLockHold).
// - an idle adapter's frame from the driver to the driver, through the packet thread's own wait and
//   send against the packet event and the sender thread (the path before), in the same run.
// - shaping accuracy on the real path: frames injected into the in-memory driver at twice the rate,
//   evenly or in bursts, read by a packet thread, queued, released by the dequeue thread on the real
//   token timer, and measured where they leave the driver.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/Types.h"
#include "core/Lock.h"
#include "engine/Classify.h"
#include "engine/Dequeue.h"
#include "engine/PacketThread.h"
#include "engine/Rules.h"
#include "engine/Sender.h"
#include "engine/Shaping.h"
#include "platform/MemoryDriver.h"
#include "support/BenchParts.h"
#include "support/FrameBuilder.h"
#include "support/TestEngine.h"

namespace {

using namespace Core;
using Platform::INTERMEDIATE_BUFFER;

// A driver whose adapters take every frame and drop it: the cost of the wire is not the engine's.
class TDropDriver final : public TestSupport::NullDriver {
public:
  std::atomic<uint64_t> Sent{0};

protected:
  bool Take(const Platform::TMultiPacketRequest& r, Platform::TDelivery) override {
    Sent.fetch_add(r.PacketCount, std::memory_order_relaxed);
    return true;
  }
};

// The senders of the drop driver, no bridges.
class TDropRoutes final : public TPacketRoutes {
public:
  explicit TDropRoutes(Platform::PacketDriver& driver) : FSender(driver) {}
  bool Send(Platform::TAdapterHandle h, const INTERMEDIATE_BUFFER& b) override {
    if (Armed) {
      FirstSend = std::chrono::steady_clock::now();
      Armed = false;
    }
    return FSender.Send(h, b);
  }
  void BeginSends() override { FSender.BeginSends(); }
  void EndSends() override { FSender.EndSends(); }
  bool FindBridgePartner(uint32_t, uint32_t&) override { return false; }
  bool AdapterHandle(uint32_t, Platform::TAdapterHandle&) override { return false; }
  void RegisterAdapterThread(const TPacketAdapter& a, Platform::ThreadMessageQueue&) override { FSender.AddAdapter(a.Handle); }
  void UnregisterAdapterThread(const TPacketAdapter& a) override { FSender.RemoveAdapter(a.Handle); }
  TCoreFrameSender& Sender() { return FSender; }
  // When armed, the time of the next frame sent (a release run's first forwarded frame, right after
  // it let the rule-list lock go). Single-threaded use only.
  bool Armed = false;
  std::chrono::steady_clock::time_point FirstSend;

private:
  TCoreFrameSender FSender;
};

General::TIPAddr Addr(uint32_t hostOrder) {
  General::TIPAddr a{};
  a.Ver = General::TAddrType::atIPv4;
  a.V4Addr = General::ByteSwap32(hostOrder);
  return a;
}

// ---- classify + forward ----

constexpr int MaxAdapters = 4;

struct TClassifySetup {
  // Blocked: the rule that takes the frames blocks them, so none is forwarded. Own: the last four
  // rules take the frames of one adapter each (else the last one takes every adapter's).
  TClassifySetup(int32_t rules, bool blocked, bool own) {
    Engine->Settings().SetDontQueueACK(false);
    TCoreRuleList& list = Engine->Rules();
    const int32_t taking = own ? MaxAdapters : 1;
    for (int32_t i = 0; i < rules; ++i) {
      std::unique_ptr<TCoreRuleItem> rule;
      if (i + taking < rules) {
        rule = TestSupport::MissedBySource<TCoreRuleItem>(static_cast<uint32_t>(i + 1), i);
      } else {
        rule = std::make_unique<TCoreRuleItem>();
        rule->SetID(static_cast<uint32_t>(i + 1));
        rule->SetEnabled(true);
        if (own) rule->SetAdapterID(static_cast<uint32_t>(i + taking - rules + 1));
        if (blocked) rule->RateValue().SetAsString("Blocked");
      }
      TLockGuard<TCoreRuleList> guard(list);
      list.Add(std::move(rule));
    }
    for (int a = 0; a < MaxAdapters; ++a) Routes.Sender().AddAdapter(static_cast<Platform::TAdapterHandle>(a + 1));
  }
  ~TClassifySetup() {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    Engine->Rules().Clear();
  }

  TDropDriver Driver;
  TestSupport::TestEngine Engine{"pw-bench-packetpath", {.Timer = false}};
  TDropRoutes Routes{Driver};
};

TClassifySetup& ClassifySetup(int32_t rules, bool blocked, bool own) {
  static std::mutex lock;
  static std::map<std::tuple<int32_t, bool, bool>, std::unique_ptr<TClassifySetup>> setups;
  std::lock_guard<std::mutex> guard(lock);
  auto& setup = setups[{rules, blocked, own}];
  if (!setup) setup = std::make_unique<TClassifySetup>(rules, blocked, own);
  return *setup;
}

void BM_ClassifyForward(benchmark::State& state) {
  const int32_t rules = static_cast<int32_t>(state.range(0));
  const bool warm = state.range(1) != 0;
  const bool blocked = state.range(2) == 0;
  const bool own = state.range(3) != 0;
  TClassifySetup& setup = ClassifySetup(rules, blocked, own);
  TPacketThreadContext context(setup.Engine.Engine());
  TFrameOrigin origin;
  origin.AdapterHandle = static_cast<Platform::TAdapterHandle>(state.thread_index() + 1);
  origin.AdapterID = static_cast<uint32_t>(state.thread_index() + 1);
  // A full batch of frames as the driver leaves them in the thread's buffers.
  std::vector<INTERMEDIATE_BUFFER> batch(Platform::MaxPacketBatch);
  const uint32_t host = 0x0A000000u + (static_cast<uint32_t>(state.thread_index()) << 16);
  const TestSupport::Bytes frame = TestSupport::FrameBuilder()
                          .IPv4(Addr(host).ToString(), "198.51.100.7")
                          .Tcp(40000, 443)
                          .PayloadSize(500)
                          .Build();
  for (auto& b : batch) b = TestSupport::ToBuffer(frame);
  // Warm: 16 flows in turn, whose answers stay in the match cache. Cold: every frame another flow
  // (source port and address), so every frame searches the rules.
  uint32_t flow = 0;
  const auto setFlow = [&](INTERMEDIATE_BUFFER& b, uint32_t n) {
    const uint32_t src = host + (n >> 16);
    b.Buffer[26] = static_cast<uint8_t>(src >> 24);
    b.Buffer[27] = static_cast<uint8_t>(src >> 16);
    b.Buffer[28] = static_cast<uint8_t>(src >> 8);
    b.Buffer[29] = static_cast<uint8_t>(src);
    b.Buffer[34] = static_cast<uint8_t>(n >> 8);
    b.Buffer[35] = static_cast<uint8_t>(n);
  };
  uint64_t frames = 0;
  for (auto _ : state) {
    for (auto& b : batch) {
      setFlow(b, warm ? (flow++ & 15) : flow++);
      b.Direction = Platform::DirectionReceived;
    }
    ClassifyBatch(context, setup.Routes, origin, batch.data(), static_cast<uint32_t>(batch.size()));
    frames += batch.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  const uint64_t expected = rules == 0 ? context.Fates().Of(TFrameFate::ffNoRule)
                            : blocked  ? context.Fates().Of(TFrameFate::ffBlocked)
                                       : context.Fates().Of(TFrameFate::ffPassed);
  if (expected != frames) state.SkipWithError("a frame met another fate");
}
BENCHMARK(BM_ClassifyForward)
    ->ArgsProduct({{0, 100, 1000}, {1, 0}, {1}, {0}})
    ->ArgNames({"rules", "warm", "forward", "own"})
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
// Forwarding with each adapter's frames on a rule of its own, so that the threads share neither a
// sender queue nor a rule.
BENCHMARK(BM_ClassifyForward)
    ->ArgsProduct({{1000}, {1, 0}, {1}, {1}})
    ->ArgNames({"rules", "warm", "forward", "own"})
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
// The classification alone: the rule that takes the frames blocks them, so the senders are left
// out; every adapter's frames on one rule, and each adapter's on a rule of its own.
BENCHMARK(BM_ClassifyForward)
    ->ArgsProduct({{1000}, {1, 0}, {0}, {0, 1}})
    ->ArgNames({"rules", "warm", "forward", "own"})
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// ---- dequeue ----

struct TDequeueSetup {
  explicit TDequeueSetup(uint32_t streams) {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetID(1);
    rule->SetEnabled(true);
    rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    rule->RateValue().SetIn(100000);
    rule->RateValue().SetOut(100000);
    Rule = rule.get();
    for (uint32_t s = 0; s < streams; ++s) {
      const General::TIPAddr addr = Addr(0x0A000000u + s);
      auto stream = std::make_unique<TCoreRuleStreamItem>(addr);
      stream->SetOwner(Rule);
      if (s % 100 == 0) Queued.push_back(stream.get());
      Rule->Streams().Add(Common::HashBytes(&addr, sizeof(addr)), std::move(stream));
    }
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    Engine->Rules().Add(std::move(rule));
    Routes.Sender().AddAdapter(1);
    Item.Buffer = TestSupport::ToBuffer(TestSupport::FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(1, 2).PayloadSize(946).Build());
    Item.AdapterHandle = 1;
    Item.AdapterID = 1;
    Item.RuleID = 1;
    Item.Ratio = 1.0;
  }
  ~TDequeueSetup() {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    Engine->Rules().Clear();
  }
  // Every queued stream holds one frame again, and tokens for it when asked.
  void Refill(bool tokens) {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    for (TCoreRuleStreamItem* s : Queued) {
      if (s->RecvQueue().Empty()) s->QueueRecvFrame(Item, 10);
      s->RecvBucket() = tokens ? 1000 : 0;
    }
  }

  TDropDriver Driver;
  TestSupport::TestEngine Engine{"pw-bench-dequeue", {.Timer = false}};
  TDropRoutes Routes{Driver};
  TCoreRuleItem* Rule = nullptr;
  std::vector<TCoreRuleStreamItem*> Queued;
  TCoreRuleQueueItem Item{};
};

// A run as it was made before: a walk of every stream of every rule, in list order, forwarding
// under the lock.
uint64_t FullWalk(TPacketThreadContext& context, TPacketRoutes& routes, uint32_t run, TReleasedFrames& released) {
  TCoreRuleList& rules = context.Engine().Rules();
  TLockGuard<TCoreRuleList> guard(rules);
  uint64_t total = 0;
  for (;;) {
    uint64_t sent = 0;
    for (int32_t i = 0; i < rules.Count(); ++i) {
      TCoreRuleItem& rule = *rules.Items(i);
      rule.PreparePass(DequeuePassBudget);
      TCoreRuleStreamList& streams = rule.Streams();
      for (int32_t s = 0; s < streams.Count(); ++s) {
        DrainQueue(context, routes, rule, *streams.ValueAt(s), (run & 1) != 0, sent, released);
        DrainQueue(context, routes, rule, *streams.ValueAt(s), (run & 1) == 0, sent, released);
        ForwardReleased(context, routes, released);
      }
    }
    total += sent;
    if (sent == 0) return total;
  }
}

// streams, releasing (each queued stream has tokens for its frame), full walk instead of the queued set.
void BM_DequeueRun(benchmark::State& state) {
  TDequeueSetup setup(static_cast<uint32_t>(state.range(0)));
  const bool releasing = state.range(1) != 0;
  const bool full = state.range(2) != 0;
  TPacketThreadContext context(setup.Engine.Engine());
  uint32_t run = 0;
  uint64_t released = 0;
  TReleasedFrames frames;
  double hold = 0;
  setup.Refill(releasing);
  // Timed by hand: the run alone, which holds the rule-list lock from its start to its end.
  for (auto _ : state) {
    if (releasing) setup.Refill(true);
    setup.Routes.Armed = !full;
    const auto start = std::chrono::steady_clock::now();
    released += full ? FullWalk(context, setup.Routes, run, frames) : DrainQueues(context, setup.Routes, run, frames);
    const auto end = std::chrono::steady_clock::now();
    const auto held = setup.Routes.Armed || full ? end : setup.Routes.FirstSend;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    hold += std::chrono::duration<double, std::micro>(held - start).count();
    ++run;
  }
  state.counters["lock_hold_us"] = hold / static_cast<double>(run);
  state.counters["queued_streams"] = static_cast<double>(setup.Queued.size());
  state.counters["released_per_run"] = static_cast<double>(released) / 1000.0 / static_cast<double>(run);
}
BENCHMARK(BM_DequeueRun)
    ->ArgsProduct({{1000, 100000}, {0, 1}, {0, 1}})
    ->ArgNames({"streams", "releasing", "fullwalk"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---- an idle adapter's frame, from the driver to the driver ----

// One frame at a time through a packet thread on the in-memory driver, the adapter idle before each
// (200 us apart): from its injection until it has left the driver. The thread either waits on the
// driver's own wait and sends the frame itself (now), or waits on the packet event and leaves the
// frame to the sender thread (as it was made before), in the same run of the program. Both include
// the wake-up of the benchmark's thread that sees the frame leave.
void BM_IdleFrameHandOff(benchmark::State& state) {
  const bool before = state.range(0) != 0;
  Platform::MemoryDriver driver;
  driver.OpenFilterDriver();
  driver.OfferPacketWaits(!before);
  Platform::TMemoryAdapter adapterInfo;
  adapterInfo.Name = "eth0";
  const Platform::TAdapterHandle handle = driver.AddAdapter(adapterInfo);
  TestSupport::TestEngine engine{"pw-bench-handoff", {.Timer = false, .Driver = &driver}};
  TEnginePacketRoutes routes(*engine);
  TPacketThreadOptions options;
  if (before) options.AtOnceFrames = 0;
  TCoreThread thread(*engine, driver, routes, TPacketAdapter{"eth0", handle, 1, {}}, options);
  while (driver.AdapterMode(handle) != Platform::AdapterModeTunnel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const TestSupport::Bytes frame = TestSupport::FrameBuilder().IPv4("10.0.0.2", "10.0.0.1").Tcp(40000, 80).PayloadSize(10).Build();
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto start = std::chrono::steady_clock::now();
    driver.InjectReceived(handle, frame.data(), frame.size());
    if (!driver.WaitDelivered(handle, Platform::TDelivery::ToStack, 1, 5000)) {
      state.SkipWithError("the frame did not leave");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    driver.TakeDelivered(handle, Platform::TDelivery::ToStack);
  }
}
BENCHMARK(BM_IdleFrameHandOff)->Arg(0)->Arg(1)->ArgName("before")->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- shaping accuracy on the real path ----

void BM_RealPathAccuracy(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0) * 125000);  // Mbit/s in bytes per second
  const bool bursty = state.range(1) != 0;
  constexpr double WarmUp = 1.0, Measured = 3.0;
  double measuredRate = 0;
  for (auto _ : state) {
    Platform::MemoryDriver driver;
    driver.OpenFilterDriver();
    Platform::TMemoryAdapter adapterInfo;
    adapterInfo.Name = "eth0";
    const Platform::TAdapterHandle handle = driver.AddAdapter(adapterInfo);
    TestSupport::TestEngine engine{"pw-bench-accuracy", {.Timer = false, .Driver = &driver}};
    engine->Settings().SetDontQueueACK(false);
    engine->Settings().SetMaxQueueSize(1000);
    {
      auto rule = std::make_unique<TCoreRuleItem>();
      rule->SetEnabled(true);
      rule->SetName("limit");
      rule->RateValue().SetIn(rate);
      rule->RateValue().SetOut(rate);
      engine->Rules().AddObject(std::move(rule));
    }
    TEnginePacketRoutes routes(*engine);
    TPacketAdapter adapter{"eth0", handle, 1, {}};
    TCoreThread thread(*engine, driver, routes, adapter);
    TDequeueThread dequeue(*engine, routes);
    engine->Rules().StartTokenTimer();

    const TestSupport::Bytes frame = TestSupport::FrameBuilder().IPv4("10.0.0.2", "10.0.0.1").Tcp(40000, 80).PayloadSize(1460).Build();
    std::atomic<bool> stop{false};
    // Twice the rate: evenly every millisecond, or all of 100 ms at once.
    std::thread source([&] {
      const double perMs = 2.0 * rate / 1000.0 / static_cast<double>(frame.size());
      const int periodMs = bursty ? 100 : 1;
      double owed = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop.load()) {
        owed += perMs * periodMs;
        for (; owed >= 1; owed -= 1) driver.InjectReceived(handle, frame.data(), frame.size());
        next += std::chrono::milliseconds(periodMs);
        std::this_thread::sleep_until(next);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto secondsSince = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    uint64_t bytes = 0;
    double from = 0, to = 0;
    while (secondsSince() < WarmUp + Measured) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto out = driver.TakeDelivered(handle, Platform::TDelivery::ToStack);
      const double now = secondsSince();
      if (now < WarmUp) {
        from = now;
        continue;
      }
      for (const auto& f : out) bytes += f.Bytes.size();
      to = now;
    }
    stop = true;
    source.join();
    measuredRate = static_cast<double>(bytes) / (to - from);
  }
  state.counters["configured_Bps"] = rate;
  state.counters["passed_Bps"] = measuredRate;
  state.counters["error_pct"] = (measuredRate - rate) * 100.0 / rate;
}
BENCHMARK(BM_RealPathAccuracy)
    ->ArgsProduct({{1, 10, 100}, {0, 1}})
    ->ArgNames({"Mbit", "bursty"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
