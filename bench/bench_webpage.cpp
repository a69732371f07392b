// The end-user page: pages per second for a rule with 30 days of stored usage, as HTML rendered
// from the built-in templates and as JSON. Over loopback HTTP on one kept-alive connection (login,
// data under the engine's locks, rendering, the reply), and in the process alone (the data and the
// rendering without HTTP), so that the HTTP share shows. Argument: 0 HTML, 1 JSON.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/Rules.h"
#include "service/PageServer.h"
#include "service/WebInfo.h"
#include "support/HttpClient.h"
#include "support/RawDB.h"
#include "support/TestEngine.h"
#include "support/UsageRules.h"

namespace {

struct TBenchPage {
  TestSupport::TestEngine Engine{"pw-bench-page", {.Timer = false}};
  Core::TCoreHttpWebInfo Server{*Engine};
  uint16_t Port = 0;

  TBenchPage() {
    Core::TCoreRuleItem* rule = TestSupport::AddUserRule(*Engine, "alice", "pw");
    Core::TCoreRuleStreamItem* stream = TestSupport::HostStream(Engine, rule, "192.168.1.10", 1500, 700);
    Engine->Rules().FlushUsage();
    TestSupport::RawDB raw(Engine.Data().DatabaseFileName());
    // Today and the 29 days before it.
    raw.Exec("WITH RECURSIVE d(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM d WHERE n < 29) "
             "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) SELECT " +
             std::to_string(stream->ID()) + ", date('now', 'localtime', '-' || n || ' day'), n * 1048576, n * 65536 FROM d");
    Server.SetPort(0);
    Server.Start();
    Port = Server.GetBoundPorts().at(0);
  }
};

TBenchPage& Page() {
  static TBenchPage page;
  return page;
}

const char* Target(int64_t json) { return json != 0 ? "/?output=json" : "/"; }

void BM_WebPageHttp(benchmark::State& state) {
  TestSupport::HttpClient client(Page().Port);
  client.SetLogin("alice", "pw");
  const char* target = Target(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    const TestSupport::HttpReply reply = client.Get(target);
    if (reply.Status != 200) {
      state.SkipWithError("the page failed");
      break;
    }
    bytes += reply.Body.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["body_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WebPageHttp)->Arg(0)->Arg(1)->UseRealTime();

void BM_WebPageInProcess(benchmark::State& state) {
  Core::TWebInfoPage& info = Page().Server.Page();
  General::TIPAddr client{};
  Core::ParseClientAddress("127.0.0.1", client);
  const bool json = state.range(0) != 0;
  for (auto _ : state) {
    Core::TWebTemplate page;
    info.Fill(page, "alice", "pw", client);
    benchmark::DoNotOptimize(page.Render(json).Body.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebPageInProcess)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
