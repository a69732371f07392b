#pragma once
// Builds Ethernet frames for tests: optional 802.1Q tag, IPv4 (with options and fragment fields)
// or IPv6 (optionally with a hop-by-hop header), TCP or UDP, payload and Ethernet padding. Lengths
// and checksums are filled in by a plain word-by-word reference of its own, so tests can check
// the code under test against it; the same reference verifies frames the code has rewritten.

#include "platform/PacketDriver.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// Sum of big-endian 16-bit words, an odd last byte as a high byte; not folded.
inline uint64_t ReferenceSum(const uint8_t* p, size_t n, uint64_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    sum += static_cast<uint64_t>(p[i] << 8 | p[i + 1]);
  }
  if (n % 2 != 0) {
    sum += static_cast<uint64_t>(p[n - 1]) << 8;
  }
  return sum;
}

inline uint16_t ReferenceFold(uint64_t sum) {
  while (sum >> 16) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(sum);
}

inline uint16_t ReferenceChecksum(const uint8_t* p, size_t n, uint64_t initial = 0) {
  return static_cast<uint16_t>(~ReferenceFold(ReferenceSum(p, n, initial)));
}

inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Address text to network-order bytes (4 for IPv4, 16 for IPv6).
inline Bytes AddressBytes(const std::string& text) {
  Bytes out(16);
  if (inet_pton(AF_INET, text.c_str(), out.data()) == 1) {
    out.resize(4);
    return out;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.data()) == 1) {
    return out;
  }
  throw std::invalid_argument("not an address: " + text);
}

