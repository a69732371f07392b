// The main window against a real engine started beside the test: the connection and its status,
// the checks after a login, the start-up connection, the automatic refresh and the state kept
// between runs.

#include "gui/Main.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>

#include <memory>
#include <string>

#include "common/Adapter.h"
#include "common/Rule.h"
#include "console/About.h"
#include "console/ActionState.h"
#include "console/RuleColumns.h"
#include "console/RuleCommands.h"
#include "console/Secret.h"
#include "gui/Connect.h"
#include "gui/RuleTree.h"
#include "support/EngineProcess.h"
#include "support/RecordingSink.h"
#include "support/TempDir.h"

namespace {

using Common::TXMLCommand;

// Fixture that gives each test its own temporary directory, engine, message sink and settings
// file, with one controller for the windows a test opens. Members are destroyed in reverse order:
// the controller goes first, then the settings, which still write to state.ini, and only later the
// engine and the directory. Keep FDir ahead of FSettings and FEngine ahead of FCtrl. FSink is not
// handed to the window, yet tests read from it what the window reported.
class MainWindow : public ::testing::Test {
protected:
  MainWindow() {
    // The variable holds for the whole process and is not restored, but each new fixture
    // overwrites it with its own directory before a test can open a window.
    qputenv("PACEWELL_CONSOLE_KEY_DIR", QByteArray::fromStdString(FDir / "keys"));
    FSettings = std::make_unique<QSettings>(QString::fromStdString(FDir / "state.ini"), QSettings::IniFormat);
  }

  // Windows share FCtrl and FSettings, so opening a second one after the first is gone plays a
  // restart of the console with the same saved state.
  std::unique_ptr<GUI::TfmGUIMain> NewWindow() {
    auto window = std::make_unique<GUI::TfmGUIMain>(FCtrl, *FSettings);
    // Takes the place of the modal login dialog, which would block the test. False means the user
    // cancelled; true means OK with the fields filled in. The lambda holds the fixture's address,
    // so a window must not outlive the test body.
    window->ExecLogin = [this](GUI::TfmConnect& dialog) {
      ++LoginShown;
      if (!Login) return false;
      dialog.cmbHostName->setEditText(QString::fromStdString(Login->first));
      dialog.lePassword->setText(QString::fromStdString(Login->second));
      dialog.cbAutoConnect->setChecked(LoginAutoConnect);
      return true;
    };
    return window;
  }

  // Sends the rule straight to the engine. FCtrl does not learn of it until the window fetches
  // again, and the refresh tests rely on that gap. An adapterID of 0 stands for all interfaces.
  void AddRule(const std::string& name, uint32_t adapterID = 0, bool blocked = false) {
    GUI::TGUIRuleItem rule;
    rule.SetName(name);
    rule.SetEnabled(true);
    rule.SetAdapterID(adapterID);
    // Both directions must be blocked for the bridge test, which expects such a rule to be passed
    // over although it applies to all interfaces.
    if (blocked) {
      rule.RateValue().SetIn(Common::TRuleRateValue::Blocked);
      rule.RateValue().SetOut(Common::TRuleRateValue::Blocked);
    }
    FEngine.AddItem(TXMLCommand::XmlAddRule, rule);
  }

  // The engine's address as the tests type it into the login and expect it back in the status text
  // and the recent hosts.
  QString Host() const { return QString::fromStdString(FEngine.Host()); }

  TestSupport::TempDir FDir{"pw-gui-main"};
  TestSupport::EngineProcess FEngine;
  TestSupport::RecordingSink FSink;
  std::unique_ptr<QSettings> FSettings;
  GUI::TCtrl FCtrl;
  std::optional<std::pair<std::string, std::string>> Login;
  bool LoginAutoConnect = false;
  // Counts openings of the login dialog, cancelled ones included, so a test can prove that none
  // was shown.
  int LoginShown = 0;
};

TEST_F(MainWindow, FirstStartShowsTheDeclaredColumnsDisconnected) {
  auto window = NewWindow();
  EXPECT_EQ(window->StatusText(), "Disconnected");
  QHeaderView* header = window->RuleTree()->header();
  // Columns 0 to 11 start visible and those from 12 on start hidden. The settings file is new
  // here, so this is the built-in layout and not a restored one.
  for (int i = 0; i < GUI::rcColumnCount; ++i) EXPECT_EQ(header->isSectionHidden(i), i >= 12) << "column " << i;
  EXPECT_TRUE(window->Action("acAutoRefreshOff")->isChecked());
  EXPECT_TRUE(window->Action("acConnect")->isEnabled());
  EXPECT_FALSE(window->Action("acRefresh")->isEnabled());
}

TEST_F(MainWindow, FullAndLimitedLoginsShowTheirStatus) {
  // The arguments are the full password, the limited password and the mask of rights for the
  // limited login. A mask of 0 grants no extra rights, which is enough to connect and read the
  // status.
  FEngine.SetPasswords("full-secret", "limited-secret", 0);
  AddRule("Web");
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), "full-secret"));
  EXPECT_EQ(window->StatusText(), "Connected to " + Host());
  EXPECT_EQ(FCtrl.Rules().Count(), 1);
  EXPECT_TRUE(window->Action("acRefresh")->isEnabled());
  EXPECT_TRUE(FSink.Messages.empty());

  // Connecting again on the same window needs no disconnect first. The password alone decides
  // which kind of access the status reports.
  ASSERT_TRUE(window->ConnectTo(Host(), "limited-secret"));
  EXPECT_EQ(window->StatusText(), "Limited access to " + Host());
}

