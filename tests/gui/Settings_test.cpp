// The settings dialog and the page template editor offscreen: what they load, what OK refuses
// (with the page and control it shows), what OK writes back, and the round trip through a real
// engine.

#include "gui/Settings.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <Qsci/qsciscintilla.h>

#include <functional>
#include <memory>
#include <string>

#include "common/DPIGroups.h"
#include "console/Ctrl.h"
#include "console/SettingsInput.h"
#include "gui/WebTemplates.h"
#include "support/EngineProcess.h"
#include "support/RecordingSink.h"

namespace {

using GUI::TfmSettings;
using GUI::TGUISettings;

// Settings with every field away from its default.
void FillSettings(TGUISettings& settings) {
  // Each value set here is compared again in LoadThenOkWritesBackEveryValue. A setting added here
  // needs its own line there, or its loss would go unnoticed.
  settings.SetUserPassword("regular");
  settings.SetLimitedPassword("limited");
  settings.SetLimitedEnabledSet(Common::LimitedEnabledBit(Common::TLimitedEnabled::leRuleEdit) |
                                Common::LimitedEnabledBit(Common::TLimitedEnabled::leViewEventLog));
  settings.SetRateDisplay(Common::TRateDisplay::rdBitsPerSec);
  settings.SetRateFormat(Common::TValueFormat::vfMega);
  settings.SetSizeFormat(Common::TValueFormat::vfTera);
  settings.RecvColor = 0x00E16941;
  settings.SendColor = 0x0032CD9A;
  settings.OneWayColor = 0xFF000008;
  settings.InactiveColor = 0xFF000011;
  settings.SetFilterUsed(true);
  settings.FilterList().AddUnique("10.0.0.0-10.255.255.255");
  settings.FilterList().AddUnique("2001:db8::-2001:db8::ffff");
  settings.SetWeekBeginsOn(3);
  settings.SetMonthBeginsOn(15);
  settings.SetMaxQueueSize(2500);
  settings.SetDontQueueACK(false);
  settings.SetFloodThreshold(120);
  settings.SetFloodPadding(60);
  // Given in ascending order, since the round trip compares the string that is built again from
  // the set of switched-off protocols.
  settings.SetDPIOffString("7,35");
  settings.SetEnableWebInfo(true);
  settings.SetWebInfoPortNo(8080);
  settings.SetRecvLabel("Down");
  settings.SetSendLabel("Up");
  settings.SetDBKeepRecords(Common::TDBKeepRecords::krThreeMonths);
  Common::TEmailSettings& email = settings.Email();
  email.SetEnabled(true);
  email.SetServName("mail.example.org:587");
  email.SetFromAddr("pacewell@example.org");
  email.SetFromName("Pacewell");
  email.SetAuthType(Common::TEmailSettings::TAuthType::atSASL);
  email.SetAuthUser("ops");
  email.SetAuthPass("mail-secret");
  email.SetConnType(Common::TEmailSettings::TConnType::ctStartTLS);
}

class SettingsDialog : public ::testing::Test {
protected:
  // The address is from a block reserved for documentation. Tests on this fixture that press OK
  // replace OnStore, so nothing has to answer there.
  SettingsDialog() { Ctrl.Client().SetHost("192.0.2.10"); }

  // The one message the last OK showed, or empty when it closed the dialog.
  std::string Ok(TfmSettings& dialog) {
    Sink.Messages.clear();
    // The same dialog is accepted several times in a test. Without the reset a result left from an
    // earlier success would hide a later refusal.
    dialog.setResult(QDialog::Rejected);
    dialog.accept();
    if (dialog.result() == QDialog::Accepted) return {};
    // A dialog that stays open without saying why must not look like success, so it gets a text of
    // its own instead of the empty string.
    return Sink.Messages.empty() ? "no message" : Sink.Messages.back().Text;
  }

