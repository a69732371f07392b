#include "console/Types.h"

namespace GUI {

// ---- rules and streams ----

TGUIRuleStreamItem::TGUIRuleStreamItem() : TCommonRuleStreamItem(&Common::NewSamples<TGUIRealTimeSamples>) {}
TGUIRuleStreamItem::TGUIRuleStreamItem(const General::TIPAddr& addr)
    : TCommonRuleStreamItem(addr, &Common::NewSamples<TGUIRealTimeSamples>) {}
TGUIRuleStreamItem::TGUIRuleStreamItem(const General::THWAddr& addr)
    : TCommonRuleStreamItem(addr, &Common::NewSamples<TGUIRealTimeSamples>) {}

TGUIRuleItem::TGUIRuleItem() { FEnabled = true; }

void TGUIRuleItem::Describe(Common::TPropertyVisitor& v) {
  TCommonRuleItem::Describe(v);
  v.Value("Streams", FStreams);
}

void TGUIRuleList::SetGroupNameLookup(Common::TRuleAddr::TGroupNameEvent lookup) {
  FGroupName = std::move(lookup);
  for (const auto& rule : *this) {
    rule->SrcAddr().SetOnGroupName(FGroupName);
    rule->DstAddr().SetOnGroupName(FGroupName);
  }
}

void TGUIRuleList::Notify(TGUIRuleItem* item, Common::TListNotification action) {
  if (action != Common::TListNotification::lnAdded) return;
  item->SrcAddr().SetOnGroupName(FGroupName);
  item->DstAddr().SetOnGroupName(FGroupName);
}

// ---- quotas ----

const Common::TCommonSettings& TGUIQuotaItem::GetSettings() const {
  static const TGUISettings defaults;
  return FSettings ? *FSettings : defaults;
}

void TGUIQuotaList::SetSettings(const Common::TCommonSettings* settings) {
  FSettings = settings;
  for (const auto& quota : *this) quota->SetSettings(settings);
}

void TGUIQuotaList::Notify(TGUIQuotaItem* item, Common::TListNotification action) {
  if (action == Common::TListNotification::lnAdded) item->SetSettings(FSettings);
}

TGUILiveUsageItem::TGUILiveUsageItem() : TCommonLiveUsageItem(&Common::NewSamples<TGUIRealTimeSamples>) {}

const char* const MaskedPassword = "Object for this action was not found";

}  // namespace GUI
