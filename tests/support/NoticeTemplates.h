#pragma once
// A notification template stored in the engine's list, named by its subject.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/Context.h"
#include "engine/Notifications.h"

namespace TestSupport {

inline uint32_t AddNoticeTemplate(Core::TEngineContext& engine, Common::TNotificationType type,
                                  const std::string& subject, const std::string& body) {
  auto item = std::make_unique<Core::TCoreNotificationItem>();
  item->SetName(subject);
  item->SetNotificationType(type);
  item->SetSubject(subject);
  item->SetBodyText(body);
  return engine.Notifications().AddObject(std::move(item))->ID();
}

}  // namespace TestSupport
