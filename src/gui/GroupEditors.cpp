/*
 * Edits address groups through four dialogs: one for a single entry, one that picks the target of
 * a move, one that imports entries, and the group editor that opens the other three. The group
 * editor works on its own copies in FEntries and rebuilds its list after a change, so that row i
 * shows entry i. Add, edit, remove, import and sort stay in the dialog until SaveToItem copies the
 * entries out. A move is different: it sends both groups to the engine at once.
 */
#include "gui/GroupEditors.h"

#include <QAction>
#include <QApplication>
#include <QGridLayout>
#include <QSettings>
#include <QSignalBlocker>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "console/GroupEdit.h"
#include "console/GroupImport.h"
#include "console/HttpGetter.h"
#include "console/Validator.h"
#include "general/SysUtils.h"
#include "gui/Guard.h"

namespace GUI {
namespace {

QString FromStd(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---- one entry ----

TfmGroupsAddEntry::TfmGroupsAddEntry(QWidget* parent) : TfmBaseDialogInput(parent) {
  setObjectName(QStringLiteral("fmGroupsAddEntry"));
  setWindowTitle(tr("Add/Edit Group Item"));
  fmTargetAddr = new TfmTargetAddr(this);
  fmTargetAddr->setObjectName(QStringLiteral("fmTargetAddr"));
  fmTargetAddr->SetTitle(tr("Target Address is"));
  fmTargetAddr->SetAnyProtocol(true);
  fmTargetAddr->SetProtocol(Common::TRuleProtocol::rpAny);
  auto* comment = new QGroupBox(tr("Comment"), this);
  auto* commentLayout = new QVBoxLayout(comment);
  edComment = new QLineEdit(comment);
  edComment->setObjectName(QStringLiteral("edComment"));
  commentLayout->addWidget(edComment);
  Body()->addWidget(fmTargetAddr);
  Body()->addWidget(comment);
  Body()->addStretch(1);
}

void TfmGroupsAddEntry::LoadFrom(const Common::TGroupAddrItem& entry) {
  fmTargetAddr->LoadFrom(entry);
  edComment->setText(FromStd(entry.Comment()));
}

void TfmGroupsAddEntry::SaveTo(Common::TGroupAddrItem& entry) const {
  fmTargetAddr->SaveTo(entry);
  entry.SetComment(edComment->text().toStdString());
}

void TfmGroupsAddEntry::Validate() {
  TfmBaseDialogInput::Validate();
  fmTargetAddr->Validate();
}

// ---- move ----

TfmGroupsMove::TfmGroupsMove(const TItemNames& groups, int count, QWidget* parent) : TfmBaseDialogInput(parent) {
  setObjectName(QStringLiteral("fmGroupsMove"));
  setWindowTitle(tr("Move"));
  lbInfo = new QLabel(QString::fromStdString(General::Format("Move %d items to this group:", count)), this);
  lbInfo->setObjectName(QStringLiteral("lbInfo"));
  cmbTarget = new QComboBox(this);
  cmbTarget->setObjectName(QStringLiteral("cmbTarget"));
  // The ID travels as the item's data, so the choice does not depend on the name shown.
  for (const TItemName& group : groups) cmbTarget->addItem(FromStd(group.Name), group.ID);
  cmbTarget->setCurrentIndex(cmbTarget->count() > 0 ? 0 : -1);
  Body()->addWidget(lbInfo);
  Body()->addWidget(cmbTarget);
  resize(300, 110);
}

// Returns 0 when there was no group to choose; RunMove treats that like Cancel.
uint32_t TfmGroupsMove::TargetID() const {
  return cmbTarget->currentIndex() < 0 ? 0 : cmbTarget->currentData().toUInt();
}

// ---- import ----

namespace {

// The tables' host is the user's choice (the settings file's Import/TableHost); this one only
// stands in until it is set.
const char* const DefaultTableHost = "geolocation.example.net";

}  // namespace

TfmGroupsAddImport::TfmGroupsAddImport(QWidget* parent) : TfmBaseDialogInput(parent) {
  setObjectName(QStringLiteral("fmGroupsAddImport"));
  setWindowTitle(tr("Import Group Items"));
  auto* sources = new QGroupBox(tr("Import source"), this);
  auto* sourcesLayout = new QGridLayout(sources);
  rbIPv4 = new QRadioButton(tr("IPv4 geolocation database"), sources);
  rbIPv6 = new QRadioButton(tr("IPv6 geolocation database"), sources);
  rbFile = new QRadioButton(tr("A local text file "), sources);
  sourcesLayout->addWidget(rbIPv4, 0, 0);
  sourcesLayout->addWidget(rbIPv6, 0, 1);
  sourcesLayout->addWidget(rbFile, 1, 0);
  // Checked before the toggled signals are connected, so this does not run SourceChanged; the
  // constructor calls it once at its end.
  rbFile->setChecked(true);

  nbImport = new QStackedWidget(this);
  auto* filePage = new QWidget(nbImport);
  auto* fileLayout = new QHBoxLayout(filePage);
  fileLayout->setContentsMargins(0, 0, 0, 0);
  beFileName = new QLineEdit(filePage);
  beFileName->setObjectName(QStringLiteral("beFileName"));
  beFileName->setReadOnly(true);
  btnBrowse = new QToolButton(filePage);
  btnBrowse->setObjectName(QStringLiteral("btnBrowse"));
  btnBrowse->setText(QStringLiteral("..."));
  fileLayout->addWidget(beFileName, 1);
  fileLayout->addWidget(btnBrowse);
  auto* downloadPage = new QWidget(nbImport);
  auto* downloadLayout = new QHBoxLayout(downloadPage);
  downloadLayout->setContentsMargins(0, 0, 0, 0);
  pbDownload = new QProgressBar(downloadPage);
  pbDownload->setRange(0, 100);
  pbDownload->setValue(0);
  btnDownload = new QPushButton(tr("Download"), downloadPage);
  btnDownload->setAutoDefault(false);
  cmbCountry = new QComboBox(downloadPage);
  cmbCountry->setObjectName(QStringLiteral("cmbCountry"));
  cmbCountry->setEnabled(false);
  downloadLayout->addWidget(pbDownload, 1);
  downloadLayout->addWidget(btnDownload);
  downloadLayout->addWidget(cmbCountry, 1);
  nbImport->addWidget(filePage);
  nbImport->addWidget(downloadPage);

  lbPreview = new QListWidget(this);
  lbPreview->setObjectName(QStringLiteral("lbPreview"));
  // Equal row heights spare the list from measuring each row, which matters when a country brings
  // thousands of ranges.
  lbPreview->setUniformItemSizes(true);
  Body()->addWidget(sources);
  Body()->addWidget(nbImport);
  Body()->addWidget(new QLabel(tr("Preview"), this));
  Body()->addWidget(lbPreview, 1);
  // The prompt is kept in a member, so another way of asking for the path can be put in its place.
  // An empty path means that the user cancelled.
  AskFileName = [](QWidget* owner) {
    return QFileDialog::getOpenFileName(owner, QString(), QString(), tr("Text files (*.txt)"));
  };
  DownloadHost = QSettings().value(QStringLiteral("Import/TableHost"), QString::fromLatin1(DefaultTableHost)).toString();
  connect(btnBrowse, &QToolButton::clicked, this, [this] {
    const QString path = AskFileName(this);
    if (!path.isEmpty()) RunGuarded([&] { LoadFile(path); });
  });
  for (QRadioButton* button : {rbIPv4, rbIPv6, rbFile})
    connect(button, &QRadioButton::toggled, this, [this](bool on) {
      // Switching the source toggles two buttons, one off and one on. Reacting to the one going on
      // resets the dialog once.
      if (on) SourceChanged();
    });
  connect(btnDownload, &QPushButton::clicked, this, [this] { RunGuarded([&] { Download(); }); });
  connect(cmbCountry, &QComboBox::currentIndexChanged, this, [this] { UpdatePreview(); });
  SourceChanged();
  resize(460, 380);
}

// 0 is the IPv4 table, 1 the IPv6 table and 2 the local file; SetSource takes the same numbers.
int TfmGroupsAddImport::Source() const { return rbIPv4->isChecked() ? 0 : rbIPv6->isChecked() ? 1 : 2; }

void TfmGroupsAddImport::SetSource(int source) { (source == 0 ? rbIPv4 : source == 1 ? rbIPv6 : rbFile)->setChecked(true); }

void TfmGroupsAddImport::SourceChanged() {
  // Both tables share the download page at index 1, while the file page is at index 0.
  nbImport->setCurrentIndex(Source() == 2 ? 0 : 1);
  pbDownload->setValue(0);
  beFileName->clear();
  cmbCountry->clear();
  cmbCountry->setEnabled(false);
  // Whatever the earlier source had loaded is dropped, so returning to it means loading or
  // downloading again.
  FCountries.clear();
  FFileEntries.clear();
  UpdatePreview();
}

void TfmGroupsAddImport::LoadFile(const QString& path) {
  beFileName->setText(path);
  // Cleared before the file is opened, so that a failed open leaves an empty preview and not the
  // entries of the previous file under the new name.
  FFileEntries.clear();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    UpdatePreview();
    throw Common::ESoftException("Cannot open file " + path.toStdString() + ": " + file.errorString().toStdString());
  }
  TGroupImport result = ParseGroupImportText(file.readAll().toStdString());
  FFileEntries = std::move(result.Entries);
  // The preview is filled before the warning appears, so the accepted entries already show behind
  // it.
  UpdatePreview();
  if (result.Skipped > 0) TDialogMessage::WarningFmt("%d lines were skipped", result.Skipped);
}

void TfmGroupsAddImport::Download() {
  // 512 shifted left by 20 bits is 536,870,912 bytes, or 512 MiB. Both unpacking calls get it as
  // their limit.
  constexpr size_t MaxTableBytes = size_t{512} << 20;
  const bool ipv4 = Source() == 0;
  const std::string url = "http://" + DownloadHost.toStdString() +
                          (ipv4 ? "/download/geoip/database/GeoIPCountryCSV.zip" : "/download/geoip/database/GeoIPv6.csv.gz");
  QApplication::setOverrideCursor(Qt::WaitCursor);
  btnDownload->setEnabled(false);
  // The destructor restores the button and the cursor on the way out, also when the download, the
  // unpacking or the parsing throws.
  struct TRestore {
    QPushButton* Button;
    ~TRestore() {
      Button->setEnabled(true);
      QApplication::restoreOverrideCursor();
    }
  } restore{btnDownload};
  TGUIHttpGetter getter;
  getter.Get(url, [this](int percent) { pbDownload->setValue(percent); });
  TCountryTable table;
  if (ipv4) {
    // The IPv4 table comes as a zip archive whose CSV members are all parsed into the same table;
    // the IPv6 one is a single compressed stream.
    for (const std::string& member : ReadZipCSVMembers(getter.Body(), MaxTableBytes)) ParseCountryCSV(member, table);
  } else {
    ParseCountryCSV(InflateAuto(getter.Body(), MaxTableBytes), table);
  }
  // Parsing went into a local table, so a failure up to here leaves the countries and preview of
  // an earlier download in place.
  FCountries = std::move(table);
  // Clearing the box, adding the first country and selecting it could each rebuild the preview.
  // The signals are held back and the preview is built once at the end.
  const QSignalBlocker blocker(cmbCountry);
  cmbCountry->clear();
  for (const auto& [country, ranges] : FCountries) cmbCountry->addItem(FromStd(country));
  cmbCountry->setCurrentIndex(cmbCountry->count() > 0 ? 0 : -1);
  cmbCountry->setEnabled(true);
  UpdatePreview();
}

// The pointers are borrowed from this dialog. They become invalid when the source changes, when
// another file or table is loaded and when the dialog is destroyed. Without a chosen country the
// result is empty.
std::vector<const Common::TGroupAddrItem*> TfmGroupsAddImport::SelectedEntries() const {
  std::vector<const Common::TGroupAddrItem*> entries;
  if (Source() == 2) {
    for (const auto& entry : FFileEntries) entries.push_back(entry.get());
  } else if (cmbCountry->currentIndex() >= 0) {
    const auto found = FCountries.find(cmbCountry->currentText().toStdString());
    if (found != FCountries.end())
      for (const auto& entry : found->second) entries.push_back(entry.get());
  }
  return entries;
}

void TfmGroupsAddImport::UpdatePreview() {
  lbPreview->clear();
  // The preview uses the same selection that RunImport reads, so it lists the entries an accepted
  // dialog delivers.
  for (const Common::TGroupAddrItem* entry : SelectedEntries()) lbPreview->addItem(FromStd(entry->ToString()));
}

// ---- the group ----

TfmGroupsAdd::TfmGroupsAdd(QWidget* parent) : TfmBaseObjAdd(QStringLiteral("Group"), parent) {
  setObjectName(QStringLiteral("fmGroupsAdd"));
  lvGroupItems = new QTreeWidget(tsGeneral);
  lvGroupItems->setObjectName(QStringLiteral("lvGroupItems"));
  lvGroupItems->setColumnCount(2);
  lvGroupItems->setHeaderLabels({QString(), QString()});
  lvGroupItems->header()->setSectionsClickable(true);
  // Header clicks sort FEntries itself. Letting the widget sort its rows would break the match
  // between row numbers and entry indexes.
  connect(lvGroupItems->header(), &QHeaderView::sectionClicked, this, [this](int column) { SortByColumn(column); });
  lvGroupItems->setRootIsDecorated(false);
  lvGroupItems->setUniformRowHeights(true);
  lvGroupItems->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvGroupItems->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvGroupItems->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // With this policy the actions added to the list below also form its context menu, in the order
  // they are added.
  lvGroupItems->setContextMenuPolicy(Qt::ActionsContextMenu);
  lvGroupItems->header()->resizeSection(0, 222);
  lvGroupItems->header()->resizeSection(1, 196);

  auto makeAction = [this](const char* name, const QString& caption, const QKeySequence& key) {
    auto* action = new QAction(caption, this);
    action->setObjectName(QString::fromLatin1(name));
    if (!key.isEmpty()) {
      action->setShortcut(key);
      // The shortcut works while the list has the focus, so Ctrl+A in the name field is still left
      // to that field.
      action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    }
    lvGroupItems->addAction(action);
    return action;
  };
  acAdd = makeAction("acAdd", tr("Add"), QKeySequence(tr("Ctrl+A")));
  acEdit = makeAction("acEdit", tr("Edit..."), QKeySequence(tr("Ctrl+E")));
  acRemove = makeAction("acRemove", tr("Remove"), QKeySequence(tr("Ctrl+Del")));
  connect(acAdd, &QAction::triggered, this, [this] { RunAdd(); });
  connect(acEdit, &QAction::triggered, this, [this] { RunEdit(); });
  connect(acRemove, &QAction::triggered, this, [this] { RunRemove(); });
  acImport = makeAction("acImport", tr("Import..."), {});
  connect(acImport, &QAction::triggered, this, [this] { RunImport(); });
  acMove = makeAction("acMove", tr("Move..."), {});
  connect(acMove, &QAction::triggered, this, [this] { RunMove(); });
  connect(lvGroupItems, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateActions(); });
  connect(lvGroupItems, &QTreeWidget::itemDoubleClicked, this, [this] {
    // Editing needs exactly one selected row. A double click with Ctrl held can leave a different
    // number, so the refreshed state decides whether the editor opens.
    UpdateActions();
    if (acEdit->isEnabled()) acEdit->trigger();
  });