  TestSupport::RecordingSink Sink;
  GUI::TCtrl Ctrl;
};

TEST_F(SettingsDialog, LoadThenOkWritesBackEveryValue) {
  TGUISettings loaded;
  FillSettings(loaded);
  TfmSettings dialog(Ctrl);
  // The second argument is the chosen action. 1 selects the Properties button, and the same 1 must
  // come back through SaveSettingsInput below.
  dialog.LoadFrom(loaded, 1);
  EXPECT_EQ(dialog.windowTitle(), "Tervane Pacewell Settings");
  EXPECT_TRUE(dialog.rbProperties->isChecked());
  // The colour captions are built from the user's own direction label, here "Down", so they follow
  // the loaded settings.
  EXPECT_EQ(dialog.lbRecvColor->text(), "Down data colour");
  EXPECT_EQ(dialog.cmbWeekBeginsOn->currentText(), "Wednesday");
  EXPECT_EQ(dialog.cmbMonthBeginsOn->currentText(), "15th");
  EXPECT_EQ(dialog.cmbDBKeepRecords->currentText(), "3 months");
  EXPECT_EQ(dialog.mmFilterList->toPlainText(), "10.0.0.0-10.255.255.255\n2001:db8::-2001:db8::ffff");
  EXPECT_EQ(dialog.clbLimitedEnabled->item(1)->checkState(), Qt::Checked);
  EXPECT_EQ(dialog.clbLimitedEnabled->item(0)->checkState(), Qt::Unchecked);

  // This record starts with the defaults while the loaded one differs from them, so matching
  // values can only have come through the dialog's controls.
  TGUISettings saved;
  bool stored = false;
  int action = 0;
  // Takes the place of sending to an engine. It runs only after the input has passed the checks,
  // and returning without an exception lets the dialog close.
  dialog.OnStore = [&](const GUI::TSettingsInput& input) {
    GUI::SaveSettingsInput(input, saved, action);
    stored = true;
  };
  EXPECT_EQ(Ok(dialog), "");
  ASSERT_TRUE(stored);
  EXPECT_EQ(action, 1);
  EXPECT_EQ(saved.UserPassword(), "regular");
  EXPECT_EQ(saved.LimitedPassword(), "limited");
  EXPECT_EQ(saved.LimitedEnabledSet(), loaded.LimitedEnabledSet());
  EXPECT_EQ(saved.RateDisplay(), loaded.RateDisplay());
  EXPECT_EQ(saved.RateFormat(), loaded.RateFormat());
  EXPECT_EQ(saved.SizeFormat(), loaded.SizeFormat());
  EXPECT_EQ(saved.RecvColor, loaded.RecvColor);
  EXPECT_EQ(saved.SendColor, loaded.SendColor);
  EXPECT_EQ(saved.OneWayColor, loaded.OneWayColor);
  EXPECT_EQ(saved.InactiveColor, loaded.InactiveColor);
  EXPECT_TRUE(saved.FilterUsed());
  ASSERT_EQ(saved.FilterList().Count(), 2);
  EXPECT_EQ(saved.FilterList()[1]->GetAsString(), "2001:db8::-2001:db8::ffff");
  EXPECT_EQ(saved.WeekBeginsOn(), 3);
  EXPECT_EQ(saved.MonthBeginsOn(), 15);
  EXPECT_EQ(saved.MaxQueueSize(), 2500);
  EXPECT_FALSE(saved.DontQueueACK());
  EXPECT_EQ(saved.FloodThreshold(), 120);
  EXPECT_EQ(saved.FloodPadding(), 60);
  EXPECT_EQ(saved.GetDPIOffString(), "7,35");
  EXPECT_TRUE(saved.EnableWebInfo());
  EXPECT_EQ(saved.WebInfoPortNo(), 8080);
  EXPECT_EQ(saved.RecvLabel(), "Down");
  EXPECT_EQ(saved.SendLabel(), "Up");
  EXPECT_EQ(saved.DBKeepRecords(), Common::TDBKeepRecords::krThreeMonths);
  EXPECT_TRUE(saved.Email().Enabled());
  EXPECT_EQ(saved.Email().ServName(), "mail.example.org:587");
  EXPECT_EQ(saved.Email().FromAddr(), "pacewell@example.org");
  EXPECT_EQ(saved.Email().FromName(), "Pacewell");
  EXPECT_EQ(saved.Email().AuthType(), Common::TEmailSettings::TAuthType::atSASL);
  EXPECT_EQ(saved.Email().AuthUser(), "ops");
  EXPECT_EQ(saved.Email().AuthPass(), "mail-secret");
  EXPECT_EQ(saved.Email().ConnType(), Common::TEmailSettings::TConnType::ctStartTLS);
}

TEST_F(SettingsDialog, KeepRecordsItemsPutOneDayFirst) {
  using K = Common::TDBKeepRecords;
  // The pairs are checked in both directions: LoadFrom must pick the row for the value, and
  // ReadInput must turn that row back into the same value.
  const std::pair<K, int> cases[] = {{K::krOneDay, 0},     {K::krOneWeek, 1},  {K::krSixMonths, 4},
                                     {K::krIndefinitely, 6}};
  TfmSettings dialog(Ctrl);
  for (const auto& [value, item] : cases) {
    TGUISettings settings;
    settings.SetDBKeepRecords(value);
    // One dialog is loaded again for every case, so each load has to replace the choice left by
    // the one before.
    dialog.LoadFrom(settings, 0);
    EXPECT_EQ(dialog.cmbDBKeepRecords->currentIndex(), item);
    EXPECT_EQ(dialog.ReadInput().DBKeepRecords, value);
  }
}

// The faults are mended one at a time to show the order of the checks: password match, address
// ranges, limited access password, then the e-mail password. Changing that order changes the
// messages expected here.
TEST_F(SettingsDialog, OkShowsTheFirstProblemOnItsPage) {
  TGUISettings loaded;
  FillSettings(loaded);
  TfmSettings dialog(Ctrl);
  dialog.LoadFrom(loaded, 0);
  bool stored = false;
  dialog.OnStore = [&](const GUI::TSettingsInput&) { stored = true; };
  dialog.show();

  // Both a password mismatch and a bad range: the passwords are reported.
  dialog.pcSettings->setCurrentWidget(dialog.tsEmail);
  // Differs from the first password only in the case of one letter, so the comparison must be
  // case-sensitive.
  dialog.lePassword2->setText("Regular");
  dialog.cbFilterUsed->setChecked(false);
  dialog.mmFilterList->setPlainText("10.0.0.255-10.0.0.1");
  EXPECT_EQ(Ok(dialog), "Incorrect input: Passwords do not match.");
  EXPECT_EQ(dialog.pcSettings->currentWidget(), dialog.tsGeneral);
  // Asks the dialog for its focus widget instead of asking the edit whether it has the focus, so
  // the check does not depend on the window being active.
  EXPECT_EQ(dialog.focusWidget(), dialog.lePassword2->Edit());

  // With the filter off the range is still checked, and the memo is opened for mending.
  dialog.lePassword2->setText("regular");
  dialog.pcSettings->setCurrentWidget(dialog.tsGeneral);
  EXPECT_EQ(Ok(dialog), "Incorrect input: Incorrect IP address range detected: 10.0.0.255-10.0.0.1 (the first address "
                        "is above the last).");
  EXPECT_EQ(dialog.pcSettings->currentWidget(), dialog.tsLAN);
  // Clearing the filter box had disabled the memo. It has to be enabled again, or the user could
  // not correct the range the message complains about.
  EXPECT_TRUE(dialog.mmFilterList->isEnabled());

  // The text ends with a line break. The empty last line must not count as a bad range, and the
  // next message is indeed about the password.
  dialog.mmFilterList->setPlainText("192.168.0.0-192.168.255.255\n");
  dialog.leLimitedPassword->setText("");
  EXPECT_EQ(Ok(dialog), "Please specify Limited access password as it is required.");
  EXPECT_EQ(dialog.focusWidget(), dialog.leLimitedPassword->Edit());

  dialog.leLimitedPassword->setText("limited");
  // The loaded settings use authentication with a user name, which makes the password compulsory.
  dialog.leEmailPassword->setText("");
  EXPECT_EQ(Ok(dialog), "Please specify Password as it is required.");
  EXPECT_EQ(dialog.pcSettings->currentWidget(), dialog.tsEmail);
  EXPECT_FALSE(stored);

  // The first row switches authentication off. The password is still empty but no longer needed,
  // so OK goes through.
  dialog.cmbEmailAuthType->setCurrentIndex(0);
  EXPECT_EQ(Ok(dialog), "");
  EXPECT_TRUE(stored);
}

TEST_F(SettingsDialog, AnEngineRefusalKeepsTheDialogAndItsInput) {
  TGUISettings loaded;
  FillSettings(loaded);
  TfmSettings dialog(Ctrl);
  dialog.LoadFrom(loaded, 0);
  // An exception from the store step ends up as a message, with the full stop added, and leaves
  // the dialog open with what was typed.
  dialog.OnStore = [](const GUI::TSettingsInput&) { Common::RaiseSoftError("Forbidden command in limited session"); };
  dialog.leRecv->setText("Inbound");
  EXPECT_EQ(Ok(dialog), "Forbidden command in limited session.");
  EXPECT_EQ(dialog.leRecv->text(), "Inbound");
}

TEST_F(SettingsDialog, StatesFollowTheSwitches) {
  // A new settings record has the filter, the web page and the notifications off, so the controls
  // that depend on them start disabled.
  TGUISettings settings;
  TfmSettings dialog(Ctrl);
  dialog.LoadFrom(settings, 0);
  EXPECT_FALSE(dialog.mmFilterList->isEnabled());
  EXPECT_FALSE(dialog.leWebInfoPort->isEnabled());
  EXPECT_FALSE(dialog.leEmailServName->isEnabled());
  EXPECT_FALSE(dialog.btnEmailTestSend->isEnabled());
  dialog.cbFilterUsed->setChecked(true);
  dialog.cbWebInfo->setChecked(true);
  dialog.cbEnableNotifications->setChecked(true);
  EXPECT_TRUE(dialog.mmFilterList->isEnabled());
  EXPECT_TRUE(dialog.leWebInfoPort->isEnabled());
  EXPECT_TRUE(dialog.leEmailServName->isEnabled());
  // Two conditions apply: notifications must be on and an authentication type chosen. Only the
  // first holds at this point.
  EXPECT_FALSE(dialog.leEmailUserName->isEnabled());
  // Not connected: no test mail.
  EXPECT_FALSE(dialog.btnEmailTestSend->isEnabled());
  dialog.cmbEmailAuthType->setCurrentIndex(1);
  EXPECT_TRUE(dialog.leEmailUserName->isEnabled());
  EXPECT_TRUE(dialog.leEmailPassword->isEnabled());
}

TEST_F(SettingsDialog, ConnectionTypeRewritesTheServersPort) {
  TGUISettings settings;
  TfmSettings dialog(Ctrl);
  dialog.LoadFrom(settings, 0);
  dialog.leEmailServName->setText("mail.example.org");
  dialog.cmbEMailConnection->setCurrentIndex(2);
  // Qt emits activated only when the user picks an item, not on setCurrentIndex, so the signal is
  // sent by hand to set off the port change.
  emit dialog.cmbEMailConnection->activated(2);
  EXPECT_EQ(dialog.leEmailServName->text(), "mail.example.org:465");
  dialog.cmbEMailConnection->setCurrentIndex(0);
  emit dialog.cmbEMailConnection->activated(0);
  // The port is replaced, not appended: ":465" turns into ":25" while the host name stays. The
  // first change has shown that a missing port is added.
  EXPECT_EQ(dialog.leEmailServName->text(), "mail.example.org:25");
}

TEST_F(SettingsDialog, DPIChoicesSurviveTabChangesAndCancel) {
  TGUISettings settings;
  TfmSettings dialog(Ctrl);
  dialog.LoadFrom(settings, 0);
  // The test moves between two tabs, so it needs at least two; with fewer, the later index changes
  // would prove nothing.
  ASSERT_GT(dialog.tcDPI->count(), 1);
  dialog.tcDPI->setCurrentIndex(0);
  ASSERT_GT(dialog.clbDPI->count(), 0);
  // Sorted by name, ignoring case.
  for (int i = 1; i < dialog.clbDPI->count(); ++i)
    EXPECT_LE(QString::compare(dialog.clbDPI->item(i - 1)->text(), dialog.clbDPI->item(i)->text(), Qt::CaseInsensitive),
              0);
  const QString name = dialog.clbDPI->item(0)->text();
  dialog.clbDPI->item(0)->setCheckState(Qt::Unchecked);
  // All tabs share one list that is filled again on each change. The cleared tick must therefore
  // be kept outside the list items to be there on return.
  dialog.tcDPI->setCurrentIndex(1);
  EXPECT_NE(dialog.clbDPI->item(0)->text(), name);
  dialog.tcDPI->setCurrentIndex(0);
  EXPECT_EQ(dialog.clbDPI->item(0)->text(), name);
  EXPECT_EQ(dialog.clbDPI->item(0)->checkState(), Qt::Unchecked);
  EXPECT_EQ(dialog.DPIOff().count(), 1u);

  dialog.CheckAllDPI(false);
  // Only the protocols of the current tab are switched off. The expected number is taken from the
  // list itself, so the test still holds when protocols are added.
  const size_t unchecked = static_cast<size_t>(dialog.clbDPI->count());
  EXPECT_EQ(dialog.ReadInput().DPIOff.count(), unchecked);
  dialog.CheckAllDPI(true);
  EXPECT_EQ(dialog.ReadInput().DPIOff.count(), 0u);
  // The record the dialog was loaded from is not touched.
  EXPECT_EQ(settings.DPIOffSet().count(), 0u);
}

TEST_F(SettingsDialog, TestMailRefusesARecipientWithoutAt) {
  TGUISettings settings;
  TfmSettings dialog(Ctrl);
  dialog.LoadFrom(settings, 0);
  // Replaces the question for the recipient, which would wait for a user. Returning true stands
  // for the question being confirmed.
  dialog.AskRecipient = [](QWidget*, QString& recipient) {
    recipient = QStringLiteral("ops.example.org");
    return true;
  };
  dialog.SendTestMail();
  ASSERT_EQ(Sink.Messages.size(), 1u);
  EXPECT_EQ(Sink.Messages[0].Text, "Incorrect e-mail: ops.example.org.");
  // The recipient is checked before any connection is made, so a bad one costs no login attempt.
  EXPECT_FALSE(Ctrl.Client().IsConnected());
}

// ---- against an engine ----

constexpr const char* FullPassword = "voll";

// Runs `act` on the settings dialog once it is shown modally.
void OnceShown(const std::function<void(TfmSettings&)>& act) {
  // Must be called before the dialog is opened, because opening it blocks until it closes. The
  // timer then fires inside the dialog's own event loop. The action is copied, since the caller's
  // object may be gone by then.
  QTimer::singleShot(0, [act] {
    auto* dialog = qobject_cast<TfmSettings*>(QApplication::activeModalWidget());
    if (dialog == nullptr) {
      // Not up yet: look again on the next turn of the loop.
      OnceShown(act);
      return;
    }
    // The action has to close the dialog with accept or reject; otherwise the modal call under
    // test does not return.
    act(*dialog);
  });
}

class SettingsDialogEngine : public ::testing::Test {
protected:
  void SetUp() override {
    Engine.SetPasswords(FullPassword, "", 0);
    Ctrl.Client().SetHost(Engine.Host());
    Ctrl.Client().SetPassword(FullPassword);
    // Fills the controller's cached settings from the engine, which the tests then compare with
    // the engine's own copy.
    Ctrl.FetchSettings();
  }

