#pragma once
// What the gallery's picture sets share: saving a window as a picture, the message sink that
// pictures what would have been a modal box, and the registry through which a set of pictures in a
// file of its own joins the run.

#include <QMessageBox>
#include <QSettings>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>

#include "console/Ctrl.h"
#include "gui/Main.h"
#include "gui/Types.h"
#include "support/EngineProcess.h"

namespace Gallery {

// Lets queued paint and layout events run.
void Settle();
// Shows the window and saves it as NAME.png in the output folder.
void Save(QWidget& widget, const QString& name);

// Shows what would have been a modal box as a picture instead of waiting for a click.
class PictureSink : public GUI::IMessageSink {
public:
  QString NextName;
  bool Show(GUI::TMessageKind kind, const std::string& title, const std::string& text) override;
};

// What a picture set gets: the seeded engine, a controller and main window connected to it with
// full access, the state file and the message sink.
struct TContext {
  TestSupport::EngineProcess& Engine;
  GUI::TCtrl& Ctrl;
  GUI::TfmGUIMain& Window;
  QSettings& Settings;
  PictureSink& Sink;
};

using TShots = void (*)(TContext& context);

// A picture set registers itself from its own file with a static TRegister; the sets run after the
// built-in pictures, in the order of their names. Name the pictures of a set with its own number
// prefix so that they sort together.
struct TRegister {
  TRegister(const char* name, TShots shots);
};

}  // namespace Gallery