  auto makeButton = [this](const char* name, QAction* action) {
    auto* button = new QPushButton(action->text(), tsGeneral);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, action, &QAction::trigger);
    // The button follows its action: a click triggers it, and a change of the action copies the
    // enabled state back. The caption is taken over once, on creation.
    connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
    return button;
  };
  btnImport = makeButton("btnImport", acImport);
  btnAdd = makeButton("btnAdd", acAdd);
  btnEdit = makeButton("btnEdit", acEdit);
  btnRemove = makeButton("btnRemove", acRemove);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnImport);
  buttons->addStretch(1);
  for (QPushButton* button : {btnAdd, btnEdit, btnRemove}) buttons->addWidget(button);

  cbCleanupEnabled = new QCheckBox(tr("Delete obsolete MAC and IP addresses when running database clean-up"), tsGeneral);
  cbCleanupEnabled->setObjectName(QStringLiteral("cbCleanupEnabled"));
  GeneralBody()->addWidget(lvGroupItems, 1);
  GeneralBody()->addLayout(buttons);
  GeneralBody()->addWidget(cbCleanupEnabled);
  resize(480, 440);
  // Comes after the buttons are made. They learn of a disabled action through its changed signal,
  // so an earlier call would leave them enabled over an empty list.
  UpdateActions();
}