// Starts from a working login so that there are rules to lose. The failed attempt throws out of
// ConnectTo, and by then the status and the cached rules are already cleared while the client has
// its former password back.
TEST_F(MainWindow, AFailedLoginLeavesNothingOfEitherEngine) {
  FEngine.SetPasswords("full-secret", "", 0);
  AddRule("Web");
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), "full-secret"));
  ASSERT_EQ(FCtrl.Rules().Count(), 1);

  EXPECT_THROW(window->ConnectTo(Host(), "wrong"), GUI::EHttpProtocolError);
  EXPECT_EQ(window->StatusText(), "Disconnected");
  EXPECT_EQ(FCtrl.Rules().Count(), 0);
  EXPECT_EQ(FCtrl.Client().Password(), "full-secret") << "the previous login comes back";
  // Nothing reloads while disconnected, however often the timer ticks.
  window->Action("acAutoRefresh10Sec")->setChecked(true);
  // The window is shown and active so that neither can be the reason for the missing refresh.
  // Twenty ticks pass the ten-tick interval twice, which leaves the lost connection as what holds
  // the reload back.
  window->show();
  QApplication::setActiveWindow(window.get());
  for (int i = 0; i < 20; ++i) window->MainTimerTick();
  EXPECT_EQ(FCtrl.Rules().Count(), 0);
}

TEST_F(MainWindow, AnEngineOfAnotherVersionIsWarnedOfAndNotLoaded) {
  AddRule("Web");
  auto window = NewWindow();
  // Makes the window take itself for another version, so the real engine appears foreign.
  // ConnectTo answers this with false and a warning, unlike a wrong password, which throws.
  window->ConsoleVersion = "0.0.1";
  EXPECT_FALSE(window->ConnectTo(Host(), ""));
  ASSERT_EQ(FSink.Messages.size(), 1u);
  EXPECT_EQ(FSink.Messages[0].Kind, GUI::TMessageKind::mkWarning);
  // The expected text takes the engine's version from the function linked into the test, so the
  // test and the engine program must carry the same version.
  const std::string engineVersion = Common::GetFileVersionString();
  EXPECT_EQ(FSink.Messages[0].Text,
            "You are trying to connect to a different version of Pacewell. \r\n\r\nThe bandwidth control service "
            "version is " + engineVersion + " while the management console version is 0.0.1. \r\n\r\nPlease update "
            "your installation to the newest version.");
  EXPECT_EQ(window->StatusText(), "Disconnected");
  // The engine does hold the rule "Web", so a count of 0 shows that the connection stopped before
  // any rules were kept.
  EXPECT_EQ(FCtrl.Rules().Count(), 0);
  EXPECT_EQ(FCtrl.Settings().GetVersionString(), "") << "no settings of the other engine stay cached";
}

// Of the four rules, the first applies everywhere but is blocked and the second is bound to
// adapter 11, so both are passed over. The third is named in the warning, and the fourth gets none
// of its own. With the filter warning ahead of it, that makes two messages.
TEST_F(MainWindow, BridgesWarnOfTheFilterAndOfTheFirstRuleOnAllInterfaces) {
  // Changes the engine's settings directly, before the window connects, so the window meets them
  // in its first fetch.
  FEngine.ChangeSettings([](Common::TCommonSettings& settings) { settings.SetFilterUsed(true); });
  FEngine.AddBridge("LAN to DMZ", 11, 12);
  AddRule("Blocked everywhere", 0, true);
  AddRule("On one interface", 11);
  AddRule("First on all");
  AddRule("Second on all");

  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), ""));
  ASSERT_EQ(FSink.Messages.size(), 2u);
  EXPECT_NE(FSink.Messages[0].Text.find("LAN traffic filter turned on"), std::string::npos);
  EXPECT_NE(FSink.Messages[1].Text.find("the rule 'First on all' is configured to apply on all interfaces"),
            std::string::npos);
}

// Plays three starts in a row, each window in its own block so that the former one is destroyed
// before the next reads the shared settings. The first saves the login, the second uses it, and
// the third finds it out of date.
TEST_F(MainWindow, AutomaticConnectionUsesTheSavedPasswordWithoutTheLoginDialog) {
  FEngine.SetPasswords("full-secret", "", 0);
  {
    auto window = NewWindow();
    Login.emplace(FEngine.Host(), "full-secret");
    LoginAutoConnect = true;
    window->RunConnectCommand();
    ASSERT_EQ(window->StatusText(), "Connected to " + Host());
  }
  // A fresh client, as at the next start.
  FCtrl.Client().Disconnect();
  // The first login raised the counter to 1. Login still holds the right password, so an opened
  // dialog would connect too, and only a counter that stays at 0 proves that the saved password
  // was used.
  LoginShown = 0;
  {
    auto window = NewWindow();
    window->StartUpConnection();
    EXPECT_EQ(LoginShown, 0);
    EXPECT_EQ(window->StatusText(), "Connected to " + Host());
  }
  // A wrong saved password: the failure is shown, and no dialog opens.
  FEngine.SetPasswords("changed", "", 0);
  // Drops the client's login so that the third start has nothing but the saved password, which the
  // engine no longer accepts.
  FCtrl.Client().Disconnect();
  {
    auto window = NewWindow();
    // StartUpConnection turns the failure into an error message and returns normally, while
    // ConnectTo and RunConnectCommand let the same failure out as an exception.
    window->StartUpConnection();
    EXPECT_EQ(LoginShown, 0);
    EXPECT_EQ(window->StatusText(), "Disconnected");
    ASSERT_FALSE(FSink.Messages.empty());
    EXPECT_EQ(FSink.Messages.back().Kind, GUI::TMessageKind::mkError);
    EXPECT_NE(FSink.Messages.back().Text.find("Login failed: incorrect password"), std::string::npos);
  }
}

