#include "engine/HWMap.h"

#include <sys/socket.h>

#include <cstring>

namespace Core {

namespace {

// A link address that can name an adapter: six bytes, not all zero (the loopback link reports six
// zero bytes, and an all-zero MAC is what re-injected frames carry instead of an adapter's).
bool GetMAC(const Platform::InterfaceInfo& adapter, General::THWAddr& mac) {
  if (adapter.HWAddrLen != sizeof(mac.Bytes)) return false;
  std::memcpy(mac.Bytes, adapter.HWAddr, sizeof(mac.Bytes));
  return mac.ToUInt64() != 0;
}

bool ToIPAddr(const Platform::LocalAddress& local, General::TIPAddr& addr) {
  if (local.Family == AF_INET) {
    uint32_t v4;
    std::memcpy(&v4, local.Addr, sizeof(v4));
    addr = General::TIPAddr::Create(v4);
    return true;
  }
  if (local.Family == AF_INET6) {
    General::TIn6_addr v6;
    std::memcpy(v6.Bytes, local.Addr, sizeof(v6.Bytes));
    addr = General::TIPAddr::Create(v6);
    return true;
  }
  return false;
}

}  // namespace

THWMap::THWMap(TAdapterSource source) { SetSource(std::move(source)); }

void THWMap::SetSource(TAdapterSource source) {
  TLockGuard<THWMap> guard(*this);
  FSource = source ? std::move(source) : TAdapterSource(Platform::GetInterfaces);
}

void THWMap::Refresh() {
  TLockGuard<THWMap> guard(*this);
  Clear();
  std::vector<Platform::InterfaceInfo> adapters;
  bool read = false;
  try {
    read = FSource(adapters);
  } catch (...) {
    read = false;
  }
  if (!read) return;
  try {
    for (const Platform::InterfaceInfo& adapter : adapters) {
      General::THWAddr mac;
      if (!GetMAC(adapter, mac)) continue;
      for (const Platform::LocalAddress& local : adapter.Addresses) {
        General::TIPAddr addr;
        if (!ToIPAddr(local, addr)) continue;
        const uint64_t key = MakeKey(mac, addr.Ver);
        if (!ContainsKey(key)) Add(key, addr);  // the first address of a family wins
      }
    }
  } catch (...) {
    Clear();  // half a map would send mapped frames to some adapters and not others
    throw;
  }
}

}  // namespace Core
