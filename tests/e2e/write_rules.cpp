// Writes rules into the engine database of a data folder through the engine's own rule list, before
// the daemon starts, as an administrator's console would have (a RULE is PortRule.h's
// NAME:PORTS:RATE[:DOMAIN[:FAMILY]]).
//
//   write_rules DATA-DIR RULE...
#include <cstdio>
#include <exception>
#include <memory>

#include "PortRule.h"
#include "engine/Context.h"
#include "engine/Rules.h"
#include "platform/Paths.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: write_rules DATA-DIR %s\n", PortRuleUsage);
    return 2;
  }
  try {
    Platform::SetDataDirOverride(argv[1]);
    Core::TEngineContextOptions options;
    options.Inspection = false;
    Core::TEngineContext engine(std::move(options));
    for (int i = 2; i < argc; ++i) engine.Rules().AddObject(ParsePortRule(argv[i]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_rules: %s\n", e.what());
    return 1;
  }
  return 0;
}
