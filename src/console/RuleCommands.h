#pragma once
// The main window's rule commands apart from the widgets: the window hands in how the rule editor
// runs, how questions are asked, how a file is chosen, how a long transfer shows it is busy and how
// the rule list is shown again, so the command sequences (what is sent, when the cache changes)
// are the same in tests and on screen.
//
// An editor always works on a copy. A cached rule changes only after the engine accepted the
// command that changes it; a refused command or Cancel leaves the cache as the engine holds it.

#include <QAbstractItemModel>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/Ctrl.h"
#include "console/Types.h"

namespace GUI {

// The busy notice of a long command; gone when the object goes.
class TWaitNotice {
public:
  virtual ~TWaitNotice() = default;
  virtual void SetText(const std::string& text) = 0;
};

class TRuleCommands {
public:
  explicit TRuleCommands(TCtrl& ctrl);

  // Runs the rule editor on the rule; false for Cancel. Required before any command that edits.
  std::function<bool(TGUIRuleItem&)> Editor;
  // Shows the engine's rule list again (the main window's reload); nothing when not given.
  std::function<void()> Reload;
  // The cached list changed without a fetch (a rule removed, switched, a stream reset): show it.
  std::function<void()> Changed;
  // OK/Cancel for a question; true for OK.
  std::function<bool(const std::string&)> Confirm;
  // The busy notice of a long command; none when not given.
  std::function<std::unique_ptr<TWaitNotice>()> Wait;
  // The file a backup goes to (save) or a restore comes from (open); false for Cancel.
  std::function<bool(bool save, std::string& fileName)> ChooseFile;
  // After a restore: the password the restored database asks for from now on (the saved one).
  std::function<void(const std::string&)> PasswordChanged;
  // After a restore, once the settings were fetched again: show everything anew.
  std::function<void()> Restored;
  // Whether the console runs on the engine's machine (judged by the login host unless a test says).
  std::function<bool()> ConsoleIsLocal;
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
  // "Edit Rule..." on several rules (tree order): the editor on a copy of the first; then what the
  // user changed in it, and only that, goes into a copy of every selected rule, each sent with
  // XmlEditRule; a reload. One rule is EditRule.
  bool EditRules(const std::vector<uint32_t>& ruleIDs);
  // "Copy": the rule onto the clipboard as a document.
  void CopyRule(uint32_t ruleID);

  // "Enable Rule"/"Disable Rule": every selected rule gets the opposite of the first one's state;
  // all of several rules selected is "Enable/Disable All Rules".
  void ToggleEnabled(const std::vector<uint32_t>& ruleIDs);
  // "Enable All Rules" (true) and "Disable All Rules" (false).
  void EnableDisableAll(bool enabled);
  // "Remove Rule": asks, then removes each; all of several rules selected is "Remove All".
  bool RemoveRules(const std::vector<uint32_t>& ruleIDs);
  bool RemoveAll();
  // "Reset Rule": asks, then resets each rule's usage; all of several rules is "Reset All Rules".
  bool ResetRules(const std::vector<uint32_t>& ruleIDs);
  bool ResetAll();
  // "Reset Usage" of stream rows: asks, then resets each and drops it from its cached rule.
  bool ResetStreams(const std::vector<uint32_t>& streamIDs);
  // "Move Up" (-1) and "Move Down" (+1): the rule swaps places with its neighbour in the engine's
  // order; a reload.
  void MoveRule(uint32_t ruleID, int direction);

  // "Export Ruleset...": the engine's database into a file of the user's choice. The file the user
  // named is replaced only once the whole reply was decoded; until then the data goes into a new
  // file beside it, readable by its owner only (it holds every password). False for Cancel.
  bool ExportRules();
  // "Import Ruleset...": after the user's OK, the chosen file replaces the engine's database; the
  // client and the saved password follow the restored database's password. False for Cancel.
  bool ImportRules();

  // Whether the clipboard holds a rule document to paste.
  bool CanPaste() const;

private:
  TGUIRuleItem& CachedRule(uint32_t ruleID) const;
  bool AllRulesSelected(const std::vector<uint32_t>& ruleIDs) const;
  bool Ask(const std::string& question) const;
  std::unique_ptr<TWaitNotice> BeginWait(const std::string& text) const;

  TCtrl& FCtrl;
};


// ---- cell values and find, over the tree's model as the view shows it ----

// "Copy..." on the selected rows: each row's text of the column one line, trimmed of blanks and
// line breaks at both ends.
std::string CellValuesText(const QAbstractItemModel& model, const QModelIndexList& rows, int column);

// The rule columns and stream columns the "Copy..." sub-menus offer, before visibility.
const std::vector<int>& CopyableRuleColumns();
const std::vector<int>& CopyableStreamColumns();

// "Find..." and "Find Next": walks every row in the order shown (streams under their rule,
// collapsed or not) from where the last match left off, and tests the visible columns' texts, in
// column order, for the search text whatever its letter case.
class TRuleFinder {
public:
  // Starts the next search at the first row ("Find..." does).
  void Reset();
  // The next row holding the text; the search goes on after it next time. None found up to the
  // end: an invalid index, the message "Text '...' is not found" is shown, and the next search
  // starts at the top again.
  QModelIndex FindNext(const QAbstractItemModel& model, const std::vector<int>& visibleColumns, const QString& text);

  QString Text;

private:
  // The row the next search starts at, by the IDs it shows (rows move between reloads); empty for
  // the first row. AtEnd: the last match was the last row.
  std::optional<std::pair<uint32_t, uint32_t>> FFrom;
  bool FAtEnd = false;
};

}  // namespace GUI
