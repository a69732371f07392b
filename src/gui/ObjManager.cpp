/*
 * Builds a list dialog over a TObjManagerModel and turns buttons, menu entries and shortcuts into
 * calls on that model. They share one set of QAction objects, so what is enabled gets decided in
 * one place, UpdateActions, from the selection, the model's permissions and the clipboard. The Run
 * methods call the model inside RunGuarded, those for a single item after looking up the selected
 * row. Kinds of objects differ by their model and by the editor callback that EditorOf wraps
 * around a dialog class; the factories at the end pair the two.
 */
#include "gui/ObjManager.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "gui/GroupEditors.h"
#include "gui/Guard.h"
#include "gui/ObjEditors.h"

namespace GUI {

TfmBaseObjManager::TfmBaseObjManager(std::unique_ptr<TObjManagerModel> model, TObjManagerModel::TEditor editor,
                                     QWidget* parent)
    : QDialog(parent), FModel(std::move(model)), FEditor(std::move(editor)) {
  // The constructor asks for no data itself; the first refresh waits for showEvent.
  setObjectName(QStringLiteral("fmBaseObjManager"));
  setWindowTitle(FModel->Caption());

  lvObjects = new QTreeView(this);
  lvObjects->setObjectName(QStringLiteral("lvObjects"));
  lvObjects->setRootIsDecorated(false);
  lvObjects->setUniformRowHeights(true);
  lvObjects->setSelectionMode(QAbstractItemView::SingleSelection);
  lvObjects->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvObjects->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvObjects->setContextMenuPolicy(Qt::CustomContextMenu);
  // Must come before the header and selection code below: setModel gives the header its sections
  // and creates the selection model that the signals are connected to.
  lvObjects->setModel(FModel.get());
  lvObjects->header()->setSectionsClickable(true);
  lvObjects->header()->setSortIndicatorShown(false);
  lvObjects->header()->setStretchLastSection(true);
  const auto widths = FModel->ColumnWidths();
  int total = 0;
  // Column widths of 150, 100 and 80 make a total of 330, so the dialog opens 480 wide once the
  // 150 for the button column is added.
  for (size_t i = 0; i < widths.size(); ++i) {
    lvObjects->header()->resizeSection(static_cast<int>(i), widths[i]);
    total += widths[i];
  }

  auto makeAction = [this](const char* name, const QString& caption, const QString& hint, const QKeySequence& key) {
    auto* action = new QAction(caption, this);
    action->setObjectName(QString::fromLatin1(name));
    if (!hint.isEmpty()) action->setToolTip(hint);
    if (!key.isEmpty()) {
      action->setShortcut(key);
      // The shortcut works while the focus is on the dialog or one of its children. It needs the
      // addAction below, because a shortcut belongs to the widgets its action was added to.
      action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
      addAction(action);
    }
    return action;
  };
  acNew = makeAction("acNew", tr("New..."), tr("Create a new item"), QKeySequence(tr("Ctrl+N")));
  acEdit = makeAction("acEdit", tr("Edit..."), tr("Edit an item"), QKeySequence(tr("Ctrl+E")));
  acRemove = makeAction("acRemove", tr("Remove"), tr("Remove an item"), QKeySequence(tr("Ctrl+Del")));
  acRefresh = makeAction("acRefresh", tr("Refresh"), tr("Refresh view"), {});
  acClose = makeAction("acClose", tr("Close"), tr("Close dialog"), {});
  acCopy = makeAction("acCopy", tr("Copy"), {}, QKeySequence(tr("Ctrl+C")));
  acPaste = makeAction("acPaste", tr("Paste"), {}, QKeySequence(tr("Ctrl+V")));

  connect(acNew, &QAction::triggered, this, [this] { RunNew(false); });
  connect(acPaste, &QAction::triggered, this, [this] { RunNew(true); });
  connect(acEdit, &QAction::triggered, this, [this] { RunEdit(); });
  connect(acRemove, &QAction::triggered, this, [this] { RunRemove(); });
  connect(acCopy, &QAction::triggered, this, [this] { RunCopy(); });
  connect(acRefresh, &QAction::triggered, this, [this] { RunRefresh(); });
  connect(acClose, &QAction::triggered, this, &QDialog::accept);

  pmActions = new QMenu(this);
  pmActions->setObjectName(QStringLiteral("pmActions"));
  pmActions->addAction(acNew);
  pmActions->addAction(acEdit);
  pmActions->addAction(acRemove);
  pmActions->addSeparator();
  pmActions->addAction(acCopy);
  pmActions->addAction(acPaste);
  connect(lvObjects, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    // Nothing here listens for clipboard changes, so Paste is checked afresh just before the menu
    // opens.
    UpdateActions();
    pmActions->popup(lvObjects->viewport()->mapToGlobal(pos));
  });
  connect(lvObjects, &QAbstractItemView::doubleClicked, this, [this] {
    UpdateActions();
    // Going through the action makes a double click obey the same conditions as the Edit button.
    if (acEdit->isEnabled()) acEdit->trigger();
  });
  connect(lvObjects->header(), &QHeaderView::sectionClicked, this, [this](int column) {
    // Header clicks are handled by the model; Qt's own view sorting stays off and so does its sort
    // indicator.
    FModel->ClickColumn(column);
    UpdateActions();
  });
  connect(lvObjects->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateActions(); });
  // A reset clears the selection without a selectionChanged signal, so the row actions would stay
  // enabled with nothing selected.
  connect(FModel.get(), &QAbstractItemModel::modelReset, this, [this] { UpdateActions(); });

  auto makeButton = [this](const char* name, QAction* action) {
    auto* button = new QPushButton(action->text(), this);
    button->setObjectName(QString::fromLatin1(name));
    // Without this, Enter pressed in the list would click one of the buttons, as QDialog does with
    // auto-default ones.
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, action, &QAction::trigger);
    // Later changes are mirrored but the starting state is not copied. Both sides start enabled,
    // and UpdateActions runs after the buttons exist, so they stay in step.
    connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
    return button;
  };
  btnNew = makeButton("btnNew", acNew);
  btnEdit = makeButton("btnEdit", acEdit);
  btnRemove = makeButton("btnRemove", acRemove);
  btnRefresh = makeButton("btnRefresh", acRefresh);
  btnClose = makeButton("btnClose", acClose);

  auto* buttons = new QVBoxLayout;
  for (QPushButton* button : {btnNew, btnEdit, btnRemove, btnRefresh}) buttons->addWidget(button);
  buttons->addStretch(1);
  buttons->addWidget(btnClose);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->addWidget(lvObjects, 1);
  layout->addLayout(buttons);
  resize(total + 150, 320);
  UpdateActions();
}