// The name lookup captures the controller pointer and not the dialog. Entries that SaveToItem
// hands over may therefore outlive the dialog, but must not look up a name after the controller is
// gone.
std::unique_ptr<Common::TGroupAddrItem> TfmGroupsAdd::NewEntry() const {
  auto entry = std::make_unique<Common::TGroupAddrItem>();
  if (FCtrl != nullptr) entry->SetOnGroupName([ctrl = FCtrl](uint32_t id) { return ctrl->GroupName(id); });
  return entry;
}

void TfmGroupsAdd::LoadFromItem(const Common::TManagedItem& item) {
  TfmBaseObjAdd::LoadFromItem(item);
  // The cast is unchecked, so the caller must pass a group item; the same holds for SaveToItem.
  const auto& group = static_cast<const Common::TCommonGroupItem&>(item);
  cbCleanupEnabled->setChecked(group.Cleanup());
  FEntries.Clear();
  for (const auto& source : group.Items()) {
    auto entry = NewEntry();
    // Entries are copied, so edits do not reach the loaded item before SaveToItem.
    entry->Assign(*source);
    FEntries.Add(std::move(entry));
  }
  FillList();
}

void TfmGroupsAdd::SaveToItem(Common::TManagedItem& item) {
  TfmBaseObjAdd::SaveToItem(item);
  auto& group = static_cast<Common::TCommonGroupItem&>(item);
  group.SetCleanup(cbCleanupEnabled->isChecked());
  // The item's old entries are replaced by fresh copies. The dialog keeps its own and can save
  // again, for example after a refused attempt.
  group.Items().Clear();
  for (const auto& source : FEntries) {
    auto entry = NewEntry();
    entry->Assign(*source);
    group.Items().Add(std::move(entry));
  }
}

