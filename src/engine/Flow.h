#pragma once
// A frame's flow: what tells one TCP or UDP conversation from another (protocol, both addresses,
// both ports), derived in one place for every cache that keeps something per flow, and the
// 32-bit connection key that connection tracking, the penalties and inspection count with.

#include <cstdint>
#include <cstring>

#include "engine/Frame.h"
#include "general/IPUtil.h"

namespace Core {

// The same 32-bit key for both directions of a TCP or UDP connection: the sum of the address words
// (the one word of each IPv4 address, the four of each IPv6 address; nothing when the families
// differ) and both ports, wrapping. Different connections may share a key; a table of flows keys
// by TFlowKey instead.
uint32_t ConnectionKey(const TParsedFrame& Frame) noexcept;

// Which way round a flow's endpoints are held.
enum class TFlowForm : uint8_t {
  ffDirected,   // the frame's source first: the two directions of a connection are two flows
  ffEitherWay,  // the lower endpoint first: both directions of a connection are one flow
};

// Protocol and both endpoints. Every byte is set (addresses hold only their family's bytes, the
// rest zero), so two keys compare and hash as their bytes.
struct TFlowKey {
  General::TIPAddr AddrA;  // the source, or the lower endpoint
  General::TIPAddr AddrB;
  uint16_t PortA;
  uint16_t PortB;
  uint8_t Protocol;
  uint8_t Reserved[3];

  bool operator==(const TFlowKey& other) const noexcept {
    // Word by word without early exit: equal keys are the rule, and a library call costs more.
    uint64_t a[6], b[6];
    std::memcpy(a, this, sizeof a);
    std::memcpy(b, &other, sizeof b);
    uint64_t diff = 0;
    for (int i = 0; i < 6; ++i) diff |= a[i] ^ b[i];
    return diff == 0;
  }
};
static_assert(sizeof(TFlowKey) == 48, "a flow key is compared as its bytes: no hidden padding");

// The frame's flow. Meant for frames with ports (PF_TRANSPORT); a frame without gives its addresses
// and protocol with ports 0. Takes the frame's addresses as they stand: a parsed frame (and any
// address made by TIPAddr::Create) leaves the bytes its family does not use zero.
TFlowKey FlowOf(const TParsedFrame& Frame, TFlowForm Form) noexcept;

}  // namespace Core
