/*
 * Fetches the engine's log into a Qt table model and writes the shown rows to a text file. Load
 * asks the engine for entries by severity mask, keeps them in one owning list and builds a second
 * list of plain pointers into it, which sets the row order. Painting, counting and saving go
 * through that pointer list, so the file holds the same entries in the same order as the table. A
 * changed option alters no row until Load runs again.
 */
#include "console/LogView.h"

#include <QSaveFile>

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "common/Settings.h"
#include "general/SysUtils.h"

namespace GUI {

using Common::TLogItemSeverity;
using Common::TXMLCommand;

TSeverityImage SeverityImage(TLogItemSeverity severity) {
  switch (severity) {
    case TLogItemSeverity::isError: return TSeverityImage::siError;
    case TLogItemSeverity::isWarning: return TSeverityImage::siWarning;
    case TLogItemSeverity::isInfo: return TSeverityImage::siInfo;
    default: return TSeverityImage::siNeutral;
  }
}

int32_t LogSeverityMask(bool errorsOnly) { return errorsOnly ? 3 : 7; }

std::string LogFileDateTime(General::TDateTime value) {
  const Common::TFormatSettings format = Common::GetFormatSettings();
  const std::tm tm = General::DateTimeToTm(value);
  std::ostringstream out;
  // The locale must be on the stream before put_time runs, since the stream's locale renders both
  // the short date and %X.
  out.imbue(format.Locale);
  out << std::put_time(&tm, format.ShortDateFormat.c_str()) << ' ' << std::put_time(&tm, "%X");
  return out.str();
}

QByteArray LogFileText(const std::vector<const TGUILogItem*>& entries) {
  QByteArray text("\xEF\xBB\xBF");
  for (const TGUILogItem* entry : entries) {
    text += QByteArray::fromStdString(LogFileDateTime(entry->TimeStamp()));
    text += '\t';
    text += QByteArray::fromStdString(entry->Msg());
    text += "\r\n";
  }
  return text;
}

TLogViewModel::TLogViewModel(TCtrl& ctrl, QObject* parent)
    : QAbstractTableModel(parent), FCtrl(ctrl), FEntries(std::make_unique<TGUILogList>()) {}

void TLogViewModel::Load() {
  // The reply is read from the client's reader, so the command has to come first. The new lists
  // are built in locals, and an exception here or while parsing leaves the model as it was.
  FCtrl.Execute(TXMLCommand::XmlGetLog, {{"items", LogSeverityMask(FErrorsOnly)}});
  auto entries = std::make_unique<TGUILogList>();
  entries->LoadFromXML(FCtrl.Client().Reader(), "items");
  std::vector<const TGUILogItem*> shown;
  shown.reserve(static_cast<size_t>(entries->Count()));
  for (const auto& entry : *entries) shown.push_back(entry.get());
  // The engine sends them in the order they were logged.
  if (!FOldestFirst) std::reverse(shown.begin(), shown.end());
  // FShown points into FEntries, and moving the new list in destroys the old entries. Both are
  // replaced inside one reset so that no view reads a row while the pointers are stale.
  beginResetModel();
  FEntries = std::move(entries);
  FShown = std::move(shown);
  endResetModel();
}

void TLogViewModel::ClearLog() {
  FCtrl.Execute(TXMLCommand::XmlEraseLog);
  Load();
}

bool TLogViewModel::CanClear() const { return !FCtrl.Settings().IsLimitedAccess(); }

QByteArray TLogViewModel::FileText() const { return LogFileText(FShown); }

void TLogViewModel::SaveToFile(const QString& path) const {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    throw General::Exception("Cannot create file \"" + path.toStdString() + "\": " + file.errorString().toStdString());
  const QByteArray text = FileText();
  // A short write counts as a failure. Without a successful commit QSaveFile drops its temporary
  // file and the old file stays.
  if (file.write(text) != text.size() || !file.commit())
    throw General::Exception("Cannot write file \"" + path.toStdString() + "\": " + file.errorString().toStdString());
}

int TLogViewModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }

int TLogViewModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TLogViewModel::data(const QModelIndex& index, int role) const {
  // Entry throws for a row past the end, so such an index gets an empty value first.
  if (!index.isValid() || index.row() >= Count()) return {};
  const TGUILogItem& entry = Entry(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      if (index.column() == colDateTime)
        return QString::fromStdString(FCtrl.Settings().FormatDateTime(entry.TimeStamp()));
      if (index.column() == colEventText) return QString::fromStdString(entry.Msg());
      return {};
    case Qt::DecorationRole:
      // The enumerator is the array index: an error, siError, takes FIcons[2].
      if (index.column() == colDateTime) return FIcons[static_cast<size_t>(SeverityImage(entry.Severity()))];
      return {};
    case SeverityRole: return static_cast<int>(SeverityImage(entry.Severity()));
    default: return {};
  }
}

QVariant TLogViewModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section == colDateTime) return tr("Date/Time");
  if (section == colEventText) return tr("Event Text");
  return {};
}

}  // namespace GUI
