#pragma once
// The end-user web page's templates (header, footer, usage section) in three HTML editor tabs:
// saved to the engine together, each revertible to its built-in text.

#include <QAction>
#include <QDialog>
#include <QTabWidget>
#include <QToolBar>

#include <functional>
#include <memory>
#include <vector>

#include "common/Remoting.h"
#include "console/Ctrl.h"

class QsciScintilla;

namespace GUI {

// One tab's source editor: HTML colouring and a modified flag.
class TfmWebPageEditor : public QWidget {
  Q_OBJECT
public:
  explicit TfmWebPageEditor(QWidget* parent = nullptr);

  Common::TStringList Lines() const;
  void SetLines(const Common::TStringList& lines);
  bool Modified() const;
  void SetModified(bool value);
  QsciScintilla* Editor() const { return seEditor; }

signals:
  void ModifiedChanged(bool modified);

private:
  QsciScintilla* seEditor;
};

class TfmWebTemplates : public QDialog {
  Q_OBJECT
public:
  // Loads the templates of the controller's cached settings.
  explicit TfmWebTemplates(TCtrl& ctrl, QWidget* parent = nullptr);
  ~TfmWebTemplates() override;

  // Any tab's editor modified.
  bool Modified() const;
  // Sends the three templates in a freshly fetched settings record; the flags clear on success.
  void SaveAll();
  // Asks, then puts the current tab's built-in text back (sent only by Save).
  void Revert();
  void UpdateActions();
  // Closing (Escape and the window's close button included) asks to save changes.
  void reject() override;

  int EditorCount() const { return static_cast<int>(FItems.size()); }
  TfmWebPageEditor* EditorAt(int index) const;

  // How "Files" opens the web file manager (a test replaces it).
  std::function<void(TCtrl&, QWidget*)> OpenWebFiles;

  QTabWidget* pcTemplates;
  QToolBar* tbEditor;
  QAction* acSave;
  QAction* acRevert;
  QAction* acWebFiles;

private:
  struct TEditorItem;
  void AddEditor(const QString& name, const Common::TStringList& lines, const Common::TStringList& defaults);
  // Whether the window may close: asks to save changes; false when saving them failed.
  bool CanClose();

  TCtrl& FCtrl;
  std::vector<std::unique_ptr<TEditorItem>> FItems;
};

// Shows the template editor modally over the parent (the settings dialog).
void ShowWebTemplates(TCtrl& ctrl, QWidget* parent);

}  // namespace GUI
