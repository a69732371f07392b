#pragma once
// The parsed frame every stage after the driver works on (matching, shaping, inspection,
// host-name learning, port mapping), and the way back into the driver's buffer once a stage has
// changed addresses or ports. Both directions work in place, allocate nothing and never throw:
// they run for every frame on the packet threads, and a malformed frame only parses less. The
// parse names what it found wrong with a frame, and each packet thread counts those names.

#include "general/IPUtil.h"
#include "platform/PacketDriver.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Core {

// TParsedFrame::Flags bits.
constexpr uint8_t PF_IP = 1;         // an IPv4 or IPv6 header was parsed
constexpr uint8_t PF_TRANSPORT = 2;  // a TCP or UDP header was parsed: ports and PayloadOffset are valid

// An EtherType as TParsedFrame holds it: the two bytes in wire order read as one 16-bit value.
constexpr uint16_t EtherTypeWire(uint16_t value) {
  return std::endian::native == std::endian::big ? value : static_cast<uint16_t>((value & 0xFF) << 8 | value >> 8);
}
constexpr uint16_t EtherTypeIPv4 = EtherTypeWire(0x0800);
constexpr uint16_t EtherTypeIPv6 = EtherTypeWire(0x86DD);

constexpr uint8_t ProtocolTCP = 6;
constexpr uint8_t ProtocolUDP = 17;
constexpr uint8_t TCPFlagACK = 0x10;

// The frame's identifying fields come first and form one fixed block with no padding, zero
// wherever nothing was parsed, so the rule match cache can hash and compare them as bytes
// (ParsedFrameKeySize bytes from the start of the record).
struct TParsedFrame {
  uint8_t Flags;         // PF_IP, PF_TRANSPORT
  uint8_t Protocol;      // IPv4 protocol or IPv6 next header
  uint16_t EtherType;    // as on the wire: IPv4 is the bytes 08 00
  uint32_t AdapterID;    // set by the classifier, not the parser
  uint32_t Direction;    // Platform::DirectionSent or DirectionReceived
  General::THWAddr SrcMAC;
  General::THWAddr DstMAC;
  uint16_t VLAN;         // 12-bit identifier; 0 when untagged
  uint16_t SrcPort;      // host order
  uint16_t DstPort;      // host order
  uint16_t KeyReserved;  // always 0; keeps the addresses aligned without hidden padding
  General::TIPAddr SrcAddr;
  General::TIPAddr DstAddr;
  // Not part of the key:
  uint8_t TCPFlags;
  uint8_t TrafficClass;  // IPv4 type of service, IPv6 traffic class
  uint8_t TTL;           // IPv4 time to live, IPv6 hop limit
  // The inspection verdict of this frame, kept by the inspection engine the first time anything asks
  // about the frame (ParseFrame clears it), so that the frame reaches the inspection library once
  // however many rules and throttles ask. Kept from a const record: it only remembers an answer.
  mutable uint8_t DPIState;  // TDPIEngine's DPIStateKnown, DPIStateFinal
  uint16_t PayloadOffset;    // from the first byte of the frame; never beyond the frame's length
  mutable uint8_t DPIProtocol;
  uint8_t Reserved;
};

constexpr size_t ParsedFrameKeySize = offsetof(TParsedFrame, TCPFlags);
static_assert(ParsedFrameKeySize == 72, "the match key is a fixed block without hidden padding");
static_assert(sizeof(TParsedFrame) == 80);

