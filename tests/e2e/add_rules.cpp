// Adds rules to a running engine through its command server, as a console does: one XmlAddRule per
// rule on one kept-alive connection, logged in as sysop (a RULE is PortRule.h's
// NAME:PORTS:RATE[:DOMAIN[:FAMILY]]). Every answer must be HTTP 200 with status 1; the first that is
// not ends the program with its reason.
//
//   add_rules PORT PASSWORD RULE...     (an empty PASSWORD: the fresh install's login)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "PortRule.h"
#include "common/Streaming.h"
#include "support/HttpClient.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: add_rules PORT PASSWORD %s\n", PortRuleUsage);
    return 2;
  }
  try {
    const long port = std::strtol(argv[1], nullptr, 10);
    if (port < 1 || port > 65535) throw std::invalid_argument(std::string("no port: ") + argv[1]);
    TestSupport::HttpClient client(static_cast<uint16_t>(port));
    client.SetLogin("sysop", argv[2]);
    for (int i = 3; i < argc; ++i) {
      const auto rule = ParsePortRule(argv[i]);
      const auto reply = client.Command(Common::TXMLCommand::XmlAddRule, [&](Common::TCMDWriter& writer) {
        Common::TNodeGuard guard(writer);
        writer.EnterElement("item");
        rule->SaveToXML(writer);
      });
      if (reply.Http.Status != 200) {
        std::fprintf(stderr, "add_rules: %s: HTTP %d\n", argv[i], reply.Http.Status);
        return 1;
      }
      if (!reply.Status) {
        std::fprintf(stderr, "add_rules: %s: %s\n", argv[i], reply.Message.c_str());
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "add_rules: %s\n", e.what());
    return 1;
  }
  return 0;
}
