#include "engine/ConnTrack.h"

namespace Core {

TCoreRuleConnTrackItem* TCoreRuleConnTrackCache::Track(const TParsedFrame& Frame, uint64_t Size,
                                                       uint32_t now) noexcept {
  const TFlowKey flow = FlowOf(Frame, TFlowForm::ffEitherWay);
  TLockGuard<TCoreRuleConnTrackCache> guard(*this);
  bool created;
  TCoreRuleConnTrackItem* item = FTable.Insert(flow, created);
  if (item == nullptr) return nullptr;
  if (created) item->FUse.Start(now);
  item->FUse.Touch(now);
  item->FBytes += Size;
  return item;
}

void TCoreRuleConnTrackCache::Purge(uint32_t now) {
  TLockGuard<TCoreRuleConnTrackCache> guard(*this);
  FTable.EraseIf([now](const TFlowKey&, const TCoreRuleConnTrackItem& item) {
    return item.FUse.IsExpired(now, TCoreRuleConnTrackItem::TimeOut);
  });
}

}  // namespace Core
