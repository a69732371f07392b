#include "engine/Flow.h"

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

// The family and the bytes that family uses, every other byte zero, so that equal addresses are
// equal bytes whatever the rest of the record held.
General::TIPAddr Canonical(const General::TIPAddr& Addr) noexcept {
  General::TIPAddr result{};
  if (Addr.Ver == General::TAddrType::atIPv4) {
    result.Ver = Addr.Ver;
    result.V4Addr = Addr.V4Addr;
  } else if (Addr.Ver == General::TAddrType::atIPv6) {
    result.Ver = Addr.Ver;
    result.V6Addr = Addr.V6Addr;
  }
  return result;
}

}  // namespace

uint32_t ConnectionKey(const TParsedFrame& Frame) noexcept {
  uint32_t key = 0;
  if (Frame.SrcAddr.Ver == Frame.DstAddr.Ver) key = AddressWordSum(Frame.SrcAddr) + AddressWordSum(Frame.DstAddr);
  return key + Frame.SrcPort + Frame.DstPort;
}

TFlowKey FlowOf(const TParsedFrame& Frame, TFlowForm Form) noexcept {
  const General::TIPAddr src = Canonical(Frame.SrcAddr), dst = Canonical(Frame.DstAddr);
  bool srcFirst = true;
  if (Form == TFlowForm::ffEitherWay) {
    int order = std::memcmp(&src, &dst, sizeof(src));
    if (order == 0) order = Frame.SrcPort < Frame.DstPort ? -1 : Frame.SrcPort > Frame.DstPort ? 1 : 0;
    srcFirst = order <= 0;
  }
  TFlowKey flow{};
  flow.AddrA = srcFirst ? src : dst;
  flow.AddrB = srcFirst ? dst : src;
  flow.PortA = srcFirst ? Frame.SrcPort : Frame.DstPort;
  flow.PortB = srcFirst ? Frame.DstPort : Frame.SrcPort;
  flow.Protocol = Frame.Protocol;
  return flow;
}

}  // namespace Core
