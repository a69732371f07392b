#pragma once
// Address utilities shared by engine and console: IPv4/IPv6 and MAC address values with their
// text forms, comparisons and range tests, byte-order helpers, local addresses, neighbour and
// reverse lookups. Addresses are held in network byte order; ordering converts to host order.

#include <cstdint>
#include <cstring>
#include <string>

namespace General {

enum class TAddrType : uint8_t { atIPv4, atIPv6 };

// 16 bytes of an IPv6 address in network order. The two 64-bit halves are read with memcpy
// so that the record keeps a 4-byte alignment and TIPAddr stays 20 bytes.
struct TIn6_addr {
  union {
    uint8_t Bytes[16];
    uint16_t Words[8];
  };
};

// An IPv4 or IPv6 address: 20 bytes, zero wherever nothing is set, so that equal addresses are
// equal byte for byte and can key tables through their hash.
struct TIPAddr {
  TAddrType Ver;
  uint8_t Reserved[3];
  union {
    uint32_t V4Addr;  // network order; bytes 8..19 stay zero
    TIn6_addr V6Addr;
  };
};
static_assert(sizeof(TIPAddr) == 20, "TIPAddr is hashed as its 20 bytes");

// A MAC address, first byte first as on the wire.
struct THWAddr {
  uint8_t Bytes[6];
};
static_assert(sizeof(THWAddr) == 6);

}  // namespace General
