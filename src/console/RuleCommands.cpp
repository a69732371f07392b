#include "console/RuleCommands.h"

#include "common/Types.h"

namespace GUI {

TRuleCommands::TRuleCommands(TCtrl& ctrl) : FCtrl(ctrl) {}

std::unique_ptr<TGUIRuleItem> TRuleCommands::NewRuleDefaults(uint32_t insertBeforeID) {
  auto rule = std::make_unique<TGUIRuleItem>();
  rule->SetID(insertBeforeID);
  rule->TimePenalty().SetThreshold(60);
  rule->TimePenalty().SetReduction(50);
  rule->SizePenalty().SetThreshold(10);
  rule->SizePenalty().SetReduction(50);
  rule->ConnPenalty().SetThreshold(100);
  rule->ConnPenalty().SetReduction(50);
  rule->WideThrottle().SetReduction(50);
  rule->WideThrottle().SetDuration(60);
  return rule;
}

std::unique_ptr<TGUIRuleItem> TRuleCommands::CopyOf(const TGUIRuleItem& rule) {
  auto copy = std::make_unique<TGUIRuleItem>();
  copy->Assign(rule);
  // Assign copies values and nested records; the notification list is an object of its own.
  copy->SetNotifications(rule.Notifications());
  // A group address names its group through the list's lookup, which only rules in the list get.
  copy->SrcAddr().SetOnGroupName(rule.SrcAddr().OnGroupName());
  copy->DstAddr().SetOnGroupName(rule.DstAddr().OnGroupName());
  return copy;
}

TGUIRuleItem& TRuleCommands::CachedRule(uint32_t ruleID) const {
  return *FCtrl.Rules().GetByID(ruleID);
}

bool TRuleCommands::NewRule(uint32_t insertBeforeID) {
  const auto rule = NewRuleDefaults(insertBeforeID);
  return AddRule(*rule);
}

bool TRuleCommands::AddRule(TGUIRuleItem& rule) {
  // The editor shows the rule's own ID as its position; the engine reads it the same way.
  const uint32_t position = rule.ID();
  if (!Editor(rule)) return false;
  rule.SetID(position);
  FCtrl.Execute(Common::TXMLCommand::XmlAddRule, {{"item", &rule}});
  if (Reload) Reload();
  return true;
}

bool TRuleCommands::PasteRule(uint32_t insertBeforeID) {
  std::string text;
  if (!ReadClipboard(text) || !CanPasteText(text))
    throw Common::ESoftException("The clipboard does not hold a rule");
  TGUIRuleItem rule;
  rule.SrcAddr().SetOnGroupName(FCtrl.Rules().GroupNameLookup());
  rule.DstAddr().SetOnGroupName(FCtrl.Rules().GroupNameLookup());
  PasteFromClipboardText(text, rule);
  rule.SetID(insertBeforeID);
  return AddRule(rule);
}

bool TRuleCommands::EditRule(uint32_t ruleID) {
  const auto copy = CopyOf(CachedRule(ruleID));
  if (!Editor(*copy)) return false;
  copy->SetID(ruleID);
  FCtrl.Execute(Common::TXMLCommand::XmlEditRule, {{"item", copy.get()}});
  if (Reload) Reload();
  return true;
}

void TRuleCommands::CopyRule(uint32_t ruleID) { WriteClipboard(CopyToClipboardText(CachedRule(ruleID))); }

bool TRuleCommands::CanPaste() const {
  std::string text;
  return ReadClipboard(text) && CanPasteText(text);
}

}  // namespace GUI
