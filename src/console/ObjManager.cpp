/*
 * Implements the table model shared by the object managers and one small subclass per kind of
 * object. The base class runs the sequence of each operation (copy, editor, command, refetch) and
 * the sorting, while a subclass supplies the captions, the commands, a new item, the column texts
 * and, where rules can refer to the kind, the test for that. Rows are the model's own copies, made
 * by LoadItems through NewItem and CopyItem, so each row has the subclass's item type. After a
 * command succeeds, Refresh replaces all rows, and references from Item are then invalid.
 */
#include "console/ObjManager.h"

#include <algorithm>

#include "common/Types.h"
#include "console/Extensions.h"
#include "console/Validator.h"

namespace GUI {
namespace {

using Common::TManagedItem;
using Common::TXMLCommand;

QString FromStd(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Nothing is fetched here: the table is empty until the first Refresh. The controller is held by
// reference and must outlive the model.
TObjManagerModel::TObjManagerModel(TCtrl& ctrl, QObject* parent) : QAbstractTableModel(parent), FCtrl(ctrl) {}

// Reload talks to the engine and may throw, so it runs before the reset begins. A failure then
// leaves the old rows in place and no reset half open.
void TObjManagerModel::Refresh() {
  auto items = Reload();
  beginResetModel();
  FItems = std::move(items);
  endResetModel();
}

QStringList TObjManagerModel::RowTexts(int row) const {
  const TManagedItem& item = Item(row);
  QStringList texts{FromStd(item.Name())};
  texts << ColumnTexts(item);
  return texts;
}

void TObjManagerModel::ClickColumn(int column) {
  // FSortTag is the column plus one, because column 0 could not carry a sign. From 0, a click on
  // column 1 gives 2, a second click -2 and a third 2 again; a click on column 0 instead gives 1,
  // ascending.
  FSortTag = FSortTag == column + 1 ? -FSortTag : column + 1;
  const bool descending = FSortTag < 0;
  // The texts are taken once: a column's text may be costly (a quota's condition, a size).
  std::vector<std::pair<QString, std::unique_ptr<TManagedItem>>> keyed;
  keyed.reserve(FItems.size());
  for (int i = 0; i < Count(); ++i) {
    const QStringList texts = RowTexts(i);
    // The text is taken before the item is moved out, since RowTexts(i) reads FItems[i], which is
    // null afterwards. A column without a text gives every row an empty key, and the stable sort
    // then changes nothing.
    keyed.emplace_back(column < texts.size() ? texts[column] : QString(), std::move(FItems[static_cast<size_t>(i)]));
  }
  // Rows with equal texts keep their present order in both directions, because descending swaps
  // the comparison instead of reversing the result. That allows sorting by one column and then by
  // another. Keys are compared as text, so "10" comes before "9" when ascending.
  std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
    const int order = QString::compare(a.first, b.first, Qt::CaseSensitive);
    return descending ? order > 0 : order < 0;
  });
  beginResetModel();
  // The vector holds only the null pointers left by the moves; it is emptied and refilled in
  // sorted order within the reset.
  FItems.clear();
  for (auto& [text, item] : keyed) FItems.push_back(std::move(item));
  endResetModel();
}

// The pasted text is applied to the new item before the editor opens, so the user sees and can
// correct it. The item stays owned here while the command uses a plain pointer to it. If the
// command throws, neither the change flag nor the rows are touched.
bool TObjManagerModel::AddItem(const TEditor& editor, const std::string* pasteText) {
  auto item = NewItem();
  if (pasteText != nullptr) PasteFromClipboardText(*pasteText, *item);
  if (!editor(*item)) return false;
  FCtrl.Execute(AddCommand(), {{"item", static_cast<const Common::TRemotable*>(item.get())}});
  // Set before Refresh: the engine has already taken the object, so the change must be reported
  // even if fetching the list again fails.
  FChanged = true;
  Refresh();
  return true;
}

bool TObjManagerModel::EditItem(int row, const TEditor& editor) {
  auto copy = NewItem();
  // CopyItem rather than a bare Assign, so that a kind with an inner list gives the editor its own
  // entries and Cancel cannot alter the row.
  CopyItem(Item(row), *copy);
  if (!editor(*copy)) return false;
  FCtrl.Execute(EditCommand(), {{"item", static_cast<const Common::TRemotable*>(copy.get())}});
  FChanged = true;
  // The rows return in the engine's order, so after sorting the same row number may stand for
  // another object.
  Refresh();
  return true;
}

// Nothing is sent until the user has agreed to each question asked. The item reference points into
// FItems and must not be used once Refresh has run.
bool TObjManagerModel::RemoveItem(int row) {
  const TManagedItem& item = Item(row);
  const std::string name = item.Name();
  const uint32_t id = item.ID();
  if (!TDialogMessage::ConfirmFmt("OK to delete '%s'?", name.c_str())) return false;
  int used = 0;
  // Counts rules, not references: a rule naming the same group as source and destination adds one.
  // The controller's rule list is used as it stands, without a fetch.
  for (const auto& rule : FCtrl.Rules())
    if (IsUsedByRule(*rule, item)) ++used;
  if (used > 0 && !TDialogMessage::ConfirmFmt("Found %s associated with '%s'. If you continue, these rules will be affected",
                                              Common::FormatCount(used, "rule").c_str(), name.c_str()))
    return false;
  // The ID travels as a signed 32-bit number; one above 2147483647 goes as the negative number
  // with the same bits.
  FCtrl.Execute(DeleteCommand(), {{"id", static_cast<int32_t>(id)}});
  FChanged = true;
  // The engine cleared the references in those rules: the main window shows them again.
  if (used > 0) FCtrl.DoRefresh();
  Refresh();
  return true;
}

std::string TObjManagerModel::CopyText(int row) const { return CopyToClipboardText(Item(row)); }

int TObjManagerModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }

int TObjManagerModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(ColumnCaptions().size());
}

QVariant TObjManagerModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= Count()) return {};
  if (role == Qt::DisplayRole) {
    // The texts of the whole row are built for each cell asked for, so a slow ColumnTexts slows
    // down painting.
    const QStringList texts = RowTexts(index.row());
    return index.column() < texts.size() ? texts[index.column()] : QString();
  }
  return {};
}

QVariant TObjManagerModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  const QStringList captions = ColumnCaptions();
  return section >= 0 && section < captions.size() ? QVariant(captions[section]) : QVariant();
}

// ---- the kinds ----

namespace {

// An unchecked cast. It holds because a model's rows come from its own NewItem; an item of another
// kind passed here would be undefined behaviour.
template <class T>
const T& As(const TManagedItem& item) {
  return static_cast<const T&>(item);
}

// Address groups. The only kind here that overrides CopyItem, because a group owns a list of
// entries.
class TGroupsModel : public TObjManagerModel {
public:
  using TObjManagerModel::TObjManagerModel;
  QString Caption() const override { return QStringLiteral("Group Manager"); }
  QStringList ColumnCaptions() const override { return {QStringLiteral("Name"), QStringLiteral("Contents")}; }
  std::vector<int> ColumnWidths() const override { return {100, 300}; }

protected:
  TXMLCommand AddCommand() const override { return TXMLCommand::XmlAddGroup; }
  TXMLCommand EditCommand() const override { return TXMLCommand::XmlEditGroup; }
  TXMLCommand DeleteCommand() const override { return TXMLCommand::XmlDelGroup; }
  std::unique_ptr<TManagedItem> NewItem() const override { return std::make_unique<TGUIGroupItem>(); }
  std::vector<std::unique_ptr<TManagedItem>> Reload() override {
    // LoadItems calls the fetch before it reads the list, so the copies are made from the fresh
    // cache.
    return LoadItems(&TCtrl::Groups, &TCtrl::FetchGroups);
  }
  void CopyItem(const TManagedItem& source, TManagedItem& target) const override {
    target.Assign(source);
    auto& items = static_cast<TGUIGroupItem&>(target).Items();
    // Cleared so that the result is the same whatever Assign did with the list. Source and target
    // must be different objects, or this would empty the source before the loop reads it.
    items.Clear();
    // Each entry is copied into an object of its own. The name callback captures the controller,
    // not this model, so a copied entry may outlive the model but not the controller, and the name
    // is looked up at each call.
    for (const auto& entry : As<TGUIGroupItem>(source).Items()) {
      auto copy = std::make_unique<Common::TGroupAddrItem>();
      copy->Assign(*entry);
      // A copied entry naming a group shows that group's name, as the cached ones do.
      copy->SetOnGroupName([ctrl = &FCtrl](uint32_t id) { return ctrl->GroupName(id); });
      items.Add(std::move(copy));
    }
  }
  QStringList ColumnTexts(const TManagedItem& item) const override {
    return {FromStd(As<TGUIGroupItem>(item).ToString())};
  }
  bool IsUsedByRule(const Common::TCommonRuleItem& rule, const TManagedItem& item) const override {
    // The group ID counts only when the address type is group. Only the rule's own two addresses
    // are examined, so a rule that reaches this group through another group is not found.
    const auto names = [&item](const Common::TRuleAddr& addr) {
      return addr.AddrType() == Common::TRuleAddrType::atGroup && addr.GetGroupID() == item.ID();
    };
    return names(rule.SrcAddr()) || names(rule.DstAddr());
  }
};

class TQuotasModel : public TObjManagerModel {
public:
  using TObjManagerModel::TObjManagerModel;
  QString Caption() const override { return QStringLiteral("Quota Manager"); }
  QStringList ColumnCaptions() const override {
    return {QStringLiteral("Name"), QStringLiteral("Condition"), QStringLiteral("Initial Rate"),
            QStringLiteral("Reduced Rate")};
  }
  std::vector<int> ColumnWidths() const override { return {100, 100, 105, 105}; }
  // Adding, editing and removing quotas are separate permissions, each asked from the settings at
  // every call. The other kinds here keep the base class's default of true.
  bool CanAdd() const override { return FCtrl.Settings().IsPermitted(Common::TLimitedEnabled::leQuotaAdd); }
  bool CanEdit() const override { return FCtrl.Settings().IsPermitted(Common::TLimitedEnabled::leQuotaEdit); }
  bool CanRemove() const override { return FCtrl.Settings().IsPermitted(Common::TLimitedEnabled::leQuotaRemove); }

protected:
  TXMLCommand AddCommand() const override { return TXMLCommand::XmlAddQuota; }
  TXMLCommand EditCommand() const override { return TXMLCommand::XmlEditQuota; }
  TXMLCommand DeleteCommand() const override { return TXMLCommand::XmlDelQuota; }
  // Also called for every row by LoadItems, where CopyItem then assigns the fetched quota over
  // these defaults. The settings are attached here, so both new items and row copies get them.
  std::unique_ptr<TManagedItem> NewItem() const override {
    auto item = std::make_unique<TGUIQuotaItem>();
    item->SetSettings(&FCtrl.Settings());
    // Blocked is one of the non-numeric reduced rates that CheckQuotaInput accepts, so a new quota
    // starts with a valid value in that field.
    item->ReducedRate().SetIn(Common::TRuleRateValue::Blocked);
    item->ReducedRate().SetOut(Common::TRuleRateValue::Blocked);
    item->SetHours(1);
    item->SetMinutes(5);
    item->SetWeekBeginsOn(1);
    item->SetMonthBeginsOn(1);
    return item;
  }
  std::vector<std::unique_ptr<TManagedItem>> Reload() override {
    return LoadItems(&TCtrl::Quotas, &TCtrl::FetchQuotas);
  }
  QStringList ColumnTexts(const TManagedItem& item) const override {
    const auto& quota = As<TGUIQuotaItem>(item);
    const auto& settings = FCtrl.Settings();
    // The order has to follow ColumnCaptions without its first entry: RowTexts puts the name in
    // front, and cells are found by position.
    return {FromStd(quota.ToString()), FromStd(settings.FormatRate(quota.InitialRate())),
            FromStd(settings.FormatRate(quota.ReducedRate()))};
  }
  bool IsUsedByRule(const Common::TCommonRuleItem& rule, const TManagedItem& item) const override {
    // The quota ID is compared only for a rule whose rate type is quota; under another rate type
    // it does not count as a use.
    return rule.RateType() == Common::TRuleRateType::rtQuota && rule.QuotaID() == item.ID();
  }
};

class TSchedulesModel : public TObjManagerModel {
public:
  using TObjManagerModel::TObjManagerModel;
  QString Caption() const override { return QStringLiteral("Schedule Manager"); }
  QStringList ColumnCaptions() const override { return {QStringLiteral("Name"), QStringLiteral("Status")}; }
  std::vector<int> ColumnWidths() const override { return {100, 300}; }

protected:
  TXMLCommand AddCommand() const override { return TXMLCommand::XmlAddSchedule; }
  TXMLCommand EditCommand() const override { return TXMLCommand::XmlEditSchedule; }
  TXMLCommand DeleteCommand() const override { return TXMLCommand::XmlDelSchedule; }
  std::unique_ptr<TManagedItem> NewItem() const override { return std::make_unique<TGUIScheduleItem>(); }
  std::vector<std::unique_ptr<TManagedItem>> Reload() override {
    return LoadItems(&TCtrl::Schedules, &TCtrl::FetchSchedules);
  }
  QStringList ColumnTexts(const TManagedItem& item) const override {
    // Asked from the model's copy, not from the engine, when the cell is read.
    return {As<TGUIScheduleItem>(item).Active() ? QStringLiteral("Active") : QStringLiteral("Inactive")};
  }
  bool IsUsedByRule(const Common::TCommonRuleItem& rule, const TManagedItem& item) const override {
    // A schedule ID in a rule with scheduling off is not a use, so deleting that schedule asks
    // just the first question.
    return rule.Scheduled() && rule.ScheduleID() == item.ID();
  }
};

// Bridges. IsUsedByRule is not overridden, so the count stays 0 and deleting one asks a single
// question and does not refresh the main window.
class TBridgesModel : public TObjManagerModel {
public:
  using TObjManagerModel::TObjManagerModel;
  QString Caption() const override { return QStringLiteral("Bridge Manager"); }
  QStringList ColumnCaptions() const override {
    return {QStringLiteral("Name"), QStringLiteral("Network interface 1"), QStringLiteral("Network interface 2")};
  }
  std::vector<int> ColumnWidths() const override { return {100, 160, 160}; }

protected:
  TXMLCommand AddCommand() const override { return TXMLCommand::XmlAddBridge; }
  TXMLCommand EditCommand() const override { return TXMLCommand::XmlEditBridge; }
  TXMLCommand DeleteCommand() const override { return TXMLCommand::XmlDelBridge; }
  std::unique_ptr<TManagedItem> NewItem() const override { return std::make_unique<TGUIBridgeItem>(); }
  std::vector<std::unique_ptr<TManagedItem>> Reload() override {
    return LoadItems(&TCtrl::Bridges, &TCtrl::FetchBridges);
  }
  QStringList ColumnTexts(const TManagedItem& item) const override {
    const auto& bridge = As<TGUIBridgeItem>(item);
    // A bridge holds adapter IDs; the controller turns them into names each time the texts are
    // built.
    return {FromStd(FCtrl.AdapterName(bridge.SrcAdapterID())), FromStd(FCtrl.AdapterName(bridge.DstAdapterID()))};
  }
};

class TMappingsModel : public TObjManagerModel {
public:
  using TObjManagerModel::TObjManagerModel;
  QString Caption() const override { return QStringLiteral("Mapping Manager"); }
  QStringList ColumnCaptions() const override { return {QStringLiteral("Name"), QStringLiteral("Action")}; }
  std::vector<int> ColumnWidths() const override { return {100, 300}; }

protected:
  TXMLCommand AddCommand() const override { return TXMLCommand::XmlAddMapping; }
  TXMLCommand EditCommand() const override { return TXMLCommand::XmlEditMapping; }
  TXMLCommand DeleteCommand() const override { return TXMLCommand::XmlDelMapping; }
  std::unique_ptr<TManagedItem> NewItem() const override {
    auto item = std::make_unique<TGUIMappingItem>();
    // Gives the editor the start of an address to complete. Row copies get it too, before the
    // fetched mapping is assigned over it.
    item->SetRedirectURL("http://");
    return item;
  }
  std::vector<std::unique_ptr<TManagedItem>> Reload() override {
    return LoadItems(&TCtrl::Mappings, &TCtrl::FetchMappings);
  }
  QStringList ColumnTexts(const TManagedItem& item) const override {
    return {FromStd(As<TGUIMappingItem>(item).ToString())};
  }
  bool IsUsedByRule(const Common::TCommonRuleItem& rule, const TManagedItem& item) const override {
    // The mapping ID matters only while the rule has mapping switched on.
    return rule.Mapped() && rule.MappingID() == item.ID();
  }
};

class TNotificationsModel : public TObjManagerModel {
public:
  using TObjManagerModel::TObjManagerModel;
  QString Caption() const override { return QStringLiteral("Notification Manager"); }
  QStringList ColumnCaptions() const override {
    return {QStringLiteral("Name"), QStringLiteral("Notification Type")};
  }
  std::vector<int> ColumnWidths() const override { return {100, 300}; }

protected:
  TXMLCommand AddCommand() const override { return TXMLCommand::XmlAddNotification; }
  TXMLCommand EditCommand() const override { return TXMLCommand::XmlEditNotification; }
  TXMLCommand DeleteCommand() const override { return TXMLCommand::XmlDelNotification; }
  std::unique_ptr<TManagedItem> NewItem() const override { return std::make_unique<TGUINotificationItem>(); }
  std::vector<std::unique_ptr<TManagedItem>> Reload() override {
    return LoadItems(&TCtrl::Notifications, &TCtrl::FetchNotifications);
  }
  QStringList ColumnTexts(const TManagedItem& item) const override {
    return {FromStd(As<TGUINotificationItem>(item).ToString())};
  }
  bool IsUsedByRule(const Common::TCommonRuleItem& rule, const TManagedItem& item) const override {
    // A rule can name several notifications, so its list is searched; an ID listed twice still
    // makes it one affected rule.
    const auto& ids = rule.Notifications();
    return std::find(ids.begin(), ids.end(), item.ID()) != ids.end();
  }
};

// Web files. As with bridges, no rule test is given, so deletion asks once.
class TWebFilesModel : public TObjManagerModel {
public:
  using TObjManagerModel::TObjManagerModel;
  QString Caption() const override { return QStringLiteral("Web File Manager"); }
  QStringList ColumnCaptions() const override { return {QStringLiteral("Name"), QStringLiteral("Size")}; }
  std::vector<int> ColumnWidths() const override { return {350, 180}; }

protected:
  TXMLCommand AddCommand() const override { return TXMLCommand::XmlAddWebFile; }
  TXMLCommand EditCommand() const override { return TXMLCommand::XmlEditWebFile; }
  TXMLCommand DeleteCommand() const override { return TXMLCommand::XmlDelWebFile; }
  std::unique_ptr<TManagedItem> NewItem() const override { return std::make_unique<TGUIWebFileItem>(); }
  std::vector<std::unique_ptr<TManagedItem>> Reload() override {
    return LoadItems(&TCtrl::WebFiles, &TCtrl::FetchWebFiles);
  }
  QStringList ColumnTexts(const TManagedItem& item) const override {
    // The size is the length of the contents held in the copy. A click on this column sorts by the
    // formatted text, not by the number of bytes.
    return {FromStd(FormatSizeAuto(FCtrl.Settings(), As<TGUIWebFileItem>(item).Bytes().size()))};
  }
};

}  // namespace