void TfmGroupsAdd::Validate() {
  TfmBaseObjAdd::Validate();
  // A new group cannot be named by any other yet.
  if (ItemID() == 0 || FCtrl == nullptr) return;
  // A temporary group with the edited entries stands in for the stored one under the same ID. If
  // group B already lists group A, adding B to A closes the loop A, B, A, and the error names that
  // path.
  Common::TCommonGroupItem edited;
  edited.SetID(ItemID());
  edited.SetName(leObjectName->text().toStdString());
  for (const auto& source : FEntries) {
    auto entry = std::make_unique<Common::TGroupAddrItem>();
    entry->Assign(*source);
    edited.Items().Add(std::move(entry));
  }
  const std::string path = FindGroupLoop(edited, FCtrl->Groups());
  if (!path.empty()) throw EInputError("Group is looped: " + path, lvGroupItems);
}

// Rebuilding discards the selection, so a caller that wants rows selected calls SelectRows
// afterwards.
void TfmGroupsAdd::FillList() {
  lvGroupItems->clear();
  for (const auto& entry : FEntries) {
    auto* row = new QTreeWidgetItem(lvGroupItems);
    row->setText(0, FromStd(entry->ToString()));
    row->setText(1, FromStd(entry->Comment()));
  }
  UpdateActions();
}

