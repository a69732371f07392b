#include "engine/Flow.h"

#include <bit>
#include <cstddef>

namespace Core {

namespace {

// The address's 32-bit words as stored (network order read natively), added up.
uint32_t AddressWordSum(const General::TIPAddr& Addr) noexcept {
  if (Addr.Ver == General::TAddrType::atIPv4) return Addr.V4Addr;
  if (Addr.Ver != General::TAddrType::atIPv6) return 0;
  uint32_t words[4];
  std::memcpy(words, Addr.V6Addr.Bytes, sizeof(words));
  return words[0] + words[1] + words[2] + words[3];
}

// An address as the words it is compared and stored in: the family with the first address bytes,
// the next eight, the last four.
struct TAddrWords {
  uint64_t W0, W1;
  uint32_t W2;

  explicit TAddrWords(const General::TIPAddr& Addr) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&Addr);
    std::memcpy(&W0, bytes, sizeof W0);
    std::memcpy(&W1, bytes + 8, sizeof W1);
    std::memcpy(&W2, bytes + 16, sizeof W2);
  }
  // Any total order does, as long as it is the same whichever address comes first.
  int Compare(const TAddrWords& other) const noexcept {
    if (W0 != other.W0) return W0 < other.W0 ? -1 : 1;
    if (W1 != other.W1) return W1 < other.W1 ? -1 : 1;
    return W2 < other.W2 ? -1 : W2 > other.W2 ? 1 : 0;
  }
};
static_assert(sizeof(General::TIPAddr) == 20);

}  // namespace

uint32_t ConnectionKey(const TParsedFrame& Frame) noexcept {
  uint32_t key = 0;
  if (Frame.SrcAddr.Ver == Frame.DstAddr.Ver) key = AddressWordSum(Frame.SrcAddr) + AddressWordSum(Frame.DstAddr);
  return key + Frame.SrcPort + Frame.DstPort;
}

TFlowKey FlowOf(const TParsedFrame& Frame, TFlowForm Form) noexcept {
  // The frame's addresses hold only their family's bytes (the parser leaves every other byte zero),
  // so they are taken as they stand.
  const TAddrWords src(Frame.SrcAddr), dst(Frame.DstAddr);
  bool srcFirst = true;
  if (Form == TFlowForm::ffEitherWay) {
    int order = src.Compare(dst);
    if (order == 0) order = Frame.SrcPort < Frame.DstPort ? -1 : Frame.SrcPort > Frame.DstPort ? 1 : 0;
    srcFirst = order <= 0;
  }
  const TAddrWords& a = srcFirst ? src : dst;
  const TAddrWords& b = srcFirst ? dst : src;
  const uint16_t portA = srcFirst ? Frame.SrcPort : Frame.DstPort;
  const uint16_t portB = srcFirst ? Frame.DstPort : Frame.SrcPort;
  // Written as the six words that hashing and comparing read back, so that each read is served
  // whole by one earlier write.
  const uint64_t words[6] = {
      a.W0,
      a.W1,
      a.W2 | b.W0 << 32,
      b.W0 >> 32 | b.W1 << 32,
      b.W1 >> 32 | uint64_t{b.W2} << 32,
      portA | uint64_t{portB} << 16 | uint64_t{Frame.Protocol} << 32,
  };
  static_assert(std::endian::native == std::endian::little, "the words are laid out as a little-endian machine has them");
  static_assert(offsetof(TFlowKey, AddrB) == 20 && offsetof(TFlowKey, PortA) == 40);
  static_assert(offsetof(TFlowKey, Protocol) == 44);
  TFlowKey flow;
  std::memcpy(&flow, words, sizeof flow);
  return flow;
}

}  // namespace Core
