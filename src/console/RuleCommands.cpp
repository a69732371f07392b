/*
 * Carries out the user's commands on rules and streams, moves the whole database to and from a
 * file, and searches the rule tree. A command asks through callbacks or dialogs, sends its request
 * through FCtrl and then refreshes the display: Reload where the cache was not brought up to date
 * here, Changed where it was. Edits are made on copies, and the cache is altered only after
 * Execute has returned. Commands on several rules send one request per rule, so a failure midway
 * leaves the earlier ones done.
 */
#include "console/RuleCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/Streaming.h"
#include "common/Types.h"
#include "console/Extensions.h"
#include "console/RuleColumns.h"
#include "console/RuleTreeModel.h"
#include "console/SettingsInput.h"
#include "console/Validator.h"

namespace GUI {
namespace {

[[noreturn]] void RaiseFile(const std::string& what, const std::string& fileName, int error) {
  Common::RaiseSoftError(what + " '" + fileName + "': " + std::strerror(error));
}

// A file beside the target that takes its place only on Commit; removed unless committed.
class TReplacingFile {
public:
  explicit TReplacingFile(std::string target) : FTarget(std::move(target)) {
    // The temporary name lies in the target's directory because rename cannot cross file systems.
    // mkostemp replaces the X characters in place, so FTemp then holds the real name.
    FTemp = FTarget + ".XXXXXX";
    // mkstemp creates it readable and writable by its owner only.
    FFd = ::mkostemp(FTemp.data(), O_CLOEXEC);
    if (FFd < 0) RaiseFile("Cannot create a file beside", FTarget, errno);
  }
  ~TReplacingFile() {
    if (FFd >= 0) ::close(FFd);
    // Without a successful rename the unfinished file goes away and the target stays as it was.
    if (!FCommitted) ::unlink(FTemp.c_str());
  }
  // A copy would close the same descriptor and remove the same file a second time.
  TReplacingFile(const TReplacingFile&) = delete;
  TReplacingFile& operator=(const TReplacingFile&) = delete;

  // A write may take fewer bytes than offered, so the loop goes on from what was accepted: if 4 of
  // 10 bytes go out, the next call offers 6 from offset 4. An interrupted call counts nothing and
  // is repeated.
  void Write(std::span<const uint8_t> data) {
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(FFd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) RaiseFile("Cannot write the file", FTemp, errno);
      done += static_cast<size_t>(n);
    }
  }
  void Commit() {
    // Flushed before the rename, so the target's name does not come to stand for data that has not
    // reached the disk. The mode is set to owner read and write, whatever the replaced file had.
    if (::fchmod(FFd, S_IRUSR | S_IWUSR) != 0 || ::fsync(FFd) != 0) RaiseFile("Cannot write the file", FTemp, errno);
    const int fd = FFd;
    // Given up before close, so the destructor cannot close the number again, even when close
    // reports an error.
    FFd = -1;
    if (::close(fd) != 0) RaiseFile("Cannot write the file", FTemp, errno);
    if (::rename(FTemp.c_str(), FTarget.c_str()) != 0) RaiseFile("Cannot replace the file", FTarget, errno);
    FCommitted = true;
  }

private:
  std::string FTarget;
  std::string FTemp;
  int FFd = -1;
  bool FCommitted = false;
};

// Holds the whole file in memory as raw bytes; an empty file gives an empty vector.
std::vector<uint8_t> ReadWholeFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) RaiseFile("Cannot open the file", fileName, errno);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) RaiseFile("Cannot read the file", fileName, errno);
  return data;
}

// Runs the commands, then shows the outcome: also after a failure midway, since the commands sent
// before it stay done; the failure is the one reported, not a later one of the showing.
void ThenShow(const std::function<void()>& commands, const std::function<void()>& show) {
  try {
    commands();
  } catch (...) {
    try {
      if (show) show();
    } catch (...) {
    }
    // The inner handler has ended by now, so the bare throw passes on the exception from the
    // commands.
    throw;
  }
  // After success nothing is hidden: an exception from the showing reaches the caller.
  if (show) show();
}