// Rows come back in ascending order, which RunRemove and RunMove rely on when they delete from the
// back.
std::vector<int> TfmGroupsAdd::SelectedRows() const {
  std::vector<int> rows;
  for (int i = 0; i < lvGroupItems->topLevelItemCount(); ++i)
    if (lvGroupItems->topLevelItem(i)->isSelected()) rows.push_back(i);
  return rows;
}

void TfmGroupsAdd::SelectRows(const std::vector<int>& rows) {
  lvGroupItems->clearSelection();
  for (int row : rows)
    if (QTreeWidgetItem* item = lvGroupItems->topLevelItem(row)) item->setSelected(true);
  UpdateActions();
}

void TfmGroupsAdd::UpdateActions() {
  const size_t selected = SelectedRows().size();
  acEdit->setEnabled(selected == 1);
  acRemove->setEnabled(selected >= 1);
  // The count includes the group being edited, so a move needs at least two groups to have a
  // target.
  acMove->setEnabled(selected >= 1 && FCtrl != nullptr && FCtrl->Groups().Count() > 1);
}

bool TfmGroupsAdd::EditEntry(Common::TGroupAddrItem& entry) {
  TfmGroupsAddEntry dialog(this);
  // Without a controller the dialog is given no groups to choose from.
  if (FCtrl != nullptr) dialog.SetGroups(FCtrl->Groups().GetItemNames());
  dialog.LoadFrom(entry);
  // The entry is written only after OK, so on false the caller's object is as it was.
  if (dialog.exec() != QDialog::Accepted) return false;
  dialog.SaveTo(entry);
  return true;
}

