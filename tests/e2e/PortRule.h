#pragma once
// The rule the lab's end-to-end programs add: IPv4 TCP to the given ports, either direction, at one
// rate value both ways, to any address or only to hosts whose learnt name lies at or below a domain.
// IPv4 TCP only, since a frame without ports (ARP, ICMP) matches a port rule, and a DNS answer
// must reach the client whatever the rules hold. The programs take rules as NAME:PORTS:RATE[:DOMAIN],
// RATE "unlimited" (only counted), "blocked" or bytes per second.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/Context.h"
#include "engine/Rules.h"

inline std::unique_ptr<Core::TCoreRuleItem> MakePortRule(const std::string& name, const std::string& ports,
                                                         int32_t rate, const std::string& domain = {}) {
  auto rule = std::make_unique<Core::TCoreRuleItem>();
  rule->SetName(name);
  rule->SetEnabled(true);
  rule->SetDirection(Common::TRuleDirection::rdAny);
  rule->SetProtocol(Common::TRuleProtocol::rpIPv4TCP);
  rule->DstPort().SetPortType(Common::TRulePortType::ptSpecific);
  rule->DstPort().SetAsString(ports);
  if (!domain.empty()) {
    rule->DstAddr().SetAddrType(Common::TRuleAddrType::atDomainName);
    rule->DstAddr().SetAsString(domain);
  }
  rule->RateValue().SetIn(rate);
  rule->RateValue().SetOut(rate);
  return rule;
}

inline void AddPortRule(Core::TEngineContext& engine, const std::string& name, const std::string& ports, int32_t rate) {
  engine.Rules().AddObject(MakePortRule(name, ports, rate));
}

// A rule given as NAME:PORTS:RATE[:DOMAIN]; std::invalid_argument for anything else.
inline std::unique_ptr<Core::TCoreRuleItem> ParsePortRule(const std::string& text) {
  const size_t first = text.find(':');
  const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) throw std::invalid_argument("not NAME:PORTS:RATE[:DOMAIN]: " + text);
  const size_t third = text.find(':', second + 1);
  const std::string rateText = text.substr(second + 1, third == std::string::npos ? third : third - second - 1);
  const std::string domain = third == std::string::npos ? std::string() : text.substr(third + 1);
  if (third != std::string::npos && domain.empty()) throw std::invalid_argument("no domain: " + text);
  int32_t rate = 0;
  if (rateText == "unlimited") {
    rate = Common::TRuleRateValue::Unlimited;
  } else if (rateText == "blocked") {
    rate = Common::TRuleRateValue::Blocked;
  } else {
    char* end = nullptr;
    const long value = std::strtol(rateText.c_str(), &end, 10);
    if (rateText.empty() || *end != '\0' || value < 1 || value > INT32_MAX)
      throw std::invalid_argument("no rate: " + rateText);
    rate = static_cast<int32_t>(value);
  }
  return MakePortRule(text.substr(0, first), text.substr(first + 1, second - first - 1), rate, domain);
}
