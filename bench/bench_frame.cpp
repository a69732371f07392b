// Cost of parsing a frame and counting its result (run for every frame on the packet threads) and
// of writing a changed record back with both checksums (run for every port-mapped frame).

#include "engine/Frame.h"

#include "support/FrameBuilder.h"

#include <benchmark/benchmark.h>

namespace {

using namespace TestSupport;

void ParseBench(benchmark::State& state, const Bytes& frame) {
  const Platform::INTERMEDIATE_BUFFER buffer = ToBuffer(frame);
  Core::TParsedFrame parsed;
  Core::TFrameCounters counters;
  for (auto _ : state) {
    counters.Count(Core::ParseFrame(parsed, buffer));
    benchmark::DoNotOptimize(parsed);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(counters);
}

void BM_ParseFrame_IPv4TCP(benchmark::State& state) {
  ParseBench(state, FrameBuilder().IPv4("10.0.0.1", "93.184.216.34").Tcp(40000, 443, 0x18).PayloadSize(100).Build());
}
BENCHMARK(BM_ParseFrame_IPv4TCP);

void BM_ParseFrame_IPv6UDP(benchmark::State& state) {
  ParseBench(state, FrameBuilder().IPv6("2001:db8::1", "2001:db8:ffff::53").Udp(40000, 53).PayloadSize(60).Build());
}
BENCHMARK(BM_ParseFrame_IPv6UDP);

void BM_ParseFrame_VLAN_IPv4TCP(benchmark::State& state) {
  ParseBench(state, FrameBuilder().Vlan(100).IPv4("10.0.0.1", "10.0.0.2").Tcp(40000, 80).PayloadSize(100).Build());
}
BENCHMARK(BM_ParseFrame_VLAN_IPv4TCP);

// Rewrites the destination port and address, as port mapping does, and writes the frame back:
// IPv4 header checksum plus TCP checksum over the whole segment.
void BM_RebuildFrame_IPv4TCP(benchmark::State& state) {
  const Bytes frame = FrameBuilder()
                          .IPv4("10.0.0.1", "93.184.216.34")
                          .Tcp(40000, 443, 0x18)
                          .PayloadSize(static_cast<size_t>(state.range(0)))
                          .Build();
  Platform::INTERMEDIATE_BUFFER buffer = ToBuffer(frame);
  Core::TParsedFrame parsed;
  Core::ParseFrame(parsed, buffer);
  uint16_t port = 0;
  for (auto _ : state) {
    parsed.DstPort = ++port;
    Core::RebuildFrame(buffer, parsed);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_RebuildFrame_IPv4TCP)->Arg(0)->Arg(512)->Arg(1460);

void BM_RebuildFrame_IPv6UDP(benchmark::State& state) {
  const Bytes frame = FrameBuilder().IPv6("2001:db8::1", "2001:db8::2").Udp(40000, 53).PayloadSize(1452).Build();
  Platform::INTERMEDIATE_BUFFER buffer = ToBuffer(frame);
  Core::TParsedFrame parsed;
  Core::ParseFrame(parsed, buffer);
  uint16_t port = 0;
  for (auto _ : state) {
    parsed.SrcPort = ++port;
    Core::RebuildFrame(buffer, parsed);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RebuildFrame_IPv6UDP);

}  // namespace

BENCHMARK_MAIN();
