#include "engine/Frame.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace Core {

using General::TAddrType;
using General::TIPAddr;
using Platform::INTERMEDIATE_BUFFER;
using Platform::MaxFrameSize;

namespace {

constexpr size_t EthernetHeader = 14;
constexpr size_t TaggedEthernetHeader = 18;
constexpr size_t IPv4Header = 20;
constexpr size_t IPv6Header = 40;
constexpr size_t TCPHeader = 20;
constexpr size_t UDPHeader = 8;

inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline void StoreBE16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

inline bool IsVLANTag(const uint8_t* p) { return p[12] == 0x81 && p[13] == 0x00; }

// A buffer's Length is not trusted: a frame never extends beyond the bytes the buffer has.
inline size_t FrameLength(const INTERMEDIATE_BUFFER& buffer) { return std::min<size_t>(buffer.Length, MaxFrameSize); }

// Offset 6-7 of an IPv4 header, less the three flag bits: zero for an unfragmented datagram and
// for the first fragment, the only ones that carry the transport header.
inline bool IsLaterFragment(const uint8_t* ip) { return ((ip[6] & 0x1F) | ip[7]) != 0; }

inline uint32_t Fold(uint64_t sum) {
  while ((sum >> 16) != 0) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint32_t>(sum);
}

// Next-header values that announce another IPv6 header before the transport header: hop-by-hop
// options, routing, fragment, authentication, destination options, mobility, HIP, shim6 and the
// two experimental ones. ESP is not among them: nothing after it can be read.
bool IsIPv6ExtensionHeader(uint8_t next) {
  switch (next) {
    case 0:
    case 43:
    case 44:
    case 51:
    case 60:
    case 135:
    case 139:
    case 140:
    case 253:
    case 254:
      return true;
    default:
      return false;
  }
}

TFrameResult ParseTransport(TParsedFrame& frame, const uint8_t* p, size_t length, size_t transport) {
  if (frame.Protocol == ProtocolTCP) {
    if (length < transport + TCPHeader) {
      return TFrameResult::frTruncatedTransport;
    }
    const uint8_t* tcp = p + transport;
    frame.SrcPort = LoadBE16(tcp);
    frame.DstPort = LoadBE16(tcp + 2);
    frame.TCPFlags = tcp[13];
    frame.Flags |= PF_TRANSPORT;
    // A data offset below the fixed header or past the frame would put the payload inside the
    // header or beyond the bytes present; readers take the payload as length - PayloadOffset.
    const size_t payload = transport + (tcp[12] >> 4) * 4u;
    const size_t kept = std::min(std::max(payload, transport + TCPHeader), length);
    frame.PayloadOffset = static_cast<uint16_t>(kept);
    return kept == payload ? TFrameResult::frOk : TFrameResult::frBadTCPHeaderLength;
  }
  if (frame.Protocol == ProtocolUDP) {
    if (length < transport + UDPHeader) {
      return TFrameResult::frTruncatedTransport;
    }
    const uint8_t* udp = p + transport;
    frame.SrcPort = LoadBE16(udp);
    frame.DstPort = LoadBE16(udp + 2);
    frame.PayloadOffset = static_cast<uint16_t>(transport + UDPHeader);
    frame.Flags |= PF_TRANSPORT;
    return TFrameResult::frOk;
  }
  // Neither TCP nor UDP: an IPv6 extension header is why, or the protocol has no ports.
  return frame.SrcAddr.Ver == TAddrType::atIPv6 && IsIPv6ExtensionHeader(frame.Protocol) ? TFrameResult::frIPv6Extension
                                                                                         : TFrameResult::frOk;
}

// The parse proper, of the bytes the buffer has; ParseFrame puts an oversize buffer in front.
TFrameResult ParseHeaders(TParsedFrame& Frame, const uint8_t* p, size_t length) {
  if (length < EthernetHeader) {
    return TFrameResult::frTruncatedEthernet;
  }
  std::memcpy(Frame.DstMAC.Bytes, p, 6);
  std::memcpy(Frame.SrcMAC.Bytes, p + 6, 6);
  size_t net = EthernetHeader;
  const bool tagged = IsVLANTag(p);
  if (tagged && length >= TaggedEthernetHeader) {
    Frame.VLAN = static_cast<uint16_t>((p[14] & 0x0F) << 8 | p[15]);
    net = TaggedEthernetHeader;
  }
  std::memcpy(&Frame.EtherType, p + net - 2, 2);
  if (tagged && net == EthernetHeader) {
    return TFrameResult::frTruncatedVLAN;
  }

  size_t transport;
  if (Frame.EtherType == EtherTypeIPv4) {
    if (length < net + IPv4Header) {
      return TFrameResult::frTruncatedIPv4;
    }
    const uint8_t* ip = p + net;
    Frame.Flags = PF_IP;
    Frame.Protocol = ip[9];
    Frame.TrafficClass = ip[1];
    Frame.TTL = ip[8];
    Frame.SrcAddr.Ver = TAddrType::atIPv4;
    std::memcpy(&Frame.SrcAddr.V4Addr, ip + 12, 4);
    Frame.DstAddr.Ver = TAddrType::atIPv4;
    std::memcpy(&Frame.DstAddr.V4Addr, ip + 16, 4);
    const size_t headerLength = (ip[0] & 0x0F) * 4u;
    transport = net + headerLength;
    // A header length below the fixed part or past the frame is not a header to go by; later
    // fragments hold payload where the ports would be. One test for all three on the way of
    // every frame.
    if ((headerLength < IPv4Header) | IsLaterFragment(ip) | (transport > length)) [[unlikely]] {
      return headerLength >= IPv4Header && IsLaterFragment(ip) ? TFrameResult::frIPv4Fragment
                                                               : TFrameResult::frBadIPv4HeaderLength;
    }
  } else if (Frame.EtherType == EtherTypeIPv6) {
    if (length < net + IPv6Header) {
      return TFrameResult::frTruncatedIPv6;
    }
    const uint8_t* ip = p + net;
    Frame.Flags = PF_IP;
    Frame.Protocol = ip[6];  // extension headers are not followed
    Frame.TrafficClass = static_cast<uint8_t>((ip[0] & 0x0F) << 4 | ip[1] >> 4);
    Frame.TTL = ip[7];
    Frame.SrcAddr.Ver = TAddrType::atIPv6;
    std::memcpy(Frame.SrcAddr.V6Addr.Bytes, ip + 8, 16);
    Frame.DstAddr.Ver = TAddrType::atIPv6;
    std::memcpy(Frame.DstAddr.V6Addr.Bytes, ip + 24, 16);
    transport = net + IPv6Header;
  } else {
    return TFrameResult::frOk;
  }
  return ParseTransport(Frame, p, length, transport);
}

}  // namespace

