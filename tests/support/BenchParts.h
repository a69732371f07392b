#pragma once
// Pieces the benchmarks share: a driver that accepts every call and hands sent frames to its
// subclass, the rule that a benchmark's frames reach only after failing on the source address, and
// the senders' addresses.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Rule.h"
#include "general/IPUtil.h"
#include "general/SysUtils.h"
#include "platform/MemoryDriver.h"
#include "platform/PacketDriver.h"

namespace TestSupport {

// Every operation succeeds and reads nothing; sends go to Take, so the wire costs nothing.
class NullDriver : public Platform::PacketDriver {
public:
  bool OpenFilterDriver() override { return true; }
  bool IsDriverLoaded() const override { return true; }
  void CloseFilterDriver() override {}
  bool GetTcpipBoundAdaptersInfo(std::vector<Platform::TAdapterInfo>&) override { return true; }
  bool IsNdiswan(const std::string&) override { return false; }
  bool SetAdapterListChangeEvent(Platform::Event*) override { return true; }
  bool SetAdapterMode(Platform::TAdapterHandle, uint32_t) override { return true; }
  bool SetPacketEvent(Platform::TAdapterHandle, Platform::Event*) override { return true; }
  bool ReadPackets(Platform::TMultiPacketRequest&) override { return false; }
  bool FlushAdapterPacketQueue(Platform::TAdapterHandle) override { return true; }
  bool GetHwPacketFilter(Platform::TAdapterHandle, uint32_t& filter) override {
    filter = 0x0B;  // directed, multicast and broadcast
    return true;
  }
  bool SetHwPacketFilter(Platform::TAdapterHandle, uint32_t) override { return true; }
  bool SendPacketsToMstcp(const Platform::TMultiPacketRequest& r) override {
    return Take(r, Platform::TDelivery::ToStack);
  }
  bool SendPacketsToAdapter(const Platform::TMultiPacketRequest& r) override {
    return Take(r, Platform::TDelivery::ToAdapter);
  }
  bool SetPacketFilterTable(const Platform::TStaticFilterTable&) override { return true; }
  bool ResetPacketFilterTable() override { return true; }

protected:
  virtual bool Take(const Platform::TMultiPacketRequest& r, Platform::TDelivery where) = 0;
};

// An IPv4 sender address of a benchmark: Base + Index, in network order.
inline General::TIPAddr SenderAddr(uint32_t Base, uint32_t Index) {
  General::TIPAddr a{};
  a.Ver = General::TAddrType::atIPv4;
  a.V4Addr = General::ByteSwap32(Base + Index);
  return a;
}

// TCP to ports 80 and 443 from 192.168.(Index % 250).0/24: frames from anywhere else fail on the
// source address, after the protocol and port tests passed.
template <class Rule>
std::unique_ptr<Rule> MissedBySource(uint32_t ID, int32_t Index) {
  auto rule = std::make_unique<Rule>();
  rule->SetID(ID);
  rule->SetEnabled(true);
  rule->SetProtocol(Common::TRuleProtocol::rpIPv4TCP);
  rule->DstPort().SetPortType(Common::TRulePortType::ptSpecific);
  rule->DstPort().SetAsString("80,443");
  rule->SrcAddr().SetAddrType(Common::TRuleAddrType::atRangeIPv4);
  const std::string net = "192.168." + std::to_string(Index % 250);
  rule->SrcAddr().SetAsString(net + ".0," + net + ".255");
  return rule;
}

}  // namespace TestSupport
