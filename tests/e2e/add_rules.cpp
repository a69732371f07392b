// Adds rules and port mappings to a running engine through its command server, as a console does,
// on one kept-alive connection logged in as sysop. A RULE is PortRule.h's
// NAME:PORTS:RATE[:DOMAIN[:FAMILY]], optionally followed by @MAPPING: the rule is then mapped to the
// mapping of that name on the same ports. A MAPPING argument is mapping:NAME:redirect:URL or
// mapping:NAME:local:PORT; it adds the mapping, or edits the one of that name when there is one.
// Every answer must be HTTP 200 with status 1; the first that is not ends the program with its
// reason.
//
//   add_rules PORT PASSWORD (RULE | MAPPING)...     (an empty PASSWORD: the fresh install's login)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "PortRule.h"
#include "common/Mapping.h"
#include "common/Streaming.h"
#include "support/HttpClient.h"

namespace {

using Common::TXMLCommand;

// An <item> payload holding the record.
template <class R>
std::function<void(Common::TCMDWriter&)> Item(R& record) {
  return [&record](Common::TCMDWriter& writer) {
    Common::TNodeGuard guard(writer);
    writer.EnterElement("item");
    record.SaveToXML(writer);
  };
}

TestSupport::HttpCommandReply Run(TestSupport::HttpClient& client, TXMLCommand command,
                                  const std::function<void(Common::TCMDWriter&)>& payload = {}) {
  TestSupport::HttpCommandReply reply = client.Command(command, payload);
  if (reply.Http.Status != 200)
    throw std::runtime_error(std::string(Common::XMLCommandName(command)) + ": HTTP " + std::to_string(reply.Http.Status));
  if (!reply.Status) throw std::runtime_error(std::string(Common::XMLCommandName(command)) + ": " + reply.Message);
  return reply;
}

// The ID of the engine's mapping with the name; 0 when it has none.
uint32_t MappingID(TestSupport::HttpClient& client, const std::string& name) {
  TestSupport::HttpCommandReply reply = Run(client, TXMLCommand::XmlGetMappings);
  Common::TManagedList<Common::TCommonMappingItem> mappings;
  mappings.LoadFromXML(reply.Reader(), "items");
  for (int32_t i = 0; i < mappings.Count(); ++i)
    if (mappings[i]->Name() == name) return mappings[i]->ID();
  return 0;
}

// mapping:NAME:redirect:URL or mapping:NAME:local:PORT (the URL may hold colons of its own).
void AddOrEditMapping(TestSupport::HttpClient& client, const std::string& text) {
  const size_t nameEnd = text.find(':', 8);
  const size_t typeEnd = nameEnd == std::string::npos ? nameEnd : text.find(':', nameEnd + 1);
  if (typeEnd == std::string::npos) throw std::invalid_argument("not mapping:NAME:TYPE:VALUE: " + text);
  const std::string name = text.substr(8, nameEnd - 8);
  const std::string type = text.substr(nameEnd + 1, typeEnd - nameEnd - 1);
  const std::string value = text.substr(typeEnd + 1);
  Common::TCommonMappingItem mapping;
  mapping.SetName(name);
  if (type == "redirect") {
    mapping.SetMappingType(Common::TMappingType::mtRedirectURL);
    mapping.SetRedirectURL(value);
  } else if (type == "local") {
    char* end = nullptr;
    const long port = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || port < 1 || port > 65535) throw std::invalid_argument("no port: " + value);
    mapping.SetMappingType(Common::TMappingType::mtLocalPort);
    mapping.SetLocalPort(static_cast<uint16_t>(port));
  } else {
    throw std::invalid_argument("no mapping type (redirect or local): " + type);
  }
  mapping.SetID(MappingID(client, name));
  Run(client, mapping.ID() == 0 ? TXMLCommand::XmlAddMapping : TXMLCommand::XmlEditMapping, Item(mapping));
}

// NAME:PORTS:RATE[:DOMAIN[:FAMILY]][@MAPPING]
void AddRule(TestSupport::HttpClient& client, const std::string& text) {
  const size_t at = text.find('@');
  std::unique_ptr<Core::TCoreRuleItem> rule = ParsePortRule(text.substr(0, at));
  if (at != std::string::npos) {
    const std::string mapping = text.substr(at + 1);
    const uint32_t id = MappingID(client, mapping);
    if (id == 0) throw std::invalid_argument("no mapping named " + mapping);
    rule->SetMapped(true);
    rule->SetMappingID(id);
    rule->SetMappingPort(rule->DstPort());
  }
  Run(client, TXMLCommand::XmlAddRule, Item(*rule));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: add_rules PORT PASSWORD (RULE | MAPPING)...\n  RULE: %s, optionally @MAPPING\n"
                 "  MAPPING: mapping:NAME:redirect:URL or mapping:NAME:local:PORT\n",
                 PortRuleUsage);
    return 2;
  }
  int i = 3;
  try {
    const long port = std::strtol(argv[1], nullptr, 10);
    if (port < 1 || port > 65535) throw std::invalid_argument(std::string("no port: ") + argv[1]);
    TestSupport::HttpClient client(static_cast<uint16_t>(port));
    client.SetLogin("sysop", argv[2]);
    for (; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg.starts_with("mapping:"))
        AddOrEditMapping(client, arg);
      else
        AddRule(client, arg);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "add_rules: %s%s%s\n", i < argc ? argv[i] : "", i < argc ? ": " : "", e.what());
    return 1;
  }
  return 0;
}
