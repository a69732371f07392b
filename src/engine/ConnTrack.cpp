#include "engine/ConnTrack.h"

#include "core/Timer.h"

namespace Core {

uint32_t TCoreRuleConnTrackItem::GetIdleTime() const { return FUse.IdleTime(CurrentTick()); }

uint32_t TCoreRuleConnTrackItem::GetAge() const { return FUse.Age(CurrentTick()); }

TCoreRuleConnTrackItem* TCoreRuleConnTrackCache::Track(const TParsedFrame& Frame, uint64_t Size) noexcept {
  const TFlowKey flow = FlowOf(Frame, TFlowForm::ffEitherWay);
  const uint32_t now = CurrentTick();
  TLockGuard<TCoreRuleConnTrackCache> guard(*this);
  bool created;
  TCoreRuleConnTrackItem* item = FTable.Insert(flow, created);
  if (item == nullptr) return nullptr;
  if (created) item->FUse.Start(now);
  item->FUse.Touch(now);
  item->FBytes += Size;
  return item;
}

void TCoreRuleConnTrackCache::Purge() {
  const uint32_t now = CurrentTick();
  TLockGuard<TCoreRuleConnTrackCache> guard(*this);
  FTable.EraseIf([now](const TFlowKey&, const TCoreRuleConnTrackItem& item) {
    return item.FUse.IsExpired(now, TCoreRuleConnTrackItem::TimeOut);
  });
}

}  // namespace Core
