#pragma once
// The rule the lab's end-to-end programs add: IPv4 TCP to the given ports, either direction, at one
// rate value both ways. IPv4 TCP only, since a frame without ports (ARP, ICMP) matches a port rule.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/Context.h"
#include "engine/Rules.h"

inline void AddPortRule(Core::TEngineContext& engine, const std::string& name, const std::string& ports, int32_t rate) {
  auto rule = std::make_unique<Core::TCoreRuleItem>();
  rule->SetName(name);
  rule->SetEnabled(true);
  rule->SetDirection(Common::TRuleDirection::rdAny);
  rule->SetProtocol(Common::TRuleProtocol::rpIPv4TCP);
  rule->DstPort().SetPortType(Common::TRulePortType::ptSpecific);
  rule->DstPort().SetAsString(ports);
  rule->RateValue().SetIn(rate);
  rule->RateValue().SetOut(rate);
  engine.Rules().AddObject(std::move(rule));
}
