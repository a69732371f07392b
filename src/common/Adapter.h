#pragma once
// Network adapters as the engine finds them on the packet-filter driver, and bridges that
// forward frames from one adapter to another.

#include <cstdint>
#include <string>

#include "common/Remoting.h"
#include "general/IPUtil.h"

namespace Common {

class TCommonAdapterItem : public TManagedItem {
public:
  void Describe(TPropertyVisitor& v) override;

  uint16_t MTU() const { return FMTU; }
  void SetMTU(uint16_t value) { FMTU = value; }
  // The driver's medium code.
  uint32_t Medium() const { return FMedium; }
  void SetMedium(uint32_t value) { FMedium = value; }
  // The driver's adapter handle.
  uint64_t Handle() const { return FHandle; }
  void SetHandle(uint64_t value) { FHandle = value; }
  const General::THWAddr& HWAddr() const { return FHWAddr; }
  void SetHWAddr(const General::THWAddr& value) { FHWAddr = value; }
  // The MAC as 12 hexadecimal digits; text that is not a MAC sets the all-zero MAC.
  std::string HWString() const { return FHWAddr.ToString(); }
  void SetHWString(const std::string& value) { FHWAddr = General::THWAddr::Create(value); }

protected:
  uint16_t FMTU = 0;
  uint32_t FMedium = 0;
  uint64_t FHandle = 0;
  General::THWAddr FHWAddr{};
};

class TCommonBridgeItem : public TManagedItem {
public:
  void Describe(TPropertyVisitor& v) override;

  uint32_t SrcAdapterID() const { return FSrcAdapterID; }
  void SetSrcAdapterID(uint32_t value) { FSrcAdapterID = value; }
  uint32_t DstAdapterID() const { return FDstAdapterID; }
  void SetDstAdapterID(uint32_t value) { FDstAdapterID = value; }

protected:
  uint32_t FSrcAdapterID = 0;
  uint32_t FDstAdapterID = 0;
};

}  // namespace Common
