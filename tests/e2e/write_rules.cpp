// Writes rules into the engine database of a data folder through the engine's own rule list, before
// the daemon starts, as an administrator's console would have: one unlimited IPv4 TCP rule to a
// port (its traffic is counted) and one that blocks IPv4 TCP to another.
//
//   write_rules DATA-DIR COUNTED-PORT BLOCKED-PORT
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "PortRule.h"
#include "engine/Context.h"
#include "engine/Rules.h"
#include "platform/Paths.h"

namespace {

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
    AddPortRule(engine, "counted", argv[2], Common::TRuleRateValue::Unlimited);
    AddPortRule(engine, "blocked", argv[3], Common::TRuleRateValue::Blocked);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_rules: %s\n", e.what());
    return 1;
  }
  return 0;
}
