// The cost of inspection: a new flow from its first data frame to its classification, and a later
// frame of a flow that is already classified, looked up among 10,000 flows.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/DPI.h"
#include "engine/Frame.h"
#include "core/Timer.h"
#include "support/Payloads.h"

namespace {

using namespace Core;
using TestSupport::Bytes;
using TestSupport::DnsQuery;
using TestSupport::Put16;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A TLS 1.2-style hello with one cipher suite and only the server name extension.
Bytes ClientHello(const std::string& host) {
  Bytes ext;
  Put16(ext, 0);
  Put16(ext, host.size() + 5);
  Put16(ext, host.size() + 3);
  ext.push_back(0);
  Put16(ext, host.size());
  ext.insert(ext.end(), host.begin(), host.end());
  Bytes hello;
  Put16(hello, 0x0303);
  hello.resize(hello.size() + 32, 0x5A);
  hello.push_back(0);
  Put16(hello, 2);
  Put16(hello, 0x1301);
  hello.push_back(1);
  hello.push_back(0);
  Put16(hello, ext.size());
  hello.insert(hello.end(), ext.begin(), ext.end());
  Bytes record{0x16, 0x03, 0x01};
  Put16(record, hello.size() + 4);
  record.push_back(0x01);
  record.push_back(0);
  Put16(record, hello.size());
  record.insert(record.end(), hello.begin(), hello.end());
  return record;
}

// An untagged IPv4 frame; the checksums are left 0, inspection does not look at them.
Platform::INTERMEDIATE_BUFFER Frame(uint8_t protocol, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                                    const Bytes& payload) {
  Bytes f(12, 0x02);
  f.insert(f.end(), {0x08, 0x00});
  const size_t transport = protocol == 6 ? 20 : 8;
  const size_t total = 20 + transport + payload.size();
  Bytes ip{0x45, 0};
  Put16(ip, total);
  ip.insert(ip.end(), {0x12, 0x34, 0, 0, 64, protocol, 0, 0});
  for (uint32_t a : {src, dst})
    for (int shift = 24; shift >= 0; shift -= 8) ip.push_back(static_cast<uint8_t>(a >> shift));
  f.insert(f.end(), ip.begin(), ip.end());
  Bytes t;
  Put16(t, sport);
  Put16(t, dport);
  if (protocol == 6) {
    t.insert(t.end(), {0, 0, 0, 1, 0, 0, 0, 1, 0x50, 0x18, 0x20, 0x00, 0, 0, 0, 0});
  } else {
    Put16(t, 8 + payload.size());
    Put16(t, 0);
  }
  f.insert(f.end(), t.begin(), t.end());
  f.insert(f.end(), payload.begin(), payload.end());
  Platform::INTERMEDIATE_BUFFER buffer{};
  buffer.Direction = Platform::DirectionSent;
  buffer.Length = static_cast<uint32_t>(f.size());
  std::memcpy(buffer.Buffer, f.data(), f.size());
  return buffer;
}

// The engine timer, moved on by hand so that the flows of a run can be purged between batches.
struct TClock {
  TClock() {
    auto source = std::make_unique<TSteppedTickSource>();
    Ticks = source.get();
    Timer = std::make_unique<TCoreTimer>(std::move(source));
  }
  TSteppedTickSource* Ticks;
  std::unique_ptr<TCoreTimer> Timer;
};

enum TKind { kDNS, kTLS, kHTTP };

// Each iteration: one frame of a flow never seen before, classified by it.
void BM_NewFlow(benchmark::State& state) {
  TClock clock;
  TDPIEngine engine(clock.Timer.get());
  const std::unique_ptr<TDPIThreadModule> module = engine.CreateThreadModule();
  const auto kind = static_cast<TKind>(state.range(0));
  const Bytes payload = kind == kDNS   ? DnsQuery("www.example.org")
                        : kind == kTLS ? ClientHello("www.example.org")
                                       : Text("GET / HTTP/1.1\r\nHost: www.example.org\r\nAccept: */*\r\n\r\n");
  const uint8_t protocol = kind == kDNS ? 17 : 6;
  const uint16_t port = kind == kDNS ? 53 : kind == kTLS ? 443 : 80;
  const uint8_t expected = kind == kDNS ? 5 : kind == kTLS ? 91 : 7;
  uint32_t n = 0;
  bool right = true;
  for (auto _ : state) {
    state.PauseTiming();
    if (n % 10000 == 0) {
      clock.Ticks->Step(TDPIEngine::FlowTimeOut);
      engine.Purge();
    }
    const Platform::INTERMEDIATE_BUFFER buffer =
        Frame(protocol, 0x0A000001 + n / 20000, static_cast<uint16_t>(40000 + n % 20000), 0x0A010101, port, payload);
    TParsedFrame frame;
    ParseFrame(frame, buffer);
    ++n;
    state.ResumeTiming();
    right &= engine.Classify(*module, frame, buffer) == expected;
  }
  if (!right) state.SkipWithError("a flow was not classified by its first frame");
}
BENCHMARK(BM_NewFlow)->Arg(kDNS)->Arg(kTLS)->Arg(kHTTP)->ArgName("dns_tls_http");

// Each iteration: a frame of one of 10,000 classified flows, as Classify and as Match. The frames are
// all alike but for their ports and addresses, so one buffer stands for each, hot in the cache as a
// frame just read from the driver is.
void BM_KnownFlow(benchmark::State& state) {
  TClock clock;
  TDPIEngine engine(clock.Timer.get());
  const std::unique_ptr<TDPIThreadModule> module = engine.CreateThreadModule();
  const uint32_t Flows = static_cast<uint32_t>(state.range(1));
  const Bytes payload = DnsQuery("www.example.org");
  std::vector<TParsedFrame> frames(Flows);
  Platform::INTERMEDIATE_BUFFER buffer{};
  for (uint32_t i = 0; i < Flows; ++i) {
    buffer = Frame(17, 0x0A000001, static_cast<uint16_t>(40000 + i * 2), 0x0A010101 + i, 53, payload);
    ParseFrame(frames[i], buffer);
    engine.Classify(*module, frames[i], buffer);
  }
  const bool match = state.range(0) != 0;
  uint32_t i = 0, hits = 0;
  for (auto _ : state) {
    frames[i].DPIState = 0;  // each pass stands for a new frame of the flow, so nothing it was told counts
    hits += match ? engine.Match(*module, frames[i], buffer, 512) : engine.Classify(*module, frames[i], buffer) == 5;
    i = (i + 7919) % Flows;
  }
  if (hits != state.iterations()) state.SkipWithError("a known flow lost its protocol");
}
BENCHMARK(BM_KnownFlow)->ArgsProduct({{0, 1}, {16, 10000}})->ArgNames({"match", "flows"});

}  // namespace

BENCHMARK_MAIN();
