#pragma once
// The event log as the log window shows it: the engine's entries fetched for a severity mask, in
// the order the user chose, and the text file they are saved as.

#include <QAbstractTableModel>
#include <QByteArray>
#include <QIcon>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "console/Ctrl.h"
#include "console/Types.h"

namespace GUI {

// The picture of an entry's severity; anything but error, warning and information (a critical
// entry is stored as an error, so one never comes; a newer engine may know more) is neutral.
enum class TSeverityImage : int { siInfo, siWarning, siError, siNeutral };
TSeverityImage SeverityImage(Common::TLogItemSeverity severity);

// The severities fetched: errors and warnings (3), or information too (7).
int32_t LogSeverityMask(bool errorsOnly);

// A time stamp as the saved file has it: the locale's short date and its time with seconds,
// never the relative "Today" of the list.
std::string LogFileDateTime(General::TDateTime value);
// The saved file's bytes: the UTF-8 byte-order mark, then per entry its time stamp, a tab, the
// message and CR LF, in the order given.
QByteArray LogFileText(const std::vector<const TGUILogItem*>& entries);

class TLogViewModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum TRole : int { SeverityRole = Qt::UserRole + 1 };
  enum TColumn : int { colDateTime, colEventText, ColumnCount };

  explicit TLogViewModel(TCtrl& ctrl, QObject* parent = nullptr);

  // The options take effect at the next Load.
  bool OldestFirst() const { return FOldestFirst; }
  void SetOldestFirst(bool value) { FOldestFirst = value; }
  bool ErrorsOnly() const { return FErrorsOnly; }
  void SetErrorsOnly(bool value) { FErrorsOnly = value; }

  // Fetches the entries for the mask of the options and shows them in the chosen order. A failed
  // fetch raises and leaves the entries shown before.
  void Load();
  // Empties the engine's log, then loads again.
  void ClearLog();
  // The engine refuses to empty its log for a limited-access login.
  bool CanClear() const;

  int Count() const { return static_cast<int>(FShown.size()); }
  // The entry of a row, in the order shown.
  const TGUILogItem& Entry(int row) const { return *FShown.at(static_cast<size_t>(row)); }
  QByteArray FileText() const;
  // Writes FileText to the file; an existing file is replaced only once the new one is whole. A
  // file that cannot be written raises General::Exception with the reason.
  void SaveToFile(const QString& path) const;

  // The pictures of the severities, indexed by TSeverityImage.
  void SetIcons(const std::array<QIcon, 4>& icons) { FIcons = icons; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
  TCtrl& FCtrl;
  bool FOldestFirst = false;
  bool FErrorsOnly = false;
  std::unique_ptr<TGUILogList> FEntries;
  std::vector<const TGUILogItem*> FShown;
  std::array<QIcon, 4> FIcons;
};

}  // namespace GUI