int TfmBaseObjManager::SelectedRow() const {
  const auto rows = lvObjects->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

// Selects the whole row, which SelectedRow and the actions read, and also makes it current, so
// that keyboard movement continues from there.
void TfmBaseObjManager::SelectRow(int row) {
  lvObjects->selectionModel()->select(FModel->index(row, 0),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  lvObjects->setCurrentIndex(FModel->index(row, 0));
}

void TfmBaseObjManager::UpdateActions() {
  const bool selected = SelectedRow() >= 0;
  acNew->setEnabled(FModel->CanAdd());
  acEdit->setEnabled(selected && FModel->CanEdit());
  acRemove->setEnabled(selected && FModel->CanRemove());
  acCopy->setEnabled(selected);
  // The clipboard is read only if the model accepts new items; Paste also needs text that
  // CanPasteText recognises.
  acPaste->setEnabled(FModel->CanAdd() && [] {
    std::string text;
    return ReadClipboardText(text) && CanPasteText(text);
  }());
}

void TfmBaseObjManager::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Showing the dialog again after it was hidden does not fetch the list a second time.
  if (FShown) return;
  FShown = true;
  RunRefresh();
}

void TfmBaseObjManager::RunNew(bool paste) {
  // The clipboard or the model may have changed since the last update, so the action's state is
  // renewed before it is trusted to decide.
  UpdateActions();
  if (!(paste ? acPaste : acNew)->isEnabled()) return;
  RunGuarded([&] {
    if (!paste) {
      FModel->AddItem(FEditor);
      return;
    }
    std::string text;
    // UpdateActions keeps no copy of the text it tested, so the clipboard is read again for the
    // item to be added.
    ReadClipboardText(text);
    FModel->AddItem(FEditor, &text);
  });
}

void TfmBaseObjManager::RunEdit() {
  const int row = SelectedRow();
  // Checked here as well as in UpdateActions, because the method is public and can be called
  // without the action.
  if (row < 0 || !FModel->CanEdit()) return;
  RunGuarded([&] { FModel->EditItem(row, FEditor); });
}

void TfmBaseObjManager::RunRemove() {
  const int row = SelectedRow();
  if (row < 0 || !FModel->CanRemove()) return;
  RunGuarded([&] { FModel->RemoveItem(row); });
}

void TfmBaseObjManager::RunCopy() {
  const int row = SelectedRow();
  if (row < 0) return;
  RunGuarded([&] { WriteClipboardText(FModel->CopyText(row)); });
  // The clipboard now holds the copied item, which may make Paste available.
  UpdateActions();
}

void TfmBaseObjManager::RunRefresh() {
  RunGuarded([&] { FModel->Refresh(); });
}

// ---- the kinds ----

namespace {

// Makes the editor callback for one dialog class. The controller is captured by reference and must
// outlive the manager that holds the callback; the inner lambda hands it to the dialog.
template <class Dialog>
TObjManagerModel::TEditor EditorOf(TCtrl& ctrl) {
  return [&ctrl](Common::TManagedItem& item) {
    return TfmBaseObjAdd::Invoke<Dialog>(item, [&ctrl](Dialog& dialog) { dialog.SetCtrl(ctrl); });
  };
}

// Owns the dialog while exec blocks, then destroys it on return, so a closed manager does not
// linger as a child of its parent.
void Show(std::unique_ptr<TfmBaseObjManager> manager) { manager->exec(); }

}  // namespace

// Each factory must pair a model with the editor dialog for the same kind of item, since the model
// passes its items to that editor.
std::unique_ptr<TfmBaseObjManager> NewGroupsManager(TCtrl& ctrl, QWidget* parent) {
  return std::make_unique<TfmBaseObjManager>(NewGroupsManagerModel(ctrl), EditorOf<TfmGroupsAdd>(ctrl), parent);
}
std::unique_ptr<TfmBaseObjManager> NewQuotasManager(TCtrl& ctrl, QWidget* parent) {
  return std::make_unique<TfmBaseObjManager>(NewQuotasManagerModel(ctrl), EditorOf<TfmQuotasAdd>(ctrl), parent);
}
std::unique_ptr<TfmBaseObjManager> NewSchedulesManager(TCtrl& ctrl, QWidget* parent) {
  return std::make_unique<TfmBaseObjManager>(NewSchedulesManagerModel(ctrl), EditorOf<TfmSchedulesAdd>(ctrl),
                                             parent);
}
std::unique_ptr<TfmBaseObjManager> NewBridgesManager(TCtrl& ctrl, QWidget* parent) {
  return std::make_unique<TfmBaseObjManager>(NewBridgesManagerModel(ctrl), EditorOf<TfmBridgesAdd>(ctrl), parent);
}
std::unique_ptr<TfmBaseObjManager> NewMappingsManager(TCtrl& ctrl, QWidget* parent) {
  return std::make_unique<TfmBaseObjManager>(NewMappingsManagerModel(ctrl), EditorOf<TfmMappingsAdd>(ctrl), parent);
}
std::unique_ptr<TfmBaseObjManager> NewNotificationsManager(TCtrl& ctrl, QWidget* parent) {
  return std::make_unique<TfmBaseObjManager>(NewNotificationsManagerModel(ctrl), EditorOf<TfmNotificationsAdd>(ctrl),
                                             parent);
}
std::unique_ptr<TfmBaseObjManager> NewWebFilesManager(TCtrl& ctrl, QWidget* parent) {
  return std::make_unique<TfmBaseObjManager>(NewWebFilesManagerModel(ctrl), EditorOf<TfmWebFilesAdd>(ctrl), parent);
}

void ShowGroupsManager(TCtrl& ctrl, QWidget* parent) { Show(NewGroupsManager(ctrl, parent)); }
void ShowQuotasManager(TCtrl& ctrl, QWidget* parent) { Show(NewQuotasManager(ctrl, parent)); }
void ShowSchedulesManager(TCtrl& ctrl, QWidget* parent) { Show(NewSchedulesManager(ctrl, parent)); }
void ShowBridgesManager(TCtrl& ctrl, QWidget* parent) { Show(NewBridgesManager(ctrl, parent)); }
void ShowMappingsManager(TCtrl& ctrl, QWidget* parent) { Show(NewMappingsManager(ctrl, parent)); }
void ShowNotificationsManager(TCtrl& ctrl, QWidget* parent) { Show(NewNotificationsManager(ctrl, parent)); }
void ShowWebFilesManager(TCtrl& ctrl, QWidget* parent) { Show(NewWebFilesManager(ctrl, parent)); }

}  // namespace GUI
