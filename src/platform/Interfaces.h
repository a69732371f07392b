#pragma once
// This machine's network interfaces with their link-layer addresses and their IP addresses, read
// through getifaddrs. Plain bytes and structs only, so that any layer can use it.

#include <ifaddrs.h>
#include <net/if.h>

#include <cstdint>
#include <vector>

namespace Platform {

struct LocalAddress {
  int Family;        // AF_INET or AF_INET6
  uint8_t Addr[16];  // network order; an IPv4 address in the first 4 bytes, the rest zero
};

// Every IPv4 and IPv6 address of every interface, in the order the system lists them.
// False when the list cannot be read.
bool GetLocalAddresses(std::vector<LocalAddress>& addresses);

struct InterfaceInfo {
  char Name[IF_NAMESIZE];  // zero-terminated
  int IfIndex;
  uint8_t HWAddr[8];       // the first HWAddrLen bytes are the link-layer address, the rest zero
  uint8_t HWAddrLen;       // 0 for a link without one (tunnels, some virtual links)
  std::vector<LocalAddress> Addresses;  // IPv4 and IPv6 only, in the order the system lists them
};

// Every interface in the order the system lists its links, each with its IPv4 and IPv6 addresses.
// False when the list cannot be read; interfaces is then empty.
bool GetInterfaces(std::vector<InterfaceInfo>& interfaces);

// Builds the interface list out of a getifaddrs list. Addresses are joined to their link by
// interface name; an address label such as "eth0:1" belongs to "eth0". An address whose link is
// not in the list is left out. GetInterfaces drives it; it is separate so that it can be tried on
// a list built by hand.
void CollectInterfaces(const ifaddrs* list, std::vector<InterfaceInfo>& interfaces);

}  // namespace Platform
