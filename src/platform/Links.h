#pragma once
// This machine's network links as rtnetlink lists them: index, name, link-layer address, MTU,
// flags and alias. Plain bytes and structs only, so that any layer can use it.

#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

struct LinkRecord {
  int Index = 0;
  std::string Name;
  uint8_t MAC[6] = {};
  uint8_t MACLen = 0;  // 6 for Ethernet; 0 for links without a link-layer address
  uint32_t MTU = 0;
  uint32_t Flags = 0;  // IFF_* bits
  std::string Alias;
};

// Every link of this network namespace. False when the list cannot be read; links is then empty.
bool ReadLinks(std::vector<LinkRecord>& links);

// Reads the link messages of one datagram into links (RTM_NEWLINK only). Done is set at the
// dump's end marker; false on an error answer or a malformed message.
bool ParseLinkMessages(const void* data, size_t length, std::vector<LinkRecord>& links, bool& done);

}  // namespace Platform