void TfmGroupsAdd::RunAdd() {
  RunGuarded([&] {
    auto entry = NewEntry();
    if (!EditEntry(*entry)) return;
    FEntries.Add(std::move(entry));
    FillList();
    // The new entry was appended, so with four entries its row is 3.
    SelectRows({FEntries.Count() - 1});
  });
}

void TfmGroupsAdd::RunEdit() {
  const auto rows = SelectedRows();
  if (rows.size() != 1) return;
  RunGuarded([&] {
    // The dialog works on a copy: Cancel leaves the entry untouched.
    auto entry = NewEntry();
    entry->Assign(*FEntries[rows.front()]);
    if (!EditEntry(*entry)) return;
    // Assigning into the existing entry keeps its place in the order.
    FEntries[rows.front()]->Assign(*entry);
    FillList();
    SelectRows(rows);
  });
}

void TfmGroupsAdd::RunRemove() {
  const auto rows = SelectedRows();
  if (rows.empty()) return;
  RunGuarded([&] {
    const bool confirmed =
        rows.size() == 1
            ? TDialogMessage::ConfirmFmt("OK to delete '%s'?", FEntries[rows.front()]->ToString().c_str())
            : TDialogMessage::ConfirmFmt("OK to delete %d items?", static_cast<int>(rows.size()));
    if (!confirmed) return;
    // Deleting from the back keeps the remaining row numbers right. With rows 1 and 3, removing 1
    // first would move the other entry to 2.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) FEntries.Delete(*it);
    FillList();
  });
}