  TestSupport::RecordingSink Sink;
  // Declared before the controller, so it is destroyed after it and the engine is still running
  // while the client is torn down.
  TestSupport::EngineProcess Engine;
  GUI::TCtrl Ctrl;
};

TEST_F(SettingsDialogEngine, OkStoresAndAdoptsCancelLeavesAll) {
  const std::string label = Ctrl.Settings().RecvLabel();
  int action = 0;
  OnceShown([](TfmSettings& dialog) {
    dialog.leRecv->setText("Inbound");
    dialog.rbProperties->setChecked(true);
    dialog.reject();
  });
  EXPECT_FALSE(GUI::ShowSettingsDialog(Ctrl, action, nullptr));
  // The cancelled run changed a label and the action. Neither the cached settings nor the caller's
  // variable may show it.
  EXPECT_EQ(Ctrl.Settings().RecvLabel(), label);
  EXPECT_EQ(action, 0);

  OnceShown([](TfmSettings& dialog) {
    dialog.leRecv->setText("Inbound");
    dialog.rbProperties->setChecked(true);
    dialog.lePassword1->setText("neu");
    dialog.lePassword2->setText("neu");
    dialog.accept();
  });
  ASSERT_TRUE(GUI::ShowSettingsDialog(Ctrl, action, nullptr)) << (Sink.Messages.empty() ? "" : Sink.Messages[0].Text);
  EXPECT_EQ(Ctrl.Settings().RecvLabel(), "Inbound");
  EXPECT_EQ(action, 1);
  // The client has to adopt the new password together with the engine, or its next login would
  // still use the old one.
  EXPECT_EQ(Ctrl.Client().Password(), "neu");
  // Spoils the cached label on purpose, so that the value read after the fetch can only have come
  // from the engine.
  Ctrl.Settings().SetRecvLabel("stale");
  Ctrl.FetchSettings();
  EXPECT_EQ(Ctrl.Settings().RecvLabel(), "Inbound");
}

TEST_F(SettingsDialogEngine, TemplatesSavedFromPageSetupAreNotSentBackOld) {
  int action = 0;
  OnceShown([](TfmSettings& dialog) {
    // Plays the part of the template editor: it stores new templates while the settings dialog is
    // still open with the settings it loaded earlier. The OK that follows must not write the
    // earlier templates over them.
    dialog.OpenTemplates = [](GUI::TCtrl& ctrl, QWidget*) {
      GUI::TWebTemplates templates = GUI::DefaultWebTemplates();
      templates.Usage = {"<p>new</p>"};
      GUI::StoreWebTemplates(ctrl, templates);
    };
    dialog.PageSetup();
    dialog.leSend->setText("Outbound");
    dialog.accept();
  });
  ASSERT_TRUE(GUI::ShowSettingsDialog(Ctrl, action, nullptr));
  Common::TCommonSettings stored;
  // Reads straight from the engine, because the controller's cache could look right even if old
  // templates had been sent.
  Engine.GetSettings(stored);
  EXPECT_EQ(stored.WebPageUsage(), Common::TStringList{"<p>new</p>"});
  EXPECT_EQ(stored.SendLabel(), "Outbound");
}

TEST_F(SettingsDialogEngine, ALimitedLoginGetsNoDialog) {
  // Grants the limited login all sixteen low bits of rights, and the dialog is refused even so.
  Engine.SetPasswords(FullPassword, "begrenzt", 0xFFFF);
  GUI::TCtrl limited;
  limited.Client().SetHost(Engine.Host());
  limited.Client().SetPassword("begrenzt");
  limited.FetchSettings();
  int action = 0;
  // No action is queued with OnceShown, because the refusal has to come before a dialog opens; an
  // open one would wait here for input.
  EXPECT_FALSE(GUI::ShowSettingsDialog(limited, action, nullptr));
  ASSERT_EQ(Sink.Messages.size(), 1u);
  EXPECT_EQ(Sink.Messages[0].Text, "The settings are not available to a limited access login.");
}

// ---- the template editor ----

TEST_F(SettingsDialogEngine, TemplateEditorSavesRevertsAndAsksOnClose) {
  GUI::TfmWebTemplates editor(Ctrl);
  ASSERT_EQ(editor.EditorCount(), 3);
  EXPECT_EQ(editor.pcTemplates->tabText(0), "Common Header");
  EXPECT_EQ(editor.pcTemplates->tabText(2), "Usage Info");
  EXPECT_FALSE(editor.Modified());
  EXPECT_FALSE(editor.acSave->isEnabled());
  EXPECT_TRUE(editor.acRevert->isEnabled());
  EXPECT_EQ(editor.EditorAt(2)->Lines(), Ctrl.Settings().WebPageUsage());

  // The leading line break puts the heading on a line of its own, which is why it is later
  // compared with the last line of the stored header.
  editor.EditorAt(0)->Editor()->append(QStringLiteral("\n<h1>Usage</h1>"));
  EXPECT_TRUE(editor.Modified());
  EXPECT_TRUE(editor.acSave->isEnabled());
  // Typing changes nothing cached until Save.
  EXPECT_EQ(Ctrl.Settings().WebPageHeader().back(), "<!-- Insert your custom header here -->");
  editor.SaveAll();
  EXPECT_FALSE(editor.Modified());
  Common::TCommonSettings stored;
  Engine.GetSettings(stored);
  EXPECT_EQ(stored.WebPageHeader().back(), "<h1>Usage</h1>");

  // Revert on "Usage Info", then close and answer Cancel: the engine's template stays.
  editor.EditorAt(2)->SetLines({"<p>custom</p>"});
  editor.SaveAll();
  editor.pcTemplates->setCurrentIndex(2);
  Sink.Messages.clear();
  // The recorded question is answered with yes at this point, so the default text is put in. It
  // only reaches the editor: Modified stays true until a save.
  editor.Revert();
  ASSERT_EQ(Sink.Messages.size(), 1u);
  EXPECT_EQ(Sink.Messages[0].Text, "Discard any changes and revert to the default \"Usage Info\" template?");
  EXPECT_EQ(editor.EditorAt(2)->Lines(), GUI::DefaultWebTemplates().Usage);
  EXPECT_TRUE(editor.Modified());
  // Answering no to saving discards the revert and still closes the editor, so the engine keeps
  // the custom text.
  Sink.ConfirmAnswer = false;
  Sink.Messages.clear();
  editor.show();
  editor.reject();
  ASSERT_EQ(Sink.Messages.size(), 1u);
  EXPECT_EQ(Sink.Messages[0].Text, "One or more templates have changed. Save the changes?");
  EXPECT_FALSE(editor.isVisible());
  Engine.GetSettings(stored);
  EXPECT_EQ(stored.WebPageUsage(), Common::TStringList{"<p>custom</p>"});
}

TEST_F(SettingsDialogEngine, TemplateEditorKeepsItsEditsWhenTheSaveFails) {
  GUI::TfmWebTemplates editor(Ctrl);
  editor.EditorAt(1)->SetLines({"<p>footer</p>"});
  // This console's login stops working: the save at closing fails.
  Engine.SetPasswords("elsewhere", "", 0);
  // Yes to the question starts a save that cannot log in. The editor must then stay open and
  // modified, as it holds the only copy of the new footer.
  Sink.ConfirmAnswer = true;
  editor.show();
  editor.reject();
  EXPECT_TRUE(editor.isVisible());
  EXPECT_TRUE(editor.Modified());
  EXPECT_EQ(editor.EditorAt(1)->Lines(), Common::TStringList{"<p>footer</p>"});
  // The cached settings change only after the engine has accepted them, so a failed save leaves
  // the old footer there.
  EXPECT_NE(Ctrl.Settings().WebPageFooter(), Common::TStringList{"<p>footer</p>"});
  // Without a connection closing discards without asking.
  Ctrl.Client().Disconnect();
  Sink.Messages.clear();
  // The edits are still unsaved, but without a connection a question about saving would lead
  // nowhere, so the editor just closes.
  editor.reject();
  EXPECT_TRUE(Sink.Messages.empty());
  EXPECT_FALSE(editor.isVisible());
}

}  // namespace