TEST_F(MainWindow, LoginValuesAreRecordedOnlyWhenTheConnectionSucceeded) {
  FEngine.SetPasswords("full-secret", "", 0);
  auto window = NewWindow();
  Login.emplace(FEngine.Host(), "wrong");
  EXPECT_THROW(window->RunConnectCommand(), GUI::EHttpProtocolError);
  EXPECT_EQ(window->State().RecentHosts, QStringList{"localhost"});
  EXPECT_EQ(window->State().LastUsedHost, "localhost");

  Login.emplace(FEngine.Host(), "full-secret");
  window->RunConnectCommand();
  EXPECT_EQ(window->State().RecentHosts, (QStringList{Host(), "localhost"}));
  EXPECT_EQ(window->State().LastUsedHost, Host());
  EXPECT_FALSE(window->State().AutoConnect);
}

// The rule is added after the connection, so the cached count stays 0 until a refresh happens and
// turns to 1 when it does. The test calls the timer's handler itself, ten calls standing for the
// ten seconds of the interval, and needs no waiting.
TEST_F(MainWindow, AutomaticRefreshReloadsTheRulesOnlyWhileTheWindowIsActive) {
  auto window = NewWindow();
  window->show();
  ASSERT_TRUE(window->ConnectTo(Host(), ""));
  window->Action("acAutoRefresh10Sec")->setChecked(true);
  AddRule("Added meanwhile");
  // Any other top-level widget serves to take the active state away from the main window.
  QWidget other;
  other.show();
  QApplication::setActiveWindow(&other);
  for (int i = 0; i < 10; ++i) window->MainTimerTick();
  EXPECT_EQ(FCtrl.Rules().Count(), 0) << "another window is active";
  QApplication::setActiveWindow(window.get());
  // The refresh that fell due at the tenth tick, while the other window was active, is skipped and
  // not made up at once. Ticks 11 to 19 bring nothing and the twentieth reloads.
  for (int i = 0; i < 9; ++i) window->MainTimerTick();
  EXPECT_EQ(FCtrl.Rules().Count(), 0) << "not yet a multiple of the interval";
  window->MainTimerTick();
  EXPECT_EQ(FCtrl.Rules().Count(), 1);
}

// The engine's own labels replace the captions of two columns, and the layout is changed while
// they are in force. Saving must therefore not depend on the caption, or the width and place would
// be lost when the engine calls a column something else.
TEST_F(MainWindow, ColumnsKeepTheirPlaceAndWidthAcrossRestartsWhateverTheEngineCallsThem) {
  FEngine.ChangeSettings([](Common::TCommonSettings& settings) {
    settings.SetRecvLabel("Downloaded");
    settings.SetSendLabel("Uploaded");
  });
  {
    auto window = NewWindow();
    ASSERT_TRUE(window->ConnectTo(Host(), ""));
    QHeaderView* header = window->RuleTree()->header();
    EXPECT_EQ(window->RuleTree()->model()->headerData(GUI::rcReceived, Qt::Horizontal).toString(), "Downloaded");
    header->resizeSection(GUI::rcReceived, 173);
    // moveSection works with places on screen, not column numbers, so the column's present place
    // has to be looked up first.
    header->moveSection(header->visualIndex(GUI::rcSent), 1);
    // The entries of the columns menu stand in the order of the column numbers, which lets a
    // column constant index them. Unticking an entry hides its column.
    window->ColumnsMenu()->actions()[GUI::rcDirection]->setChecked(false);
  }
  // No connection is made here: width, place and hidden state come back from the settings. The
  // menu's tick has to be restored with them, or menu and header would disagree.
  auto window = NewWindow();
  QHeaderView* header = window->RuleTree()->header();
  EXPECT_EQ(header->sectionSize(GUI::rcReceived), 173);
  EXPECT_EQ(header->visualIndex(GUI::rcSent), 1);
  EXPECT_TRUE(header->isSectionHidden(GUI::rcDirection));
  EXPECT_FALSE(window->ColumnsMenu()->actions()[GUI::rcDirection]->isChecked());
}

// The rule names in the rows' order as the tree shows them.
QStringList ShownRules(GUI::TfmGUIMain& window) {
  QStringList names;
  // Reads the tree's model and not FCtrl.Rules(), so the result reflects a sort the user chose as
  // well as the engine's order. Stream rows below a rule are left out.
  QAbstractItemModel* model = window.RuleTree()->model();
  for (int row = 0; row < model->rowCount(); ++row) names << model->index(row, GUI::rcRuleName).data().toString();
  return names;
}

TEST_F(MainWindow, ADroppedRuleMovesInTheEngineAndTheTreeFollows) {
  for (const char* name : {"First", "Second", "Third"}) AddRule(name);
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), ""));
  ASSERT_EQ(ShownRules(*window), (QStringList{"First", "Second", "Third"}));
  // The IDs are taken before the move, since the positions in FCtrl.Rules() change with it while a
  // rule keeps its ID.
  const uint32_t first = FCtrl.Rules()[0]->ID();
  const uint32_t third = FCtrl.Rules()[2]->ID();
  // The first ID is the rule being dragged, the second the rule it is dropped on. Third above
  // First turns the order 1, 2, 3 into 3, 1, 2.
  window->MoveDroppedRule(third, first, GUI::TDropPosition::dpAbove);
  EXPECT_EQ(ShownRules(*window), (QStringList{"Third", "First", "Second"}));
  // What the engine holds, as another console sees it.
  GUI::TCtrl other;
  // A second controller with its own client and cache asks the engine afresh, so the check can't
  // be satisfied by a change made only in the window's cache. No password is set because this
  // engine has none.
  other.Client().SetHost(FEngine.Host());
  other.FetchRules();
  ASSERT_EQ(other.Rules().Count(), 3);
  EXPECT_EQ(other.Rules()[0]->Name(), "Third");
  // A rule dropped on itself sends nothing.
  window->MoveDroppedRule(third, third, GUI::TDropPosition::dpOn);
  EXPECT_EQ(ShownRules(*window), (QStringList{"Third", "First", "Second"}));
}

