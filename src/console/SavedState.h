#pragma once
// What the console keeps between runs, in QSettings("Tervane", "Pacewell") under the groups
// "Main" and "Columns": recent hosts, the last host, the saved password (only with automatic
// connection, and only protected), the window's place, colours, refresh and log options, and the
// rule tree's columns keyed by their captions.

#include <QRect>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace GUI {

// A colour as stored: 0x00BBGGRR for a plain colour, 0xFF000000 plus a system colour index.
using TStoredColor = uint32_t;
constexpr TStoredColor DefaultRecvColor = 0x00E16941;
constexpr TStoredColor DefaultSendColor = 0x0032CD9A;
constexpr TStoredColor DefaultOneWayColor = 0xFF000008;   // window text
constexpr TStoredColor DefaultInactiveColor = 0xFF000011; // grey text

// One column of the rule tree as saved: its visibility, width and position in the header.
struct TColumnState {
  bool Visible = true;
  int Width = 0;
  int Position = 0;
};

// A declared column: caption, width and position as declared, visible by default or not.
struct TDeclaredColumn {
  QString Caption;
  int Width = 0;
  bool VisibleByDefault = true;
};

struct TSavedState {
  QStringList RecentHosts{QStringLiteral("localhost")};
  QString LastUsedHost = QStringLiteral("localhost");
  QString SavedPassword;  // plain in memory; stored protected
  bool AutoConnect = false;
  // Absent on a first start: the window is centred at its declared size.
  std::optional<QRect> Bounds;
  // 0 normal, 1 minimized, 2 maximized. LoadState never gives 1: a window that was minimized at
  // exit opens normal at its last normal bounds.
  int WindowState = 0;
  TStoredColor RecvColor = DefaultRecvColor;
  TStoredColor SendColor = DefaultSendColor;
  TStoredColor OneWayColor = DefaultOneWayColor;
  TStoredColor InactiveColor = DefaultInactiveColor;
  int RuleDoubleClickAction = 0;  // 0 rule usage window, 1 rule editor
  int AutoRefreshInterval = 0;    // 10, 30 or 60; anything else is off (0)
  bool LogShowOldestFirst = false;
  bool LogShowErrorsOnly = false;
  // By column index in declared order.
  std::vector<TColumnState> Columns;
};

// The most hosts the Login dialog offers.
constexpr int MaxRecentHosts = 20;

// Records a host the user connected to: first in the list when new (compared without regard to
// case), the list's order kept when it was there; the oldest dropped beyond MaxRecentHosts.
void RememberHost(TSavedState& state, const QString& host);

// The key base of a column: its caption without blanks ("Rate Limit": "RateLimit").
QString ColumnKey(const QString& caption);

// A string list as one text: items separated by commas, an item that is empty or holds a blank (or
// another control character), a comma or a double quote enclosed in double quotes, with each
// double quote inside doubled. FromCommaText reads it back; outside quotes, blanks around items
// are skipped and a blank also ends an item.
QString ToCommaText(const QStringList& items);
QStringList FromCommaText(const QString& text);

// Reads the state; missing or unreadable values take their defaults. `columns` are the declared
// columns: their declared captions name their keys, a missing State is VisibleByDefault, a missing
// (or not positive) Width the declared width times pixelScale, a missing Pos the declared index;
// positions that are not each index exactly once all fall back to the declared ones. Bounds are
// given only when all four values are there with a positive size. A saved password that cannot
// be unprotected reads as empty; a plain one left by an earlier version is taken as it is (and is
// stored protected at the next save).
TSavedState LoadState(QSettings& settings, const std::vector<TDeclaredColumn>& columns, double pixelScale = 1.0);

// Writes the state. `columns` are the declared columns, as given to LoadState: a column is always
// saved under its declared caption, even when the engine's labels have renamed it since, so that
// it finds its width and place again at the next start. The password is written only with
// AutoConnect, and only protected: when it cannot be protected, the saved value is removed rather
// than left or written plain. The bounds are written only for a normal window, so a maximized or
// minimized one keeps its last normal bounds.
void SaveState(QSettings& settings, const TSavedState& state, const std::vector<TDeclaredColumn>& columns);

}  // namespace GUI
