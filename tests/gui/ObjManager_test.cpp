// The manager dialogs against a real engine: which actions are offered, the editor run from New
// and Paste as the user would, and the main window's Tools menu with the refetch after a manager.

#include "gui/ObjManager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMenuBar>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

#include "common/Mapping.h"
#include "gui/Main.h"
#include "gui/ObjEditors.h"
#include "support/EngineProcess.h"
#include "support/RecordingSink.h"
#include "support/TempDir.h"

namespace {

using Common::TXMLCommand;

// Runs the step inside the modal dialog of class D once it is shown.
template <class D>
void WhenOpen(const std::function<void(D&)>& step) {
  // The zero-delay timer fires once an event loop runs, so WhenOpen has to be called before the
  // call that blocks in the dialog; the dialog's own loop then delivers the step. The step is
  // captured by copy because the caller's temporary function object is gone by that time.
  QTimer::singleShot(0, [step] {
    auto* dialog = dynamic_cast<D*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    step(*dialog);
    // A step that neither accepts nor rejects would leave the modal loop running and the test
    // hanging, so the dialog is cancelled for it.
    if (dialog->isVisible()) dialog->reject();
  });
}

class ManagerDialogs : public ::testing::Test {
protected:
  ManagerDialogs() { FCtrl.Client().SetHost(FEngine.Host()); }

  // Sends the mapping straight to the engine, past FCtrl, so the controller's lists don't know of
  // it until the next fetch.
  void AddMapping(const std::string& name, uint16_t port) {
    GUI::TGUIMappingItem mapping;
    mapping.SetName(name);
    mapping.SetLocalPort(port);
    FEngine.AddItem(TXMLCommand::XmlAddMapping, mapping);
  }