// Sorting is a matter of the view and leaves the engine's order alone. A reload gives up the sort,
// shows the rules as the engine holds them and selects the same rule again.
TEST_F(MainWindow, AReloadKeepsTheSelectionAndBringsBackTheEnginesOrder) {
  for (const char* name : {"beta", "Alpha", "gamma"}) AddRule(name);
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), ""));
  GUI::TRuleTreeView* tree = window->RuleTree();
  tree->sortByColumn(GUI::rcRuleName, Qt::AscendingOrder);
  ASSERT_TRUE(tree->IsSorted());
  EXPECT_EQ(ShownRules(*window), (QStringList{"Alpha", "beta", "gamma"})) << "names sort without regard to case";
  const QModelIndex gamma = tree->model()->index(2, 0);
  // The reload replaces the fetched rules, so an old index can't be relied on afterwards. That is
  // why the check below asks for the selected rows again and compares the name.
  tree->selectionModel()->select(gamma, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  window->ReloadRules();
  EXPECT_FALSE(tree->IsSorted());
  EXPECT_EQ(ShownRules(*window), (QStringList{"beta", "Alpha", "gamma"}));
  const QModelIndexList selected = tree->selectionModel()->selectedRows();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected[0].data().toString(), "gamma");
}

// Each of the three loops runs ten ticks and so passes exactly one due refresh: the first while
// the window was never shown, the second while it is minimized, the third while it is visible and
// active. Only the last one may fetch the rule.
TEST_F(MainWindow, AutomaticRefreshWaitsWhileTheWindowIsHiddenOrMinimized) {
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), ""));
  window->Action("acAutoRefresh10Sec")->setChecked(true);
  AddRule("Added meanwhile");
  for (int i = 0; i < 10; ++i) window->MainTimerTick();
  EXPECT_EQ(FCtrl.Rules().Count(), 0) << "hidden";
  window->showMinimized();
  for (int i = 0; i < 10; ++i) window->MainTimerTick();
  EXPECT_EQ(FCtrl.Rules().Count(), 0) << "minimized";
  window->showNormal();
  QApplication::setActiveWindow(window.get());
  for (int i = 0; i < 10; ++i) window->MainTimerTick();
  EXPECT_EQ(FCtrl.Rules().Count(), 1);
}

}  // namespace

namespace {

TEST_F(MainWindow, RuleActionsFollowTheSelectionAndRunTheEditor) {
  for (const char* name : {"First", "Second", "Third"}) AddRule(name);
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), ""));
  std::string clipboard;
  // A clipboard held in a local string keeps the test away from the desktop's own. False tells the
  // commands that there is no text, which keeps the paste actions off.
  window->RuleCommands().ReadClipboard = [&](std::string& text) {
    text = clipboard;
    return !text.empty();
  };
  window->RuleCommands().WriteClipboard = [&](const std::string& text) { clipboard = text; };
  int edited = 0;
  // Takes the place of the rule editor and answers as if OK was pressed. The running number in the
  // name shows which call made which rule.
  window->RuleCommands().Editor = [&](GUI::TGUIRuleItem& rule) {
    ++edited;
    rule.SetName("New " + std::to_string(edited));
    return true;
  };
  // Exchanging the clipboard functions raises no event, so the states must be brought up to date
  // by hand.
  window->UpdateActionsAndMenus();
  EXPECT_TRUE(window->Action("acAppendRule")->isEnabled());
  // With nothing selected, the commands that need a rule to work on are off. Appending needs none.
  // Pasting at the end needs none either, but the clipboard is still empty.
  for (const char* name : {"acInsertRule", "acEditRule", "acCopyRule", "acPasteInsertRule", "acPasteAppendRule"})
    EXPECT_FALSE(window->Action(name)->isEnabled()) << name;

  // "New Rule Here..." on the third rule puts the new one in its place.
  GUI::TRuleTreeView* tree = window->RuleTree();
  tree->selectionModel()->select(tree->model()->index(2, 0),
                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  EXPECT_TRUE(window->Action("acInsertRule")->isEnabled());
  EXPECT_TRUE(window->Action("acEditRule")->isEnabled());
  window->Action("acInsertRule")->trigger();
  // The selected rule was in row 2. The new one takes that row and pushes Third down to row 3.
  EXPECT_EQ(ShownRules(*window), (QStringList{"First", "Second", "New 1", "Third"}));

  // Copy, then paste at the end: the paste actions come on with the clipboard.
  tree->selectionModel()->select(tree->model()->index(0, 0),
                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  window->Action("acCopyRule")->trigger();
  EXPECT_TRUE(window->Action("acPasteAppendRule")->isEnabled());
  EXPECT_TRUE(window->Action("acPasteInsertRule")->isEnabled());
  window->Action("acPasteAppendRule")->trigger();
  // The pasted rule also passes through the editor, whose second call names it "New 2". Otherwise
  // a second "First" would stand here.
  EXPECT_EQ(ShownRules(*window), (QStringList{"First", "Second", "New 1", "Third", "New 2"}));

  // Two rules selected: no single-rule commands; editing takes several.
  tree->selectionModel()->select(tree->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // Select without the clearing flag adds row 1 to the present selection. Inserting and rule usage
  // need a single rule, while editing accepts several.
  EXPECT_FALSE(window->Action("acInsertRule")->isEnabled());
  EXPECT_FALSE(window->Action("acRuleUsage")->isEnabled());
  EXPECT_TRUE(window->Action("acEditRule")->isEnabled());
}

// The right to add rules covers appending, inserting and copying. Editing is a right of its own,
// and without it the command is both hidden and off, so its shortcut can't run it either.
TEST_F(MainWindow, ALimitedLoginSeesOnlyTheRuleCommandsItsRightsAllow) {
  AddRule("First");
  FEngine.SetPasswords("full", "limited", Common::LimitedEnabledBit(Common::TLimitedEnabled::leRuleAdd));
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), "limited"));
  window->RuleTree()->selectionModel()->select(window->RuleTree()->model()->index(0, 0),
                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  EXPECT_TRUE(window->Action("acAppendRule")->isVisible());
  EXPECT_TRUE(window->Action("acInsertRule")->isEnabled());
  EXPECT_TRUE(window->Action("acCopyRule")->isEnabled());
  EXPECT_FALSE(window->Action("acEditRule")->isVisible());
  EXPECT_FALSE(window->Action("acEditRule")->isEnabled());
}

