/*
 * Moves the window's remembered state between QSettings and a TSavedState. LoadState reads a Main
 * group of hosts, password, bounds, colours and options, then a Columns group with visibility,
 * width and position per declared column; SaveState writes the same keys back. The readers treat
 * the stored text as untidy input: a value that is absent, unparsable or out of range becomes a
 * default instead of an error. Host lists travel as one comma text, so ToCommaText and
 * FromCommaText must agree on quoting. Both functions need the same column declarations, since
 * keys come from captions and entries are matched by index.
 */
#include "console/SavedState.h"

#include <QVariant>

#include <algorithm>
#include <cmath>
#include <limits>

#include "console/Secret.h"

namespace GUI {

namespace {

// The group names are part of the stored format: renaming one makes every value saved under it
// read as absent.
const QString MainGroup = QStringLiteral("Main");
const QString ColumnsGroup = QStringLiteral("Columns");

// The space and every control character below it, tabs and line breaks included. Writer and reader
// of the comma text share this test, so whatever would end an unquoted item is also what forces
// quotes.
bool IsBlank(QChar c) { return c.unicode() <= ' '; }

// The value as text; nothing when it is absent. The settings file is plain text that a user may
// edit, and an unquoted comma there makes the value a list: its items joined again.
std::optional<QString> ReadText(const QSettings& settings, const QString& key) {
  const QVariant value = settings.value(key);
  if (!value.isValid()) return std::nullopt;
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(QLatin1Char(','));
  return value.toString();
}

QStringList ReadHosts(const QSettings& settings, const QString& key, const QStringList& fallback) {
  const QVariant value = settings.value(key);
  if (!value.isValid()) return fallback;
  // A list is what the settings file made of hosts written by hand without our quoting.
  if (value.typeId() == QMetaType::QStringList) {
    QStringList hosts;
    for (const QString& host : value.toStringList()) hosts << host.trimmed();
    return hosts;
  }
  // A key that is present but holds empty text gives an empty list, not the fallback, which is for
  // an absent key only.
  return FromCommaText(value.toString());
}

// Parses as 64 bits and checks the range before any caller narrows, so a too large number counts
// as absent instead of wrapping. The whole text must be a decimal number: " 12 " gives 12, "12px"
// gives nothing.
std::optional<qint64> ReadNumber(const QSettings& settings, const QString& key, qint64 low, qint64 high) {
  const std::optional<QString> text = ReadText(settings, key);
  if (!text) return std::nullopt;
  bool ok = false;
  const qint64 number = text->trimmed().toLongLong(&ok);
  if (!ok || number < low || number > high) return std::nullopt;
  return number;
}

std::optional<int> ReadInt(const QSettings& settings, const QString& key) {
  const auto number =
      ReadNumber(settings, key, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (!number) return std::nullopt;
  return static_cast<int>(*number);
}

int ReadInt(const QSettings& settings, const QString& key, int fallback) {
  return ReadInt(settings, key).value_or(fallback);
}

// Colours are 32-bit values, stored as signed numbers; the unsigned spelling reads as well.
TStoredColor ReadColor(const QSettings& settings, const QString& key, TStoredColor fallback) {
  const auto number =
      ReadNumber(settings, key, std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max());
  if (!number) return fallback;
  // The mask folds both spellings into one value: -1 and 4294967295 each give 0xFFFFFFFF.
  return static_cast<TStoredColor>(static_cast<uint64_t>(*number) & 0xFFFFFFFFu);
}

// Booleans are stored as "0" and "1"; any other number reads as true, other text as absent.
bool ReadBool(const QSettings& settings, const QString& key, bool fallback) {
  const std::optional<QString> text = ReadText(settings, key);
  if (!text) return fallback;
  const QString trimmed = text->trimmed();
  bool ok = false;
  const qint64 number = trimmed.toLongLong(&ok);
  if (ok) return number != 0;
  if (trimmed.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
  if (trimmed.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
  return fallback;
}

QString BoolText(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }

// Used on load and on save, so an interval other than 10, 30 or 60 becomes 0 in both directions.
int KnownRefreshInterval(int value) { return value == 10 || value == 30 || value == 60 ? value : 0; }

// Fills one entry of out per declared column, in declared order; Position tells where the header
// shows it. Stored positions are used only as a complete set.
void ReadColumns(const QSettings& settings, const std::vector<TDeclaredColumn>& columns, double pixelScale,
                 std::vector<TColumnState>& out) {
  // Written as a negated comparison so that NaN is caught too; the second test rejects infinity.
  if (!(pixelScale > 0) || !std::isfinite(pixelScale)) pixelScale = 1.0;
  out.assign(columns.size(), TColumnState{});
  std::vector<bool> seen(columns.size(), false);
  bool positionsValid = true;
  for (size_t i = 0; i < columns.size(); ++i) {
    const TDeclaredColumn& declared = columns[i];
    const QString base = ColumnKey(declared.Caption);
    TColumnState& column = out[i];
    column.Visible = ReadBool(settings, base + QLatin1String("State"), declared.VisibleByDefault);
    // A width of 0 is what a header reports for a hidden column; it would open the column
    // invisible even when shown.
    const std::optional<int> width = ReadInt(settings, base + QLatin1String("Width"));
    // Only the declared width is scaled: 80 at a scale of 1.5 opens as 120, while a stored 80
    // stays 80.
    column.Width = width && *width > 0 ? *width : static_cast<int>(std::lround(declared.Width * pixelScale));
    column.Position = ReadInt(settings, base + QLatin1String("Pos"), static_cast<int>(i));
    // With as many columns as positions, values in range and without repeats are a full
    // permutation. A missing position defaults to the column's own index, so a column added last
    // fits in, but one inserted at index 1 collides with a column stored at 1 and resets the
    // order. The range test must come first because it guards the index into seen.
    if (column.Position < 0 || static_cast<size_t>(column.Position) >= columns.size() ||
        seen[static_cast<size_t>(column.Position)])
      positionsValid = false;
    else
      seen[static_cast<size_t>(column.Position)] = true;
  }
  // A header cannot place two columns at one position; a set that is not whole (a column added
  // since, a hand-edited file) starts over from the declared order.
  if (!positionsValid)
    for (size_t i = 0; i < out.size(); ++i) out[i].Position = static_cast<int>(i);
}

}  // namespace

// A host already listed, in whatever case, keeps its place and spelling: with "alpha, beta"
// listed, "BETA" changes only LastUsedHost. A new host goes to the front, so trimming drops those
// at the end.
void RememberHost(TSavedState& state, const QString& host) {
  state.LastUsedHost = host;
  if (!state.RecentHosts.contains(host, Qt::CaseInsensitive)) state.RecentHosts.insert(0, host);
  while (state.RecentHosts.size() > MaxRecentHosts) state.RecentHosts.removeLast();
}

// Builds the stem of a column's stored keys: "Last Seen" with "Width" is kept as LastSeenWidth.
// Changing a caption beyond its spaces therefore loses that column's saved state, and captions
// must differ in more than spaces.
QString ColumnKey(const QString& caption) {
  QString key;
  key.reserve(caption.size());
  for (QChar c : caption)
    if (!c.isSpace()) key += c;
  return key;
}

QString ToCommaText(const QStringList& items) {
  QStringList parts;
  parts.reserve(items.size());
  for (const QString& item : items) {
    // An empty item needs quotes as well: a list of one empty item would otherwise be written as
    // empty text and read back as no items.
    const bool quote = item.isEmpty() || std::any_of(item.begin(), item.end(), [](QChar c) {
                         return IsBlank(c) || c == QLatin1Char(',') || c == QLatin1Char('"');
                       });
    if (!quote) {
      parts << item;
      continue;
    }
    QString quoted = item;
    // Inner quotes are doubled before the outer ones are added, so a"b becomes "a""b" and the
    // reader can tell them from the closing quote.
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    parts << QLatin1Char('"') + quoted + QLatin1Char('"');
  }
  return parts.join(QLatin1Char(','));
}

// Reverses ToCommaText and accepts looser text too: blanks separate items just as commas do, so a
// b,c gives three items. Each pass consumes an item, a comma or both, so the loop always advances.
QStringList FromCommaText(const QString& text) {
  QStringList items;
  const qsizetype n = text.size();
  qsizetype i = 0;
  auto skipBlanks = [&] {
    while (i < n && IsBlank(text[i])) ++i;
  };
  skipBlanks();
  while (i < n) {
    QString item;
    if (text[i] == QLatin1Char('"')) {
      // Up to the closing quote; a doubled quote is one quote of the item. An unclosed quote
      // runs to the end.
      ++i;
      while (i < n) {
        if (text[i] == QLatin1Char('"')) {
          if (i + 1 < n && text[i + 1] == QLatin1Char('"')) {
            item += QLatin1Char('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
    } else {
      // Standing on a comma, this takes nothing and yields an empty item: ,a reads as an empty
      // item and then a.
      const qsizetype start = i;
      while (i < n && !IsBlank(text[i]) && text[i] != QLatin1Char(',')) ++i;
      item = text.mid(start, i - start);
    }
    items << item;
    skipBlanks();
    if (i < n && text[i] == QLatin1Char(',')) {
      // A comma at the very end separates a last, empty item.
      if (i + 1 == n) items << QString();
      ++i;
      skipBlanks();
    }
  }
  return items;
}

TSavedState LoadState(QSettings& settings, const std::vector<TDeclaredColumn>& columns, double pixelScale) {
  TSavedState state;
  settings.beginGroup(MainGroup);
  state.RecentHosts = ReadHosts(settings, QStringLiteral("RecentHosts"), state.RecentHosts);
  state.LastUsedHost = ReadText(settings, QStringLiteral("LastUsedHost")).value_or(state.LastUsedHost);
  const QString stored = ReadText(settings, QStringLiteral("LastUsedPass")).value_or(QString());
  state.SavedPassword = QString::fromStdString(UnprotectSecret(stored.toStdString()));
  state.AutoConnect = ReadBool(settings, QStringLiteral("AutoConnect"), false);

  const auto left = ReadInt(settings, QStringLiteral("Left"));
  const auto top = ReadInt(settings, QStringLiteral("Top"));
  const auto width = ReadInt(settings, QStringLiteral("Width"));
  const auto height = ReadInt(settings, QStringLiteral("Height"));
  // Bounds are taken only as a whole; one missing or unreadable number leaves them unset. Left and
  // top may be negative, as on a monitor to the left of the primary one.
  if (left && top && width && height && *width > 0 && *height > 0) state.Bounds = QRect(*left, *top, *width, *height);
  // Only a maximized window is restored as such; one minimized at exit opens normal.
  state.WindowState = ReadInt(settings, QStringLiteral("State"), 0) == 2 ? 2 : 0;

  state.RecvColor = ReadColor(settings, QStringLiteral("RecvColor"), DefaultRecvColor);
  state.SendColor = ReadColor(settings, QStringLiteral("SendColor"), DefaultSendColor);
  state.OneWayColor = ReadColor(settings, QStringLiteral("OneWayColor"), DefaultOneWayColor);
  state.InactiveColor = ReadColor(settings, QStringLiteral("InactiveColor"), DefaultInactiveColor);
  state.RuleDoubleClickAction = ReadInt(settings, QStringLiteral("RuleDoubleClickAction"), 0) == 1 ? 1 : 0;
  state.AutoRefreshInterval = KnownRefreshInterval(ReadInt(settings, QStringLiteral("AutoRefreshInterval"), 0));
  state.LogShowOldestFirst = ReadBool(settings, QStringLiteral("LogShowOldestFirst"), false);
  state.LogShowErrorsOnly = ReadBool(settings, QStringLiteral("LogShowErrorsOnly"), false);
  settings.endGroup();

  settings.beginGroup(ColumnsGroup);
  ReadColumns(settings, columns, pixelScale, state.Columns);
  settings.endGroup();
  return state;
}

void SaveState(QSettings& settings, const TSavedState& state, const std::vector<TDeclaredColumn>& columns) {
  settings.beginGroup(MainGroup);
  settings.setValue(QStringLiteral("RecentHosts"), ToCommaText(state.RecentHosts));
  settings.setValue(QStringLiteral("LastUsedHost"), state.LastUsedHost);
  const QString passKey = QStringLiteral("LastUsedPass");
  // Without automatic connection the password is not kept: empty text replaces what was stored
  // before.
  if (!state.AutoConnect || state.SavedPassword.isEmpty()) {
    settings.setValue(passKey, QString());
  } else if (auto protectedText = ProtectSecret(state.SavedPassword.toStdString())) {
    settings.setValue(passKey, QString::fromStdString(*protectedText));
  } else {
    // Whatever was there (an older password, a plain one of an earlier version) must not outlive
    // the password the user now saved.
    settings.remove(passKey);
  }
  settings.setValue(QStringLiteral("AutoConnect"), BoolText(state.AutoConnect));

  const int windowState = state.WindowState >= 0 && state.WindowState <= 2 ? state.WindowState : 0;
  settings.setValue(QStringLiteral("State"), windowState);
  // Bounds are written only for a normal window. After closing maximized, the bounds of the last
  // normal state stay in the settings.
  if (windowState == 0 && state.Bounds) {
    settings.setValue(QStringLiteral("Left"), state.Bounds->left());
    settings.setValue(QStringLiteral("Top"), state.Bounds->top());
    settings.setValue(QStringLiteral("Width"), state.Bounds->width());
    settings.setValue(QStringLiteral("Height"), state.Bounds->height());
  }

  // The signed form matches ReadColor: 0xFFFFFFFF is stored as -1 and reads back as the same
  // colour.
  settings.setValue(QStringLiteral("RecvColor"), static_cast<int32_t>(state.RecvColor));
  settings.setValue(QStringLiteral("SendColor"), static_cast<int32_t>(state.SendColor));
  settings.setValue(QStringLiteral("OneWayColor"), static_cast<int32_t>(state.OneWayColor));
  settings.setValue(QStringLiteral("InactiveColor"), static_cast<int32_t>(state.InactiveColor));
  settings.setValue(QStringLiteral("RuleDoubleClickAction"), state.RuleDoubleClickAction == 1 ? 1 : 0);
  settings.setValue(QStringLiteral("AutoRefreshInterval"), KnownRefreshInterval(state.AutoRefreshInterval));
  settings.setValue(QStringLiteral("LogShowOldestFirst"), BoolText(state.LogShowOldestFirst));
  settings.setValue(QStringLiteral("LogShowErrorsOnly"), BoolText(state.LogShowErrorsOnly));
  settings.endGroup();

  settings.beginGroup(ColumnsGroup);
  // The state may hold fewer columns than are declared; those without an entry keep their stored
  // values.
  const size_t count = std::min(columns.size(), state.Columns.size());
  for (size_t i = 0; i < count; ++i) {
    const QString base = ColumnKey(columns[i].Caption);
    const TColumnState& column = state.Columns[i];
    settings.setValue(base + QLatin1String("State"), BoolText(column.Visible));
    settings.setValue(base + QLatin1String("Width"), column.Width);
    settings.setValue(base + QLatin1String("Pos"), column.Position);
  }
  settings.endGroup();
  // Writes pending changes out now instead of leaving it to QSettings' own later moment.
  settings.sync();
}

}  // namespace GUI
