/*
 * Passes a mail template's type, subject and body to a visitor, after the base class's properties.
 */
#include "common/Notification.h"

namespace Common {

void TCommonNotificationItem::Describe(TPropertyVisitor& v) {
  TManagedItem::Describe(v);
  v.Enum("NotificationType", FNotificationType, LastMember(TNotificationType{}));
  v.Value("Subject", FSubject);
  v.Value("BodyText", FBodyText);
}

}  // namespace Common