TEST_F(MainWindow, ADoubleClickOnARuleOpensTheEditorWhenChosenSo) {
  AddRule("Only");
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), ""));
  int edited = 0;
  window->RuleCommands().Editor = [&](GUI::TGUIRuleItem&) {
    ++edited;
    // False means the editor was cancelled, so the rule stays as it is.
    return false;
  };
  std::vector<uint32_t> usage;
  window->ShowRuleUsageWindow = [&](uint32_t id) { usage.push_back(id); };
  GUI::TRuleTreeView* tree = window->RuleTree();
  const QModelIndex rule = tree->model()->index(0, 0);
  tree->selectionModel()->select(rule, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // Emitting the view's signal directly runs the window's handler without mouse events or a
  // visible window.
  Q_EMIT tree->doubleClicked(rule);
  EXPECT_EQ(edited, 0) << "the default opens the rule usage window, not the editor";
  EXPECT_EQ(usage, (std::vector<uint32_t>{FCtrl.Rules()[0]->ID()}));
  window->State().RuleDoubleClickAction = 1;
  Q_EMIT tree->doubleClicked(rule);
  EXPECT_EQ(edited, 1);
  EXPECT_EQ(usage.size(), 1u);
}

// ---- the whole command table: menus, update rules, popups, find ----

QStringList MenuTexts(const QMenu* menu) {
  // Separators come out as "-". Hidden and disabled entries are listed too, so the result shows
  // how a menu is built, whatever the connection or rights.
  QStringList texts;
  for (const QAction* item : menu->actions()) texts << (item->isSeparator() ? QStringLiteral("-") : item->text());
  return texts;
}

// Menus are found by object name. An unknown name gives null, which the callers use unchecked, so
// renaming a menu has to be followed here.
QMenu* TopMenu(GUI::TfmGUIMain& window, const QString& name) { return window.findChild<QMenu*>(name); }

bool MenuShown(GUI::TfmGUIMain& window, const QString& name) {
  // A menu is hidden through the action that represents it in the menu bar. Asking that action
  // works even though the main window itself was never shown.
  return TopMenu(window, name)->menuAction()->isVisible();
}

