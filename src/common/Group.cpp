/*
 * Hands group fields to a property visitor, base class first, and searches a group's entries for a
 * reference to another group.
 */
#include "common/Group.h"

namespace Common {

void TGroupAddrItem::Describe(TPropertyVisitor& v) {
  TRuleAddr::Describe(v);
  v.Value("Comment", FComment);
}

int32_t TGroupAddrList::IndexOfGroup(uint32_t groupID) const {
  for (int32_t i = 0; i < Count(); ++i) {
    const TGroupAddrItem& item = *(*this)[i];
    // The type test comes first, so GetGroupID is asked only of group entries.
    if (item.AddrType() == TRuleAddrType::atGroup && item.GetGroupID() == groupID) return i;
  }
  return -1;
}

void TCommonGroupItem::Describe(TPropertyVisitor& v) {
  TManagedItem::Describe(v);
  v.Value("Cleanup", FCleanup);
  v.Value("Items", FItems);
}

}  // namespace Common
