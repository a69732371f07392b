// What port mappings cost the frame path:
// - ReverseSent, which the classifier runs on every frame this machine sends: with no mapping in
//   the list (a load and a branch), and with one mapping and a cache of clients, for a frame whose
//   client has no entry (a look-up under the cache lock) and for one whose client has an entry (the
//   look-up, then the source rewrite and the checksums). Arguments: cached clients, whether the
//   frame's client is one of them, frame length.
// - MapReceived, which forwarding runs on every received frame that passed: without a rule, under a
//   rule that is not mapped, and under a mapped rule (rule look-up by ID, mapping look-up, the
//   client's entry touched, the MAC map asked, the frame rewritten). Argument: frame length.
// Both rewrites give the same bytes again when repeated on their own output, so every iteration
// does the whole work on one buffer without restoring it.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Lock.h"
#include "engine/Context.h"
#include "engine/Frame.h"
#include "engine/Mappings.h"
#include "engine/Rules.h"
#include "support/FrameBuilder.h"
#include "support/TestEngine.h"

namespace {

using namespace Core;
using TestSupport::FrameBuilder;

constexpr TestSupport::Mac AdapterMAC{0x02, 0, 0, 0, 0, 0x01};
constexpr TestSupport::Mac ClientMAC{0x02, 0, 0, 0, 0, 0x0A};

// A TCP frame of the given length between the two endpoints.
Platform::INTERMEDIATE_BUFFER Frame(uint32_t direction, const std::string& from, uint16_t fromPort, const std::string& to,
                                    uint16_t toPort, int64_t length) {
  const TestSupport::Bytes bytes = FrameBuilder()
                                       .Macs(direction == Platform::DirectionSent ? ClientMAC : AdapterMAC,
                                             direction == Platform::DirectionSent ? AdapterMAC : ClientMAC)
                                       .IPv4(from, to)
                                       .Tcp(fromPort, toPort)
                                       .PayloadSize(static_cast<size_t>(length - 54))
                                       .Build();
  return TestSupport::ToBuffer(bytes, direction);
}

// The engine with one local-port mapping (or none), a rule mapped to it and one that is not, this
// machine's address on the adapter, and clients 10.1.x.y:40000 in the mapping cache.
struct Setup {
  TestSupport::TestEngine Engine{"pw-bench-mappings", {.Timer = false}};
  uint32_t MappedRuleID = 0;
  uint32_t PlainRuleID = 0;

  Setup(bool mapping, int clients) {
    Platform::InterfaceInfo adapter{};
    std::memcpy(adapter.HWAddr, AdapterMAC.data(), 6);
    adapter.HWAddrLen = 6;
    Platform::LocalAddress local{};
    local.Family = AF_INET;
    inet_pton(AF_INET, "192.168.1.1", local.Addr);
    adapter.Addresses.push_back(local);
    Engine->HWMap().SetSource([adapter](std::vector<Platform::InterfaceInfo>& list) {
      list = {adapter};
      return true;
    });
    Engine->HWMap().Refresh();
    if (!mapping) return;

    auto item = std::make_unique<TCoreMappingItem>();
    item->SetName("web");
    item->SetLocalPort(8080);
    const uint32_t mappingID = Engine->Mappings().AddObject(std::move(item))->ID();
    for (const bool mapped : {true, false}) {
      auto rule = std::make_unique<TCoreRuleItem>();
      rule->SetName(mapped ? "mapped" : "plain");
      rule->SetEnabled(true);
      rule->SetMapped(mapped);
      if (mapped) rule->SetMappingID(mappingID);
      (mapped ? MappedRuleID : PlainRuleID) = Engine->Rules().AddObject(std::move(rule))->ID();
    }
    TCoreMappingCache& cache = Engine->Mappings().Cache();
    TLockGuard<TCoreMappingCache> guard(cache);
    for (int i = 0; i < clients; ++i) {
      const General::TIPAddr client =
          General::TIPAddr::Create("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
      TCoreMappingCacheItem* entry = cache.GetOrCreate(MappingClientKey(client, 40000), 0);
      entry->ClientAddr = client;
      entry->ClientPort = 40000;
      entry->OrigDstAddr = General::TIPAddr::Create("203.0.113.5");
      entry->OrigDstPort = 80;
      entry->TargetPort = 8080;
    }
  }
};

void BM_ReverseSent(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool mapping = clients >= 0;
  const bool hit = state.range(1) != 0;
  Setup setup(mapping, mapping ? clients : 0);
  // 10.1.0.1 is the first cached client; 10.2.0.1 is never one.
  Platform::INTERMEDIATE_BUFFER buffer =
      Frame(Platform::DirectionSent, "192.168.1.1", 8080, hit ? "10.1.0.1" : "10.2.0.1", 40000, state.range(2));
  TParsedFrame frame;
  ParseFrame(frame, buffer);
  TCoreMappingList& list = setup.Engine->Mappings();
  // Every pass starts from the frame as this machine sent it (a rewritten one no longer comes from
  // the mapped port); the buffer is rewritten to the same bytes each time.
  TParsedFrame sent = frame;
  for (auto _ : state) {
    sent = frame;
    list.ReverseSent(sent, buffer);
    benchmark::ClobberMemory();
  }
  if (hit != (sent.SrcPort == 80)) state.SkipWithError("the frame was not rewritten as the case says");
  state.SetItemsProcessed(state.iterations());
}
// -1 clients: no mapping at all.
BENCHMARK(BM_ReverseSent)
    ->ArgNames({"clients", "hit", "length"})
    ->Args({-1, 0, 74})
    ->Args({0, 0, 74})
    ->Args({1000, 0, 74})
    ->Args({1000, 1, 74})
    ->Args({-1, 0, 1514})
    ->Args({1000, 1, 1514});

// Argument 0: no rule (ID 0), 1: a rule that is not mapped, 2: a mapped rule.
void BM_MapReceived(benchmark::State& state) {
  Setup setup(true, 1000);
  const uint32_t ruleIDs[] = {0, setup.PlainRuleID, setup.MappedRuleID};
  const uint32_t ruleID = ruleIDs[state.range(0)];
  Platform::INTERMEDIATE_BUFFER buffer =
      Frame(Platform::DirectionReceived, "10.1.0.1", 40000, "203.0.113.5", 80, state.range(1));
  General::THWAddr adapter{};
  std::memcpy(adapter.Bytes, AdapterMAC.data(), 6);
  TCoreMappingList& list = setup.Engine->Mappings();
  for (auto _ : state) {
    list.MapReceived(adapter, ruleID, buffer);
    benchmark::ClobberMemory();
  }
  TParsedFrame frame;
  ParseFrame(frame, buffer);
  if ((state.range(0) == 2) != (frame.DstPort == 8080)) state.SkipWithError("the frame was not mapped as the case says");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapReceived)
    ->ArgNames({"rule", "length"})
    ->Args({0, 74})
    ->Args({1, 74})
    ->Args({2, 74})
    ->Args({2, 1514});

}  // namespace

BENCHMARK_MAIN();