// Replaces the whole selection by the given top-level rows. Clearing first and then adding allows
// several rows, and an empty list leaves nothing selected.
void Select(GUI::TfmGUIMain& window, const std::vector<int>& rows) {
  GUI::TRuleTreeView* tree = window.RuleTree();
  tree->selectionModel()->clearSelection();
  for (const int row : rows)
    tree->selectionModel()->select(tree->model()->index(row, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

TEST_F(MainWindow, EveryActionFollowsTheOneUpdateRule) {
  for (const char* name : {"First", "Second"}) AddRule(name);
  auto window = NewWindow();
  // The window's actions are exactly the table's.
  QStringList names;
  // The search goes through all descendants and also finds actions that are not commands, such as
  // separators. The "ac" prefix keeps the commands. Both lists are sorted because only the set
  // matters, not the order.
  for (const QAction* action : window->findChildren<QAction*>())
    if (action->objectName().startsWith(QStringLiteral("ac"))) names << action->objectName();
  names.sort();
  QStringList table;
  for (const std::string& name : GUI::ActionNames()) table << QString::fromStdString(name);
  table.sort();
  EXPECT_EQ(names, table);

  // Compares each command with the result of ActionState for the window's present context. This
  // proves that the window applied the rule, not that the rule is right, so single expectations on
  // known cases stand beside it.
  const auto check = [&](const char* when) {
    const GUI::TActionContext context = window->ActionContext();
    for (const std::string& name : GUI::ActionNames()) {
      const GUI::TActionState state = GUI::ActionState(name, context);
      QAction* action = window->Action(QString::fromStdString(name));
      EXPECT_EQ(action->isEnabled(), state.Enabled) << name << " " << when;
      EXPECT_EQ(action->isVisible(), state.Visible) << name << " " << when;
    }
  };
  check("disconnected");
  ASSERT_TRUE(window->ConnectTo(Host(), ""));
  check("connected");
  // A selection change alone brings the states up to date.
  Select(*window, {1});
  // Row 1 is the last of two rules, so it can move up but not down.
  EXPECT_TRUE(window->Action("acMoveRuleUp")->isEnabled());
  EXPECT_FALSE(window->Action("acMoveRuleDown")->isEnabled());
  check("one selected");
  Select(*window, {0, 1});
  check("two selected");
  // So does the main timer: a rule came onto the clipboard without an event of the window's.
  std::string clipboard;
  window->RuleCommands().ReadClipboard = [&](std::string& text) {
    text = clipboard;
    return !text.empty();
  };
  window->UpdateActionsAndMenus();
  ASSERT_FALSE(window->Action("acPasteAppendRule")->isEnabled());
  // Writes to the string behind the window's back, as another program would. The assertion above
  // makes sure that paste was off before, so the tick must be what turns it on.
  clipboard = GUI::CopyToClipboardText(*FCtrl.Rules()[0]);
  window->MainTimerTick();
  EXPECT_TRUE(window->Action("acPasteAppendRule")->isEnabled());
  check("after a tick");
}

// Needs no connection, because MenuTexts lists commands whether or not they can be used. Adding,
// renaming or moving a command or separator in one of these menus has to be repeated here.
TEST_F(MainWindow, MenusHoldTheCommandsInTheirDeclaredOrder) {
  auto window = NewWindow();
  EXPECT_EQ(MenuTexts(TopMenu(*window, "miFile")),
            (QStringList{"Connect...", "View Event Log", "Settings", "-", "Import Ruleset...", "Export Ruleset...", "-",
                         "Exit"}));
  EXPECT_EQ(MenuTexts(TopMenu(*window, "miEdit")), (QStringList{"Find...", "Find Next", "-", "Paste..."}));
  EXPECT_EQ(MenuTexts(TopMenu(*window, "miRules")),
            (QStringList{"Add New Rule...", "Rule Usage", "-", "Edit Rule...", "Remove Rule", "Enable Rule",
                         "Reset Rule", "-", "Add Batch...", "Remove All", "Disable All Rules", "Enable All Rules",
                         "Reset All Rules", "-", "Move Up", "Move Down"}));
  EXPECT_EQ(MenuTexts(TopMenu(*window, "miTools")),
            (QStringList{"Groups...", "Quotas...", "Schedules...", "Bridging...", "Mappings...", "Notifications...",
                         "Usage Report", "Live Usage Monitor"}));
  EXPECT_EQ(MenuTexts(TopMenu(*window, "miHelp")),
            (QStringList{"About", "Help Topics", "-", "Web-site", "Contact us"}));
  EXPECT_EQ(MenuTexts(window->RulePopup()),
            (QStringList{"New Rule Here...", "Rule Usage", "-", "Edit Rule...", "Remove Rule", "Enable Rule",
                         "Reset Rule", "-", "Move Up", "Move Down", "-", "Copy", "Paste Here", "-", "Copy..."}));
  EXPECT_EQ(MenuTexts(window->StreamPopup()), (QStringList{"Reset Usage", "-", "Copy..."}));
  EXPECT_EQ(window->Action("acRemoveRule")->shortcut(), QKeySequence(QStringLiteral("Ctrl+Del")));
  EXPECT_EQ(window->Action("acEnableDisableRule")->shortcut(), QKeySequence(QStringLiteral("Ctrl+Space")));
  EXPECT_EQ(window->Action("acFindNext")->shortcut(), QKeySequence(Qt::Key_F3));
}

TEST_F(MainWindow, ALimitedLoginWithAddAndLogRightsLosesTheToolsAndHelpMenus) {
  AddRule("First");
  FEngine.SetPasswords("full", "limited",
                       Common::LimitedEnabledBit(Common::TLimitedEnabled::leRuleAdd) |
                           Common::LimitedEnabledBit(Common::TLimitedEnabled::leViewEventLog));
  auto window = NewWindow();
  // The full login comes first to show that all six menus exist and are visible, so that a missing
  // one below is the effect of the limited login.
  ASSERT_TRUE(window->ConnectTo(Host(), "full"));
  for (const char* menu : {"miFile", "miEdit", "miView", "miRules", "miTools", "miHelp"})
    EXPECT_TRUE(MenuShown(*window, menu)) << menu;
  ASSERT_TRUE(window->ConnectTo(Host(), "limited"));
  EXPECT_FALSE(MenuShown(*window, "miTools"));
  EXPECT_FALSE(MenuShown(*window, "miHelp"));
  for (const char* menu : {"miFile", "miEdit", "miView", "miRules"}) EXPECT_TRUE(MenuShown(*window, menu)) << menu;
  EXPECT_TRUE(window->Action("acLogView")->isVisible());
  // None of these commands is covered by the two granted rights, so they vanish while the event
  // log and the menus that still offer something remain.
  for (const char* name : {"acSettings", "acImportRules", "acExportRules", "acEditRule", "acRemoveRule"})
    EXPECT_FALSE(window->Action(name)->isVisible()) << name;
  // Back to a full login: everything returns.
  ASSERT_TRUE(window->ConnectTo(Host(), "full"));
  EXPECT_TRUE(MenuShown(*window, "miHelp"));
  EXPECT_TRUE(window->Action("acExportRules")->isVisible());
}

// The sub-menu is rebuilt from the columns that can be copied, less those hidden in the header.
// Choosing an entry copies that column's cells of the selected rows, one per line.
TEST_F(MainWindow, TheCopySubMenuOffersTheShownColumnsAndCopiesTheSelectedCells) {
  for (const char* name : {"First", "Second", "Third"}) AddRule(name);
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), ""));
  std::string clipboard;
  window->RuleCommands().WriteClipboard = [&](const std::string& text) { clipboard = text; };
  window->RuleTree()->header()->setSectionHidden(GUI::rcDirection, true);
  // Row 2 is selected before row 0, yet the copied text below begins with row 0: the cells follow
  // the order of the tree, not that of the selection.
  Select(*window, {2, 0});
  window->BuildCopyMenu(window->CopyRuleValueMenu(), true, GUI::CopyableRuleColumns());
  const QStringList offered = MenuTexts(window->CopyRuleValueMenu());
  EXPECT_EQ(offered.first(), "Rule Name");
  EXPECT_FALSE(offered.contains("Direction")) << "hidden";
  EXPECT_FALSE(offered.contains("Throughput")) << "never offered";
  EXPECT_TRUE(offered.contains("Rate Limit"));
  window->CopyRuleValueMenu()->actions().first()->trigger();
  EXPECT_EQ(clipboard, "First\nThird");
  // Nothing selected: the sub-menu is off and empty.
  window->BuildCopyMenu(window->CopyRuleValueMenu(), false, GUI::CopyableRuleColumns());
  EXPECT_FALSE(window->CopyRuleValueMenu()->isEnabled());
  EXPECT_TRUE(window->CopyRuleValueMenu()->actions().isEmpty());
}

