// The main window's menus opened, for a full and for a limited login: each top-level menu, the
// rule popup with its "Copy..." sub-menu and the stream popup, pictured as the screen shows them.

#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>

#include "console/RuleCommands.h"
#include "gallery/Gallery.h"
#include "gui/RuleTree.h"

namespace {

// The window with the menus that are open, as one picture (a popup is a window of its own, so a
// picture of the main window alone would not show it).
void SaveWithMenus(GUI::TfmGUIMain& window, const std::vector<QMenu*>& menus, const QString& name) {
  Gallery::Settle();
  QRect area = window.frameGeometry();
  for (const QMenu* menu : menus) area = area.united(menu->geometry());
  QPixmap picture(area.size());
  picture.fill(Qt::white);
  {
    QPainter painter(&picture);
    painter.drawPixmap(window.geometry().topLeft() - area.topLeft(), window.grab());
    for (QMenu* menu : menus) painter.drawPixmap(menu->geometry().topLeft() - area.topLeft(), menu->grab());
  }
  for (QMenu* menu : menus) menu->hide();
  QLabel label;
  label.setPixmap(picture);
  label.resize(picture.size());
  Gallery::Save(label, name);
  label.hide();
}

void OpenTopMenus(GUI::TfmGUIMain& window, const QString& prefix, int number) {
  QMenuBar* bar = window.menuBar();
  for (QAction* item : bar->actions()) {
    if (item->menu() == nullptr || !item->isVisible()) continue;
    QMenu* menu = item->menu();
    menu->popup(bar->mapToGlobal(bar->actionGeometry(item).bottomLeft()));
    SaveWithMenus(window, {menu},
                  QStringLiteral("%1-%2-menu-%3").arg(number).arg(prefix, item->text().remove('&').toLower()));
    ++number;
  }
}

void OpenPopups(GUI::TfmGUIMain& window, const QString& prefix, int number) {
  GUI::TRuleTreeView* tree = window.RuleTree();
  QAbstractItemModel* model = tree->model();
  tree->selectionModel()->setCurrentIndex(model->index(1, 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  const QPoint at = tree->viewport()->mapToGlobal(tree->visualRect(model->index(1, 0)).center());
  QMenu* popup = window.RulePopup();
  popup->popup(at);
  Gallery::Settle();
  QMenu* copy = window.CopyRuleValueMenu();
  const QRect item = popup->actionGeometry(copy->menuAction());
  copy->popup(popup->mapToGlobal(item.topRight()));
  SaveWithMenus(window, {popup, copy}, QStringLiteral("%1-%2-rule-popup").arg(number).arg(prefix));

  // The stream popup on the first stream shown, if any.
  for (int row = 0; row < model->rowCount(); ++row) {
    const QModelIndex rule = model->index(row, 0);
    if (model->rowCount(rule) == 0) continue;
    tree->expand(rule);
    const QModelIndex stream = model->index(0, 0, rule);
    tree->selectionModel()->setCurrentIndex(stream, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QMenu* streams = window.StreamPopup();
    streams->popup(tree->viewport()->mapToGlobal(tree->visualRect(stream).center()));
    Gallery::Settle();
    QMenu* copyStream = window.CopyStreamMenu();
    copyStream->popup(streams->mapToGlobal(streams->actionGeometry(copyStream->menuAction()).topRight()));
    SaveWithMenus(window, {streams, copyStream}, QStringLiteral("%1-%2-stream-popup").arg(number + 1).arg(prefix));
    break;
  }
}

// A rule tracking source addresses with two streams, as the cache holds them after traffic.
void AddStreams(GUI::TfmGUIMain& window, GUI::TCtrl& ctrl) {
  if (ctrl.Rules().Count() < 3) return;
  GUI::TGUIRuleItem& rule = *ctrl.Rules()[2];
  if (rule.Tracking() == Common::TRuleTracking::rtNone) rule.SetTracking(Common::TRuleTracking::rtSrcIPAddr);
  for (const uint32_t id : {901u, 902u}) {
    auto stream =
        std::make_unique<GUI::TGUIRuleStreamItem>(General::TIPAddr::Create("192.168.50." + std::to_string(id - 880)));
    stream->SetID(id);
    stream->SetRecvBytes(1500000 * id);
    stream->SetSendBytes(320000 * id);
    rule.Streams().Add(std::move(stream));
  }
  window.RuleModel()->Refresh();
  window.UpdateCounts();
}

void Shots(Gallery::TContext& context) {
  GUI::TfmGUIMain& window = context.Window;
  window.resize(1100, 480);
  window.show();
  QApplication::setActiveWindow(&window);
  // The paste commands come on with a rule on the clipboard.
  std::string clipboard;
  window.RuleCommands().ReadClipboard = [&](std::string& text) {
    text = clipboard;
    return !text.empty();
  };
  window.RuleCommands().WriteClipboard = [&](const std::string& text) { clipboard = text; };
  if (context.Ctrl.Rules().Count() > 0) window.RuleCommands().CopyRule(context.Ctrl.Rules()[0]->ID());
  AddStreams(window, context.Ctrl);
  window.UpdateActionsAndMenus();
  OpenTopMenus(window, QStringLiteral("full"), 80);
  OpenPopups(window, QStringLiteral("full"), 86);

  // A limited login with the add right and the event log only.
  context.Engine.SetPasswords("full-secret", "limited-secret",
                              Common::LimitedEnabledBit(Common::TLimitedEnabled::leRuleAdd) |
                                  Common::LimitedEnabledBit(Common::TLimitedEnabled::leViewEventLog));
  window.ConnectTo(QString::fromStdString(context.Engine.Host()), QStringLiteral("limited-secret"));
  AddStreams(window, context.Ctrl);
  window.UpdateActionsAndMenus();
  Gallery::Save(window, QStringLiteral("88-limited-main"));
  OpenTopMenus(window, QStringLiteral("limited"), 89);
  OpenPopups(window, QStringLiteral("limited"), 94);
  window.ConnectTo(QString::fromStdString(context.Engine.Host()), QStringLiteral("full-secret"));
  context.Engine.SetPasswords("full-secret", "limited-secret", 0);
  window.RuleCommands().ReadClipboard = GUI::ReadClipboardText;
  window.RuleCommands().WriteClipboard = GUI::WriteClipboardText;
}

const Gallery::TRegister Register("80-main-menus", Shots);

}  // namespace
