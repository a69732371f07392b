#pragma once
// Which address this machine has on the adapter with a given MAC, per address family, for the
// port mapping to put a received frame's destination right. Refreshed whenever the machine's
// addresses change and read on the packet threads, both under the map's lock.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/FastMap.h"
#include "general/IPUtil.h"
#include "platform/Interfaces.h"

namespace Core {

class THWMap : public TLockableAssocList<uint64_t, General::TIPAddr> {
public:
  // Fills the list with the machine's adapters; false when they cannot be read.
  using TAdapterSource = std::function<bool(std::vector<Platform::InterfaceInfo>&)>;

  // Without a source the adapters are the system's own (Platform::GetInterfaces).
  explicit THWMap(TAdapterSource source = nullptr);

  // The six MAC bytes as the low 48 bits, first byte lowest, and the family above them.
  static uint64_t MakeKey(const General::THWAddr& MAC, General::TAddrType Family) {
    uint64_t key = 0;
    for (int i = 5; i >= 0; --i) key = key << 8 | MAC[i];
    return key | static_cast<uint64_t>(Family) << 48;
  }

  // Reads the adapters again: the first address of each family on each adapter with a MAC.
  // Adapters without a MAC are left out; when the adapters cannot be read the map stays empty.
  // Takes the lock itself (callers may hold it already).
  void Refresh();

  // The address of the family on the adapter with the MAC; all zero when there is none. The caller
  // holds the lock.
  General::TIPAddr Lookup(const General::THWAddr& MAC, General::TAddrType Family) const noexcept {
    return GetItem(MakeKey(MAC, Family));
  }

  // Replaces the adapter source; the map keeps its entries until the next Refresh.
  void SetSource(TAdapterSource source);

private:
  TAdapterSource FSource;
};

}  // namespace Core