// Removes the stream from whichever cached rule holds it; nothing when none does any more.
void DropCachedStream(TGUIRuleList& rules, uint32_t streamID) {
  for (const auto& rule : rules) {
    TGUIRuleStreamList& streams = rule->Streams();
    for (int32_t i = 0; i < streams.Count(); ++i)
      if (streams[i]->ID() == streamID) {
        // Deleting shifts the list, so the search ends here instead of going on with an outdated
        // index.
        streams.Delete(i);
        return;
      }
  }
}

// A restored database larger than this is no database of ours.
constexpr size_t MaxBackupSize = size_t{64} << 30;

}  // namespace

TRuleCommands::TRuleCommands(TCtrl& ctrl) : FCtrl(ctrl) {}

std::unique_ptr<TGUIRuleItem> TRuleCommands::NewRuleDefaults(uint32_t insertBeforeID) {
  auto rule = std::make_unique<TGUIRuleItem>();
  // A new rule has no ID of its own yet; the field carries the rule to insert before until AddRule
  // sends it.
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

// Gives the editor something to change freely: when the user cancels, the copy is dropped and the
// cached rule is untouched.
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

// The reference points into the cache and may not outlast a reload, so callers copy the rule or
// look it up again by ID after a request.
TGUIRuleItem& TRuleCommands::CachedRule(uint32_t ruleID) const {
  // A rule gone from the cache raises "Object for this action was not found".
  return *FCtrl.Rules().GetByID(ruleID);
}

// Compares counts only, so the IDs must be distinct and come from the current list. The sole rule
// of a one-rule list does not count as all: it takes the ordinary path with the ordinary question.
bool TRuleCommands::AllRulesSelected(const std::vector<uint32_t>& ruleIDs) const {
  return ruleIDs.size() > 1 && static_cast<int64_t>(ruleIDs.size()) == FCtrl.Rules().Count();
}

bool TRuleCommands::Ask(const std::string& question) const {
  return Confirm ? Confirm(question) : TDialogMessage::Confirm(question);
}

// The caller owns the notice and ends it by letting the pointer go. It is null without a Wait
// callback, hence the tests before later SetText calls.
std::unique_ptr<TWaitNotice> TRuleCommands::BeginWait(const std::string& text) const {
  std::unique_ptr<TWaitNotice> wait = Wait ? Wait() : nullptr;
  if (wait) wait->SetText(text);
  return wait;
}

bool TRuleCommands::NewRule(uint32_t insertBeforeID) {
  const auto rule = NewRuleDefaults(insertBeforeID);
  return AddRule(*rule);
}

bool TRuleCommands::AddRule(TGUIRuleItem& rule) {
  // The editor shows the rule's own ID as its position; the engine reads it the same way.
  const uint32_t position = rule.ID();
  if (!Editor(rule)) return false;
  // Restores the position in case the editor changed the ID.
  rule.SetID(position);
  FCtrl.Execute(Common::TXMLCommand::XmlAddRule, {{"item", &rule}});
  if (Reload) Reload();
  return true;
}

bool TRuleCommands::PasteRule(uint32_t insertBeforeID) {
  std::string text;
  // Tested here as well as in CanPaste, since the clipboard can change between the two calls.
  if (!ReadClipboard(text) || !CanPasteText(text))
    throw Common::ESoftException("The clipboard does not hold a rule");
  TGUIRuleItem rule;
  // This rule is not in the list and has no lookup yet; it is given one before the text is read
  // into it.
  rule.SrcAddr().SetOnGroupName(FCtrl.Rules().GroupNameLookup());
  rule.DstAddr().SetOnGroupName(FCtrl.Rules().GroupNameLookup());
  PasteFromClipboardText(text, rule);
  // Replaces whatever ID the pasted text may have set with the insert position.
  rule.SetID(insertBeforeID);
  return AddRule(rule);
}

bool TRuleCommands::EditRule(uint32_t ruleID) {
  const auto copy = CopyOf(CachedRule(ruleID));
  if (!Editor(*copy)) return false;
  // The request finds its rule by this ID, so it is set again after the editor has had the copy.
  copy->SetID(ruleID);
  FCtrl.Execute(Common::TXMLCommand::XmlEditRule, {{"item", copy.get()}});
  if (Reload) Reload();
  return true;
}

bool TRuleCommands::EditRules(const std::vector<uint32_t>& ruleIDs) {
  if (ruleIDs.empty()) Common::RaiseSoftError("Object for this action was not found");
  if (ruleIDs.size() == 1) return EditRule(ruleIDs.front());
  const uint32_t firstID = ruleIDs.front();
  // Keeps the first rule's state from before the editor; DiffUpdate needs both states to work on
  // the other rules.
  const auto original = CopyOf(CachedRule(firstID));
  const auto edited = CopyOf(*original);
  if (!Editor(*edited)) return false;
  edited->SetID(firstID);
  {
    // The block keeps the notice up through the requests and the reload, and ends it before the
    // return.
    const auto wait = BeginWait("Updating...");
    // The rules already sent stay changed when one fails; the reload shows what the engine holds.
    ThenShow(
        [&] {
          FCtrl.Execute(Common::TXMLCommand::XmlEditRule, {{"item", edited.get()}});
          for (size_t i = 1; i < ruleIDs.size(); ++i) {
            // Starts from the target's own cached values, not from the first rule, so that the
            // rules are not made identical.
            const auto target = CopyOf(CachedRule(ruleIDs[i]));
            DiffUpdate(*original, *edited, *target);
            target->SetID(ruleIDs[i]);
            FCtrl.Execute(Common::TXMLCommand::XmlEditRule, {{"item", target.get()}});
          }
        },
        Reload);
  }
  return true;
}

void TRuleCommands::CopyRule(uint32_t ruleID) { WriteClipboard(CopyToClipboardText(CachedRule(ruleID))); }

bool TRuleCommands::CanPaste() const {
  std::string text;
  return ReadClipboard(text) && CanPasteText(text);
}

void TRuleCommands::ToggleEnabled(const std::vector<uint32_t>& ruleIDs) {
  if (ruleIDs.empty()) Common::RaiseSoftError("Object for this action was not found");
  // The first rule decides for the whole selection: with the first enabled and the second
  // disabled, both end up disabled.
  const bool enable = !CachedRule(ruleIDs.front()).Enabled();
  if (AllRulesSelected(ruleIDs)) {
    EnableDisableAll(enable);
    return;
  }
  ThenShow(
      [&] {
        for (const uint32_t id : ruleIDs) {
          const auto copy = CopyOf(CachedRule(id));
          copy->SetID(id);
          copy->SetEnabled(enable);
          FCtrl.Execute(Common::TXMLCommand::XmlEditRule, {{"item", copy.get()}});
          // The engine took it: now the cache may say so.
          CachedRule(id).SetEnabled(enable);
        }
      },
      Changed);
}

void TRuleCommands::EnableDisableAll(bool enabled) {
  FCtrl.Execute(Common::TXMLCommand::XmlEnableDisableRules, {{"enabled", enabled}});
  // The cached flags were not changed here, so a full reload is needed to show the new state.
  if (Reload) Reload();
}

bool TRuleCommands::RemoveRules(const std::vector<uint32_t>& ruleIDs) {
  if (ruleIDs.empty()) Common::RaiseSoftError("Object for this action was not found");
  // Comes before the question because RemoveAll asks its own; the user is not asked twice.
  if (AllRulesSelected(ruleIDs)) return RemoveAll();
  if (!Ask("OK to delete " + Common::FormatCount(static_cast<int64_t>(ruleIDs.size()), "rule") + "?")) return false;
  ThenShow(
      [&] {
        for (const uint32_t id : ruleIDs) {
          FCtrl.Execute(Common::TXMLCommand::XmlDelRule, {{"id", id}});
          // The cache may have lost it meanwhile (a reload); the engine's answer is what counts.
          TGUIRuleList& rules = FCtrl.Rules();
          for (int32_t i = 0; i < rules.Count(); ++i)
            if (rules[i]->ID() == id) {
              // Leaves the loop at once, as the indexes after the deleted rule have shifted.
              rules.Delete(i);
              break;
            }
        }
      },
      Changed);
  return true;
}

bool TRuleCommands::RemoveAll() {
  if (!Ask("Do you REALLY want to REMOVE all the rules?")) return false;
  FCtrl.Execute(Common::TXMLCommand::XmlDelAllRules);
  if (Reload) Reload();
  return true;
}

bool TRuleCommands::ResetRules(const std::vector<uint32_t>& ruleIDs) {
  if (ruleIDs.empty()) Common::RaiseSoftError("Object for this action was not found");
  if (AllRulesSelected(ruleIDs)) return ResetAll();
  if (!Ask("OK to reset " + Common::FormatCount(static_cast<int64_t>(ruleIDs.size()), "rule") + "?")) return false;
  // The cached figures are not changed here, so this ends in Reload, unlike RemoveRules, which
  // updates the cache and needs only Changed.
  ThenShow([&] { for (const uint32_t id : ruleIDs) FCtrl.Execute(Common::TXMLCommand::XmlResetRule, {{"id", id}}); },
           Reload);
  return true;
}

bool TRuleCommands::ResetAll() {
  if (!Ask("Do you REALLY want to RESET all the rules?")) return false;
  // ID 0 addresses all the rules in this command. The braces keep the value the same type as a
  // real rule ID.
  FCtrl.Execute(Common::TXMLCommand::XmlResetRule, {{"id", uint32_t{0}}});
  if (Reload) Reload();
  return true;
}

bool TRuleCommands::ResetStreams(const std::vector<uint32_t>& streamIDs) {
  if (streamIDs.empty()) Common::RaiseSoftError("Object for this action was not found");
  if (!Ask("Reset usage data for " + Common::FormatCount(static_cast<int64_t>(streamIDs.size()), "stream") + "?"))
    return false;
  ThenShow(
      [&] {
        for (const uint32_t id : streamIDs) {
          FCtrl.Execute(Common::TXMLCommand::XmlResetStream, {{"id", id}});
          // The cached stream is removed rather than set to zero, and only once its reset has gone
          // through.
          DropCachedStream(FCtrl.Rules(), id);
        }
      },
      Changed);
  return true;
}

void TRuleCommands::MoveRule(uint32_t ruleID, int direction) {
  TGUIRuleList& rules = FCtrl.Rules();
  const int32_t index = rules.IndexOf(&CachedRule(ruleID));
  // Any direction that is not negative moves down by one. Moving the first rule up gives target
  // -1, and the command ends without a request.
  const int32_t target = index + (direction < 0 ? -1 : 1);
  if (target < 0 || target >= rules.Count()) return;
  // The target is named by the neighbour's ID, not by its index.
  FCtrl.Execute(Common::TXMLCommand::XmlMoveRule, {{"sid", ruleID}, {"tid", rules[target]->ID()}});
  if (Reload) Reload();
}

bool TRuleCommands::ExportRules() {
  std::string fileName;
  // Cancelling, an empty name or no ChooseFile callback ends the command before anything is
  // requested.
  if (!ChooseFile || !ChooseFile(true, fileName) || fileName.empty()) return false;
  const auto wait = BeginWait("Receiving data...");
  FCtrl.Execute(Common::TXMLCommand::XmlDBBackup, {}, BackupTimeouts);
  const std::string text = FCtrl.Client().Reader().ReadString("item");
  if (wait) wait->SetText("Decoding data...");
  const std::vector<uint8_t> packed = Common::DecodeBase64(text);
  if (wait) wait->SetText("Uncompressing data...");
  // Created only after the reply has been received and decoded, so a failure up to there leaves no
  // file behind.
  TReplacingFile file(fileName);
  // Parts are written as they are unpacked, so the database need not fit in memory unpacked. The
  // limit passed is 64 times 2^30, or 68719476736 bytes.
  Common::GZipDecompressStream(packed, MaxBackupSize, [&](std::span<const uint8_t> part) { file.Write(part); });
  // Reached only when every part was unpacked and written; an exception before it leaves an
  // existing export in place.
  file.Commit();
  return true;
}

bool TRuleCommands::ImportRules() {
  std::string fileName;
  if (!ChooseFile || !ChooseFile(false, fileName) || fileName.empty()) return false;
  // Asked also over an empty rule list: the settings, quotas and usage go as well.
  if (!Ask("This will OVERWRITE any existing settings, rules, quotas and usage records. Do you want to continue?"))
    return false;
  std::string password;
  {
    const auto wait = BeginWait("Compressing data...");
    // The reverse of the export: the file is compressed, then encoded as Base64 text for the
    // request.
    const std::vector<uint8_t> packed = Common::GZipCompressStream(ReadWholeFile(fileName));
    if (wait) wait->SetText("Encoding data...");
    std::string text = Common::EncodeBase64(packed.data(), packed.size());
    if (wait) wait->SetText("Sending data...");
    FCtrl.Execute(Common::TXMLCommand::XmlDBRestore, {{"item", std::move(text)}}, BackupTimeouts);
    password = FCtrl.Client().Reader().ReadString("pass");
  }
  // The restored database brings its own password, so the client takes it over before
  // FetchSettings makes the next request.
  FCtrl.Client().SetPassword(password);
  if (PasswordChanged) PasswordChanged(password);
  // The callback, when set, decides whether the console is local; otherwise the client's host name
  // does.
  const bool local = ConsoleIsLocal ? ConsoleIsLocal() : IsLocalHost(FCtrl.Client().Host());
  if (password.empty() && !local)
    TDialogMessage::Warning(
        "The restored database has no access password: until one is set, the engine accepts logins only from its "
        "own machine");
  FCtrl.FetchSettings();
  if (Restored) Restored();
  return true;
}

// ---- cell values and find ----

std::string CellValuesText(const QAbstractItemModel& model, const QModelIndexList& rows, int column) {
  // Stream rows are numbered within their rule, so the parent is needed to reach the right cell.
  // Trimming drops blank lines at the ends but not between: "", "a", "", "b" gives "a", an empty
  // line and "b".
  QStringList lines;
  for (const QModelIndex& row : rows)
    lines << model.index(row.row(), column, row.parent()).data(Qt::DisplayRole).toString();
  return lines.join(QLatin1Char('\n')).trimmed().toStdString();
}

// Built once by the lambda: every column but the throughput, 16 of the 17. A column added to the
// enum before rcColumnCount joins by itself.
const std::vector<int>& CopyableRuleColumns() {
  static const std::vector<int> columns = [] {
    std::vector<int> list;
    for (int i = 0; i < rcColumnCount; ++i)
      if (i != rcThroughput) list.push_back(i);
    return list;
  }();
  return columns;
}

const std::vector<int>& CopyableStreamColumns() {
  static const std::vector<int> columns = {rcRateLimit, rcSource, rcDestination, rcReceived,
                                           rcSent,      rcTotal,  rcLastActive};
  return columns;
}

// The next search starts at the first row again.
void TRuleFinder::Reset() {
  FFrom.reset();
  FAtEnd = false;
}

QModelIndex TRuleFinder::FindNext(const QAbstractItemModel& model, const std::vector<int>& visibleColumns,
                                  const QString& text) {
  // Every row in the order shown, rules and their streams.
  std::vector<QModelIndex> rows;
  for (int r = 0; r < model.rowCount(); ++r) {
    const QModelIndex rule = model.index(r, 0);
    rows.push_back(rule);
    for (int s = 0; s < model.rowCount(rule); ++s) rows.push_back(model.index(s, 0, rule));
  }
  // The place is remembered by IDs because model indexes do not survive a reload. A role without
  // data reads as 0.
  const auto key = [](const QModelIndex& row) {
    return std::pair<uint32_t, uint32_t>(row.data(TRuleTreeModel::RuleIDRole).toUInt(),
                                         row.data(TRuleTreeModel::StreamIDRole).toUInt());
  };
  size_t start = 0;
  if (FFrom) {
    // A row gone since (a reload) starts the search at the top.
    for (size_t i = 0; i < rows.size(); ++i)
      if (key(rows[i]) == *FFrom) start = i;
  }
  // After a hit in the last row the next call skips the search, reports that nothing is found and
  // resets; the call after that starts at the top. An empty text takes the same way out.
  if (!FAtEnd && !text.isEmpty()) {
    for (size_t i = start; i < rows.size(); ++i) {
      for (const int column : visibleColumns) {
        const QString cell = model.index(rows[i].row(), column, rows[i].parent()).data(Qt::DisplayRole).toString();
        if (!cell.contains(text, Qt::CaseInsensitive)) continue;
        // The search resumes at the row after the hit, so a row matching in several columns is
        // returned once per pass. With 5 rows, a hit at index 2 stores the key of row 3, and one
        // at index 4 sets FAtEnd.
        FAtEnd = i + 1 >= rows.size();
        if (FAtEnd)
          FFrom.reset();
        else
          FFrom = key(rows[i + 1]);
        return rows[i];
      }
    }
  }
  TDialogMessage::Info("Text '" + text.toStdString() + "' is not found");
  Reset();
  return {};
}

}  // namespace GUI