// What the parse made of a frame: frOk, or the first thing that kept it from reading a header the
// frame announces. Whatever the result, the record holds every field read before the fault, so a
// frame that is not matched on ports (or not on addresses) still passes through the rules as such.
// Some results are no fault of the sender (fragments, IPv6 extension headers): they only say why a
// frame has fewer fields than its protocol suggests.
enum class TFrameResult : uint8_t {
  frOk,                   // every header present was read; a frame that is not IP is one too
  frOversize,             // the buffer claims more than MaxFrameSize bytes; the rest was parsed from those
  frTruncatedEthernet,    // shorter than an Ethernet header: nothing but Direction
  frTruncatedVLAN,        // an 802.1Q tag without the EtherType after it: the tag stays the EtherType
  frTruncatedIPv4,        // shorter than an IPv4 header: link-layer fields only
  frBadIPv4HeaderLength,  // header length below 20 bytes or past the frame: no ports
  frIPv4Fragment,         // a fragment after the first: its payload holds no ports
  frTruncatedIPv6,        // shorter than an IPv6 header: link-layer fields only
  frIPv6Extension,        // an extension header follows the IPv6 header; it is not followed, so no ports
  frTruncatedTransport,   // shorter than the TCP or UDP header: no ports
  frBadTCPHeaderLength,   // TCP data offset below 20 bytes or past the frame: the payload is taken as
                          // starting at 20 bytes or at the frame's end
};
constexpr size_t FrameResultCount = static_cast<size_t>(TFrameResult::frBadTCPHeaderLength) + 1;

// A short name for logs, such as "truncated IPv4 header".
const char* FrameResultName(TFrameResult Result) noexcept;

// Frame-path tallies of one packet thread: what the parse made of every frame, and the frames a
// later stage could not finish. Plain counters, written only by the thread that owns them; a
// reader on another thread takes a copy the owner hands over, and adds the copies of all threads.
struct TFrameCounters {
  std::array<uint64_t, FrameResultCount> Parsed{};  // by TFrameResult
  uint64_t NoMemory = 0;  // matching or shaping ran out of memory for a frame
  uint64_t Failed = 0;    // any other error caught on the frame path

  void Count(TFrameResult Result) noexcept { ++Parsed[static_cast<size_t>(Result)]; }
  uint64_t Of(TFrameResult Result) const noexcept { return Parsed[static_cast<size_t>(Result)]; }
  // Frames parsed, whatever the result.
  uint64_t Frames() const noexcept;
  TFrameCounters& operator+=(const TFrameCounters& Other) noexcept;
  // One line for the event log: the frames parsed, then every result other than frOk and every
  // failure that counted something, e.g. "1200 frames; truncated IPv4 header 3; out of memory 1".
  std::string Text() const;
};

// Fills Frame from the buffer's frame and names what was wrong with it. Headers that are not wholly
// inside the frame are not read, so a truncated or malformed frame gives only the fields before
// the fault.
TFrameResult ParseFrame(TParsedFrame& Frame, const Platform::INTERMEDIATE_BUFFER& Buffer) noexcept;

// Writes the record's direction, MACs, EtherType, IP and TCP/UDP fields back into the buffer and
// recomputes the IPv4 header checksum and the TCP/UDP checksum. A frame that holds only part of its
// TCP or UDP segment (a first IPv4 fragment, a frame cut short) cannot give the segment's checksum:
// the checksum it carries is updated for the fields written instead (RFC 1624), and left as it is
// when they did not change. Never reads or writes beyond the frame's length; the length itself is
// not changed.
void RebuildFrame(Platform::INTERMEDIATE_BUFFER& Buffer, const TParsedFrame& Frame) noexcept;

// Internet checksum of Length bytes added to InitialSum: 16-bit words as on the wire, an odd last
// byte as the high byte of a zero-padded word, carries folded back, the result complemented.
// The result is a number to be stored high byte first.
uint16_t IPChecksum(const void* Data, size_t Length, uint32_t InitialSum) noexcept;

// Sum of the TCP/UDP pseudo-header of either family (wire-order 16-bit words, not folded);
// 0 when the addresses are of different families.
uint32_t PseudoHeaderSum(const General::TIPAddr& SrcAddr, const General::TIPAddr& DstAddr, uint32_t Length,
                         uint8_t Protocol) noexcept;

// The TCP or UDP checksum of Length bytes of transport header and payload.
uint16_t TransportChecksum(const void* Transport, size_t Length, const General::TIPAddr& SrcAddr,
                           const General::TIPAddr& DstAddr, uint8_t Protocol) noexcept;

}  // namespace Core