// In the order of TFrameResult.
constexpr const char* FrameResultNames[] = {
    "ok",
    "oversize",
    "truncated Ethernet header",
    "truncated VLAN tag",
    "truncated IPv4 header",
    "bad IPv4 header length",
    "IPv4 fragment",
    "truncated IPv6 header",
    "IPv6 extension header",
    "truncated transport header",
    "bad TCP header length",
};
static_assert(std::size(FrameResultNames) == FrameResultCount, "every result has its name");

const char* FrameResultName(TFrameResult Result) noexcept {
  const auto i = static_cast<size_t>(Result);
  return i < FrameResultCount ? FrameResultNames[i] : "unknown";
}

uint64_t TFrameCounters::Frames() const noexcept {
  uint64_t total = 0;
  for (uint64_t n : Parsed) {
    total += n;
  }
  return total;
}

TFrameCounters& TFrameCounters::operator+=(const TFrameCounters& Other) noexcept {
  for (size_t i = 0; i < Parsed.size(); ++i) {
    Parsed[i] += Other.Parsed[i];
  }
  NoMemory += Other.NoMemory;
  Failed += Other.Failed;
  return *this;
}

std::string TFrameCounters::Text() const {
  std::string text = std::to_string(Frames()) + " frames";
  const auto add = [&text](const char* name, uint64_t n) {
    if (n != 0) {
      text += "; ";
      text += name;
      text += ' ';
      text += std::to_string(n);
    }
  };
  for (size_t i = 1; i < Parsed.size(); ++i) {
    add(FrameResultName(static_cast<TFrameResult>(i)), Parsed[i]);
  }
  add("out of memory", NoMemory);
  add("failed", Failed);
  return text;
}

TFrameResult ParseFrame(TParsedFrame& Frame, const INTERMEDIATE_BUFFER& Buffer) noexcept {
  std::memset(&Frame, 0, sizeof Frame);
  Frame.Direction = Buffer.Direction;
  const TFrameResult result = ParseHeaders(Frame, Buffer.Buffer, FrameLength(Buffer));
  if (Buffer.Length > MaxFrameSize) [[unlikely]] {
    return TFrameResult::frOversize;
  }
  return result;
}

