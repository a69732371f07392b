#pragma once
// Address groups: named lists of address entries that rules and other groups refer to by ID.

#include <cstdint>
#include <string>

#include "common/Remoting.h"
#include "common/Rule.h"

namespace Common {

// One entry of a group: an address condition with a comment.
class TGroupAddrItem : public TRuleAddr {
public:
  void Describe(TPropertyVisitor& v) override;

  const std::string& Comment() const { return FComment; }
  void SetComment(const std::string& value) { FComment = value; }

protected:
  std::string FComment;
};

class TGroupAddrList : public TRemotableList<TGroupAddrItem> {
public:
  // Position of the first entry that refers to the group groupID; -1 when none does.
  int32_t IndexOfGroup(uint32_t groupID) const;
};

class TCommonGroupItem : public TManagedItem {
public:
  void Describe(TPropertyVisitor& v) override;

  bool Cleanup() const { return FCleanup; }
  void SetCleanup(bool value) { FCleanup = value; }
  // Created with the group and owned by it.
  TGroupAddrList& Items() { return FItems; }
  const TGroupAddrList& Items() const { return FItems; }

protected:
  bool FCleanup = false;
  TGroupAddrList FItems;
};

}  // namespace Common
