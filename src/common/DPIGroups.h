#pragma once
// The twelve traffic categories that rules match and throttle on (bits of a DPIMask), and the display
// names of the inspection protocol numbers. The numbers are this system's own: they are stored in rules
// and settings, so the inspection layer translates its library's protocol IDs into them by name.

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

namespace Common {

struct TDPIGroup {
  uint32_t mask;               // the category's single bit in a DPIMask
  std::string name;            // display name
  std::bitset<256> protocols;  // the protocol numbers that belong to it
};

constexpr int DPIGroupCount = 12;
constexpr uint32_t DPIProtocolNameCount = 243;

// The categories in display order ("P2P", "VoIP", "IM", "Web", ...), not bit order. Every walk over the
// categories uses this order.
const std::array<TDPIGroup, DPIGroupCount>& DPIGroupList();
// The categories whose bit is set in mask, in display order; bits no category has are ignored.
std::vector<const TDPIGroup*> DPIGroupsOfMask(uint32_t mask);
// The names of DPIGroupsOfMask(mask).
std::vector<std::string> DPIGroupNames(uint32_t mask);
// The mask of every category holding the protocol number (a few protocols belong to two).
uint32_t DPIProtocolMask(uint32_t protocol);

// Display names indexed by protocol number; "Free" marks numbers the inspection library leaves unused.
extern const std::array<const char*, DPIProtocolNameCount> DPIProtocolNames;
// The display name of a protocol number; empty text for a number without a name.
std::string DPIProtocolName(uint32_t protocol);

}  // namespace Common
