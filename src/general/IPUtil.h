#pragma once
// Address utilities shared by engine and console: IPv4/IPv6 and MAC address values with their
// text forms, comparisons and range tests, byte-order helpers, local addresses, neighbour and
// reverse lookups. Addresses are held in network byte order; ordering converts to host order.

#include <sys/socket.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <queue>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace General {

// The byte-order helpers turn network order into host order by swapping unconditionally.
static_assert(std::endian::native == std::endian::little, "byte-order helpers assume a little-endian host");

enum class TAddrType : uint8_t { atIPv4, atIPv6 };

// 16 bytes of an IPv6 address in network order. The two 64-bit halves are read with memcpy
// so that the record keeps a 4-byte alignment and TIPAddr stays 20 bytes.
//
// The same record also carries a host-order 128-bit number (see ByteSwap128): half 0 is then
// the low half and half 1 the high half; the ordering tests read it that way.
struct TIn6_addr {
  union {
    uint8_t Bytes[16];
    uint16_t Words[8];
  };

  // Half 0 is bytes 0..7, half 1 bytes 8..15, each as a native 64-bit value.
  uint64_t Half(int index) const {
    uint64_t v;
    std::memcpy(&v, Bytes + 8 * index, sizeof(v));
    return v;
  }
  void SetHalf(int index, uint64_t value) { std::memcpy(Bytes + 8 * index, &value, sizeof(value)); }

  // Unsigned 128-bit comparisons of host-order numbers: high halves first, then low halves.
  static bool GreaterThanOrEqual(const TIn6_addr& a, const TIn6_addr& b);
  static bool LessThanOrEqual(const TIn6_addr& a, const TIn6_addr& b);
  static bool Equal(const TIn6_addr& a, const TIn6_addr& b);
};
static_assert(sizeof(TIn6_addr) == 16);

inline bool operator==(const TIn6_addr& a, const TIn6_addr& b) { return TIn6_addr::Equal(a, b); }

struct THWAddr;

// An IPv4 or IPv6 address: 20 bytes, zero wherever nothing is set, so that equal addresses are
// equal byte for byte and can key tables through their hash.
//
// The record stays trivial so that it can be copied and cleared as raw bytes; build it with one
// of the Create functions or with TIPAddr{} (which zeroes all 20 bytes: V6Addr is the union's
// first member for that reason). A plain declaration leaves the bytes undefined.
struct TIPAddr {
  TAddrType Ver;
  uint8_t Reserved[3];
  union {
    TIn6_addr V6Addr;
    uint32_t V4Addr;  // network order; bytes 8..19 stay zero
  };

  // Each clears all 20 bytes first.
  static TIPAddr Create(uint32_t v4Addr);
  static TIPAddr Create(const TIn6_addr& v6Addr);
  // ":" in the text means IPv6, otherwise "." means IPv4; text with neither raises EConvertError.
  // Malformed text of either family does not raise: it gives 255.255.255.255 or ::.
  static TIPAddr Create(std::string_view text);

  void Clear() { *this = TIPAddr{}; }
  // Same family and same address; a family byte other than the two members never equals.
  static bool Equal(const TIPAddr& a, const TIPAddr& b);
  std::string ToString() const;
  // 0.0.0.0 or ::.
  bool IsEmpty() const;
  // low <= self <= high in host order; false when the three are not of one family.
  bool InRange(const TIPAddr& low, const TIPAddr& high) const;
  // The neighbour's MAC from the system's neighbour table; false and an all-zero MAC when there
  // is no usable entry.
  bool ResolveHWAddr(THWAddr& mac) const;
  // Reverse name lookup; the text is the numeric address itself when no name is known.
  bool LookupHostName(std::string& name) const;
};
static_assert(sizeof(TIPAddr) == 20, "TIPAddr is hashed as its 20 bytes");
static_assert(std::is_trivially_copyable_v<TIPAddr> && std::is_trivial_v<TIPAddr>);
static_assert(std::is_standard_layout_v<TIPAddr>);

inline bool operator==(const TIPAddr& a, const TIPAddr& b) { return TIPAddr::Equal(a, b); }