// The text "web" matches rows 0 and 2, in any letter case and anywhere in the name. The third
// search runs past the last row, reports that nothing was found and sets the start back, so the
// fourth finds row 0 again.
TEST_F(MainWindow, FindSelectsTheNextMatchingRowAndStartsOverAfterTheLast) {
  for (const char* name : {"Web", "Mail", "Web backup"}) AddRule(name);
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), ""));
  window->Action("acFind")->trigger();
  EXPECT_TRUE(window->FindDialog()->isVisible());
  window->FindEdit()->setText("web");
  const auto selected = [&] {
    // Gives a name only when exactly one row is selected, so a match that was added to the old
    // selection instead of replacing it would show up as an empty text.
    const QModelIndexList rows = window->RuleTree()->selectionModel()->selectedRows();
    return rows.size() == 1 ? rows[0].data().toString() : QString();
  };
  window->FindNextMatch();
  EXPECT_EQ(selected(), "Web");
  window->Action("acFindNext")->trigger();
  EXPECT_EQ(selected(), "Web backup");
  window->Action("acFindNext")->trigger();
  ASSERT_FALSE(FSink.Messages.empty());
  EXPECT_EQ(FSink.Messages.back().Text, "Text 'web' is not found.");
  window->Action("acFindNext")->trigger();
  EXPECT_EQ(selected(), "Web");
  // "Find..." starts at the top again with an empty text.
  window->Action("acFind")->trigger();
  EXPECT_TRUE(window->FindEdit()->text().isEmpty());
  window->FindDialog()->hide();
}

// The rule is selected once and then moved three times. Each further move works on it only if the
// selection followed it to its new row.
TEST_F(MainWindow, MoveUpAndDownKeepTheMovedRuleSelected) {
  for (const char* name : {"First", "Second", "Third"}) AddRule(name);
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), ""));
  Select(*window, {2});
  window->Action("acMoveRuleUp")->trigger();
  EXPECT_EQ(ShownRules(*window), (QStringList{"First", "Third", "Second"}));
  window->Action("acMoveRuleUp")->trigger();
  EXPECT_EQ(ShownRules(*window), (QStringList{"Third", "First", "Second"}));
  EXPECT_FALSE(window->Action("acMoveRuleUp")->isEnabled()) << "the first rule";
  window->Action("acMoveRuleDown")->trigger();
  EXPECT_EQ(ShownRules(*window), (QStringList{"First", "Third", "Second"}));
  window->RuleTree()->sortByColumn(GUI::rcRuleName, Qt::AscendingOrder);
  // Sorted by name, Third is in row 2 again, where Move Up would otherwise be possible. A move
  // changes the engine's order, which the sorted rows no longer show, so the command is off.
  window->UpdateActionsAndMenus();
  EXPECT_FALSE(window->Action("acMoveRuleUp")->isEnabled()) << "sorted by a column";
}

TEST_F(MainWindow, SettingsOkMakesTheNewPasswordTheOneInUse) {
  AddRule("First");
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), ""));
  bool accept = false;
  // Takes the place of the settings dialog. The first call answers as Cancel and the second as OK;
  // the double-click choice travels through the reference and counts only with OK.
  window->ShowSettingsWindow = [&](int& doubleClick) {
    if (!accept) return false;
    // What the dialog does on OK: the engine takes the settings, the cache holds them.
    FEngine.SetPasswords("changed", "", 0);
    // The window learns the new password from the cached settings. After OK it has to pass it on
    // to the client and to the saved state, or the next request would still use the old, empty
    // one.
    FCtrl.Settings().SetUserPassword("changed");
    doubleClick = 1;
    return true;
  };
  window->Action("acSettings")->trigger();
  EXPECT_EQ(window->State().RuleDoubleClickAction, 0);
  accept = true;
  window->Action("acSettings")->trigger();
  EXPECT_EQ(window->State().RuleDoubleClickAction, 1);
  EXPECT_EQ(FCtrl.Client().Password(), "changed");
  EXPECT_EQ(window->State().SavedPassword, "changed");
  // The refresh after it ran with the new password: nothing failed.
  EXPECT_TRUE(FSink.Messages.empty()) << FSink.Messages.front().Text;
  EXPECT_EQ(FCtrl.Rules().Count(), 1);
}

// Each window the commands open is replaced by a function that records the call, so the test
// covers the path from command to window and what the main window does with the answer.
TEST_F(MainWindow, ViewsAndHelpOpenTheirWindows) {
  AddRule("First");
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), ""));
  QStringList opened;
  // Both choices come back through references, and the window keeps them in its state for the next
  // time the log is opened.
  window->ShowLogWindow = [&](bool& oldestFirst, bool& errorsOnly) {
    opened << "log";
    oldestFirst = true;
    errorsOnly = true;
  };
  window->ShowUsageReportWindow = [&] { opened << "report"; };
  window->ShowLiveMonitorWindow = [&] { opened << "live"; };
  window->ShowAboutWindow = [&] { opened << "about"; };
  int batchRuns = 0;
  window->ShowBatchWindow = [&] {
    ++batchRuns;
    FEngine.AddItem(TXMLCommand::XmlAddRule, *FCtrl.Rules()[0]);
    return true;
  };
  std::vector<QUrl> urls;
  window->OpenUrl = [&](const QUrl& url) {
    urls.push_back(url);
    return true;
  };
  for (const char* name : {"acLogView", "acUsageReport", "acLiveUsageMonitor", "acAbout", "acAddBatch"})
    window->Action(name)->trigger();
  EXPECT_EQ(opened, (QStringList{"log", "report", "live", "about"}));
  // The log's choices are kept for the saved state.
  EXPECT_TRUE(window->State().LogShowOldestFirst);
  EXPECT_TRUE(window->State().LogShowErrorsOnly);
  EXPECT_EQ(batchRuns, 1);
  EXPECT_EQ(FCtrl.Rules().Count(), 2) << "the rules were reloaded after the wizard";

  window->Action("acHelpTopics")->trigger();
  // Whether help files lie beside the program depends on the build, so both outcomes are accepted:
  // a message and no address opened, or one local file opened.
  if (GUI::HelpTopicsFile(QCoreApplication::applicationDirPath().toStdString()).empty()) {
    ASSERT_FALSE(FSink.Messages.empty());
    EXPECT_EQ(FSink.Messages.back().Text, "The help is not installed.");
    EXPECT_TRUE(urls.empty());
  } else {
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_TRUE(urls[0].isLocalFile());
  }
  urls.clear();
  window->Action("acWebSite")->trigger();
  // The address is checked only in a build that has one.
  if (*GUI::WebSiteAddress != '\0') {
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0].toString().toStdString(), GUI::WebSiteAddress);
  }
}

