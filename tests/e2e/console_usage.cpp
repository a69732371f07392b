// The console's own logic against a running engine: a rule added as "Add New Rule..." adds it (the
// controller, the rule commands, the editor's place taken by the arguments), and what the console
// then shows of the rule: the live counters of its streams and the usage report's total for it.
//
//   console_usage PORT add NAME PORTS BYTES_PER_SECOND   (TCP to the ports, either direction)
//   console_usage PORT usage NAME                        (prints "live BYTES report BYTES")
//
// The engine is reached on this machine's loopback with the empty password of a fresh install.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/Rule.h"
#include "console/Ctrl.h"
#include "console/RuleCommands.h"

namespace {

long Number(const char* text, long low, long high) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < low || value > high)
    throw std::invalid_argument(std::string("not a number in range: ") + text);
  return value;
}

GUI::TGUIRuleItem& RuleNamed(GUI::TCtrl& ctrl, const std::string& name) {
  for (const auto& rule : ctrl.Rules())
    if (rule->Name() == name) return *rule;
  throw std::runtime_error("the engine has no rule " + name);
}

void Add(GUI::TCtrl& ctrl, const std::string& name, const std::string& ports, int32_t rate) {
  GUI::TRuleCommands commands(ctrl);
  commands.Editor = [&](GUI::TGUIRuleItem& rule) {
    rule.SetName(name);
    rule.SetDirection(Common::TRuleDirection::rdAny);
    rule.SetProtocol(Common::TRuleProtocol::rpIPv4TCP);
    rule.DstPort().SetPortType(Common::TRulePortType::ptSpecific);
    rule.DstPort().SetAsString(ports);
    rule.RateValue().SetIn(rate);
    rule.RateValue().SetOut(rate);
    return true;
  };
  commands.Reload = [&] { ctrl.FetchRules(); };
  if (!commands.NewRule(0)) throw std::runtime_error("the rule was not added");
  RuleNamed(ctrl, name);
}

void Usage(GUI::TCtrl& ctrl, const std::string& name) {
  ctrl.FetchRules();
  const GUI::TGUIRuleItem& rule = RuleNamed(ctrl, name);
  uint64_t live = 0;
  for (const auto& stream : rule.Streams()) live += stream->RecvBytes() + stream->SendBytes();
  ctrl.Execute(Common::TXMLCommand::XmlGetUsageGrouped,
               {{"id", rule.ID()}, {"limit", false}, {"day", GUI::TDateArg{0}}});
  GUI::TGUIUsageGroupedList days;
  days.LoadFromXML(ctrl.Client().Reader(), "items");
  uint64_t report = 0;
  for (const auto& day : days) report += day->RecvBytes() + day->SendBytes();
  std::printf("live %llu report %llu\n", static_cast<unsigned long long>(live),
              static_cast<unsigned long long>(report));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 4) throw std::invalid_argument("arguments");
    const long port = Number(argv[1], 1, 65535);
    const std::string command = argv[2];
    GUI::TCtrl ctrl;
    ctrl.Client().SetHost("127.0.0.1:" + std::to_string(port));
    ctrl.Client().SetPassword("");
    ctrl.FetchAll();
    if (command == "add" && argc == 6)
      Add(ctrl, argv[3], argv[4], static_cast<int32_t>(Number(argv[5], 1, INT32_MAX)));
    else if (command == "usage" && argc == 4)
      Usage(ctrl, argv[3]);
    else
      throw std::invalid_argument("arguments");
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr,
                 "console_usage: %s\nusage: console_usage PORT add NAME PORTS BYTES_PER_SECOND\n"
                 "       console_usage PORT usage NAME\n",
                 e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "console_usage: %s\n", e.what());
    return 1;
  }
  return 0;
}
