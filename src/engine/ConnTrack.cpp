#include "engine/ConnTrack.h"

#include <cstring>

namespace Core {

namespace {

// The address's 32-bit words as stored (network order read natively), added up.
uint32_t AddressWordSum(const General::TIPAddr& Addr) {
  if (Addr.Ver == General::TAddrType::atIPv4) return Addr.V4Addr;
  if (Addr.Ver != General::TAddrType::atIPv6) return 0;
  uint32_t words[4];
  std::memcpy(words, Addr.V6Addr.Bytes, sizeof(words));
  return words[0] + words[1] + words[2] + words[3];
}

}  // namespace

uint32_t ConnectionKey(const TParsedFrame& Frame) {
  uint32_t key = 0;
  if (Frame.SrcAddr.Ver == Frame.DstAddr.Ver) key = AddressWordSum(Frame.SrcAddr) + AddressWordSum(Frame.DstAddr);
  return key + Frame.SrcPort + Frame.DstPort;
}

}  // namespace Core
