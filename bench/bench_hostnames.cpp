// Cost of learning host names on the packet threads while some rule names a domain: a DNS answer
// of 512 bytes (the classic UDP limit) and of 1,472 bytes (a whole Ethernet frame's UDP payload),
// and a TLS ClientHello. The names are known already after the first round, as they mostly are:
// resolvers repeat the same answers all day.

#include "engine/HostNames.h"

#include "support/HostNameMessages.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

using namespace TestSupport;

// An answer of exactly Size bytes: a question, a CNAME, A records of the name it leads to, and a
// TXT record in the additional section that makes up the rest.
Bytes Answer(size_t size) {
  // The TXT record: a pointer to "org", its fixed part, at least one string length.
  constexpr size_t TxtOverhead = 2 + 10;
  DnsMessage m;
  m.Compress().Question("www.example.org").CNAME("www.example.org", "edge.cdn.example.net");
  for (int n = 1; n < 250; ++n) {
    DnsMessage more = m;
    more.A("edge.cdn.example.net", "192.0.2." + std::to_string(n));
    if (more.Build().size() + TxtOverhead + 1 > size) break;
    m = more;
  }
  // Strings of at most 255 bytes, each after its length.
  Bytes txt;
  for (size_t left = size - m.Build().size() - TxtOverhead; left > 0;) {
    const size_t k = std::min<size_t>(255, left - 1);
    txt.push_back(static_cast<uint8_t>(k));
    txt.insert(txt.end(), k, 'x');
    left -= k + 1;
  }
  m.In(DnsMessage::Additional).Record("org", 16, 300, txt);
  Bytes built = m.Build();
  if (built.size() != size) throw std::logic_error("an answer of " + std::to_string(built.size()) + " bytes");
  return built;
}

void BM_ParseDNS(benchmark::State& state) {
  const Bytes answer = Answer(static_cast<size_t>(state.range(0)));
  Core::TCoreDNSCache cache;
  cache.ParseDNS(answer.data(), answer.size(), 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.ParseDNS(answer.data(), answer.size(), 2));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_ParseDNS)->Arg(512)->Arg(1472);

void BM_ParseClientHello(benchmark::State& state) {
  const Bytes hello = TlsClientHello({TlsExtension(0x000A, {0, 4, 0, 0x1D, 0, 0x17}),
                                      ServerNameExtension("www.example.org"), TlsExtension(0x002B, {2, 3, 4})},
                                     300);
  Core::TParsedFrame frame{};
  frame.DstAddr = General::TIPAddr::Create("198.51.100.7");
  Core::TCoreDNSCache cache;
  cache.ParseClientHello(frame, hello.data(), hello.size(), 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.ParseClientHello(frame, hello.data(), hello.size(), 2));
  }
}
BENCHMARK(BM_ParseClientHello);

}  // namespace

BENCHMARK_MAIN();
