#include "platform/Interfaces.h"

#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace Platform {

namespace {

// The link name an address entry belongs to: a label's alias suffix after ':' is dropped (':' is
// not allowed in link names, so nothing else can carry it).
std::string_view LinkName(const char* name) {
  std::string_view text(name ? name : "");
  const size_t colon = text.find(':');
  return colon == std::string_view::npos ? text : text.substr(0, colon);
}

bool ReadAddress(const sockaddr* sa, LocalAddress& local) {
  local = LocalAddress{};
  local.Family = sa->sa_family;
  if (local.Family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof(sin));
    std::memcpy(local.Addr, &sin.sin_addr, 4);
    return true;
  }
  if (local.Family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof(sin6));
    std::memcpy(local.Addr, &sin6.sin6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace

void CollectInterfaces(const ifaddrs* list, std::vector<InterfaceInfo>& interfaces) {
  interfaces.clear();
  // Links first: getifaddrs lists them ahead of the addresses, but nothing depends on that.
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET || !ifa->ifa_name) continue;
    sockaddr_ll sll;
    std::memcpy(&sll, ifa->ifa_addr, sizeof(sll));
    InterfaceInfo info{};
    const std::string_view name(ifa->ifa_name);
    std::memcpy(info.Name, name.data(), std::min(name.size(), sizeof(info.Name) - 1));
    info.IfIndex = sll.sll_ifindex;
    info.HWAddrLen = std::min<uint8_t>(sll.sll_halen, sizeof(info.HWAddr));
    std::memcpy(info.HWAddr, sll.sll_addr, info.HWAddrLen);
    interfaces.push_back(std::move(info));
  }
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    LocalAddress local;
    if (!ifa->ifa_addr || !ReadAddress(ifa->ifa_addr, local)) continue;
    const std::string_view link = LinkName(ifa->ifa_name);
    auto owner = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const InterfaceInfo& info) { return link == info.Name; });
    if (owner != interfaces.end()) owner->Addresses.push_back(local);
  }
}

namespace {

// The system's list, freed on every way out.
class TIfAddrs {
public:
  TIfAddrs() : FRead(getifaddrs(&FList) == 0) {}
  ~TIfAddrs() {
    if (FList) freeifaddrs(FList);
  }
  TIfAddrs(const TIfAddrs&) = delete;
  TIfAddrs& operator=(const TIfAddrs&) = delete;
  // False when the list could not be read; a machine without interfaces reads as an empty list.
  bool Read() const { return FRead; }
  const ifaddrs* List() const { return FList; }

private:
  ifaddrs* FList = nullptr;
  bool FRead;
};

}  // namespace

bool GetInterfaces(std::vector<InterfaceInfo>& interfaces) {
  interfaces.clear();
  const TIfAddrs list;
  if (!list.Read()) return false;
  try {
    CollectInterfaces(list.List(), interfaces);
  } catch (...) {
    interfaces.clear();
    return false;
  }
  return true;
}

bool GetLocalAddresses(std::vector<LocalAddress>& addresses) {
  addresses.clear();
  const TIfAddrs list;
  if (!list.Read()) return false;
  for (const ifaddrs* ifa = list.List(); ifa; ifa = ifa->ifa_next) {
    LocalAddress local;
    if (ifa->ifa_addr && ReadAddress(ifa->ifa_addr, local)) addresses.push_back(local);
  }
  return true;
}

}  // namespace Platform
