// Writes rules into the engine database of a data folder through the engine's own rule list, before
// the daemon starts, as an administrator's console would have: one unlimited IPv4 TCP rule to a
// port (its traffic is counted) and one that blocks IPv4 TCP to another.
//
//   write_rules DATA-DIR COUNTED-PORT BLOCKED-PORT
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "engine/Context.h"
#include "engine/Rules.h"
#include "platform/Paths.h"

namespace {

void AddRule(Core::TEngineContext& engine, const std::string& name, const std::string& port, int32_t rate) {
  auto rule = std::make_unique<Core::TCoreRuleItem>();
  rule->SetName(name);
  rule->SetEnabled(true);
  rule->SetDirection(Common::TRuleDirection::rdAny);
  rule->SetProtocol(Common::TRuleProtocol::rpIPv4TCP);
  rule->DstPort().SetPortType(Common::TRulePortType::ptSpecific);
  rule->DstPort().SetAsString(port);
  rule->RateValue().SetIn(rate);
  rule->RateValue().SetOut(rate);
  engine.Rules().AddObject(std::move(rule));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: write_rules DATA-DIR COUNTED-PORT BLOCKED-PORT\n");
    return 2;
  }
  try {
    Platform::SetDataDirOverride(argv[1]);
    Core::TEngineContextOptions options;
    options.Inspection = false;
    Core::TEngineContext engine(std::move(options));
    AddRule(engine, "counted", argv[2], Common::TRuleRateValue::Unlimited);
    AddRule(engine, "blocked", argv[3], Common::TRuleRateValue::Blocked);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_rules: %s\n", e.what());
    return 1;
  }
  return 0;
}
