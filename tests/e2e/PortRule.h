#pragma once
// The rule the lab's end-to-end programs add: TCP to the given ports, either direction, at one rate
// value both ways, to any address or only to hosts whose learnt name lies at or below a domain. TCP
// only, since a frame without ports (ARP, ICMP, neighbour discovery) matches a port rule, and a DNS
// answer must reach the client whatever the rules hold. The programs take rules as
// NAME:PORTS:RATE[:DOMAIN[:FAMILY]]: RATE "unlimited" (only counted), "blocked" or bytes per second;
// DOMAIN empty for any address; FAMILY "ipv4" (the default) or "ipv6".

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Context.h"
#include "engine/Rules.h"

inline std::unique_ptr<Core::TCoreRuleItem> MakePortRule(const std::string& name, const std::string& ports,
                                                         int32_t rate, const std::string& domain = {},
                                                         bool ipv6 = false) {
  auto rule = std::make_unique<Core::TCoreRuleItem>();
  rule->SetName(name);
  rule->SetEnabled(true);
  rule->SetDirection(Common::TRuleDirection::rdAny);
  rule->SetProtocol(ipv6 ? Common::TRuleProtocol::rpIPv6TCP : Common::TRuleProtocol::rpIPv4TCP);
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

// The rule arguments in a program's usage line.
inline constexpr const char* PortRuleUsage =
    "NAME:PORTS:RATE[:DOMAIN[:FAMILY]]...\n"
    "  (RATE: unlimited, blocked or bytes/s; DOMAIN: empty for any address; FAMILY: ipv4 or ipv6)";

// A rule given as NAME:PORTS:RATE[:DOMAIN[:FAMILY]]; std::invalid_argument for anything else.
inline std::unique_ptr<Core::TCoreRuleItem> ParsePortRule(const std::string& text) {
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t colon = text.find(':', start);
    fields.push_back(text.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (fields.size() < 3 || fields.size() > 5)
    throw std::invalid_argument("not NAME:PORTS:RATE[:DOMAIN[:FAMILY]]: " + text);
  const std::string& rateText = fields[2];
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
  const std::string family = fields.size() == 5 ? fields[4] : "ipv4";
  if (family != "ipv4" && family != "ipv6") throw std::invalid_argument("no address family: " + family);
  return MakePortRule(fields[0], fields[1], rate, fields.size() >= 4 ? fields[3] : std::string(), family == "ipv6");
}