namespace {

uint64_t SumBE16(const uint8_t* p, size_t length) {
  uint64_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += LoadBE16(p + i);
  return sum;
}

// The one's-complement sum of the words a rebuild writes that a TCP or UDP checksum covers: the
// pseudo-header's addresses and protocol, the ports, and for TCP the word holding the flags.
uint16_t RewrittenFieldsSum(const uint8_t* ip, bool v4, const uint8_t* transport, bool tcp) {
  uint64_t sum = v4 ? SumBE16(ip + 12, 8) + ip[9] : SumBE16(ip + 8, 32) + ip[6];
  sum += SumBE16(transport, 4);
  if (tcp) sum += SumBE16(transport + 12, 2);
  return static_cast<uint16_t>(Fold(sum));
}

// RFC 1624's update of a checksum when words summing to Before now sum to After:
// HC' = ~(~HC + ~m + m').
uint16_t UpdatedChecksum(uint16_t checksum, uint16_t before, uint16_t after) {
  return static_cast<uint16_t>(
      ~Fold(uint64_t{static_cast<uint16_t>(~checksum)} + static_cast<uint16_t>(~before) + after));
}

}  // namespace

void RebuildFrame(INTERMEDIATE_BUFFER& Buffer, const TParsedFrame& Frame) noexcept {
  Buffer.Direction = Frame.Direction;
  const size_t length = FrameLength(Buffer);
  uint8_t* p = Buffer.Buffer;
  if (length < EthernetHeader) {
    return;
  }
  std::memcpy(p, Frame.DstMAC.Bytes, 6);
  std::memcpy(p + 6, Frame.SrcMAC.Bytes, 6);
  // The tag stays as the buffer has it; the record's VLAN is never written.
  size_t net = EthernetHeader;
  if (IsVLANTag(p)) {
    if (length < TaggedEthernetHeader) {
      return;
    }
    net = TaggedEthernetHeader;
  }
  std::memcpy(p + net - 2, &Frame.EtherType, 2);
  if ((Frame.Flags & PF_IP) == 0) {
    return;
  }

  // Where the TCP or UDP header lies, how much of the segment the frame holds, and whether that
  // is all of it, found before anything is written. Lengths from the IP header are clamped to the
  // bytes present, so the checksums never run beyond the frame whatever the header claims.
  const bool v4 = Frame.EtherType == EtherTypeIPv4;
  if (!v4 && Frame.EtherType != EtherTypeIPv6) {
    return;
  }
  const size_t available = length - net;
  if (available < (v4 ? IPv4Header : IPv6Header)) {
    return;
  }
  uint8_t* ip = p + net;
  size_t transport = 0;       // 0: no TCP or UDP header to write
  size_t transportLength = 0;
  bool whole = true;
  if (v4) {
    const size_t headerLength = (ip[0] & 0x0F) * 4u;
    if (headerLength >= IPv4Header && headerLength <= available && !IsLaterFragment(ip)) {
      const size_t totalLength = LoadBE16(ip + 2);
      transportLength = totalLength > headerLength ? std::min(totalLength - headerLength, available - headerLength) : 0;
      transport = net + headerLength;
      // A first fragment (more fragments follow) or a frame cut short holds part of its segment.
      whole = (ip[6] & 0x20) == 0 && totalLength <= available;
    }
  } else {
    const size_t payloadLength = LoadBE16(ip + 4);
    transportLength = std::min(payloadLength, available - IPv6Header);
    transport = net + IPv6Header;
    whole = payloadLength <= available - IPv6Header;
  }
  const bool tcp = Frame.Protocol == ProtocolTCP;
  const size_t room = transport != 0 ? length - transport : 0;
  if ((Frame.Flags & PF_TRANSPORT) == 0 || (!tcp && Frame.Protocol != ProtocolUDP) ||
      room < (tcp ? TCPHeader : UDPHeader)) {
    transport = 0;
  }
  uint8_t* t = p + transport;
  // The part of a segment present cannot give its checksum: the checksum it came with is updated
  // for the fields written instead.
  const bool incremental = transport != 0 && !whole;
  const uint16_t before = incremental ? RewrittenFieldsSum(ip, v4, t, tcp) : 0;

  if (v4) {
    ip[1] = Frame.TrafficClass;
    ip[8] = Frame.TTL;
    ip[9] = Frame.Protocol;
    std::memcpy(ip + 12, &Frame.SrcAddr.V4Addr, 4);
    std::memcpy(ip + 16, &Frame.DstAddr.V4Addr, 4);
    const size_t headerLength = (ip[0] & 0x0F) * 4u;
    ip[10] = 0;
    ip[11] = 0;
    StoreBE16(ip + 10, IPChecksum(ip, std::clamp(headerLength, IPv4Header, available), 0));
  } else {
    ip[0] = static_cast<uint8_t>((ip[0] & 0xF0) | Frame.TrafficClass >> 4);
    ip[1] = static_cast<uint8_t>((Frame.TrafficClass & 0x0F) << 4 | (ip[1] & 0x0F));
    ip[6] = Frame.Protocol;
    ip[7] = Frame.TTL;
    std::memcpy(ip + 8, Frame.SrcAddr.V6Addr.Bytes, 16);
    std::memcpy(ip + 24, Frame.DstAddr.V6Addr.Bytes, 16);
  }
  if (transport == 0) {
    return;
  }

  StoreBE16(t, Frame.SrcPort);
  StoreBE16(t + 2, Frame.DstPort);
  if (tcp) t[13] = Frame.TCPFlags;
  uint8_t* checksum = t + (tcp ? 16 : 6);
  if (incremental) {
    const uint16_t old = LoadBE16(checksum);
    // An IPv4 UDP checksum of 0 says the sender computed none, which stays so.
    if (!tcp && old == 0) return;
    const uint16_t after = RewrittenFieldsSum(ip, v4, t, tcp);
    if (after == before) return;
    const uint16_t sum = UpdatedChecksum(old, before, after);
    StoreBE16(checksum, !tcp && sum == 0 ? 0xFFFF : sum);
    return;
  }
  checksum[0] = 0;
  checksum[1] = 0;
  const uint16_t sum = TransportChecksum(t, transportLength, Frame.SrcAddr, Frame.DstAddr, Frame.Protocol);
  // A UDP checksum of 0 means "none"; the same sum is sent as its other form.
  StoreBE16(checksum, !tcp && sum == 0 ? 0xFFFF : sum);
}

