// Writing and reading a command envelope that carries a list of small records, the shape of every
// list reply the engine sends.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/Remoting.h"
#include "common/Streaming.h"

namespace {

using namespace Common;

// Times both directions of an envelope round trip over the same generated records. FillList makes
// the records and WriteEnvelope turns them into a document; the write benchmark repeats that call
// on one list filled beforehand, while the read benchmark prepares a single document outside its
// loop and parses it anew on each pass.
class TSmallItem : public TManagedItem {
public:
  void Describe(TPropertyVisitor& v) override {
    TManagedItem::Describe(v);
    v.Value("Enabled", FEnabled);
    v.Value("Limit", FLimit);
    v.Value("Bytes", FBytes);
    v.DateTimeValue("Changed", FChanged);
  }
  bool FEnabled = false;
  int32_t FLimit = 0;
  uint64_t FBytes = 0;
  TDateTime FChanged = 0;
};

void FillList(TManagedList<TSmallItem>& list, int count) {
  for (int i = 1; i <= count; ++i) {
    auto item = std::make_unique<TSmallItem>();
    item->SetID(static_cast<uint32_t>(i));
    item->SetName("Rule number " + std::to_string(i));
    item->FEnabled = i % 2 == 0;
    item->FLimit = i * 1000;
    // Widened before multiplying: from record 35 on the product (4,320,987,615) no longer fits in
    // 32 bits and would wrap.
    item->FBytes = static_cast<uint64_t>(i) * 123456789u;
    // Record 1 gets 45001.5, record 2 gets 45002.5, so the dates differ and keep a fractional
    // part.
    item->FChanged = 45000.5 + i;
    list.Add(std::move(item));
  }
}

std::string WriteEnvelope(TManagedList<TSmallItem>& list) {
  std::string stream;
  TCMDWriter writer(stream);
  list.SaveToXML(writer, "items");
  writer.SetCommand(TXMLCommand::XmlGetRules);
  writer.SetStatus(true);
  writer.Save();
  return stream;
}

void BM_WriteEnvelope(benchmark::State& state) {
  TManagedList<TSmallItem> list;
  FillList(list, static_cast<int>(state.range(0)));
  // Holds the last pass's size, which stands for each pass because the list doesn't change between
  // them.
  size_t bytes = 0;
  for (auto _ : state) {
    std::string stream = WriteEnvelope(list);
    bytes = stream.size();
    benchmark::DoNotOptimize(stream.data());
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteEnvelope)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ReadEnvelope(benchmark::State& state) {
  TManagedList<TSmallItem> source;
  FillList(source, static_cast<int>(state.range(0)));
  const std::string stream = WriteEnvelope(source);
  for (auto _ : state) {
    // Reader and list are made anew inside the loop, so their construction and destruction are
    // timed and no records carry over.
    TCMDReader reader(stream);
    reader.Load();
    TManagedList<TSmallItem> list;
    list.LoadFromXML(reader, "items");
    benchmark::DoNotOptimize(list.Count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReadEnvelope)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
