/*
 * Passes the fields of adapters and bridges to a property visitor, base class first. The MAC
 * travels as text through HWString and SetHWString, not as raw bytes.
 */
#include "common/Adapter.h"

namespace Common {

void TCommonAdapterItem::Describe(TPropertyVisitor& v) {
  TManagedItem::Describe(v);
  v.Value("MTU", FMTU);
  v.Value("Medium", FMedium);
  v.Value("Handle", FHandle);
  v.Text("HWString", {[this] { return HWString(); }, [this](const std::string& s) { SetHWString(s); }});
}

void TCommonBridgeItem::Describe(TPropertyVisitor& v) {
  TManagedItem::Describe(v);
  v.Value("SrcAdapterID", FSrcAdapterID);
  v.Value("DstAdapterID", FDstAdapterID);
}

}  // namespace Common