uint16_t IPChecksum(const void* Data, size_t Length, uint32_t InitialSum) noexcept {
  // Words are summed as the machine loads them and swapped once at the end: the one's-complement
  // sum does not care about byte order.
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  uint64_t sum = 0;
  while (Length >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    sum += (w & 0xFFFFFFFF) + (w >> 32);
    p += 8;
    Length -= 8;
  }
  if (Length >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    Length -= 4;
  }
  if (Length >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    Length -= 2;
  }
  if (Length == 1) {
    // The odd byte is the high-order byte of a zero-padded word as it lies in memory.
    uint8_t pad[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, pad, 2);
    sum += w;
  }
  uint32_t folded = Fold(sum);
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
  }
  return static_cast<uint16_t>(~Fold(static_cast<uint64_t>(folded) + InitialSum));
}

uint32_t PseudoHeaderSum(const TIPAddr& SrcAddr, const TIPAddr& DstAddr, uint32_t Length, uint8_t Protocol) noexcept {
  if (SrcAddr.Ver != DstAddr.Ver) {
    return 0;
  }
  uint32_t sum = Protocol;
  size_t words;
  const uint8_t* src;
  const uint8_t* dst;
  if (SrcAddr.Ver == TAddrType::atIPv4) {
    src = reinterpret_cast<const uint8_t*>(&SrcAddr.V4Addr);
    dst = reinterpret_cast<const uint8_t*>(&DstAddr.V4Addr);
    words = 2;
    sum += Length & 0xFFFF;
  } else {
    src = SrcAddr.V6Addr.Bytes;
    dst = DstAddr.V6Addr.Bytes;
    words = 8;
    sum += (Length >> 16) + (Length & 0xFFFF);
  }
  for (size_t i = 0; i < words; ++i) {
    sum += LoadBE16(src + 2 * i) + LoadBE16(dst + 2 * i);
  }
  return sum;
}

uint16_t TransportChecksum(const void* Transport, size_t Length, const TIPAddr& SrcAddr, const TIPAddr& DstAddr,
                           uint8_t Protocol) noexcept {
  return IPChecksum(Transport, Length, PseudoHeaderSum(SrcAddr, DstAddr, static_cast<uint32_t>(Length), Protocol));
}

}  // namespace Core
