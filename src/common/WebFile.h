#pragma once
// A file the end-user web page server offers under its name (images, style sheets).

#include "common/Remoting.h"

namespace Common {

class TCommonWebFileItem : public TManagedItem {
public:
  void Describe(TPropertyVisitor& v) override;

  const TBytes& Bytes() const { return FBytes; }
  void SetBytes(const TBytes& value) { FBytes = value; }

protected:
  TBytes FBytes;
};

}  // namespace Common