// A MAC address, first byte first as on the wire. Trivial like TIPAddr: THWAddr{} is all zero.
struct THWAddr {
  uint8_t Bytes[6];

  uint8_t& operator[](int index) { return Bytes[index]; }
  uint8_t operator[](int index) const { return Bytes[index]; }

  // All zero when the text is not a MAC address (see TryStrToHWAddr).
  static THWAddr Create(std::string_view text);
  // 12 upper-case hexadecimal digits, no separators: the stored and transmitted form.
  std::string ToString() const;
  // The 48-bit number with the first byte most significant.
  uint64_t ToUInt64() const;
  static bool Equal(const THWAddr& a, const THWAddr& b) { return a.ToUInt64() == b.ToUInt64(); }
};
static_assert(sizeof(THWAddr) == 6);
static_assert(std::is_trivial_v<THWAddr>);

inline bool operator==(const THWAddr& a, const THWAddr& b) { return THWAddr::Equal(a, b); }

// An Ethernet header laid over a frame buffer (every member byte-aligned, so any offset will do).
struct TEtherHeader {
  THWAddr DstAddr;
  THWAddr SrcAddr;
  uint8_t EtherType[2];  // network order
  uint8_t VLANTag[2];    // 802.1Q tag control word (network order) when tagged; read only then

  bool IsVLAN() const { return EtherType[0] == 0x81 && EtherType[1] == 0x00; }
  uint16_t GetVLANID() const { return static_cast<uint16_t>(((VLANTag[0] << 8) | VLANTag[1]) & 0x0FFF); }
};
static_assert(sizeof(TEtherHeader) == 16 && alignof(TEtherHeader) == 1);

// Byte order.
inline uint16_t ByteSwap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t ByteSwap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t ByteSwap64(uint64_t v) { return __builtin_bswap64(v); }
// The address as a host-order 128-bit number: half 0 (low) from its last 8 bytes, half 1 (high)
// from its first 8.
TIn6_addr ByteSwap128(const TIn6_addr& addr);

// Text forms.
std::string IPv4ToStr(uint32_t v4Addr);
// The classic dotted-address parser (fewer than four parts, hexadecimal and octal parts accepted);
// text it rejects gives 255.255.255.255, the broadcast address, and no error.
uint32_t StrToIPv4(std::string_view text);
// False and an all-zero address for text that does not parse.
bool TryStrToIPv6(std::string_view text, TIn6_addr& addr);
// The all-zero address for text that does not parse.
TIn6_addr StrToIPv6(std::string_view text);
// Lower-case groups, the longest run of zero groups (the first of equal runs) written as "::".
std::string IPv6ToStr(const TIn6_addr& addr);

// "-" and ":" are ignored; the rest must be exactly 12 hexadecimal digits. False and an all-zero
// MAC otherwise.
bool TryStrToHWAddr(std::string_view text, THWAddr& mac);
THWAddr StrToHWAddr(std::string_view text);
// Two upper-case digits per byte; the separator goes between bytes only when it is '-' or ':'.
std::string HWAddrToStr(const THWAddr& mac, char separator);

// The machine's addresses.
class TIPAddrList : public std::vector<TIPAddr> {
public:
  // Replaces the content with the machine's addresses of the wanted families, IPv4 ones first,
  // each family in the order the system lists them. A family that cannot be read adds nothing.
  void GetLocal(bool ipv4, bool ipv6);
};

using TIPAddrQueue = std::queue<TIPAddr>;

// A socket address for one address and port, as the system's name functions take it.
class TSockInfo {
public:
  // port in host order. An address of neither family gives an empty socket address (size 0).
  TSockInfo(const TIPAddr& addr, uint16_t port);

  const sockaddr* SockAddr() const { return reinterpret_cast<const sockaddr*>(&FSockAddr); }
  socklen_t SockSize() const { return FSockSize; }

private:
  sockaddr_storage FSockAddr;
  socklen_t FSockSize;
};

// The machine's host name; empty text when it cannot be read.
std::string GetLocalComputerName();
// Whether reverse lookups through getnameinfo work here; probed once per process.
bool IsGetNameInfoUsable();

}  // namespace General
