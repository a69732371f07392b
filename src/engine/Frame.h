#pragma once
// The parsed frame every stage after the driver works on (matching, shaping, inspection,
// host-name learning, port mapping), and the way back into the driver's buffer once a stage has
// changed addresses or ports. Both directions work in place, allocate nothing and never throw:
// they run for every frame on the packet threads, and a malformed frame only parses less.

#include "general/IPUtil.h"
#include "platform/PacketDriver.h"

#include <bit>
#include <cstddef>
#include <cstdint>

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

// Fills Frame from the buffer's frame and returns it. Headers that are not wholly inside the
// frame are not read, so a truncated or malformed frame gives only the fields before the fault.
TParsedFrame& ParseFrame(TParsedFrame& Frame, const Platform::INTERMEDIATE_BUFFER& Buffer);

// Writes the record's direction, MACs, EtherType, IP and TCP/UDP fields back into the buffer and
// recomputes the IPv4 header checksum and the TCP/UDP checksum. Never reads or writes beyond the
// frame's length; the length itself is not changed.
void RebuildFrame(Platform::INTERMEDIATE_BUFFER& Buffer, const TParsedFrame& Frame);

// Internet checksum of Length bytes added to InitialSum: 16-bit words as on the wire, an odd last
// byte as the high byte of a zero-padded word, carries folded back, the result complemented.
// The result is a number to be stored high byte first.
uint16_t IPChecksum(const void* Data, size_t Length, uint32_t InitialSum);

// Sum of the TCP/UDP pseudo-header of either family (wire-order 16-bit words, not folded);
// 0 when the addresses are of different families.
uint32_t PseudoHeaderSum(const General::TIPAddr& SrcAddr, const General::TIPAddr& DstAddr, uint32_t Length,
                         uint8_t Protocol);

// The TCP or UDP checksum of Length bytes of transport header and payload.
uint16_t TransportChecksum(const void* Transport, size_t Length, const General::TIPAddr& SrcAddr,
                           const General::TIPAddr& DstAddr, uint8_t Protocol);

}  // namespace Core
