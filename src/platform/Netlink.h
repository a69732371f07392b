#pragma once
// The kernel's neighbour (ARP/ND) table, read through rtnetlink. Plain bytes and structs only, so
// that any layer can use it.

#include <cstddef>
#include <cstdint>

namespace Platform {

// A neighbour entry's state, reduced from the kernel's state bits.
enum class NeighbourState : uint8_t { None, Incomplete, Reachable, Stale, Delay, Probe, Failed, NoARP, Permanent };

struct NeighbourEntry {
  uint8_t LinkAddr[6];   // the first bytes of the link-layer address, the rest zero
  uint8_t LinkAddrLen;   // valid bytes in LinkAddr (0 when the entry has no link-layer address)
  NeighbourState State;
  int IfIndex;
};

// Looks an address up in the kernel's neighbour table. family is AF_INET (4 address bytes) or
// AF_INET6 (16). When several interfaces have an entry for the address, the one in the best state
// wins (permanent, no-ARP or reachable before stale, delay or probe, before the rest).
// False when there is no entry or the table cannot be read; entry is then all zero.
bool LookupNeighbour(int family, const uint8_t* address, NeighbourEntry& entry);

// Picks the entry for one address out of a neighbour-table dump, fed one datagram at a time.
// LookupNeighbour drives it; it is separate so that the choice can be tried on built messages.
class NeighbourSearch {
public:
  enum class Progress { More, Done, Failed };

  NeighbourSearch(int family, const uint8_t* address, uint32_t sequence);
  // Reads the netlink messages of one datagram; messages of other requests are ignored.
  // Done after the dump's end marker, Failed on an error answer or a malformed message.
  Progress Feed(const void* data, size_t length);
  bool Found() const { return FFound; }
  const NeighbourEntry& Entry() const { return FEntry; }

private:
  void Consider(const NeighbourEntry& candidate);

  int FFamily;
  uint8_t FAddress[16];
  size_t FAddressLen;
  uint32_t FSequence;
  bool FFound = false;
  NeighbourEntry FEntry{};
};

}  // namespace Platform
