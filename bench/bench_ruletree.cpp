// The console's rule tree after a fetch of the rules: the model's keyed refresh beside building
// the model from scratch (what a model reset costs the model), over 1,000 rules of 10 streams
// and over one rule of 10,000 streams, with 1 % of the streams' counters changed since the last
// fetch and with all of them changed.
//
// Each fetch hands the controller new rule objects; here two prepared sets of the same rules
// take turns in the controller's list, the second with the counters changed, so that every
// refresh reads objects it has not seen and finds the change. BM_RebuildTexts adds every cell's
// text to the build, for comparison with a model that keeps its texts. The ...Sorted variants put the
// tree's sort proxy on top, sorted by received bytes, as a tree sorted by a counter column is:
// after a reset the proxy sorts every row again, after a refresh only the rows that changed.

#include <benchmark/benchmark.h>

#include <QAbstractItemModel>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "console/Ctrl.h"
#include "console/RuleColumns.h"
#include "console/RuleTreeModel.h"
#include "general/IPUtil.h"

namespace {

using namespace GUI;

using TRules = std::vector<std::unique_ptr<TGUIRuleItem>>;

// Rules tracking source addresses, their streams with counters and samples; the streams whose
// running number is a multiple of changeEvery (none for 0) with other counters.
TRules MakeRules(int ruleCount, int streamsPerRule, int changeEvery) {
  TRules rules;
  uint32_t streamID = 1;
  int n = 0;
  for (int r = 0; r < ruleCount; ++r) {
    auto rule = std::make_unique<TGUIRuleItem>();
    rule->SetID(static_cast<uint32_t>(r + 1));
    rule->SetName("Rule " + std::to_string(r));
    rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    for (int s = 0; s < streamsPerRule; ++s, ++n) {
      const uint32_t address = 0x0A000000u + static_cast<uint32_t>(n);
      auto stream = std::make_unique<TGUIRuleStreamItem>(General::TIPAddr::Create(htonl(address)));
      stream->SetID(streamID++);
      const bool changed = changeEvery > 0 && n % changeEvery == 0;
      stream->SetRecvBytes(1000000 + static_cast<uint64_t>(n) * 977 + (changed ? 1500 : 0));
      stream->SetSendBytes(200000 + static_cast<uint64_t>(n) * 13);
      for (int i = 0; i < Common::TCommonRealTimeSamples::SampleCount; ++i) {
        stream->RecvSamples().Samples()[static_cast<size_t>(i)] = (n * 31 + i * 7) % 5000;
        stream->SendSamples().Samples()[static_cast<size_t>(i)] = (n * 17 + i * 3) % 700;
      }
      if (changed) stream->RecvSamples().Samples()[29] += 1500;
      stream->SetLastActive(45000);
      rule->Streams().Add(std::move(stream));
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

class TTreeSetup {
public:
  TTreeSetup(int ruleCount, int streamsPerRule, int changeEvery)
      : FOther(MakeRules(ruleCount, streamsPerRule, changeEvery)) {
    for (auto& rule : MakeRules(ruleCount, streamsPerRule, 0)) FCtrl.Rules().Add(std::move(rule));
    Streams = static_cast<int64_t>(ruleCount) * streamsPerRule;
  }

  TCtrl& Ctrl() { return FCtrl; }

  // What a fetch does to the controller's list: the rules in it are other objects now.
  void Fetch() {
    TRules held;
    TGUIRuleList& rules = FCtrl.Rules();
    while (rules.Count() > 0) held.push_back(rules.ExtractAt(rules.Count() - 1));
    for (auto& rule : FOther) rules.Add(std::move(rule));
    FOther.assign(std::make_move_iterator(held.rbegin()), std::make_move_iterator(held.rend()));
  }

  int64_t Streams = 0;

private:
  TCtrl FCtrl;
  TRules FOther;
};

// Counts the dataChanged signals of a refresh.
class TChangeCounter {
public:
  explicit TChangeCounter(QAbstractItemModel& model) {
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [this] { ++Signals; });
  }
  int64_t Signals = 0;
};

void Report(benchmark::State& state, const TTreeSetup& setup) {
  state.counters["streams"] = static_cast<double>(setup.Streams);
}

// range(0) rules of range(1) streams.
void BM_Rebuild(benchmark::State& state) {
  TTreeSetup setup(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0);
  for (auto _ : state) {
    TRuleTreeModel model(setup.Ctrl());
    model.Refresh();
    benchmark::DoNotOptimize(model.rowCount());
  }
  Report(state, setup);
}
BENCHMARK(BM_Rebuild)->ArgNames({"rules", "streams"})->Args({1000, 10})->Args({1, 10000})->Unit(benchmark::kMillisecond);

// For comparison: a model that kept the texts of its cells, as a tree filled with items does, makes
// every text at every reload. Here the same model's every text is asked for once.
void BM_RebuildTexts(benchmark::State& state) {
  TTreeSetup setup(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0);
  for (auto _ : state) {
    TRuleTreeModel model(setup.Ctrl());
    model.Refresh();
    for (int r = 0; r < model.rowCount(); ++r) {
      const QModelIndex rule = model.index(r, 0);
      for (int c = 0; c < rcColumnCount; ++c) benchmark::DoNotOptimize(model.index(r, c).data());
      for (int s = 0; s < model.rowCount(rule); ++s)
        for (int c = 0; c < rcColumnCount; ++c) benchmark::DoNotOptimize(model.index(s, c, rule).data());
    }
  }
  Report(state, setup);
}
BENCHMARK(BM_RebuildTexts)->ArgNames({"rules", "streams"})->Args({1000, 10})->Args({1, 10000})->Unit(benchmark::kMillisecond);

// range(2): every how many streams one changed (1 all, 100 one percent).
void BM_Refresh(benchmark::State& state) {
  TTreeSetup setup(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  TRuleTreeModel model(setup.Ctrl());
  model.Refresh();
  TChangeCounter changes(model);
  for (auto _ : state) {
    state.PauseTiming();
    setup.Fetch();
    state.ResumeTiming();
    model.Refresh();
  }
  Report(state, setup);
  state.counters["signals"] = benchmark::Counter(static_cast<double>(changes.Signals), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Refresh)
    ->ArgNames({"rules", "streams", "every"})
    ->Args({1000, 10, 100})
    ->Args({1000, 10, 1})
    ->Args({1, 10000, 100})
    ->Args({1, 10000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_RebuildSorted(benchmark::State& state) {
  TTreeSetup setup(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0);
  for (auto _ : state) {
    TRuleTreeModel model(setup.Ctrl());
    TRuleTreeSortProxy proxy;
    proxy.setSourceModel(&model);
    proxy.sort(rcReceived);
    model.Refresh();
    // A view asks for the rows it shows; the proxy sorts each level as it is first asked.
    for (int i = 0; i < proxy.rowCount(); ++i) benchmark::DoNotOptimize(proxy.rowCount(proxy.index(i, 0)));
  }
  Report(state, setup);
}
BENCHMARK(BM_RebuildSorted)->ArgNames({"rules", "streams"})->Args({1000, 10})->Args({1, 10000})->Unit(benchmark::kMillisecond);

void BM_RefreshSorted(benchmark::State& state) {
  TTreeSetup setup(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  TRuleTreeModel model(setup.Ctrl());
  TRuleTreeSortProxy proxy;
  proxy.setSourceModel(&model);
  proxy.sort(rcReceived);
  model.Refresh();
  for (int i = 0; i < proxy.rowCount(); ++i) benchmark::DoNotOptimize(proxy.rowCount(proxy.index(i, 0)));
  for (auto _ : state) {
    state.PauseTiming();
    setup.Fetch();
    state.ResumeTiming();
    model.Refresh();
  }
  Report(state, setup);
}
BENCHMARK(BM_RefreshSorted)
    ->ArgNames({"rules", "streams", "every"})
    ->Args({1000, 10, 100})
    ->Args({1000, 10, 1})
    ->Args({1, 10000, 100})
    ->Args({1, 10000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
