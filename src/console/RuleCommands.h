#pragma once
// The main window's commands that create, change and copy single rules, apart from the widgets:
// the window hands in how the rule editor runs and how the rule list is shown again, so the
// command sequences (what is sent, when the cache changes) are the same in tests and on screen.
//
// The editor always works on a copy. The cached rule changes only through the reload after the
// engine accepted the command; a refused command or Cancel leaves the cache as the engine holds it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "console/Ctrl.h"
#include "console/Types.h"

namespace GUI {

class TRuleCommands {
public:
  explicit TRuleCommands(TCtrl& ctrl);

  // Runs the rule editor on the rule; false for Cancel. Required before any command that edits.
  std::function<bool(TGUIRuleItem&)> Editor;
  // Shows the engine's rule list again (the main window's reload); nothing when not given.
  std::function<void()> Reload;
  // The clipboard (the system one unless a test hands in its own).
  std::function<bool(std::string&)> ReadClipboard = ReadClipboardText;
  std::function<void(const std::string&)> WriteClipboard = WriteClipboardText;

  // A rule as "Add New Rule..." offers it: enabled, no streams, the penalties' and the wide
  // throttle's default values filled in but none of them on. insertBeforeID 0 appends.
  static std::unique_ptr<TGUIRuleItem> NewRuleDefaults(uint32_t insertBeforeID);
  // The rule's editable content copied into a new item (the streams stay behind).
  static std::unique_ptr<TGUIRuleItem> CopyOf(const TGUIRuleItem& rule);

  // "Add New Rule..." (0) and "New Rule Here..." (the selected rule's ID). True when a rule was added.
  bool NewRule(uint32_t insertBeforeID);
  // The editor on the rule, then XmlAddRule with it and a reload. The engine places a rule whose
  // ID is not 0 where the rule of that ID stands; 0 appends.
  bool AddRule(TGUIRuleItem& rule);
  // "Paste..." (0) and "Paste Here" (the selected rule's ID): the clipboard's rule as a new one
  // through the editor. A clipboard without a rule raises before the editor opens.
  bool PasteRule(uint32_t insertBeforeID);
  // "Edit Rule..." on one rule: the editor on a copy of the cached rule, XmlEditRule, a reload.
  bool EditRule(uint32_t ruleID);
  // "Copy": the rule onto the clipboard as a document.
  void CopyRule(uint32_t ruleID);

  // Whether the clipboard holds a rule document to paste.
  bool CanPaste() const;

private:
  TGUIRuleItem& CachedRule(uint32_t ruleID) const;

  TCtrl& FCtrl;
};

}  // namespace GUI
