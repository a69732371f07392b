// The quota step with 1,000 and 10,000 streams on quota rules (100 streams per rule, a daily quota,
// a stored day of usage per stream): its whole time, which is how long it holds the rule-list lock,
// and the longest wait of a probe that takes the lock the way a packet thread does. Beside it, the
// usage sums alone, read the two ways: one grouped query per rule (what the step runs) and one
// query per stream (the statement a step of one query per stream would run), for the ratio.
//
// The schedule and validity refresh of 10,000 scheduled rules.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/DB.h"
#include "engine/Context.h"
#include "support/DailyQuota.h"
#include "support/LockProbe.h"
#include "support/TestEngine.h"

namespace {

using namespace Core;
using TestSupport::TLockProbe;

constexpr int StreamsPerRule = 100;
const General::TDateTime Now = General::EncodeDateTime(2024, 3, 6, 12, 0, 0);

void Exec(TEngineContext& engine, const std::string& sql) {
  General::TSQLiteDBLock lock(engine.DB());
  engine.DB().ExecSQL(sql);
}

// Rules of StreamsPerRule stored streams each on one daily quota, with a day of usage per stream.
class TQuotaSetup {
public:
  explicit TQuotaSetup(int streams) {
    const uint32_t quotaID = Engine->Quotas().AddObject(TestSupport::DailyQuota())->ID();
    for (int i = 0; i < streams / StreamsPerRule; ++i) {
      auto rule = std::make_unique<TCoreRuleItem>();
      rule->SetName("Rule " + std::to_string(i));
      rule->SetEnabled(true);
      rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
      rule->SetRateType(Common::TRuleRateType::rtQuota);
      rule->SetQuotaID(quotaID);
      Engine->Rules().AddObject(std::move(rule));
    }
    Exec(*Engine, "WITH RECURSIVE N(I) AS (SELECT 0 UNION ALL SELECT I + 1 FROM N WHERE I < " +
                      std::to_string(streams - 1) +
                      ") INSERT INTO STREAM (RULE_ID, ADDR_TYPE, ADDR_VALUE) SELECT (SELECT MIN(ID) FROM RULE) + I / " +
                      std::to_string(StreamsPerRule) +
                      ", 0, '10.' || (I >> 16) || '.' || ((I >> 8) & 255) || '.' || (I & 255) FROM N");
    // Every stream has a row on each day of the week (4 to 10 March), between 0 and 200 MiB.
    for (int day = 4; day <= 10; ++day)
      Exec(*Engine, "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) SELECT ID, '2024-03-" +
                        std::string(day < 10 ? "0" : "") + std::to_string(day) +
                        "', (ID % 200) * 1048576, 1000 FROM STREAM");
    Engine->Rules().Reload();
    Engine->Rules().ApplyQuotas(false, Now);
  }

  int64_t StreamCount() {
    int64_t count = 0;
    for (const auto& rule : Engine->Rules()) count += rule->Streams().Count();
    return count;
  }

  TestSupport::TestEngine Engine{"pw-bench-quotas", {.Timer = false}};
};

void BM_QuotaStep(benchmark::State& state) {
  TQuotaSetup setup(static_cast<int>(state.range(0)));
  TCoreRuleList& rules = setup.Engine->Rules();
  double probeMax = 0;
  for (auto _ : state) {
    TLockProbe probe(rules);
    rules.ApplyQuotas(true, Now);
    probeMax = std::max(probeMax, probe.MaxWaitMs());
  }
  state.counters["streams"] = static_cast<double>(setup.StreamCount());
  state.counters["probe_max_wait_ms"] = probeMax;
}
BENCHMARK(BM_QuotaStep)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The period sums of every stream under the rule-list lock, grouped per rule or per stream.
void RunUsageQueries(benchmark::State& state, bool perStream) {
  TQuotaSetup setup(static_cast<int>(state.range(0)));
  TEngineContext& engine = *setup.Engine;
  TCoreDB& db = engine.DB();
  const std::string grouped =
      "SELECT U.STREAM_ID, SUM(U.RECV_BYTES), SUM(U.SEND_BYTES) FROM DAY_USAGE U JOIN STREAM S ON S.ID = "
      "U.STREAM_ID WHERE S.RULE_ID = :RULE_ID AND U.DAY BETWEEN :DAY_FROM AND :DAY_TO GROUP BY U.STREAM_ID";
  const std::string single =
      "SELECT SUM(RECV_BYTES) AS RECV_BYTES, SUM(SEND_BYTES) AS SEND_BYTES FROM DAY_USAGE WHERE STREAM_ID = "
      ":STREAM_ID AND DAY BETWEEN :DAY_FROM AND :DAY_TO";
  uint64_t total = 0;
  for (auto _ : state) {
    TLockGuard<TCoreRuleList> guard(engine.Rules());
    General::TSQLiteDBLock lock(db);
    db.OpenQuery(perStream ? single : grouped);
    db.SetParamByNameAsDate("DAY_FROM", General::EncodeDate(2024, 3, 4));
    db.SetParamByNameAsDate("DAY_TO", General::EncodeDate(2024, 3, 10));
    for (const auto& rule : engine.Rules()) {
      if (perStream) {
        for (int32_t i = 0; i < rule->Streams().Count(); ++i) {
          db.SetParamByNameAsInt64("STREAM_ID", rule->Streams().ValueAt(i)->ID());
          if (db.Next()) total += static_cast<uint64_t>(db.FieldAsInt64(0));
          db.Reset();
        }
      } else {
        db.SetParamByNameAsInt64("RULE_ID", rule->ID());
        while (db.Next()) total += static_cast<uint64_t>(db.FieldAsInt64(1));
        db.Reset();
      }
    }
    db.FreeQuery();
  }
  benchmark::DoNotOptimize(total);
  state.counters["streams"] = static_cast<double>(setup.StreamCount());
}
void BM_UsageQueriesGrouped(benchmark::State& state) { RunUsageQueries(state, false); }
BENCHMARK(BM_UsageQueriesGrouped)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
void BM_UsageQueriesPerStream(benchmark::State& state) { RunUsageQueries(state, true); }
BENCHMARK(BM_UsageQueriesPerStream)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ScheduleStep(benchmark::State& state) {
  TestSupport::TestEngine engine{"pw-bench-schedules", {.Timer = false}};
  auto schedule = std::make_unique<TCoreScheduleItem>();
  schedule->SetName("S");
  for (int hour = 8; hour < 18; ++hour) schedule->SetHourActive(3, hour, true);
  const uint32_t scheduleID = engine->Schedules().AddObject(std::move(schedule))->ID();
  for (int64_t i = 0; i < state.range(0); ++i) {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetName("Rule " + std::to_string(i));
    rule->SetScheduled(true);
    rule->SetScheduleID(scheduleID);
    rule->SetValidityType(i % 2 == 0 ? Common::TRuleValidityType::vtAlways : Common::TRuleValidityType::vtMonthly);
    rule->SetValidityDate(6);
    engine->Rules().AddObject(std::move(rule));
  }
  bool day = false;
  for (auto _ : state) {
    // Every run switches every rule: the refresh's dearest case.
    engine->Rules().ApplySchedules(day ? Now : Now + 0.5);
    day = !day;
  }
}
BENCHMARK(BM_ScheduleStep)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
