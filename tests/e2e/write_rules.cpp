// Writes rules into the engine database of a data folder through the engine's own rule list, before
// the daemon starts, as an administrator's console would have: each an IPv4 TCP rule to some ports
// at one rate both ways, "unlimited" (its traffic is only counted), "blocked", or bytes per second.
//
//   write_rules DATA-DIR NAME:PORTS:RATE...
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "PortRule.h"
#include "engine/Context.h"
#include "engine/Rules.h"
#include "platform/Paths.h"

namespace {

int32_t RateOf(const std::string& text) {
  if (text == "unlimited") return Common::TRuleRateValue::Unlimited;
  if (text == "blocked") return Common::TRuleRateValue::Blocked;
  char* end = nullptr;
  const long rate = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || rate < 1 || rate > INT32_MAX) throw std::invalid_argument("no rate: " + text);
  return static_cast<int32_t>(rate);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: write_rules DATA-DIR NAME:PORTS:RATE...  (RATE: unlimited, blocked or bytes/s)\n");
    return 2;
  }
  try {
    Platform::SetDataDirOverride(argv[1]);
    Core::TEngineContextOptions options;
    options.Inspection = false;
    Core::TEngineContext engine(std::move(options));
    for (int i = 2; i < argc; ++i) {
      const std::string rule = argv[i];
      const size_t first = rule.find(':');
      const size_t second = first == std::string::npos ? first : rule.find(':', first + 1);
      if (second == std::string::npos) throw std::invalid_argument("not NAME:PORTS:RATE: " + rule);
      AddPortRule(engine, rule.substr(0, first), rule.substr(first + 1, second - first - 1),
                  RateOf(rule.substr(second + 1)));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_rules: %s\n", e.what());
    return 1;
  }
  return 0;
}
