// The command server end to end on loopback: requests per second and the 99th-percentile latency of
// XmlGetSettings and of XmlGetRules with 1,000 rules, on one kept-alive connection and on 16 at
// once, plain and gzip (both ways). Arguments: command (0 settings, 1 rules), gzip (0/1); the
// thread count is the number of connections.
//
// The rule list's reply is answered by the object handlers once their family is in the command
// table; until then a stand-in that writes the rule list as they do is used here alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Rules.h"
#include "service/CommandServer.h"
#include "support/HttpClient.h"
#include "support/TestEngine.h"

namespace {

using Common::TXMLCommand;

struct TBenchServer {
  TestSupport::TestEngine Engine{"pw-bench-cmd", {.Timer = false}};
  std::unique_ptr<Core::TCoreHttpCommandServer> Server;
  uint16_t Port = 0;
  bool StandInRules = false;

  TBenchServer() {
    {
      Core::TCoreSettingsLock lock(Engine->Settings());
      Engine->Settings().SetUserPassword("bench");
    }
    for (int i = 1; i <= 1000; ++i) {
      auto rule = std::make_unique<Core::TCoreRuleItem>();
      rule->SetName("Rule number " + std::to_string(i));
      rule->SetEnabled(true);
      rule->SetDirection(Common::TRuleDirection::rdAny);
      rule->SetProtocol(Common::TRuleProtocol::rpIPv4TCP);
      rule->DstPort().SetPortType(Common::TRulePortType::ptSpecific);
      rule->DstPort().SetAsString(std::to_string(1000 + i));
      rule->RateValue().SetIn(1000 * i);
      rule->RateValue().SetOut(500 * i);
      Engine->Rules().AddObject(std::move(rule));
    }
    Core::TCommandTable table = Core::BuildCommandTable();
    if (!table.Has(TXMLCommand::XmlGetRules)) {
      StandInRules = true;
      table.Add(TXMLCommand::XmlGetRules, [](Core::TCommandEnv& env, Core::TCMDReader&, Common::TCMDWriter& writer) {
        Core::TLockGuard<Core::TCoreRuleList> lock(env.Engine.Rules());
        env.Engine.Rules().SaveToXML(writer, "items");
      });
    }
    Server = std::make_unique<Core::TCoreHttpCommandServer>(Core::TCommandEnv{Engine.Engine(), {}}, std::move(table));
    Server->SetPort(0);
    Server->Start();
    Port = Server->GetBoundPorts().at(0);
  }
};

TBenchServer& Bench() {
  static TBenchServer server;
  return server;
}

std::mutex LatencyLock;
std::vector<double> Latencies;

void BM_Command(benchmark::State& state) {
  TBenchServer& bench = Bench();
  const TXMLCommand command = state.range(0) == 0 ? TXMLCommand::XmlGetSettings : TXMLCommand::XmlGetRules;
  const std::string document = TestSupport::CommandDocument(command);
  TestSupport::HttpClient client(bench.Port);
  client.SetLogin("sysop", "bench");
  client.SetGzip(state.range(1) != 0);
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> guard(LatencyLock);
    Latencies.clear();
  }
  std::vector<double> mine;
  size_t replyBytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const TestSupport::HttpReply reply = client.Post("/", document);
    mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (reply.Status != 200 || reply.Body.find("<value>1</value>") == std::string::npos) {
      state.SkipWithError("the command failed");
      break;
    }
    replyBytes = reply.Body.size();
  }
  {
    std::lock_guard<std::mutex> guard(LatencyLock);
    Latencies.insert(Latencies.end(), mine.begin(), mine.end());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (state.thread_index() == 0) {
    // Every thread has finished its loop here; the others' latencies are in.
    std::lock_guard<std::mutex> guard(LatencyLock);
    if (!Latencies.empty()) {
      std::sort(Latencies.begin(), Latencies.end());
      state.counters["p99_us"] = Latencies[std::min(Latencies.size() - 1, Latencies.size() * 99 / 100)];
      state.counters["p50_us"] = Latencies[Latencies.size() / 2];
    }
    state.counters["reply_bytes"] = static_cast<double>(replyBytes);
    state.SetLabel(bench.StandInRules && command == TXMLCommand::XmlGetRules ? "stand-in rules handler" : "");
  }
}
BENCHMARK(BM_Command)
    ->ArgNames({"rules", "gzip"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