void TfmGroupsAdd::RunImport() {
  RunGuarded([&] {
    TfmGroupsAddImport dialog(this);
    if (dialog.exec() != QDialog::Accepted) return;
    // The pointers belong to the dialog, so the entries are copied while it still exists. They go
    // after those already in the group.
    for (const auto& source : dialog.SelectedEntries()) {
      auto entry = NewEntry();
      entry->Assign(*source);
      FEntries.Add(std::move(entry));
    }
    FillList();
  });
}

void TfmGroupsAdd::SortByColumn(int column) {
  // One counter serves both columns, so the direction flips with each click even when the column
  // changes. An odd count sorts descending.
  const bool descending = ++FSortClicks % 2 == 1;
  std::vector<std::pair<QString, std::unique_ptr<Common::TGroupAddrItem>>> keyed;
  // The entries are moved out together with their keys, so each text is built once and not on
  // every comparison. The list is empty until the sorted entries are put back.
  while (FEntries.Count() > 0) {
    auto entry = FEntries.ExtractAt(0);
    QString key = FromStd(column == 0 ? entry->ToString() : entry->Comment());
    keyed.emplace_back(std::move(key), std::move(entry));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
    const int order = QString::compare(a.first, b.first, Qt::CaseInsensitive);
    // Both directions use a strict comparison, so equal texts keep their order. Negating the
    // ascending test would call equal keys smaller than each other, which the sort does not allow.
    return descending ? order > 0 : order < 0;
  });
  for (auto& [key, entry] : keyed) FEntries.Add(std::move(entry));
  FillList();
}

void TfmGroupsAdd::RunMove() {
  const auto rows = SelectedRows();
  if (rows.empty() || FCtrl == nullptr) return;
  RunGuarded([&] {
    // Refused before anything is asked: the engine knows no group by ID 0.
    if (ItemID() == 0) Common::RaiseSoftError("Save the group first: entries move only between groups the engine holds");
    TItemNames targets = FCtrl->Groups().GetItemNames();
    // The group itself is no target for its own entries.
    std::erase_if(targets, [this](const TItemName& name) { return name.ID == ItemID(); });
    TfmGroupsMove dialog(targets, static_cast<int>(rows.size()), this);
    if (dialog.exec() != QDialog::Accepted || dialog.TargetID() == 0) return;
    // Both new group states are worked out before anything is sent, so an exception here changes
    // nothing in the engine.
    const TGroupMove move = PlanGroupMove(*FCtrl->Groups().GetByID(ItemID()), FEntries, rows,
                                          *FCtrl->Groups().GetByID(dialog.TargetID()), FCtrl->Groups());
    // The source shrinks first and the target grows second, as two separate commands. The engine
    // can therefore accept one and refuse the other, which the handler below deals with.
    FCtrl->Execute(Common::TXMLCommand::XmlEditGroup, {{"item", static_cast<const Common::TRemotable*>(move.Source.get())}});
    try {
      FCtrl->Execute(Common::TXMLCommand::XmlEditGroup, {{"item", static_cast<const Common::TRemotable*>(move.Target.get())}});
    } catch (...) {
      // The entries left the source but did not reach the target: the source gets them back.
      try {
        // FetchGroups runs only after both commands have succeeded, so this sends the source as
        // the controller's group list holds it.
        FCtrl->Execute(Common::TXMLCommand::XmlEditGroup,
                       {{"item", static_cast<const Common::TRemotable*>(FCtrl->Groups().GetByID(ItemID()))}});
      } catch (...) {
      }
      // A failure of the restoring command is swallowed above, so the user sees the error that
      // stopped the move.
      throw;
    }
    // The rows leave the dialog only after the engine has taken both groups. Cancelling the dialog
    // later does not undo the move.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) FEntries.Delete(*it);
    FillList();
    // Reloads the groups so that the next move or loop check starts from the new contents.
    FCtrl->FetchGroups();
  });
}

}  // namespace GUI
