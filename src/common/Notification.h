#pragma once
// Notification template: the subject and body of a mail sent when a rule's rate or quota state
// changes or a quota boost is added.

#include <cstdint>
#include <string>

#include "common/Remoting.h"

namespace Common {

enum class TNotificationType : uint8_t { ntRateChanged, ntQuotaExceeded, ntQuotaReset, ntBoostAdded };
// The bound of checked conversions from stored ordinals.
constexpr TNotificationType LastMember(TNotificationType) { return TNotificationType::ntBoostAdded; }

class TCommonNotificationItem : public TManagedItem {
public:
  void Describe(TPropertyVisitor& v) override;

  TNotificationType NotificationType() const { return FNotificationType; }
  void SetNotificationType(TNotificationType value) { FNotificationType = value; }
  const std::string& Subject() const { return FSubject; }
  void SetSubject(const std::string& value) { FSubject = value; }
  const std::string& BodyText() const { return FBodyText; }
  void SetBodyText(const std::string& value) { FBodyText = value; }

protected:
  TNotificationType FNotificationType = TNotificationType::ntRateChanged;
  std::string FSubject;
  std::string FBodyText;
};

}  // namespace Common