// These functions are the only way to the subclasses, which are local to this source file. The
// caller owns the returned model and has to call Refresh to fill it.
std::unique_ptr<TObjManagerModel> NewGroupsManagerModel(TCtrl& ctrl) { return std::make_unique<TGroupsModel>(ctrl); }
std::unique_ptr<TObjManagerModel> NewQuotasManagerModel(TCtrl& ctrl) { return std::make_unique<TQuotasModel>(ctrl); }
std::unique_ptr<TObjManagerModel> NewSchedulesManagerModel(TCtrl& ctrl) {
  return std::make_unique<TSchedulesModel>(ctrl);
}
std::unique_ptr<TObjManagerModel> NewBridgesManagerModel(TCtrl& ctrl) { return std::make_unique<TBridgesModel>(ctrl); }
std::unique_ptr<TObjManagerModel> NewMappingsManagerModel(TCtrl& ctrl) {
  return std::make_unique<TMappingsModel>(ctrl);
}
std::unique_ptr<TObjManagerModel> NewNotificationsManagerModel(TCtrl& ctrl) {
  return std::make_unique<TNotificationsModel>(ctrl);
}
std::unique_ptr<TObjManagerModel> NewWebFilesManagerModel(TCtrl& ctrl) {
  return std::make_unique<TWebFilesModel>(ctrl);
}

}  // namespace GUI