  // Members are destroyed in reverse order, so the controller goes first, then the sink, and the
  // engine process last.
  TestSupport::EngineProcess FEngine;
  TestSupport::RecordingSink FSink;
  GUI::TCtrl FCtrl;
};

TEST_F(ManagerDialogs, ActionsFollowTheSelectionAndTheClipboard) {
  AddMapping("Proxy", 3128);
  auto manager = GUI::NewMappingsManager(FCtrl);
  manager->show();
  EXPECT_EQ(manager->windowTitle(), "Mapping Manager");
  // Nothing was fetched by hand before this, so the row can only come from showing the dialog.
  ASSERT_EQ(manager->Model().Count(), 1) << "the list is filled when shown";
  EXPECT_TRUE(manager->acNew->isEnabled());
  EXPECT_TRUE(manager->acRefresh->isEnabled());
  EXPECT_FALSE(manager->acEdit->isEnabled());
  EXPECT_FALSE(manager->acRemove->isEnabled());
  EXPECT_FALSE(manager->acCopy->isEnabled());
  EXPECT_FALSE(manager->btnEdit->isEnabled());
  manager->SelectRow(0);
  EXPECT_TRUE(manager->acEdit->isEnabled());
  EXPECT_TRUE(manager->btnRemove->isEnabled());
  EXPECT_TRUE(manager->acCopy->isEnabled());

  // Near misses for Paste: empty text, plain text, a leading space before the tag and the tag in
  // upper case. The clipboard has to begin with exactly "<root>".
  for (const char* text : {"", "hello", " <root>", "<ROOT>"}) {
    QApplication::clipboard()->setText(QString::fromLatin1(text));
    manager->UpdateActions();
    EXPECT_FALSE(manager->acPaste->isEnabled()) << '"' << text << '"';
  }
  manager->RunCopy();
  EXPECT_TRUE(QApplication::clipboard()->text().startsWith("<root>"));
  // UpdateActions is not called by hand here, unlike in the loop above: copying has to enable
  // Paste by itself.
  EXPECT_TRUE(manager->acPaste->isEnabled());
}

TEST_F(ManagerDialogs, NewAndPasteRunTheEditorAndTheEngineStoresTheResult) {
  AddMapping("Proxy", 3128);
  auto manager = GUI::NewMappingsManager(FCtrl);
  manager->show();
  // Queued before RunNew below, which doesn't return until the editor is closed.
  WhenOpen<GUI::TfmMappingsAdd>([](GUI::TfmMappingsAdd& editor) {
    EXPECT_EQ(editor.edRedirectURL->text(), "http://");
    editor.leObjectName->setText(QStringLiteral("Welcome"));
    editor.rbRedirectURL->setChecked(true);
    editor.edRedirectURL->setText(QStringLiteral("http://example.org/"));
    editor.accept();
  });
  // False opens the editor on a fresh item; the true used further down fills it from the
  // clipboard.
  manager->RunNew(false);
  ASSERT_EQ(manager->Model().Count(), 2);
  // Row 0 is still "Proxy"; the new mapping is appended after it and described by its redirect
  // address.
  EXPECT_EQ(manager->Model().RowTexts(1), (QStringList{"Welcome", "Redirect to http://example.org/"}));

  manager->SelectRow(0);
  manager->RunCopy();
  WhenOpen<GUI::TfmMappingsAdd>([](GUI::TfmMappingsAdd& editor) {
    EXPECT_EQ(editor.leObjectName->text(), "Copy of Proxy");
    EXPECT_EQ(editor.edLocalPort->text(), "3128");
    editor.accept();
  });
  // The editor starts from the copied row with "Copy of " put before the name, so accepting it
  // unchanged adds a second item and doesn't overwrite the first.
  manager->RunNew(true);
  // Fetches into the controller's own list, so the checks below see what the engine stored and not
  // what the dialog's model holds.
  FCtrl.FetchMappings();
  ASSERT_EQ(FCtrl.Mappings().Count(), 3);
  EXPECT_EQ(FCtrl.Mappings()[2]->Name(), "Copy of Proxy");

  // Cancel in the editor of an existing row sends nothing.
  manager->SelectRow(0);
  WhenOpen<GUI::TfmMappingsAdd>([](GUI::TfmMappingsAdd& editor) {
    editor.leObjectName->setText(QStringLiteral("Renamed"));
    editor.reject();
  });
  manager->RunEdit();
  FCtrl.FetchMappings();
  // The name is read back after a fresh fetch, so a rename that had slipped through to the engine
  // would show here.
  EXPECT_EQ(FCtrl.Mappings()[0]->Name(), "Proxy");
  EXPECT_TRUE(FSink.Messages.empty());
}

TEST_F(ManagerDialogs, ARefusedCommandIsShownAndTheListStays) {
  auto manager = GUI::NewQuotasManager(FCtrl);
  manager->show();
  // Stop the engine's session: the add fails on the connection and the error is shown.
  FCtrl.Client().SetHost("127.0.0.1:1");
  // The editor gets complete, acceptable input, so the single error expected below comes from the
  // connection and not from a failed input check.
  WhenOpen<GUI::TfmQuotasAdd>([](GUI::TfmQuotasAdd& editor) {
    editor.leObjectName->setText(QStringLiteral("Daily"));
    editor.leThreshold->setText(QStringLiteral("100"));
    editor.cmbInitialRate->setEditText(QStringLiteral("1000"));
    editor.accept();
  });
  manager->RunNew(false);
  ASSERT_EQ(FSink.Messages.size(), 1u);
  EXPECT_EQ(FSink.Messages[0].Kind, GUI::TMessageKind::mkError);
  EXPECT_EQ(manager->Model().Count(), 0);
}

TEST_F(ManagerDialogs, TheToolsMenuOpensTheManagersAndRefetchesAfterwards) {
  TestSupport::TempDir dir{"pw-gui-managers"};
  // Window state goes to a file in the temporary directory, which keeps the test away from the
  // user's own settings.
  QSettings settings(QString::fromStdString(dir / "state.ini"), QSettings::IniFormat);
  GUI::TfmGUIMain window(FCtrl, settings);
  ASSERT_TRUE(window.ConnectTo(QString::fromStdString(FEngine.Host()), ""));
  for (const char* name : {"acGroups", "acQuotas", "acSchedules", "acBridging", "acMappings", "acNotifications"}) {
    ASSERT_NE(window.Action(name), nullptr) << name;
    EXPECT_TRUE(window.Action(name)->isEnabled()) << name;
  }
  EXPECT_EQ(window.Action("acBridging")->text(), "Bridging...");

  // Something changes in the engine while the manager is open: the cache follows afterwards.
  WhenOpen<GUI::TfmBaseObjManager>([this](GUI::TfmBaseObjManager& manager) {
    EXPECT_EQ(manager.windowTitle(), "Mapping Manager");
    // Added behind the manager's back: neither the open dialog nor the controller's cache has seen
    // this mapping yet.
    AddMapping("Added meanwhile", 81);
    // Closing ends the modal loop, which lets the trigger call on acMappings below return.
    manager.acClose->trigger();
  });
  window.Action("acMappings")->trigger();
  // No fetch is called in the test, so a count of 1 proves that the menu action refetched after
  // the manager closed.
  ASSERT_EQ(FCtrl.Mappings().Count(), 1);
  EXPECT_EQ(FCtrl.Mappings()[0]->Name(), "Added meanwhile");
}

}  // namespace