// Pseudo-header sum of either family, as the transport checksum starts from.
inline uint64_t ReferencePseudoSum(const Bytes& src, const Bytes& dst, uint32_t length, uint8_t protocol) {
  Bytes pseudo(src);
  pseudo.insert(pseudo.end(), dst.begin(), dst.end());
  if (src.size() == 4) {
    pseudo.insert(pseudo.end(), {0, protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  } else {
    pseudo.insert(pseudo.end(), {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, protocol});
  }
  return ReferenceSum(pseudo.data(), pseudo.size());
}

class FrameBuilder {
public:
  FrameBuilder& Macs(Mac dst, Mac src) {
    FDst = dst;
    FSrc = src;
    return *this;
  }
  // Adds an 802.1Q tag with this tag control value (priority bits included).
  FrameBuilder& Vlan(uint16_t tci) {
    FTagged = true;
    FTci = tci;
    return *this;
  }
  // A frame that is not IP: EtherType then the payload.
  FrameBuilder& EtherType(uint16_t type) {
    FEtherType = type;
    FIp = 0;
    return *this;
  }
  FrameBuilder& IPv4(const std::string& src, const std::string& dst) {
    FIp = 4;
    FEtherType = 0x0800;
    FSrcAddr = AddressBytes(src);
    FDstAddr = AddressBytes(dst);
    return *this;
  }
  FrameBuilder& IPv6(const std::string& src, const std::string& dst) {
    FIp = 6;
    FEtherType = 0x86DD;
    FSrcAddr = AddressBytes(src);
    FDstAddr = AddressBytes(dst);
    return *this;
  }
  FrameBuilder& TrafficClass(uint8_t value) {
    FTrafficClass = value;
    return *this;
  }
  FrameBuilder& Ttl(uint8_t value) {
    FTtl = value;
    return *this;
  }
  // IPv4 options of this many bytes (a multiple of 4, at most 40).
  FrameBuilder& IPv4Options(size_t bytes) {
    FIPv4Options = bytes;
    return *this;
  }
  // Overrides the IPv4 header length field (in 32-bit words) after everything else is built.
  FrameBuilder& ForceIhl(uint8_t words) {
    FForceIhl = words;
    return *this;
  }
  // Overrides the IPv4 total length or IPv6 payload length field after the checksums are built.
  FrameBuilder& ForceIpLength(uint16_t value) {
    FForceIpLength = value;
    FHasForcedIpLength = true;
    return *this;
  }
  // IPv4 fragment offset in 8-byte units and the more-fragments flag.
  FrameBuilder& Fragment(uint16_t offset, bool moreFragments) {
    FFragment = static_cast<uint16_t>((moreFragments ? 0x2000 : 0) | (offset & 0x1FFF));
    return *this;
  }
  // An IPv6 hop-by-hop options header between the IPv6 and the transport header.
  FrameBuilder& HopByHop() {
    FHopByHop = true;
    return *this;
  }
  FrameBuilder& Tcp(uint16_t src, uint16_t dst, uint8_t flags = 0x10, size_t optionBytes = 0) {
    FProtocol = 6;
    FSrcPort = src;
    FDstPort = dst;
    FTcpFlags = flags;
    FTcpOptions = optionBytes;
    return *this;
  }
  FrameBuilder& Udp(uint16_t src, uint16_t dst) {
    FProtocol = 17;
    FSrcPort = src;
    FDstPort = dst;
    return *this;
  }
  // An IP protocol without a transport header built here (ICMP and the like).
  FrameBuilder& Protocol(uint8_t protocol) {
    FProtocol = protocol;
    return *this;
  }
  FrameBuilder& Payload(Bytes payload) {
    FPayload = std::move(payload);
    return *this;
  }
  FrameBuilder& PayloadSize(size_t n) {
    FPayload.resize(n);
    for (size_t i = 0; i < n; ++i) {
      FPayload[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return *this;
  }
  // Ethernet padding after the IP packet (not counted in the IP lengths).
  FrameBuilder& Trailer(size_t bytes) {
    FTrailer = bytes;
    return *this;
  }

  Bytes Build() const {
    Bytes f(FDst.begin(), FDst.end());
    f.insert(f.end(), FSrc.begin(), FSrc.end());
    if (FTagged) {
      f.insert(f.end(), {0x81, 0x00, static_cast<uint8_t>(FTci >> 8), static_cast<uint8_t>(FTci)});
    }
    f.insert(f.end(), {static_cast<uint8_t>(FEtherType >> 8), static_cast<uint8_t>(FEtherType)});
    if (FIp == 0) {
      f.insert(f.end(), FPayload.begin(), FPayload.end());
      f.resize(f.size() + FTrailer);
      return f;
    }
    const size_t net = f.size();
    const Bytes segment = Transport();
    if (FIp == 4) {
      Bytes ip(20 + FIPv4Options, 0x01);
      const size_t total = ip.size() + segment.size();
      ip[0] = static_cast<uint8_t>(0x40 | ip.size() / 4);
      ip[1] = FTrafficClass;
      PutBE16(&ip[2], static_cast<uint16_t>(total));
      PutBE16(&ip[4], 0x1234);
      PutBE16(&ip[6], FFragment);
      ip[8] = FTtl;
      ip[9] = FProtocol;
      ip[10] = ip[11] = 0;
      std::memcpy(&ip[12], FSrcAddr.data(), 4);
      std::memcpy(&ip[16], FDstAddr.data(), 4);
      PutBE16(&ip[10], ReferenceChecksum(ip.data(), ip.size()));
      f.insert(f.end(), ip.begin(), ip.end());
    } else {
      Bytes ip(40, 0);
      Bytes hop;
      if (FHopByHop) {
        hop = {FProtocol, 0, 1, 4, 0, 0, 0, 0};  // next header, length 0, PadN of four bytes
      }
      ip[0] = static_cast<uint8_t>(0x60 | FTrafficClass >> 4);
      ip[1] = static_cast<uint8_t>((FTrafficClass & 0x0F) << 4 | 0x0A);  // flow label 0xA1234
      ip[2] = 0x12;
      ip[3] = 0x34;
      PutBE16(&ip[4], static_cast<uint16_t>(hop.size() + segment.size()));
      ip[6] = FHopByHop ? 0 : FProtocol;
      ip[7] = FTtl;
      std::memcpy(&ip[8], FSrcAddr.data(), 16);
      std::memcpy(&ip[24], FDstAddr.data(), 16);
      f.insert(f.end(), ip.begin(), ip.end());
      f.insert(f.end(), hop.begin(), hop.end());
    }
    f.insert(f.end(), segment.begin(), segment.end());
    if (FForceIhl != 0) {
      f[net] = static_cast<uint8_t>(0x40 | FForceIhl);
    }
    if (FHasForcedIpLength) {
      PutBE16(&f[net + (FIp == 4 ? 2 : 4)], FForceIpLength);
    }
    f.resize(f.size() + FTrailer);
    return f;
  }

private:
  Bytes Transport() const {
    Bytes t;
    size_t checksumAt = 0;
    if (FProtocol == 6) {
      t.assign(20 + FTcpOptions, 0x01);
      PutBE16(&t[0], FSrcPort);
      PutBE16(&t[2], FDstPort);
      std::memcpy(&t[4], "\x11\x22\x33\x44\x55\x66\x77\x88", 8);  // sequence and acknowledgement numbers
      t[12] = static_cast<uint8_t>((t.size() / 4) << 4);
      t[13] = FTcpFlags;
      PutBE16(&t[14], 8192);
      t[16] = t[17] = t[18] = t[19] = 0;
      checksumAt = 16;
    } else if (FProtocol == 17) {
      t.assign(8, 0);
      PutBE16(&t[0], FSrcPort);
      PutBE16(&t[2], FDstPort);
      PutBE16(&t[4], static_cast<uint16_t>(8 + FPayload.size()));
      checksumAt = 6;
    }
    t.insert(t.end(), FPayload.begin(), FPayload.end());
    if (checksumAt != 0) {
      uint64_t pseudo = ReferencePseudoSum(FSrcAddr, FDstAddr, static_cast<uint32_t>(t.size()), FProtocol);
      uint16_t sum = ReferenceChecksum(t.data(), t.size(), pseudo);
      if (FProtocol == 17 && sum == 0) {
        sum = 0xFFFF;
      }
      PutBE16(&t[checksumAt], sum);
    }
    return t;
  }

  Mac FDst{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  Mac FSrc{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  bool FTagged = false;
  uint16_t FTci = 0;
  uint16_t FEtherType = 0x0800;
  int FIp = 0;
  Bytes FSrcAddr, FDstAddr;
  uint8_t FTrafficClass = 0;
  uint8_t FTtl = 64;
  size_t FIPv4Options = 0;
  uint8_t FForceIhl = 0;
  uint16_t FForceIpLength = 0;
  bool FHasForcedIpLength = false;
  uint16_t FFragment = 0;
  bool FHopByHop = false;
  uint8_t FProtocol = 0;
  uint16_t FSrcPort = 0, FDstPort = 0;
  uint8_t FTcpFlags = 0;
  size_t FTcpOptions = 0;
  Bytes FPayload;
  size_t FTrailer = 0;
};

// Where the network header of a frame begins (after an 802.1Q tag when there is one).
inline size_t NetworkOffset(const Bytes& f) { return f.size() >= 18 && f[12] == 0x81 && f[13] == 0x00 ? 18 : 14; }

// Whether the frame's IPv4 header checksum verifies.
inline bool IPv4HeaderChecksumValid(const Bytes& f) {
  const size_t net = NetworkOffset(f);
  const size_t ihl = (f[net] & 0x0F) * 4u;
  return ReferenceFold(ReferenceSum(&f[net], ihl)) == 0xFFFF;
}

// Whether the TCP or UDP checksum of an IPv4 or IPv6 frame (no extension headers) verifies,
// over the transport length the IP header gives.
inline bool TransportChecksumValid(const Bytes& f) {
  const size_t net = NetworkOffset(f);
  Bytes src, dst;
  size_t transport, length;
  uint8_t protocol;
  if ((f[net] >> 4) == 4) {
    const size_t ihl = (f[net] & 0x0F) * 4u;
    src.assign(&f[net + 12], &f[net + 16]);
    dst.assign(&f[net + 16], &f[net + 20]);
    protocol = f[net + 9];
    transport = net + ihl;
    length = GetBE16(&f[net + 2]) - ihl;
  } else {
    src.assign(&f[net + 8], &f[net + 24]);
    dst.assign(&f[net + 24], &f[net + 40]);
    protocol = f[net + 6];
    transport = net + 40;
    length = GetBE16(&f[net + 4]);
  }
  const uint64_t pseudo = ReferencePseudoSum(src, dst, static_cast<uint32_t>(length), protocol);
  return ReferenceFold(ReferenceSum(&f[transport], length, pseudo)) == 0xFFFF;
}

inline Platform::INTERMEDIATE_BUFFER ToBuffer(const Bytes& frame, uint32_t direction = Platform::DirectionReceived) {
  Platform::INTERMEDIATE_BUFFER b{};
  if (frame.size() > Platform::MaxFrameSize) {
    throw std::invalid_argument("frame longer than a packet buffer");
  }
  b.Direction = direction;
  b.Length = static_cast<uint32_t>(frame.size());
  if (!frame.empty()) {
    std::memcpy(b.Buffer, frame.data(), frame.size());
  }
  return b;
}

inline Bytes FromBuffer(const Platform::INTERMEDIATE_BUFFER& b) { return Bytes(b.Buffer, b.Buffer + b.Length); }

}  // namespace TestSupport