// The streams exist only in the console's cache and the engine never had them, so a fetch could
// not bring one back. The one stream left at the end therefore shows that the rows were removed
// locally.
TEST_F(MainWindow, ResetUsageOfSelectedStreamsDropsThemWithoutAReload) {
  GUI::TGUIRuleItem tracking;
  tracking.SetName("Guests");
  tracking.SetTracking(Common::TRuleTracking::rtSrcIPAddr);
  FEngine.AddItem(TXMLCommand::XmlAddRule, tracking);
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), ""));
  // The streams as a fetch brings them after traffic (an engine without adapters counts none).
  GUI::TGUIRuleItem& rule = *FCtrl.Rules()[0];
  for (const uint32_t id : {41u, 42u, 43u}) {
    auto stream = std::make_unique<GUI::TGUIRuleStreamItem>(General::TIPAddr::Create("192.0.2." + std::to_string(id)));
    stream->SetID(id);
    rule.Streams().Add(std::move(stream));
  }
  // The streams were put into the cached rule without the model's knowledge, so it must be told
  // before the tree can show them as child rows.
  window->RuleModel()->Refresh();
  GUI::TRuleTreeView* tree = window->RuleTree();
  const QModelIndex parent = tree->model()->index(0, 0);
  ASSERT_EQ(tree->model()->rowCount(parent), 3);
  tree->selectionModel()->setCurrentIndex(tree->model()->index(0, 0, parent),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  tree->selectionModel()->select(tree->model()->index(2, 0, parent),
                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // Child rows 0 and 2 are selected, which are the streams 41 and 43. Stream 42 between them must
  // survive the reset.
  EXPECT_EQ(window->SelectedStreamIDs(), (std::vector<uint32_t>{41, 43}));
  EXPECT_TRUE(window->Action("acResetStream")->isEnabled());
  EXPECT_FALSE(window->Action("acEditRule")->isEnabled()) << "streams, not rules, are selected";
  window->BuildCopyMenu(window->CopyStreamMenu(), true, GUI::CopyableStreamColumns());
  EXPECT_TRUE(window->CopyStreamMenu()->isEnabled());
  window->Action("acResetStream")->trigger();
  ASSERT_FALSE(FSink.Messages.empty());
  EXPECT_EQ(FSink.Messages.back().Text, "Reset usage data for 2 streams?");
  // The same parent index is used again after the reset. It is not a persistent index, so this
  // holds only while the rule's own row stays in place.
  ASSERT_EQ(tree->model()->rowCount(parent), 1);
  EXPECT_EQ(tree->model()->index(0, GUI::rcSource, parent).data().toString(), "192.0.2.42");
}

// A backup carries the password as well as the rules. After the import the engine expects "first"
// again, so the window has to change over to it in both the client and the saved state to stay
// connected.
TEST_F(MainWindow, ImportThroughTheWindowShowsTheRestoredEngineAndKeepsItsPassword) {
  AddRule("Before");
  FEngine.SetPasswords("first", "", 0);
  TestSupport::TempDir files("pw-gui-export");
  const std::string file = files / "backup.db";
  auto window = NewWindow();
  ASSERT_TRUE(window->ConnectTo(Host(), "first"));
  // The same name is given for saving and for opening, so the import reads exactly the file that
  // the export wrote.
  window->RuleCommands().ChooseFile = [&](bool, std::string& name) {
    name = file;
    return true;
  };
  window->RuleCommands().Wait = nullptr;
  window->Action("acExportRules")->trigger();
  // The text after << is evaluated only when the check fails, that is when there is a first
  // message to show.
  ASSERT_TRUE(FSink.Messages.empty()) << FSink.Messages.front().Text;

  // The engine moves on, and so does the window's login.
  FEngine.SetPasswords("second", "", 0);
  FEngine.Command(TXMLCommand::XmlDelAllRules);
  AddRule("After");
  ASSERT_TRUE(window->ConnectTo(Host(), "second"));
  // Set by hand so that the value differs from the backup's password and the change made by the
  // import can be seen.
  window->State().SavedPassword = "second";
  ASSERT_EQ(ShownRules(*window), (QStringList{"After"}));

  window->Action("acImportRules")->trigger();
  ASSERT_EQ(FSink.Messages.size(), 1u) << "the question before the restore";
  EXPECT_EQ(FSink.Messages[0].Kind, GUI::TMessageKind::mkConfirm);
  EXPECT_EQ(ShownRules(*window), (QStringList{"Before"}));
  EXPECT_EQ(FCtrl.Client().Password(), "first");
  EXPECT_EQ(window->State().SavedPassword, "first");
  EXPECT_EQ(window->StatusText(), "Connected to " + Host());
}

}  // namespace
