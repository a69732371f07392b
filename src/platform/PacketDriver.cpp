/*
 * Supplies the driver interface's default for OpenPacketWait, which offers no wait, and the
 * address check behind the local-network filter.
 */
#include "platform/PacketDriver.h"

#include <algorithm>
#include <cstring>

namespace Platform {

// Anchors the interface's virtual table in this library.
PacketDriver::~PacketDriver() = default;

TPacketWait::~TPacketWait() = default;

std::unique_ptr<TPacketWait> PacketDriver::OpenPacketWait(TAdapterHandle) { return nullptr; }

namespace {

bool InRange(const uint8_t* addr, const TStaticFilterRange& range, size_t size) {
  return std::memcmp(range.First, addr, size) <= 0 && std::memcmp(addr, range.Last, size) <= 0;
}

}  // namespace

bool StaticFilterPasses(const TStaticFilterTable& table, const uint8_t* data, size_t length) {
  if (length < 14) {
    return false;
  }
  size_t net = 14;
  uint16_t etherType = static_cast<uint16_t>(data[12] << 8 | data[13]);
  // A VLAN tag moves the IP header from byte 14 to 18, so a tagged IPv4 frame needs at least 38
  // bytes.
  if (etherType == 0x8100 && length >= 18) {
    etherType = static_cast<uint16_t>(data[16] << 8 | data[17]);
    net = 18;
  }
  const uint8_t* src;
  const uint8_t* dst;
  size_t size;
  TFilterFamily family;
  if (etherType == 0x0800 && length >= net + 20) {
    src = data + net + 12;
    dst = data + net + 16;
    size = 4;
    family = TFilterFamily::IPv4;
  } else if (etherType == 0x86DD && length >= net + 40) {
    src = data + net + 8;
    dst = data + net + 24;
    size = 16;
    family = TFilterFamily::IPv6;
  } else {
    return false;
  }
  // One range must hold both addresses; source and destination in two different ranges don't pass.
  return std::any_of(table.Ranges.begin(), table.Ranges.end(), [&](const TStaticFilterRange& range) {
    return range.Family == family && InRange(src, range, size) && InRange(dst, range, size);
  });
}

}  // namespace Platform
