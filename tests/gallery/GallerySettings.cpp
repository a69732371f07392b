// The settings dialog, a tab a picture, with what a user would have filled in, one refused OK, and
// the page template editor.

#include <QApplication>

#include "console/SettingsInput.h"
#include "gallery/Gallery.h"
#include "gui/Settings.h"
#include "gui/WebTemplates.h"

namespace {

// Fills a copy of the controller's settings and loads that into the dialog, so the made-up values
// never touch the controller's own settings here.
void Shots(Gallery::TContext& context) {
  GUI::TGUISettings settings;
  GUI::CopySettings(context.Ctrl.Settings(), settings);
  settings.SetUserPassword("secret");
  settings.SetLimitedPassword("viewer");
  // Each right is one bit, and OR joins the two into the set that the limited login gets.
  settings.SetLimitedEnabledSet(Common::LimitedEnabledBit(Common::TLimitedEnabled::leViewReportGlobal) |
                                Common::LimitedEnabledBit(Common::TLimitedEnabled::leViewEventLog));
  settings.SetFilterUsed(true);
  settings.SetEnableWebInfo(true);
  settings.SetDPIOffString("7,35");
  Common::TEmailSettings& email = settings.Email();
  email.SetEnabled(true);
  email.SetServName("smtp.example.com:587");
  email.SetFromAddr("pacewell@example.com");
  email.SetFromName("Pacewell Notification");
  email.SetAuthType(Common::TEmailSettings::TAuthType::atAuth);
  email.SetAuthUser("pacewell");
  email.SetAuthPass("mail-secret");
  email.SetConnType(Common::TEmailSettings::TConnType::ctStartTLS);

  GUI::TfmSettings dialog(context.Ctrl, &context.Window);
  dialog.LoadFrom(settings, 0);
  // Indexed by tab position in the loop below, so the names must follow the order of the dialog's
  // pages, with one for each page.
  static const char* const names[] = {"general", "view", "lan", "quotas", "advanced",
                                      "dpi",     "usage", "storage", "email"};
  for (int i = 0; i < dialog.pcSettings->count(); ++i) {
    dialog.pcSettings->setCurrentIndex(i);
    Gallery::Save(dialog, QStringLiteral("40-settings-%1-%2").arg(i).arg(QLatin1String(names[i])));
  }
  // A category with many protocols: the list runs in columns.
  dialog.pcSettings->setCurrentWidget(dialog.tsDPI);
  // Counted from zero, so this is the fourth protocol category.
  dialog.tcDPI->setCurrentIndex(3);
  Gallery::Save(dialog, QStringLiteral("40-settings-5-dpi-web"));
  // A refused OK: a reversed range on the LAN tab.
  dialog.mmFilterList->appendPlainText(QStringLiteral("10.0.0.255-10.0.0.1"));
  // OnStore is replaced by a stub that drops its input, so pressing OK in this dialog stores
  // nothing through it.
  dialog.OnStore = [](const GUI::TSettingsInput&) {};
  // Set before accept(), because the refusal message comes up during that call and takes its
  // picture name from here.
  context.Sink.NextName = QStringLiteral("40-settings-9-range-refused");
  dialog.accept();
  Gallery::Save(dialog, QStringLiteral("40-settings-9-range-refused-page"));
  dialog.hide();

  GUI::TfmWebTemplates editor(context.Ctrl, &context.Window);
  for (int i = 0; i < editor.EditorCount(); ++i) {
    editor.pcTemplates->setCurrentIndex(i);
    Gallery::Save(editor, QStringLiteral("45-templates-%1").arg(i));
  }
  editor.EditorAt(2)->SetLines({"<p>custom</p>"});
  Gallery::Save(editor, QStringLiteral("45-templates-3-modified"));
  editor.hide();
  // Takes the modified mark off before the editor goes out of scope, so it ends with no change
  // pending.
  editor.EditorAt(2)->SetModified(false);
}

// Its constructor runs at static initialisation and hands Shots to the gallery under this name;
// nothing else here refers to Shots.
const Gallery::TRegister registered("40-settings", Shots);

}  // namespace
