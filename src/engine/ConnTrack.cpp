/*
 * Keeps a stream's table of connections and the shared budget's connection count in step: one unit
 * of the budget stands for one entry. Frames come in through Track, which finds or starts an
 * entry, and Purge takes the idle ones out again. SetBudget and the destructor hand back the whole
 * count at once.
 */
#include "engine/ConnTrack.h"

namespace Core {

TCoreRuleConnTrackCache::~TCoreRuleConnTrackCache() {
  if (FBudget != nullptr) FBudget->Release(TStateBudget::bpConnections, FTable.Count());
}

void TCoreRuleConnTrackCache::SetBudget(TStateBudget* Budget) noexcept {
  TLockGuard<TCoreRuleConnTrackCache> guard(*this);
  if (Budget == FBudget) return;
  if (FBudget != nullptr) FBudget->Release(TStateBudget::bpConnections, FTable.Count());
  FBudget = Budget;
  // The entries move over as they are: none is dropped here, whatever the new budget's limit.
  if (FBudget != nullptr) FBudget->Add(TStateBudget::bpConnections, FTable.Count());
}

TCoreRuleConnTrackItem* TCoreRuleConnTrackCache::Track(const TParsedFrame& Frame, uint64_t Size,
                                                       uint32_t now) noexcept {
  const TFlowKey flow = FlowOf(Frame, TFlowForm::ffEitherWay);
  const uint32_t hash = decltype(FTable)::Hash(flow);
  TLockGuard<TCoreRuleConnTrackCache> guard(*this);
  TCoreRuleConnTrackItem* item = FTable.Find(flow, hash);
  if (item == nullptr) {
    // A new connection takes its place in the budget first.
    if (FBudget != nullptr && !FBudget->Take(TStateBudget::bpConnections)) {
      FRefused.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    bool created;
    // Find missed under this same lock, so the entry is new and the created flag needs no look.
    item = FTable.Insert(flow, hash, created);
    if (item == nullptr) {
      // The table had no room, so the unit taken above goes back; otherwise the budget would count
      // a connection without an entry.
      if (FBudget != nullptr) FBudget->Release(TStateBudget::bpConnections, 1);
      return nullptr;
    }
    item->FUse.Start(now);
  }
  item->FUse.Touch(now);
  item->FBytes += Size;
  return item;
}

void TCoreRuleConnTrackCache::Purge(uint32_t now) {
  TLockGuard<TCoreRuleConnTrackCache> guard(*this);
  const uint32_t erased = FTable.EraseIf([now](const TFlowKey&, const TCoreRuleConnTrackItem& item) {
    return item.FUse.IsExpired(now, TCoreRuleConnTrackItem::TimeOut);
  });
  if (FBudget != nullptr) FBudget->Release(TStateBudget::bpConnections, erased);
}

}  // namespace Core
